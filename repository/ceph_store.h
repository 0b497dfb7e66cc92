// The Ceph backend of a store: objects in a RADOS pool (and namespace).
#pragma once

#include <memory>
#include <string>

#include "repository/store.h"

namespace trn::repo
{

// Opens "ceph:POOL[/NAMESPACE][?conf=PATH&id=CLIENT&lease=SECONDS]" (conf:
// the ceph.conf to read, default the library's search; id: the client name
// without "client.", default "admin"; its key comes from the keyring the conf
// names, never from the URL; lease: how long a lock outlives a holder that
// stopped renewing it, 2 to 3600, default 30). Null with *err when the URL is
// malformed, the cluster cannot be reached, the key is refused, the pool does
// not exist or the client's caps do not reach it. Cluster operations are
// bounded (rados_osd_op_timeout, rados_mon_op_timeout, client_mount_timeout:
// 30 s unless the conf sets them), so a dead cluster is an error, not a hang.
// Built only with librados (TRN_HAVE_CEPH); open_store says so otherwise.
std::unique_ptr<store> open_ceph_store(const std::string &url, std::string *err);

} // namespace trn::repo
