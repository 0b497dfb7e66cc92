// The Ceph repository a test uses (ceph_url.h).
#include "tests/support/ceph_url.h"

#include <cstdlib>

namespace trntest
{

const char *ceph_test_url()
{
	const char *c = getenv("TRN_TEST_CEPH_URL");
	// A variable set to an empty string counts as unset.
	return c && *c ? c : nullptr;
}

std::string ceph_namespace_url(const std::string &url, const std::string &ns, int lease_s)
{
	std::string c = url, opts;
	// Options come off first, so a slash in them is not taken for a namespace.
	size_t q = c.find('?');
	if (q != std::string::npos)
		opts = c.substr(q), c.resize(q);
	if (lease_s > 0)
		opts += (opts.empty() ? "?" : "&") + std::string("lease=") + std::to_string(lease_s);
	// With ns "t", "ceph:p" becomes "ceph:p/t" and "ceph:p/a" becomes "ceph:p/a-t".
	return c + (c.find('/') == std::string::npos ? "/" : "-") + ns + opts;
}

} // namespace trntest
