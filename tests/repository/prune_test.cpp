// prune keeps exactly what its policy says and sweeps what no survivor uses.
#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "tests/repository/repo_util.h"

using namespace trn::repo;
using namespace repo_test;

namespace
{

// Seconds of a UTC date and hour.
uint64_t at(int y, int mon, int d, int h)
{
	struct tm tm = {};
	tm.tm_year = y - 1900;
	tm.tm_mon = mon - 1;
	tm.tm_mday = d;
	tm.tm_hour = h;
	return (uint64_t)timegm(&tm);
}

struct policy_case {
	const char *name;
	std::vector<uint64_t> times; // of device m/a's points, oldest first
	prune_policy pol;
	std::vector<int> kept; // indexes into times
};

std::vector<policy_case> policy_cases()
{
	std::vector<uint64_t> ten, twice_daily, daily, weekly;
	for (int k = 0; k < 10; k++)
		ten.push_back(at(2026, 3, 1, k));
	for (int d = 0; d < 5; d++)
		for (int h : {1, 13})
			twice_daily.push_back(at(2026, 3, 2 + d, h));
	for (int d = 0; d < 20; d++) // from Monday 2026-03-02
		daily.push_back(at(2026, 3, 2 + d, 6));
	for (int w = 0; w < 14; w++) // Sundays from 2026-01-04
		weekly.push_back(at(2026, 1, 4, 12) + (uint64_t)w * 7 * 86400);
	auto pol = [](int last, int d, int w, int m) {
		prune_policy p;
		p.keep_last = last, p.keep_daily = d, p.keep_weekly = w, p.keep_monthly = m;
		return p;
	};
	return {
	    {"last 3", ten, pol(3, 0, 0, 0), {7, 8, 9}},
	    {"last more than there are", ten, pol(30, 0, 0, 0), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
	    {"daily 3: the newest of each day", twice_daily, pol(0, 3, 0, 0), {5, 7, 9}},
	    // Weeks start on Monday: days 0-6, 7-13, 14-19 of March.
	    {"weekly 2", daily, pol(0, 0, 2, 0), {13, 19}},
	    {"weekly 5 with 3 weeks", daily, pol(0, 0, 5, 0), {6, 13, 19}},
	    // Sundays: Jan 4..25 (0-3), Feb 1..22 (4-7), Mar 1..29 (8-12), Apr 5 (13).
	    {"monthly 3", weekly, pol(0, 0, 0, 3), {7, 12, 13}},
	    {"union of last 1, daily 2, weekly 2", twice_daily, pol(1, 2, 2, 0), {7, 9}},
	    {"union daily 2 monthly 1 over weeks", weekly, pol(0, 2, 0, 1), {12, 13}},
	    {"the newest always stays", ten, pol(0, 0, 0, 0), {}}, // refused: no policy
	};
}

} // namespace

class prune_test : public ::testing::TestWithParam<std::string>
{
      protected:
	scratch s{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(backends, prune_test, ::testing::ValuesIn(backends()));

TEST_P(prune_test, policies_keep_exactly_their_points)
{
	int round = 0;
	for (const policy_case &c : policy_cases()) {
		SCOPED_TRACE(c.name);
		scratch sub(GetParam());
		auto r = make_repo(sub.url(), 4096);
		// Chunk 0 shared by all, chunk 1 this point's own, chunk 2 zeros.
		std::string img(3 * 4096, '\0');
		memset(&img[0], 's', 4096);
		std::vector<point_info> pts;
		std::map<std::string, std::string> images;
		for (size_t k = 0; k < c.times.size(); k++) {
			std::string own = "point " + std::to_string(k) + " of round " + std::to_string(round);
			memcpy(&img[4096], own.data(), own.size());
			pts.push_back(
			    write_point(*r, "m/a", img, pts.empty() ? nullptr : &pts.back(), c.times[k]));
			images[pts.back().id] = img;
		}
		point_info other = write_point(*r, "m/b", std::string(4096, 'b'), nullptr, c.times[0]);
		round++;
		prune_report rep;
		std::string err;
		prune_policy pol = c.pol;
		pol.device = "a";
		bool ok = r->prune(pol, &rep, &err);
		if (c.kept.empty()) {
			EXPECT_FALSE(ok);
			EXPECT_NE(err.find("needs a policy"), std::string::npos) << err;
			continue;
		}
		ASSERT_TRUE(ok) << err;
		std::set<std::string> want = {other.id};
		for (int k : c.kept)
			want.insert(pts[k].id);
		std::set<std::string> kept(rep.kept.begin(), rep.kept.end());
		EXPECT_EQ(kept, want);
		std::vector<point_info> left;
		ASSERT_TRUE(r->points("", &left, &err)) << err;
		std::set<std::string> left_ids;
		for (auto &p : left)
			left_ids.insert(p.id);
		EXPECT_EQ(left_ids, want);
		EXPECT_EQ(rep.removed.size(), c.times.size() - c.kept.size());
		EXPECT_EQ(rep.chunks_removed, rep.removed.size());
		// Every object left is one a survivor uses: the shared chunk, one
		// per surviving point of m/a, and m/b's.
		EXPECT_EQ(count_objects(r->backend(), "chunks/"), 1 + c.kept.size() + 1);
		verify_report v;
		ASSERT_TRUE(r->verify({}, &v, &err)) << err;
		EXPECT_TRUE(v.broken_chunks.empty() && v.broken_points.empty());
		// Survivors whose parent went still read whole.
		for (auto &p : left) {
			if (p.device == "m/a") {
				EXPECT_TRUE(read_point(*r, p) == images[p.id]) << p.id;
			}
		}
	}
}

TEST_P(prune_test, dry_run_removes_nothing)
{
	auto r = make_repo(s.url(), 4096);
	std::vector<point_info> pts;
	for (int k = 0; k < 4; k++)
		pts.push_back(write_point(*r, "m/a", std::string(4096, (char)('a' + k)), nullptr, 1000 + k));
	prune_policy pol;
	pol.keep_last = 1;
	pol.dry_run = true;
	prune_report rep;
	std::string err;
	ASSERT_TRUE(r->prune(pol, &rep, &err)) << err;
	EXPECT_EQ(rep.removed, (std::vector<std::string>{pts[0].id, pts[1].id, pts[2].id}));
	EXPECT_EQ(rep.chunks_removed, 3u);
	std::vector<point_info> left;
	ASSERT_TRUE(r->points("", &left, &err));
	EXPECT_EQ(left.size(), 4u);
	EXPECT_EQ(count_objects(r->backend(), "chunks/"), 4u);
}

// A prune needs the repository to itself: a running backup's shared lock
// or an open reader's refuses it, with the holder named.
TEST_P(prune_test, refused_while_a_backup_runs)
{
	auto r = make_repo(s.url(), 4096);
	write_point(*r, "m/a", std::string(4096, 'a'), nullptr, 1000);
	std::string err;
	auto w = r->begin("m/a", 4096, nullptr, &err);
	ASSERT_TRUE(w) << err;
	prune_policy pol;
	pol.keep_last = 1;
	prune_report rep;
	EXPECT_FALSE(r->prune(pol, &rep, &err));
	EXPECT_NE(err.find("is locked by"), std::string::npos) << err;
	EXPECT_NE(err.find("backup of m/a"), std::string::npos) << err;
	w.reset();
	// So does an open reader (a mounted point).
	point_info p;
	ASSERT_TRUE(r->resolve("latest", &p, &err)) << err;
	auto rd = r->open_point(p, &err);
	ASSERT_TRUE(rd) << err;
	EXPECT_FALSE(r->prune(pol, &rep, &err));
	EXPECT_NE(err.find("reader of " + p.id), std::string::npos) << err;
	rd.reset();
	EXPECT_TRUE(r->prune(pol, &rep, &err)) << err;
}
