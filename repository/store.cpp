// open_store: the backend a --repo argument names.
#include "repository/store.h"

#include "repository/dir_store.h"
#ifdef TRN_HAVE_CEPH
#include "repository/ceph_store.h"
#endif

namespace trn::repo
{

std::unique_ptr<store> open_store(const std::string &url, bool create, std::string *err)
{
	// A url shorter than the prefix simply fails to match, so "ceph" alone names a directory.
	if (url.compare(0, 5, "ceph:") == 0) {
#ifdef TRN_HAVE_CEPH
		// create has no effect on this path.
		return open_ceph_store(url, err);
#else
		*err = "this trnctl was built without Ceph (librados)";
		// Returning here keeps a "ceph:" url from being opened as a directory.
		return nullptr;
#endif
	}
	return open_dir_store(url, create, err);
}

} // namespace trn::repo
