// The change-record journal's framing: records round-trip, a journal cut at
// any byte or with any byte damaged is never read as a shorter good history,
// and the reasons a journal cannot continue a point.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repository/journal.h"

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

} // namespace
