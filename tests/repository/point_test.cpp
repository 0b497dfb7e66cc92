// Points: written, inherited, read back byte for byte, stored once.
#include <gtest/gtest.h>

#include <thread>

#include "repository/chunk.h"
#include "tests/repository/repo_util.h"

using namespace trn::repo;
using namespace repo_test;

class point_test : public ::testing::TestWithParam<std::string>
{
      protected:
	scratch s{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(backends, point_test, ::testing::ValuesIn(backends()));

// A chain of points of an image whose scattered 4 KiB blocks change between
// points (each point put in full, or only its changed chunks): every point
// reads back as its image, and the chain stores each chunk once.
TEST_P(point_test, chain_reads_back_every_point)
{
	auto r = make_repo(s.url(), 65536, 16);
	std::mt19937_64 rng(7);
	std::string img = random_image(rng, 3 * 1024 * 1024 + 12345);
	std::vector<std::pair<point_info, std::string>> chain;
	point_info p = write_point(*r, "host/sda", img, nullptr, 1000);
	EXPECT_EQ(p.kind, "full");
	chain.push_back({p, img});
	for (int k = 1; k < 30; k++) {
		std::vector<uint64_t> changed;
		for (int n = 0; n < 5; n++) {
			uint64_t blk = rng() % (img.size() / 4096);
			for (int b = 0; b < 4096; b++)
				img[blk * 4096 + b] = (char)rng();
			changed.push_back(blk * 4096 / 65536);
		}
		// Every other point puts only what changed; the rest inherit.
		p = write_point(*r, "host/sda", img, &chain.back().first, 1000 + k,
				k % 2 ? &changed : nullptr);
		EXPECT_EQ(p.parent, chain.back().first.id);
		EXPECT_LE(p.chunks_new, 5u);
		chain.push_back({p, img});
	}
	std::vector<point_info> listed;
	std::string err;
	ASSERT_TRUE(r->points("host/sda", &listed, &err)) << err;
	ASSERT_EQ(listed.size(), chain.size());
	for (size_t k = 0; k < chain.size(); k++) {
		EXPECT_EQ(listed[k].id, chain[k].first.id);
		EXPECT_EQ(listed[k].image_digest, chain[k].first.image_digest);
		EXPECT_TRUE(read_point(*r, listed[k]) == chain[k].second)
		    << "point " << k << " reads back wrong";
	}
	// The image digest is the digest of the chunk digests, in order.
	auto rd = r->open_point(listed.back(), &err);
	ASSERT_TRUE(rd) << err;
	std::string cat;
	for (uint64_t i = 0; i < rd->chunks().size(); i++) {
		size_t len = std::min<uint64_t>(65536, img.size() - i * 65536);
		digest d = sha256(img.data() + i * 65536, len);
		cat.append((const char *)d.b, 32);
		EXPECT_EQ(to_hex(rd->chunks()[i].digest, 32), to_hex(d));
	}
	EXPECT_EQ(listed.back().image_digest, to_hex(sha256(cat.data(), cat.size())));
	uint64_t sum = 0;
	for (auto &c : chain)
		sum += c.first.chunks_new;
	EXPECT_EQ(count_objects(r->backend(), "chunks/"), sum);
}

// The same data as two devices' images is stored once; an all-zero chunk
// and a chunk put empty are stored as nothing and read as zeros.
TEST_P(point_test, dedup_and_empty_chunks)
{
	auto r = make_repo(s.url());
	std::mt19937_64 rng(3);
	std::string img = random_image(rng, 8 * 65536);
	memset(&img[2 * 65536], 0, 65536);
	point_info a = write_point(*r, "m1/sda", img, nullptr);
	uint64_t bytes_a;
	size_t objs_a = count_objects(r->backend(), "chunks/", &bytes_a);
	EXPECT_EQ(objs_a, 7u);
	EXPECT_EQ(a.chunks_new, 7u);
	EXPECT_EQ(a.chunks_empty, 1u);
	point_info b = write_point(*r, "m2/sdb", img, nullptr);
	uint64_t bytes_b;
	EXPECT_EQ(count_objects(r->backend(), "chunks/", &bytes_b), objs_a);
	EXPECT_EQ(bytes_b, bytes_a);
	EXPECT_EQ(b.chunks_new, 0u);
	EXPECT_EQ(b.bytes_stored, 0u);
	EXPECT_EQ(b.image_digest, a.image_digest);

	// Chunk 5 holds only free blocks: whatever its bytes, nothing is stored.
	std::string err;
	auto w = r->begin("m1/sda", img.size(), &a, &err);
	ASSERT_TRUE(w) << err;
	w->put_empty(5);
	point_info f, c;
	f.kind = "incremental";
	ASSERT_TRUE(w->commit(f, &c, &err)) << err;
	w.reset();
	std::string want = img;
	memset(&want[5 * 65536], 0, 65536);
	EXPECT_TRUE(read_point(*r, c) == want);
	EXPECT_EQ(c.chunks_empty, 2u);
	EXPECT_EQ(c.chunks_new, 0u);
}

// What a writer refuses: a second backup of a device while one runs (the
// holder named), a chunk of the wrong size, a first point with a chunk
// missing; nothing of a refused or uncommitted point is listed.
TEST_P(point_test, writer_refusals)
{
	auto r = make_repo(s.url());
	std::string err;
	auto w = r->begin("host/sda", 3 * 65536 + 100, nullptr, &err);
	ASSERT_TRUE(w) << err;
	EXPECT_FALSE(r->begin("host/sda", 65536, nullptr, &err));
	EXPECT_NE(err.find("a backup of host/sda is running already"), std::string::npos) << err;
	EXPECT_NE(err.find("pid " + std::to_string(getpid())), std::string::npos) << err;
	// Another device is not in the way.
	EXPECT_TRUE(r->begin("host/sdb", 65536, nullptr, &err)) << err;

	std::string chunk(65536, 'x');
	EXPECT_FALSE(w->put(3, chunk.data(), chunk.size(), &err));
	EXPECT_NE(err.find("is not one of this image"), std::string::npos) << err;
	EXPECT_TRUE(w->put(0, chunk.data(), chunk.size(), &err)) << err;
	EXPECT_TRUE(w->put(3, chunk.data(), 100, &err)) << err;
	point_info f, out;
	EXPECT_FALSE(w->commit(f, &out, &err));
	EXPECT_NE(err.find("chunk 1 of host/sda was not put"), std::string::npos) << err;
	w.reset();
	std::vector<point_info> pts;
	ASSERT_TRUE(r->points("", &pts, &err)) << err;
	EXPECT_TRUE(pts.empty());
	// The device is free again.
	EXPECT_TRUE(r->begin("host/sda", 65536, nullptr, &err)) << err;
}

// put is called from several threads at once.
TEST_P(point_test, concurrent_puts)
{
	auto r = make_repo(s.url());
	std::mt19937_64 rng(11);
	std::string img = random_image(rng, 64 * 65536);
	std::string err;
	auto w = r->begin("host/sda", img.size(), nullptr, &err);
	ASSERT_TRUE(w) << err;
	std::vector<std::thread> ts;
	for (int t = 0; t < 4; t++)
		ts.emplace_back([&, t] {
			std::string e;
			for (uint64_t i = t; i < 64; i += 4)
				EXPECT_TRUE(w->put(i, img.data() + i * 65536, 65536, &e)) << e;
		});
	for (auto &t : ts)
		t.join();
	point_info f, p;
	f.kind = "full";
	ASSERT_TRUE(w->commit(f, &p, &err)) << err;
	EXPECT_TRUE(read_point(*r, p) == img);
}

// resolve: an id, "latest", "DEVICE@latest", NAME alone; what is not there.
TEST_P(point_test, resolve_names)
{
	auto r = make_repo(s.url());
	std::string img(65536 * 2, 'a');
	point_info a = write_point(*r, "m1/sda", img, nullptr, 100);
	point_info b = write_point(*r, "m2/sda", img, nullptr, 200);
	point_info c = write_point(*r, "m1/sda", img, &a, 300);
	struct {
		std::string spec, want_id, want_err;
	} cases[] = {
	    {a.id, a.id, ""},
	    {"latest", c.id, ""},
	    {"m2/sda@latest", b.id, ""},
	    {"m1/sda@latest", c.id, ""},
	    {"sda@latest", "", "names 2 devices"},
	    {"m3/sda@latest", "", "no point of m3/sda"},
	    {"20990101T000000Z-00000000", "", "no point 20990101T000000Z-00000000"},
	};
	for (auto &k : cases) {
		point_info p;
		std::string err;
		bool ok = r->resolve(k.spec, &p, &err);
		EXPECT_EQ(ok, k.want_err.empty()) << k.spec << ": " << err;
		if (ok)
			EXPECT_EQ(p.id, k.want_id) << k.spec;
		else
			EXPECT_NE(err.find(k.want_err), std::string::npos) << k.spec << ": " << err;
	}
}
