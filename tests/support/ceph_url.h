// The Ceph repository a test uses: a namespace of its own in the pool that
// TRN_TEST_CEPH_URL names (the cluster of the CTest run).
#pragma once

#include <string>

namespace trntest
{

// TRN_TEST_CEPH_URL, or null when no cluster is named.
const char *ceph_test_url();
// url ("ceph:POOL[/NS][?options]") with its namespace extended by ns (or
// set to it), keeping the options; lease_s > 0 adds lease=lease_s.
std::string ceph_namespace_url(const std::string &url, const std::string &ns, int lease_s = 0);

} // namespace trntest
