// Change records of real sessions: writes to a tracked origin region and
// to snapshot devices, fetched through the agent library, and the tracking
// report across breaks and restarts.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "agent/changes.h"
#include "control/trn.h"
#include "cow/changes.h"
#include "platform/mm.h"
#include "platform/module.h"
#include "session/session.h"
#include "tests/integration/session_util.h"

namespace
{

#define TRACKED (CHANGE_TRACKING | USER_SPACE_FILE)

struct fetched {
	trn::result r;
	change_recrod_request_v2 req{};
	std::vector<change_record_usr_v2> recs;
};

enum break_by { BY_ERROR_CTS, BY_ALLOC_FAILURE, BY_LAST_CLOSE };

struct break_case {
	const char *what;
	break_by how;
	bool in_session; // the break happens while the snapshot session runs
};

class ChangeRecordTest : public SessionTest
{
      protected:
	void TearDown() override
	{
		if (part_)
			bdput(part_);
		SessionTest::TearDown();
	}
	// The block device of partition 1, the tracked region.
	struct block_device *part1()
	{
		if (!part_)
			part_ = bdget(part_dev(1));
		return part_;
	}
	// Fetches up to size records in the long form without waiting.
	fetched fetch(int size)
	{
		fetched f;
		EXPECT_TRUE(trn::unblock_change_records(ctl_).ok());
		f.req.size = size;
		f.recs.resize(size > 0 ? size : 1);
		f.r = trn::get_changed_records_v2(ctl_, f.req, f.recs);
		f.recs.resize(f.r.ret > 0 ? f.r.ret : 0);
		return f;
	}
	// Stops session id as an agent without I/O threads does.
	void shut(int id) { EXPECT_EQ(ctl_.no_thread_shutdown(id).ret, -1); }
	// Breaks tracking of partition 1 the way how says, with what it logs
	// and leaves queued.
	void make_break(break_by how)
	{
		klog_clear();
		switch (how) {
		case BY_ERROR_CTS:
			EXPECT_TRUE(ctl_.error_cts().ok());
			EXPECT_EQ(klog_lines("trn: INFO: CTS has been disabled 8.16[4096+4096]\n"), 1);
			break;
		case BY_ALLOC_FAILURE:
			// Both tries of the write's change record fail.
			plat_fail_only_task(current);
			plat_fail_nth_alloc(PLAT_ALLOC_CACHE, 1, 2);
			EXPECT_EQ(submit_wait(part1(), REQ_WRITE, 8, 4096), 0);
			EXPECT_EQ(plat_failed_allocs(), 2);
			plat_fail_clear();
			plat_fail_only_task(nullptr);
			EXPECT_EQ(klog_lines("trn: INFO: CTS has been disabled 8.16[4096+4096]\n"), 1)
			    << klog_dump();
			break;
		case BY_LAST_CLOSE:
			EXPECT_EQ(submit_wait(part1(), REQ_WRITE, 8, 4096), 0);
			ctl_.close();
			EXPECT_EQ(atomic_read(&record_list_lenght), 0);
			EXPECT_TRUE(list_empty(&record_list));
			EXPECT_TRUE(ctl_.open());
			break;
		}
	}

	struct block_device *part_ = nullptr;
};

struct write_case {
	const char *what;
	unsigned long rw;
	sector_t sector; // partition-relative
	unsigned int bytes;
	sector_t sectors; // recorded length
};

// Every write to the tracked partition is recorded with the agent's device
// numbers and its partition-relative start, in the order of the writes.
TEST_F(ChangeRecordTest, OriginWritesAreRecordedInTheAgentsNumbers)
{
	const write_case cases[] = {
	    {"one page", REQ_WRITE, 8, 4096, 8},
	    {"three pages", REQ_WRITE, 1024, 3 * 4096, 24},
	    {"one sector", REQ_WRITE, 4095, 512, 1},
	    {"flush without data", WRITE_FLUSH, 0, 0, 0},
	    {"discard of a chunk", REQ_DISCARD, 256, 65536, 128},
	};
	int id = start(1, TRACKED, "/backup/c");
	ASSERT_GE(id, 1);
	ASSERT_NE(part1(), nullptr);
	for (const auto &c : cases)
		ASSERT_EQ(submit_wait(part1(), c.rw, c.sector, c.bytes), 0) << c.what;
	// A write to another partition of the disk belongs to no region.
	struct block_device *p2 = bdget(part_dev(2));
	ASSERT_NE(p2, nullptr);
	EXPECT_EQ(submit_wait(p2, REQ_WRITE, 8, 4096), 0);
	bdput(p2);
	// Reads are not recorded.
	EXPECT_EQ(submit_wait(part1(), 0, 8, 4096), 0);

	// The file system may write too: look for the test's own records.
	fetched f = fetch(1000);
	ASSERT_GE(f.r.ret, (long)(sizeof(cases) / sizeof(cases[0])));
	EXPECT_EQ(f.req.tracking, 1);
	size_t k = 0;
	for (const auto &r : f.recs) {
		EXPECT_EQ(r.major, (u64)ORIGIN_MAJOR);
		EXPECT_EQ(r.minor, (u64)ORIGIN_FIRST_MINOR + 1);
		if (k < sizeof(cases) / sizeof(cases[0]) && r.start_sector == cases[k].sector &&
		    r.num_sectors == cases[k].sectors)
			k++;
	}
	EXPECT_EQ(k, sizeof(cases) / sizeof(cases[0])) << "records in write order";
	shut(id);
}

// The short form carries the same records with 16-bit numbers.
TEST_F(ChangeRecordTest, ShortFormFetch)
{
	int id = start(1, TRACKED, "/backup/c");
	ASSERT_GE(id, 1);
	ASSERT_EQ(submit_wait(part1(), REQ_WRITE, 16, 8192), 0);
	ASSERT_TRUE(trn::unblock_change_records(ctl_).ok());
	change_recrod_request req{};
	req.size = 64;
	std::vector<change_record_usr> recs(64);
	trn::result r = trn::get_changed_records(ctl_, req, recs);
	ASSERT_GE(r.ret, 1);
	bool found = false;
	for (long i = 0; i < r.ret; i++)
		found |= recs[i].major == ORIGIN_MAJOR && recs[i].minor == ORIGIN_FIRST_MINOR + 1 &&
			 recs[i].start_sector == 16 && recs[i].num_sectors == 16;
	EXPECT_TRUE(found);
	EXPECT_EQ(req.tracking, 1);
	EXPECT_EQ(req.inqueue, 0);
	shut(id);
}

// Writes to a snapshot device are recorded in the snapshot-device form: the
// device's own numbers and sector.
TEST_F(ChangeRecordTest, SnapshotDeviceFormNamesTheSnapshotDevice)
{
	int id = start(1, TRACKED, "/backup/c");
	ASSERT_GE(id, 1);
	struct cow_session *cs = session(id);
	ASSERT_NE(cs, nullptr);
	ASSERT_NE(cs->cts, nullptr);
	fetch(1000);
	struct block_device *snap = bdget(MKDEV(121, id));
	ASSERT_NE(snap, nullptr);
	struct bio b = {};
	b.bi_bdev = snap;
	b.bi_sector = 40;
	b.bi_size = 4096;
	b.bi_rw = REQ_WRITE;
	record_change(cs->cts, &b, 1);
	bdput(snap);
	fetched f = fetch(1000);
	ASSERT_GE(f.r.ret, 1);
	bool found = false;
	for (const auto &r : f.recs)
		found |= r.major == 121 && r.minor == (u64)id && r.start_sector == 40 && r.num_sectors == 8;
	EXPECT_TRUE(found);
	shut(id);
}

// Tracking reported after a break: no write is recorded and tracking is 0
// until the next start on the region, which reports 1 again; between the
// sessions the disk stays intercepted and writes are still recorded.
TEST_F(ChangeRecordTest, TrackingAfterABreakAndAfterTheNextStart)
{
	const break_case cases[] = {
	    {"IOCTL_ERROR_CTS", BY_ERROR_CTS, true},
	    {"IOCTL_ERROR_CTS between sessions", BY_ERROR_CTS, false},
	    // Between sessions the record is the write path's only allocation.
	    {"record allocation failure", BY_ALLOC_FAILURE, false},
	    {"last close of the control device", BY_LAST_CLOSE, true},
	};
	ASSERT_NE(part1(), nullptr);
	for (const auto &c : cases) {
		int id = start(1, TRACKED, "/backup/c");
		ASSERT_GE(id, 1) << c.what;
		struct ct_session *cts = session(id)->cts;
		ASSERT_NE(cts, nullptr);
		if (!c.in_session)
			shut(id);
		fetch(1000);
		{
			SCOPED_TRACE(c.what);
			make_break(c.how);
		}
		EXPECT_EQ(atomic_read(&cts->missed_write), 1) << c.what;
		EXPECT_EQ(submit_wait(part1(), REQ_WRITE, 8, 4096), 0);
		fetched f = fetch(1000);
		EXPECT_EQ(f.r.ret, 0) << c.what;
		EXPECT_EQ(f.req.tracking, 0) << c.what;
		EXPECT_EQ(f.req.inqueue, 0) << c.what;
		if (c.in_session)
			shut(id);

		// The next start on the region begins a new tracking period with
		// the same change-tracking session.
		id = start(1, TRACKED, "/backup/c");
		ASSERT_GE(id, 1) << c.what;
		EXPECT_EQ(session(id)->cts, cts) << c.what;
		EXPECT_EQ(atomic_read(&cts->missed_write), 0) << c.what;
		EXPECT_EQ(submit_wait(part1(), REQ_WRITE, 24, 4096), 0);
		f = fetch(1000);
		EXPECT_EQ(f.req.tracking, 1) << c.what;
		bool found = false;
		for (const auto &r : f.recs)
			found |= r.start_sector == 24 && r.num_sectors == 8;
		EXPECT_TRUE(found) << c.what;
		shut(id);

		// No snapshot session now: the region is still tracked.
		EXPECT_NE(origin_mrf(), own_mrf_);
		EXPECT_EQ(submit_wait(part1(), REQ_WRITE, 40, 4096), 0);
		f = fetch(1000);
		found = false;
		for (const auto &r : f.recs)
			found |= r.start_sector == 40 && r.num_sectors == 8;
		EXPECT_TRUE(found) << c.what;
		EXPECT_EQ(f.req.tracking, 1) << c.what;
	}
}

// A break just before a start, with no fetch between them: the start
// begins a new period and clears the mark, and the drain after it, which
// closes the old period, must still say tracking 0 (once: the agent then
// makes its next point a full one), whatever broke tracking.
TEST_F(ChangeRecordTest, BreakJustBeforeAStartIsReportedByTheNextFetch)
{
	const break_case cases[] = {
	    {"record allocation failure", BY_ALLOC_FAILURE, false},
	    {"IOCTL_ERROR_CTS", BY_ERROR_CTS, false},
	    {"IOCTL_ERROR_CTS in the session", BY_ERROR_CTS, true},
	    {"last close of the control device", BY_LAST_CLOSE, false},
	    {"last close in the session", BY_LAST_CLOSE, true},
	};
	ASSERT_NE(part1(), nullptr);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		int id = start(1, TRACKED, "/backup/c");
		ASSERT_GE(id, 1);
		struct ct_session *cts = session(id)->cts;
		if (!c.in_session)
			shut(id);
		EXPECT_EQ(fetch(1000).req.tracking, 1);
		make_break(c.how);
		EXPECT_EQ(atomic_read(&cts->missed_write), 1);
		if (c.in_session)
			shut(id);
		id = start(1, TRACKED, "/backup/c");
		ASSERT_GE(id, 1);
		EXPECT_EQ(session(id)->cts, cts);
		EXPECT_EQ(atomic_read(&cts->missed_write), 0);
		EXPECT_EQ(fetch(1000).req.tracking, 0);
		EXPECT_EQ(fetch(1000).req.tracking, 1);
		// The new period records again.
		EXPECT_EQ(submit_wait(part1(), REQ_WRITE, 24, 4096), 0);
		fetched f = fetch(1000);
		EXPECT_EQ(f.req.tracking, 1);
		EXPECT_EQ(f.r.ret, 1);
		shut(id);
		fetch(1000);
	}
}

// One snapshot session running while a case's write is made.
struct running_session {
	int partno; // 0: the disk
	int mode;
};

// One record a case's write must give: the region (0: the disk, as the
// agent names it) and the part of the write inside it, counted from the
// region's start.
struct expected_record {
	int partno;
	sector_t start, sectors;
};

struct cover_case {
	const char *what;
	std::vector<int> tracked; // regions given tracking first, in this order
	std::vector<running_session> running;
	int partno;	 // the device written to
	sector_t sector; // on that device
	unsigned int bytes;
	std::vector<expected_record> records;
};

void PrintTo(const cover_case &c, std::ostream *os)
{
	*os << c.what;
}

// The disk carries no file system of its own; this one freezes, so that a
// session may start on the whole disk.
int whole_disk_freeze(struct super_block *)
{
	return 0;
}
const struct super_operations whole_disk_ops = {nullptr, whole_disk_freeze, whole_disk_freeze, nullptr};

class ChangeCoverTest : public ChangeRecordTest, public ::testing::WithParamInterface<cover_case>
{
      protected:
	void SetUp() override
	{
		ChangeRecordTest::SetUp();
		disk_sb_.s_bdev = bdget(part_dev(0));
		disk_sb_.s_op = &whole_disk_ops;
		snprintf(disk_sb_.s_id, sizeof(disk_sb_.s_id), "diskfs");
		plat_register_super(&disk_sb_);
	}
	void TearDown() override
	{
		// Only a start freezes it; the unload's stops do not look for it.
		plat_unregister_super(&disk_sb_);
		bdput(disk_sb_.s_bdev);
		ChangeRecordTest::TearDown();
	}
	// First sector of region partno on the disk.
	static sector_t region_start(int partno) { return (sector_t)partno * ORIGIN_PART_SECTS; }

	struct super_block disk_sb_ = {};
};

// An origin write is recorded for every change-tracking session whose
// region it meets, each record clipped to its region, whatever snapshot
// sessions cover the write; no region's tracking is marked for it.
TEST_P(ChangeCoverTest, EveryTrackedRegionAWriteMeetsRecordsIt)
{
	const cover_case &c = GetParam();
	std::vector<struct ct_session *> tracked;
	for (int p : c.tracked) {
		int id = start(p, TRACKED, "/backup/t" + std::to_string(p));
		ASSERT_GE(id, 1) << klog_dump();
		tracked.push_back(session(id)->cts);
		shut(id);
	}
	std::vector<int> ids;
	for (const auto &r : c.running) {
		int id = start(r.partno, r.mode, "/backup/r" + std::to_string(r.partno));
		ASSERT_GE(id, 1) << klog_dump();
		ids.push_back(id);
		if (r.mode & CHANGE_TRACKING)
			tracked.push_back(session(id)->cts);
	}
	fetch(1000);

	struct block_device *bdev = bdget(part_dev(c.partno));
	ASSERT_NE(bdev, nullptr);
	EXPECT_EQ(submit_wait(bdev, REQ_WRITE, c.sector, c.bytes), 0);
	bdput(bdev);
	fetched f = fetch(1000);

	// Every record of a region that overlaps the write is one of the
	// expected ones, and each expected one is there once.
	const sector_t first = region_start(c.partno) + c.sector;
	const sector_t end = first + c.bytes / 512;
	std::vector<int> seen(c.records.size(), 0);
	for (const auto &r : f.recs) {
		if (r.major != (u64)ORIGIN_MAJOR || r.minor < (u64)ORIGIN_FIRST_MINOR ||
		    r.minor > (u64)ORIGIN_FIRST_MINOR + ORIGIN_PARTS)
			continue;
		int partno = (int)(r.minor - ORIGIN_FIRST_MINOR);
		sector_t s = region_start(partno) + r.start_sector;
		if (s + r.num_sectors <= first || s >= end)
			continue;
		bool expected = false;
		for (size_t i = 0; i < c.records.size(); i++) {
			const auto &e = c.records[i];
			if (e.partno == partno && e.start == r.start_sector && e.sectors == r.num_sectors) {
				seen[i]++;
				expected = true;
			}
		}
		EXPECT_TRUE(expected)
		    << c.what << ": region " << partno << " " << r.start_sector << "+" << r.num_sectors;
	}
	for (size_t i = 0; i < c.records.size(); i++)
		EXPECT_EQ(seen[i], 1) << c.what << ": region " << c.records[i].partno << " "
				      << c.records[i].start << "+" << c.records[i].sectors;
	EXPECT_EQ(f.req.tracking, 1) << c.what;
	for (struct ct_session *cts : tracked)
		EXPECT_EQ(atomic_read(&cts->missed_write), 0) << c.what;
	for (int id : ids)
		shut(id);
}

const int DISK = 0;
const int UNTRACKED = USER_SPACE_FILE;
const sector_t P = ORIGIN_PART_SECTS;

INSTANTIATE_TEST_SUITE_P(
    Regions, ChangeCoverTest,
    ::testing::Values(
	cover_case{"whole-disk write over two tracked partitions",
		   {1, 2},
		   {},
		   DISK,
		   2 * P - 8,
		   8192,
		   {{1, P - 8, 8}, {2, 0, 8}}},
	cover_case{"the same while both partitions are under snapshot",
		   {},
		   {{1, TRACKED}, {2, TRACKED}},
		   DISK,
		   2 * P - 8,
		   8192,
		   {{1, P - 8, 8}, {2, 0, 8}}},
	cover_case{"two sessions sharing a tracked region, and a tracked neighbour",
		   {2},
		   {{1, TRACKED}, {1, TRACKED}},
		   DISK,
		   2 * P - 8,
		   8192,
		   {{1, P - 8, 8}, {2, 0, 8}}},
	cover_case{
	    "untracked session over a tracked region", {1}, {{1, UNTRACKED}}, 1, 64, 4096, {{1, 64, 8}}},
	cover_case{"nested regions: the disk and a partition",
		   {DISK, 1},
		   {},
		   1,
		   8,
		   4096,
		   {{DISK, P + 8, 8}, {1, 8, 8}}},
	cover_case{"the first covering session untracked, a later one tracked",
		   {},
		   {{DISK, UNTRACKED}, {1, TRACKED}},
		   1,
		   8,
		   4096,
		   {{1, 8, 8}}}),
    [](const ::testing::TestParamInfo<cover_case> &i) { return "Case" + std::to_string(i.index); });

// A fetch that waits is released by the writes that fill it.
TEST_F(ChangeRecordTest, WaitingFetchIsFilledByOriginWrites)
{
	int id = start(1, TRACKED, "/backup/c");
	ASSERT_GE(id, 1);
	fetch(1000);
	ASSERT_NE(part1(), nullptr);
	trn::control other;
	ASSERT_TRUE(other.open());
	change_recrod_request_v2 req{};
	req.size = 4;
	std::vector<change_record_usr_v2> recs(4);
	std::atomic<bool> done{false};
	trn::result r;
	std::thread t([&] {
		r = trn::get_changed_records_v2(other, req, recs);
		done = true;
	});
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (!done && !waitqueue_active(&record_list_wait_queue) &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	for (sector_t s = 0; s < 4; s++)
		EXPECT_EQ(submit_wait(part1(), REQ_WRITE, 2048 + s * 8, 4096), 0);
	t.join();
	EXPECT_EQ(r.ret, 4);
	EXPECT_EQ(req.tracking, 1);
	other.close();
	shut(id);
}

} // namespace
