// What the repository's tests share.
#include "tests/repository/repo_util.h"

#include "tests/support/ceph_url.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace repo_test
{

using namespace trn::repo;

std::vector<std::string> backends()
{
	// The rows are fixed when the tests are listed (at build time, without
	// the cluster's environment): a Ceph row skips when no cluster is named.
	std::vector<std::string> b = {"dir"};
#ifdef TRN_HAVE_CEPH
	b.push_back("ceph");
#endif
	return b;
}

const char *ceph_url()
{
	return trntest::ceph_test_url();
}

void backend_test::SetUp()
{
	// GTEST_SKIP returns from this function alone, so a derived SetUp has to check IsSkipped()
	// itself before it goes on.
	if (GetParam() == "ceph" && !ceph_url())
		GTEST_SKIP() << "no Ceph cluster for this run (TRN_TEST_CEPH_URL is not set)";
}

scratch::scratch(const std::string &backend, int lease_s)
{
	// A writable array, because mkdtemp replaces the six X's in place.
	char tmpl[] = "/tmp/trn-repo-XXXXXX";
	dir_ = mkdtemp(tmpl);
	// The fixtures hold their scratch as a member, built before SetUp can skip, so a missing
	// cluster must be harmless here.
	if (backend == "ceph" && !ceph_url()) {
		// No cluster: the test skips (backend_test::SetUp), url_ stays empty.
	} else if (backend == "ceph") {
		// A namespace of its own per test.
		std::string ns = "t" + dir_.substr(dir_.rfind('-') + 1) + std::to_string(getpid());
		// The directory's random suffix plus the pid: /tmp/trn-repo-Ab12Cd in process 4321 gives
		// tAb12Cd4321.
		url_ = trntest::ceph_namespace_url(ceph_url(), ns, lease_s);
	} else {
		// One level below dir_, so files a test writes into dir() stay out of the store's listing.
		url_ = dir_ + "/repo";
	}
}

scratch::~scratch()
{
	std::string cmd = "rm -rf '" + dir_ + "'";
	if (system(cmd.c_str()) != 0)
		fprintf(stderr, "cannot remove %s\n", dir_.c_str());
}

std::unique_ptr<repository> make_repo(const std::string &url, uint64_t chunk_size, uint32_t page_entries)
{
	open_options o;
	o.chunk_size = chunk_size;
	o.page_entries = page_entries;
	o.lock_wait_ms = 10000;
	std::string err;
	auto r = repository::open(url, true, o, &err);
	// ASSERT_TRUE needs a void function; after this failure the caller gets null.
	EXPECT_TRUE(r) << err;
	return r;
}

point_info write_point(repository &r, const std::string &device, const std::string &image,
		       const point_info *parent, uint64_t snapshot_time,
		       const std::vector<uint64_t> *put_only)
{
	std::string err;
	auto w = r.begin(device, image.size(), parent, &err);
	EXPECT_TRUE(w) << err;
	if (!w)
		return {};
	uint64_t cs = r.chunk_size();
	auto put = [&](uint64_t i) {
		// The last chunk may be short: an image of 3 * 65536 + 100 bytes puts 100 for i = 3. An
		// index past the end would wrap the unsigned subtraction, so put_only must stay below
		// chunk_count().
		size_t len = std::min<uint64_t>(cs, image.size() - i * cs);
		EXPECT_TRUE(w->put(i, image.data() + i * cs, len, &err)) << err;
	};
	if (put_only)
		for (uint64_t i : *put_only)
			put(i);
	else
		for (uint64_t i = 0; i < w->chunk_count(); i++)
			put(i);
	point_info f, out;
	f.kind = parent ? "incremental" : "full";
	// Zero stands for now, so a test that compares times has to pass its own.
	f.snapshot_time = snapshot_time ? snapshot_time : (uint64_t)time(nullptr);
	f.bytes_read = image.size();
	f.source = "repository test";
	EXPECT_TRUE(w->commit(f, &out, &err)) << err;
	return out;
}

std::string read_point(repository &r, const point_info &p)
{
	std::string err;
	auto rd = r.open_point(p, &err);
	EXPECT_TRUE(rd) << err;
	if (!rd)
		return "";
	std::string img(p.size, '\0');
	// In uneven pieces, so reads cross chunk boundaries.
	for (uint64_t off = 0; off < p.size;) {
		// From offset 0 the pieces are 100000, then 106676 bytes (100000 % 7777 = 6676), cut at
		// the image's end.
		size_t n = std::min<uint64_t>(p.size - off, 100000 + off % 7777);
		if (!rd->read(off, img.data() + off, n, &err)) {
			ADD_FAILURE() << err;
			return "";
		}
		off += n;
	}
	return img;
}

std::string random_image(std::mt19937_64 &rng, size_t size)
{
	std::string s(size, '\0');
	// 64 characters without the terminator; the trailing space lets a run wrap from "restore" to
	// "block" cleanly.
	static const char words[] = "block chunk point index digest manifest snapshot device restore ";
	for (size_t i = 0; i < size;) {
		// About one run in four is 8 to 71 random bytes, the others 1 to 40 bytes of text. A fixed
		// seed repeats the same image.
		if (rng() % 4 == 0) {
			size_t n = std::min<size_t>(size - i, 8 + rng() % 64);
			for (size_t k = 0; k < n; k++)
				s[i + k] = (char)rng();
			i += n;
		} else {
			size_t n = std::min<size_t>(size - i, 1 + rng() % 40), off = rng() % 30;
			for (size_t k = 0; k < n; k++)
				s[i + k] = words[(off + k) % (sizeof(words) - 1)];
			i += n;
		}
	}
	return s;
}

std::string file_text(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

bool file_exists(const std::string &path)
{
	struct stat st;
	// stat follows links, so a dangling symlink counts as absent, as does any other stat error.
	return !stat(path.c_str(), &st);
}

size_t count_objects(store &st, const std::string &prefix, uint64_t *bytes)
{
	std::vector<std::string> names;
	std::string err;
	EXPECT_TRUE(st.list(prefix, &names, &err)) << err;
	// Sizes cost one stat per object, so they are gathered only on request.
	if (bytes) {
		*bytes = 0;
		for (const std::string &n : names) {
			uint64_t s = 0;
			EXPECT_EQ(st.stat(n, &s, &err), io::ok) << err;
			*bytes += s;
		}
	}
	return names.size();
}

} // namespace repo_test
