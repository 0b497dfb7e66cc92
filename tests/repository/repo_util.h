// What the repository's tests share: the stores they run against (a fresh
// directory always; a Ceph pool too when TRN_TEST_CEPH_URL names one) and
// synthetic images.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "repository/repository.h"
#include "repository/store.h"

namespace repo_test
{

// The backends every repository-level test runs against: "dir", and "ceph"
// in a build with the Ceph store (its tests skip unless TRN_TEST_CEPH_URL
// names a cluster).
std::vector<std::string> backends();
// TRN_TEST_CEPH_URL, or null.
const char *ceph_url();

// The base of the tests over the backends: skips a Ceph row without a
// cluster. A test's own SetUp calls it first and returns when skipped.
class backend_test : public ::testing::TestWithParam<std::string>
{
      protected:
	void SetUp() override;
};

// A fresh, empty store URL of backend for one test (a new directory, or a
// new namespace of the Ceph pool); removed by the destructor when it is a
// directory. With lease_s, a Ceph URL asks for leases of that many seconds
// (a killed holder's lock lapses sooner; the directory needs none).
class scratch
{
      public:
	explicit scratch(const std::string &backend, int lease_s = 0);
	~scratch();
	const std::string &url() const { return url_; }
	// A fresh directory for files the test writes (restores).
	const std::string &dir() const { return dir_; }

      private:
	std::string url_, dir_;
};

// Opens (making it) the repository at url with the given geometry; fails the
// test on error.
std::unique_ptr<trn::repo::repository> make_repo(const std::string &url, uint64_t chunk_size = 65536,
						 uint32_t page_entries = 0);

// Writes image as a point of device (against parent when given), each chunk
// put (put_only: only the chunks listed; others inherit). Returns the
// manifest; fails the test on error.
trn::repo::point_info write_point(trn::repo::repository &r, const std::string &device,
				  const std::string &image, const trn::repo::point_info *parent,
				  uint64_t snapshot_time = 0,
				  const std::vector<uint64_t> *put_only = nullptr);

// Reads the whole image of p; "" with a test failure on error.
std::string read_point(trn::repo::repository &r, const trn::repo::point_info &p);

// Random bytes that compress somewhat (runs of text-like data).
std::string random_image(std::mt19937_64 &rng, size_t size);

// The contents of a file ("" when missing) and whether it exists.
std::string file_text(const std::string &path);
bool file_exists(const std::string &path);

// The objects (and their total bytes) of a store under prefix.
size_t count_objects(trn::repo::store &st, const std::string &prefix, uint64_t *bytes = nullptr);

} // namespace repo_test
