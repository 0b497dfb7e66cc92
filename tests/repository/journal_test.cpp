// The change-record journal's framing: records round-trip, a journal cut at
// any byte or with any byte damaged is never read as a shorter good history,
// and the reasons a journal cannot continue a point.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repository/journal.h"
#include "tests/repository/repo_util.h"

namespace
{

using namespace trn::repo;

std::string sample(journal_header *h)
{
	h->device = "host/sda1";
	h->base = "20270102T210000Z-0badcafe";
	h->instance = "00112233445566778899aabbccddeeff";
	h->gen = 7;
	return journal_encode_header(*h) + journal_encode_batch({{0, 8}, {2048, 16}}) +
	       journal_encode_epoch("attempt-1") + journal_encode_batch({{1ull << 40, 1}}) +
	       journal_encode_broken("the driver reported change tracking broken");
}

TEST(Journal, RecordsRoundTrip)
{
	journal_header h;
	journal_contents c;
	journal_parse(sample(&h), &c);
	ASSERT_TRUE(c.found);
	ASSERT_FALSE(c.damaged) << c.damage;
	EXPECT_EQ(c.header.device, h.device);
	EXPECT_EQ(c.header.base, h.base);
	EXPECT_EQ(c.header.instance, h.instance);
	EXPECT_EQ(c.header.gen, 7u);
	ASSERT_EQ(c.entries.size(), 4u);
	EXPECT_EQ(c.entries[0].k, journal_entry::batch);
	ASSERT_EQ(c.entries[0].extents.size(), 2u);
	EXPECT_EQ(c.entries[0].extents[1].start, 2048u);
	EXPECT_EQ(c.entries[0].extents[1].count, 16u);
	EXPECT_EQ(c.entries[1].k, journal_entry::epoch);
	EXPECT_EQ(c.entries[1].text, "attempt-1");
	EXPECT_EQ(c.entries[2].extents[0].start, 1ull << 40);
	EXPECT_EQ(c.entries[3].k, journal_entry::broken);
	EXPECT_EQ(journal_extents(c).size(), 3u);
}

TEST(Journal, ACutOrDamagedJournalIsNeverAShorterGoodHistory)
{
	journal_header h;
	const std::string whole = sample(&h);
	// Record boundaries: a cut exactly there is a whole (shorter) journal,
	// which only a crash between two appends can make, and both sides are
	// durable by then; any other cut is a torn record.
	std::vector<size_t> bounds;
	for (size_t at = 0; at < whole.size();) {
		uint32_t len = (uint32_t)(unsigned char)whole[at] |
			       (uint32_t)(unsigned char)whole[at + 1] << 8 |
			       (uint32_t)(unsigned char)whole[at + 2] << 16 |
			       (uint32_t)(unsigned char)whole[at + 3] << 24;
		at += 8 + len;
		bounds.push_back(at);
	}
	for (size_t cut = 0; cut < whole.size(); cut++) {
		journal_contents c;
		journal_parse(whole.substr(0, cut), &c);
		bool boundary = std::find(bounds.begin(), bounds.end(), cut) != bounds.end();
		EXPECT_EQ(c.damaged, !boundary) << "cut at " << cut;
	}
	for (size_t at = 0; at < whole.size(); at++) {
		std::string bad = whole;
		bad[at] ^= 0x20;
		journal_contents c;
		journal_parse(bad, &c);
		EXPECT_TRUE(c.damaged) << "byte " << at;
	}
	// Appends after a torn tail do not make it whole again.
	journal_contents c;
	journal_parse(whole.substr(0, whole.size() - 3) + journal_encode_batch({{5, 5}}), &c);
	EXPECT_TRUE(c.damaged);
}

TEST(Journal, TheReasonsAJournalCannotContinueAPoint)
{
	journal_header h;
	journal_contents ok;
	journal_parse(journal_encode_header({"host/sda1", "P1", "I", 3}) + journal_encode_batch({{0, 8}}),
		      &ok);
	EXPECT_EQ(journal_gap(ok, "P1"), "");

	struct row {
		std::string data, base, want;
	} rows[] = {
	    {"", "P1", "the device's journal is damaged"},
	    {journal_encode_header({"host/sda1", "P0", "I", 3}), "P1", "continues point P0"},
	    {journal_encode_header({"host/sda1", "", "I", 3}), "P1", "began before the latest point"},
	    {journal_encode_header({"host/sda1", "P1", "I", 3}) +
		 journal_encode_broken("tracking was broken"),
	     "P1", "tracking was broken"},
	    {journal_encode_batch({{0, 8}}), "P1", "no journal header"},
	};
	for (const row &r : rows) {
		journal_contents c;
		journal_parse(r.data, &c);
		std::string gap = journal_gap(c, r.base);
		if (r.data.empty()) {
			EXPECT_NE(gap.find("damaged"), std::string::npos) << gap;
			continue;
		}
		EXPECT_NE(gap.find(r.want), std::string::npos) << gap << " wanted " << r.want;
	}
	journal_contents none;
	EXPECT_NE(journal_gap(none, "P1").find("no change-record journal"), std::string::npos);
}

TEST(Journal, Crc32cOfTheStandardCheckString)
{
	EXPECT_EQ(crc32c("123456789", 9), 0xe3069283u);
}

// The journal in a store: appends only to journals that exist, a commit's
// replacement keeps exactly what followed its attempt's epoch, a marker left
// by a process that died in a fetch breaks every journal, and the
// repository's consumer id is made once.
class JournalStore : public repo_test::backend_test
{
      protected:
	repo_test::scratch sc_{GetParam()};
	std::unique_ptr<store> st_;
	void SetUp() override
	{
		backend_test::SetUp();
		if (IsSkipped())
			return;
		std::string err;
		st_ = open_store(sc_.url(), true, &err);
		ASSERT_TRUE(st_) << err;
	}
	journal_contents read(journal_set &js, const std::string &dev)
	{
		journal_contents c;
		std::string err;
		EXPECT_TRUE(js.read(dev, &c, &err)) << err;
		return c;
	}
};

TEST_P(JournalStore, AppendsReplacementAndStaleMarkers)
{
	journal_set js(*st_, "host-1-a");
	std::string err;
	bool appended = true;
	ASSERT_TRUE(js.append("host/sda1", journal_encode_batch({{0, 8}}), &appended, &err)) << err;
	EXPECT_FALSE(appended) << "a device without a journal keeps no records";

	for (const char *dev : {"host/sda1", "host/sdb"})
		ASSERT_TRUE(js.create_if_missing({dev, "P1", "I", 2}, &err)) << err;
	ASSERT_TRUE(js.create_if_missing({"host/sda1", "P9", "I", 9}, &err)) << err;
	EXPECT_EQ(read(js, "host/sda1").header.base, "P1") << "an existing journal is kept";

	// Batches before and after the attempt's epoch; the commit keeps the later.
	ASSERT_TRUE(js.begin_fetch(1000, &err)) << err;
	ASSERT_TRUE(js.end_fetch({{"host/sda1", {{0, 8}}}, {"host/sdb", {{16, 8}}}}, "", &err)) << err;
	ASSERT_TRUE(js.append("host/sda1", journal_encode_epoch("A1"), &appended, &err) && appended) << err;
	ASSERT_TRUE(js.begin_fetch(1000, &err)) << err;
	ASSERT_TRUE(js.end_fetch({{"host/sda1", {{100, 4}}}}, "", &err)) << err;
	journal_contents c = read(js, "host/sda1");
	EXPECT_EQ(journal_gap(c, "P1"), "");
	EXPECT_EQ(journal_extents(c).size(), 2u);
	ASSERT_TRUE(js.replace({"host/sda1", "P2", "I", 2}, "A1", &err)) << err;
	c = read(js, "host/sda1");
	ASSERT_FALSE(c.damaged) << c.damage;
	EXPECT_EQ(c.header.base, "P2");
	ASSERT_EQ(journal_extents(c).size(), 1u);
	EXPECT_EQ(journal_extents(c)[0].start, 100u);
	EXPECT_EQ(journal_gap(c, "P2"), "");

	// A replacement whose epoch is gone cannot vouch for what followed.
	ASSERT_TRUE(js.replace({"host/sdb", "Q2", "I", 2}, "no-such-attempt", &err)) << err;
	EXPECT_NE(journal_gap(read(js, "host/sdb"), "Q2"), "");

	// A process dies inside a fetch: its marker stays, its lock goes.
	{
		journal_set dead(*st_, "host-2-b");
		ASSERT_TRUE(dead.begin_fetch(1000, &err)) << err;
	}
	EXPECT_EQ(repo_test::count_objects(*st_, "journal/fetching/"), 1u);
	bool found = false;
	ASSERT_TRUE(js.settle_stale(1000, &found, &err)) << err;
	EXPECT_TRUE(found);
	EXPECT_EQ(repo_test::count_objects(*st_, "journal/fetching/"), 0u);
	EXPECT_EQ(journal_gap(read(js, "host/sda1"), "P2"), journal_set::stale_reason);

	// A fetch that reports tracking broken breaks every journal too.
	ASSERT_TRUE(js.replace({"host/sda1", "P3", "I", 2}, "none", &err)) << err;
	ASSERT_TRUE(js.create_if_missing({"host/sdc", "R1", "I", 2}, &err)) << err;
	ASSERT_TRUE(js.begin_fetch(1000, &err)) << err;
	ASSERT_TRUE(js.end_fetch({}, "the driver reported change tracking broken", &err)) << err;
	EXPECT_EQ(journal_gap(read(js, "host/sdc"), "R1"), "the driver reported change tracking broken");

	// One consumer id per repository, whoever asks.
	std::string id1, id2;
	ASSERT_TRUE(js.consumer_id(&id1, &err)) << err;
	journal_set other(*st_, "host-3-c");
	ASSERT_TRUE(other.consumer_id(&id2, &err)) << err;
	EXPECT_EQ(id1, id2);
	EXPECT_EQ(id1.compare(0, 9, "trn-repo:"), 0) << id1;
}

TEST_P(JournalStore, AJournalPastItsBoundKeepsOnlyABreak)
{
	journal_set js(*st_, "host-1-a");
	js.set_max_journal(4096);
	std::string err;
	ASSERT_TRUE(js.create_if_missing({"host/sda1", "P1", "I", 2}, &err)) << err;
	std::vector<sector_extent> batch(64, sector_extent{0, 8});
	for (int i = 0; i < 8; i++) {
		bool appended = false;
		ASSERT_TRUE(js.append("host/sda1", journal_encode_batch(batch), &appended, &err) && appended)
		    << err;
	}
	uint64_t size = 0;
	ASSERT_EQ(st_->stat(journal_set::object_name("host/sda1"), &size, &err), io::ok) << err;
	EXPECT_LE(size, 4096u);
	journal_contents c = read(js, "host/sda1");
	EXPECT_EQ(c.header.base, "P1");
	EXPECT_NE(journal_gap(c, "P1").find("grew past"), std::string::npos) << journal_gap(c, "P1");
}

INSTANTIATE_TEST_SUITE_P(Stores, JournalStore, ::testing::ValuesIn(repo_test::backends()));

} // namespace
