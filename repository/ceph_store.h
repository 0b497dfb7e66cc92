// The Ceph backend of a store: objects in a RADOS pool (and namespace).
#pragma once

#include <memory>
#include <string>

#include "repository/store.h"

namespace trn::repo
{

// Opens "ceph:POOL[/NAMESPACE][?conf=PATH&id=CLIENT]" (conf: the ceph.conf to
// read, default the library's search; id: the client name without "client.",
// default "admin"). Null with *err when the URL is malformed, the cluster
// cannot be reached, the key is refused or the pool does not exist. Built
// only with librados (TRN_HAVE_CEPH); open_store says so otherwise.
std::unique_ptr<store> open_ceph_store(const std::string &url, std::string *err);

} // namespace trn::repo
