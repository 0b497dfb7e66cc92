// restore and verify, and what they do with a damaged repository.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "repository/chunk.h"
#include "tests/repository/repo_util.h"
#include "tools/trnd/loop.h"

using namespace trn::repo;
using namespace repo_test;

class damage_test : public ::testing::TestWithParam<std::string>
{
      protected:
	// Three points of one device and one of another sharing its chunks.
	void SetUp() override
	{
		r = make_repo(s.url());
		std::mt19937_64 rng(21);
		img = random_image(rng, 10 * 65536 + 999);
		memset(&img[3 * 65536], 0, 65536);
		pts.push_back(write_point(*r, "m/sda", img, nullptr, 100));
		img2 = img;
		img2[7 * 65536 + 5] ^= 1;
		pts.push_back(write_point(*r, "m/sda", img2, &pts[0], 200));
		pts.push_back(write_point(*r, "m/sda", img2, &pts[1], 300));
		pts.push_back(write_point(*r, "n/sdb", img, nullptr, 400));
	}
	std::string chunk_of(const point_info &p, uint64_t i)
	{
		std::string err;
		auto rd = r->open_point(p, &err);
		EXPECT_TRUE(rd) << err;
		digest d;
		memcpy(d.b, rd->chunks()[i].digest, 32);
		return chunk_name(d);
	}
	scratch s{GetParam()};
	std::unique_ptr<repository> r;
	std::string img, img2;
	std::vector<point_info> pts;
};

INSTANTIATE_TEST_SUITE_P(backends, damage_test, ::testing::ValuesIn(backends()));

TEST_P(damage_test, restore_file_sparse_with_progress)
{
	std::string out = s.dir() + "/out.img", err;
	{
		std::ofstream old(out);
		old << "an older file";
	}
	uint64_t last = 0, calls = 0;
	ASSERT_TRUE(r->restore(
	    pts[2], out,
	    [&](uint64_t done, uint64_t total) {
		    EXPECT_GE(done, last);
		    EXPECT_EQ(total, img2.size());
		    last = done;
		    calls++;
	    },
	    &err))
	    << err;
	EXPECT_TRUE(file_text(out) == img2);
	EXPECT_EQ(last, img2.size());
	EXPECT_GE(calls, 1u);
	// The zero chunk is a hole.
	struct stat st;
	ASSERT_EQ(stat(out.c_str(), &st), 0);
	EXPECT_LE((uint64_t)st.st_blocks * 512, img2.size() - 65536 + 4096);
	// Refused: the directory is missing.
	EXPECT_FALSE(r->restore(pts[0], s.dir() + "/no/out.img", nullptr, &err));
	EXPECT_NE(err.find("does not exist"), std::string::npos) << err;
	verify_report rep;
	ASSERT_TRUE(r->verify({}, &rep, &err)) << err;
	EXPECT_EQ(rep.points, 4u);
	EXPECT_TRUE(rep.broken_chunks.empty() && rep.broken_points.empty());
}

// A chunk damaged (one flipped byte) or deleted: verify names it and every
// point it breaks; a restore of such a point fails and leaves OUT as it
// was; the points it does not touch still restore.
TEST_P(damage_test, damaged_and_missing_chunks_found)
{
	struct {
		const char *what;
		bool remove;
		std::string want;
	} cases[] = {{"flipped byte", false, "wrong digest"}, {"deleted", true, "missing"}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Chunk 1: in every point of both devices.
		std::string name = chunk_of(pts[0], 1), obj, err;
		ASSERT_EQ(r->backend().get(name, &obj, &err), io::ok) << err;
		if (c.remove) {
			ASSERT_TRUE(r->backend().remove(name, &err)) << err;
		} else {
			std::string bad = obj;
			bad[bad.size() / 2] ^= 0x10;
			ASSERT_TRUE(r->backend().put(name, bad, &err)) << err;
		}
		verify_report rep;
		ASSERT_TRUE(r->verify({}, &rep, &err)) << err;
		ASSERT_EQ(rep.broken_chunks.size(), 1u);
		EXPECT_EQ("chunks/" + rep.broken_chunks[0].chunk.substr(0, 2) + "/" +
			      rep.broken_chunks[0].chunk,
			  name);
		EXPECT_EQ(rep.broken_chunks[0].what.compare(0, c.want.size(), c.want), 0)
		    << rep.broken_chunks[0].what;
		std::vector<std::string> want_pts;
		for (auto &p : pts)
			want_pts.push_back(p.id);
		auto got = rep.broken_chunks[0].points;
		std::sort(got.begin(), got.end());
		std::sort(want_pts.begin(), want_pts.end());
		EXPECT_EQ(got, want_pts);
		// Naming one point checks that one only.
		ASSERT_TRUE(r->verify({pts[1].id}, &rep, &err)) << err;
		EXPECT_EQ(rep.points, 1u);
		ASSERT_EQ(rep.broken_chunks.size(), 1u);
		EXPECT_EQ(rep.broken_chunks[0].points, std::vector<std::string>{pts[1].id});

		std::string out = s.dir() + "/out.img";
		unlink(out.c_str());
		EXPECT_FALSE(r->restore(pts[2], out, nullptr, &err));
		EXPECT_NE(err.find(rep.broken_chunks[0].chunk), std::string::npos) << err;
		EXPECT_FALSE(file_exists(out));
		std::vector<std::string> left;
		ASSERT_TRUE(r->backend().list("", &left, &err));
		// A reader fails the read that meets it, naming the chunk.
		auto rd = r->open_point(pts[0], &err);
		ASSERT_TRUE(rd) << err;
		std::string buf(100, '\0');
		EXPECT_TRUE(rd->read(0, buf.data(), 100, &err)) << err;
		EXPECT_FALSE(rd->read(65536 + 10, buf.data(), 100, &err));
		EXPECT_NE(err.find(c.want), std::string::npos) << err;
		ASSERT_TRUE(r->backend().put(name, obj, &err)) << err;
		ASSERT_TRUE(r->verify({}, &rep, &err)) << err;
		EXPECT_TRUE(rep.broken_chunks.empty());
	}
	// Chunk 7 of the later points only: the first point still restores.
	std::string name = chunk_of(pts[1], 7), err;
	ASSERT_TRUE(r->backend().remove(name, &err)) << err;
	verify_report rep;
	ASSERT_TRUE(r->verify({}, &rep, &err)) << err;
	ASSERT_EQ(rep.broken_chunks.size(), 1u);
	EXPECT_EQ(rep.broken_chunks[0].points, (std::vector<std::string>{pts[1].id, pts[2].id}));
	std::string out = s.dir() + "/first.img";
	ASSERT_TRUE(r->restore(pts[0], out, nullptr, &err)) << err;
	EXPECT_TRUE(file_text(out) == img);
}

// A damaged manifest or index page breaks its point; verify names it.
TEST_P(damage_test, damaged_manifest_and_index)
{
	std::string err, text;
	std::string mname = "points/m_2fsda/" + pts[1].id + ".json";
	ASSERT_EQ(r->backend().get(mname, &text, &err), io::ok) << err;
	ASSERT_TRUE(r->backend().put(mname, text.substr(0, text.size() / 2), &err));
	verify_report rep;
	ASSERT_TRUE(r->verify({}, &rep, &err)) << err;
	ASSERT_EQ(rep.broken_points.size(), 1u);
	EXPECT_EQ(rep.broken_points[0].compare(0, pts[1].id.size(), pts[1].id), 0) << rep.broken_points[0];
	std::vector<point_info> listed;
	EXPECT_FALSE(r->points("", &listed, &err));
	EXPECT_NE(err.find(mname), std::string::npos) << err;
	ASSERT_TRUE(r->backend().put(mname, text, &err));

	// The top index of point 3 (of n/sdb) damaged: point 0, the same image,
	// shares it.
	EXPECT_EQ(pts[3].index, pts[0].index);
	std::string iname = "index/" + pts[3].index.substr(0, 2) + "/" + pts[3].index, idx;
	ASSERT_EQ(r->backend().get(iname, &idx, &err), io::ok);
	idx[idx.size() - 1] ^= 1;
	ASSERT_TRUE(r->backend().put(iname, idx, &err));
	ASSERT_TRUE(r->verify({}, &rep, &err)) << err;
	ASSERT_EQ(rep.broken_points.size(), 2u);
	EXPECT_NE(rep.broken_points[0].find(pts[0].id), std::string::npos);
	EXPECT_NE(rep.broken_points[1].find(pts[3].id), std::string::npos);
	EXPECT_NE(rep.broken_points[1].find("damaged"), std::string::npos) << rep.broken_points[1];
	EXPECT_FALSE(r->open_point(pts[3], &err));
}

// A block device is written in place, zeros included where its old bytes
// were not; one smaller than the image is refused.
TEST_P(damage_test, restore_onto_a_block_device)
{
	int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
	if (ctl < 0)
		GTEST_SKIP() << "block device restore skipped: no /dev/loop-control (needs root)";
	close(ctl);
	std::string backing = s.dir() + "/disk", small = s.dir() + "/small", err;
	const size_t disk_size = (img2.size() + 65536) / 4096 * 4096; // whole sectors
	for (auto [path, size] : {std::pair{backing, disk_size}, std::pair{small, (size_t)65536}}) {
		std::ofstream f(path, std::ios::binary);
		f << std::string(size, '\x5a');
	}
	std::string dev = trnd::loop_attach(backing, false, &err);
	ASSERT_FALSE(dev.empty()) << err;
	std::string sdev = trnd::loop_attach(small, false, &err);
	bool ok = r->restore(pts[2], dev, nullptr, &err);
	std::string why = err;
	bool small_ok = !sdev.empty() && r->restore(pts[2], sdev, nullptr, &err);
	std::string small_err = err;
	std::string got = file_text(dev);
	trnd::loop_detach(dev, backing, &err);
	if (!sdev.empty())
		trnd::loop_detach(sdev, small, &err);
	ASSERT_TRUE(ok) << why;
	EXPECT_FALSE(small_ok);
	EXPECT_NE(small_err.find("holds 65536 bytes"), std::string::npos) << small_err;
	ASSERT_EQ(got.size(), disk_size);
	EXPECT_TRUE(got.substr(0, img2.size()) == img2);
	EXPECT_EQ(got.substr(img2.size()), std::string(disk_size - img2.size(), '\x5a'));
}
