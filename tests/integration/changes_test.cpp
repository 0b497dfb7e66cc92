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

// Submits a request of bytes at sector of bdev and waits for it: a write
// with pages, a flush without data, or a discard; its completion status.
int submit(struct block_device *bdev, unsigned long rw, sector_t sector, unsigned int bytes)
{
	unsigned int pages = (rw & REQ_DISCARD) ? 0 : (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
	struct bio *bio = bio_alloc(GFP_KERNEL, pages ? pages : 1);
	std::vector<struct page *> pgs;
	if (!bio)
		return -ENOMEM;
	bio->bi_bdev = bdev;
	bio->bi_sector = sector;
	if (rw & REQ_DISCARD)
		bio->bi_size = bytes;
	for (unsigned int i = 0; i < pages; i++) {
		struct page *pg = alloc_page(GFP_KERNEL);
		unsigned int len = bytes - i * PAGE_SIZE < PAGE_SIZE ? bytes - i * PAGE_SIZE : PAGE_SIZE;
		pgs.push_back(pg);
		bio_add_page(bio, pg, len, 0);
	}
	int r = submit_bio_wait((int)rw, bio);
	bio_put(bio);
	for (struct page *pg : pgs)
		__free_page(pg);
	return r;
}

struct fetched {
	trn::result r;
	change_recrod_request_v2 req{};
	std::vector<change_record_usr_v2> recs;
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
		ASSERT_EQ(submit(part1(), c.rw, c.sector, c.bytes), 0) << c.what;
	// A write to another partition of the disk belongs to no region.
	struct block_device *p2 = bdget(part_dev(2));
	ASSERT_NE(p2, nullptr);
	EXPECT_EQ(submit(p2, REQ_WRITE, 8, 4096), 0);
	bdput(p2);
	// Reads are not recorded.
	EXPECT_EQ(submit(part1(), 0, 8, 4096), 0);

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
	ASSERT_EQ(submit(part1(), REQ_WRITE, 16, 8192), 0);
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

enum break_by { BY_ERROR_CTS, BY_ALLOC_FAILURE, BY_LAST_CLOSE };

struct break_case {
	const char *what;
	break_by how;
	bool in_session; // the break happens while the snapshot session runs
};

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
		klog_clear();
		switch (c.how) {
		case BY_ERROR_CTS:
			EXPECT_TRUE(ctl_.error_cts().ok());
			EXPECT_EQ(klog_lines("trn: INFO: CTS has been disabled 8.16[4096+4096]\n"), 1)
			    << c.what;
			break;
		case BY_ALLOC_FAILURE:
			plat_fail_only_task(current);
			plat_fail_nth_alloc(PLAT_ALLOC_CACHE, 1, 2);
			EXPECT_EQ(submit(part1(), REQ_WRITE, 8, 4096), 0);
			EXPECT_EQ(plat_failed_allocs(), 2);
			plat_fail_clear();
			plat_fail_only_task(nullptr);
			EXPECT_EQ(klog_lines("trn: INFO: CTS has been disabled 8.16[4096+4096]\n"), 1)
			    << klog_dump();
			break;
		case BY_LAST_CLOSE:
			EXPECT_EQ(submit(part1(), REQ_WRITE, 8, 4096), 0);
			ctl_.close();
			EXPECT_EQ(atomic_read(&record_list_lenght), 0) << c.what;
			EXPECT_TRUE(list_empty(&record_list)) << c.what;
			EXPECT_TRUE(ctl_.open());
			break;
		}
		EXPECT_EQ(atomic_read(&cts->missed_write), 1) << c.what;
		EXPECT_EQ(submit(part1(), REQ_WRITE, 8, 4096), 0);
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
		EXPECT_EQ(submit(part1(), REQ_WRITE, 24, 4096), 0);
		f = fetch(1000);
		EXPECT_EQ(f.req.tracking, 1) << c.what;
		bool found = false;
		for (const auto &r : f.recs)
			found |= r.start_sector == 24 && r.num_sectors == 8;
		EXPECT_TRUE(found) << c.what;
		shut(id);

		// No snapshot session now: the region is still tracked.
		EXPECT_NE(origin_mrf(), own_mrf_);
		EXPECT_EQ(submit(part1(), REQ_WRITE, 40, 4096), 0);
		f = fetch(1000);
		found = false;
		for (const auto &r : f.recs)
			found |= r.start_sector == 40 && r.num_sectors == 8;
		EXPECT_TRUE(found) << c.what;
		EXPECT_EQ(f.req.tracking, 1) << c.what;
	}
}

// A session started without change tracking on a tracked region records
// nothing and leaves the region's mark alone.
TEST_F(ChangeRecordTest, SessionWithoutTrackingRecordsNothing)
{
	int id = start(1, TRACKED, "/backup/c");
	ASSERT_GE(id, 1);
	struct ct_session *cts = session(id)->cts;
	shut(id);
	id = start(1, USER_SPACE_FILE, "/backup/c");
	ASSERT_GE(id, 1);
	EXPECT_EQ(session(id)->cts, nullptr);
	fetch(1000);
	EXPECT_EQ(submit(part1(), REQ_WRITE, 64, 4096), 0);
	fetched f = fetch(1000);
	for (const auto &r : f.recs)
		EXPECT_FALSE(r.start_sector == 64 && r.num_sectors == 8);
	EXPECT_EQ(f.req.tracking, 1);
	EXPECT_EQ(atomic_read(&cts->missed_write), 0);
	shut(id);
}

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
		EXPECT_EQ(submit(part1(), REQ_WRITE, 2048 + s * 8, 4096), 0);
	t.join();
	EXPECT_EQ(r.ret, 4);
	EXPECT_EQ(req.tracking, 1);
	other.close();
	shut(id);
}

} // namespace
