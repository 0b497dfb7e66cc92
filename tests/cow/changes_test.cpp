// Change records: making them in both forms, the fetch with its waits and
// failures, and the two discards.
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <set>
#include <thread>
#include <vector>

#include "control/trn.h"
#include "control/trndriver.h"
#include "cow/changes.h"
#include "platform/drivers/memdisk.h"
#include "platform/module.h"
#include "platform/syscalls.h"
#include "session/cts.h"
#include "platform/uaccess.h"
#include "tests/support/fixture.h"

namespace
{

// Tasks sleeping on q.
int waiters(wait_queue_head_t *q)
{
	int n = 0;
	struct list_head *pos;
	spin_lock(&q->lock);
	list_for_each(pos, &q->task_list) n++;
	spin_unlock(&q->lock);
	return n;
}

// The result of one fetch command, with the records it returned.
struct fetched {
	long ret = -2;
	int err = 0;
	change_recrod_request_v2 crr{};
	std::vector<change_record_usr_v2> recs;
};

// Issues IOCTL_GET_CHANGED_RECORDS_V2 for size records into an array of cap
// elements.
fetched fetch_v2(int fd, int size, int cap)
{
	fetched f;
	user_buf req(sizeof(change_recrod_request_v2));
	user_buf arr((size_t)cap * sizeof(change_record_usr_v2) + 1);
	auto *crr = req.as<change_recrod_request_v2>();
	*crr = {size, -1, -1, arr.as<change_record_usr_v2>()};
	errno = 0;
	f.ret = sys_ioctl(fd, IOCTL_GET_CHANGED_RECORDS_V2, req.addr());
	f.err = f.ret == -1 ? errno : 0;
	f.crr = *crr;
	for (long i = 0; i < f.ret; i++)
		f.recs.push_back(arr.as<change_record_usr_v2>()[i]);
	return f;
}

class ChangesTest : public PlatformTest
{
      protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		ASSERT_EQ(plat_module_load(THIS_MODULE), 0);
		fd_ = sys_open(TRN_CTL_PATH, O_RDWR);
		ASSERT_GE(fd_, 0);
		cts_ = alloc_cts_session();
		ASSERT_NE(cts_, nullptr);
		cts_->dev = MKDEV(8, 1);
		cts_->major = 8;
		cts_->first_minor = 0;
		cts_->start_sect = 2048;
		cts_->nr_sects = 8192;
		INIT_LIST_HEAD(&cts_->list);
	}
	void TearDown() override
	{
		if (listed_)
			list_del(&cts_->list);
		if (fd_ >= 0)
			sys_close(fd_);
		EXPECT_EQ(plat_module_unload(THIS_MODULE), 0);
		kfree(cts_);
		PlatformTest::TearDown();
	}
	// Lists cts_ as a started change-tracking session, so that the fetch's
	// tracking report consults it.
	void list_cts()
	{
		start_cts(cts_);
		listed_ = true;
	}
	// Queues an origin-form record of a write of bytes at absolute sector.
	void queue(sector_t sector, unsigned int bytes = 4096, unsigned long rw = REQ_WRITE)
	{
		struct bio b = {};
		b.bi_sector = sector;
		b.bi_size = bytes;
		b.bi_rw = rw;
		record_change(cts_, &b, 0);
	}

	int fd_ = -1;
	struct ct_session *cts_ = nullptr;
	bool listed_ = false;
};

struct form_case {
	const char *what;
	int snap_form;
	dev_t cts_dev;	    // origin form: the agent's device
	sector_t sector;    // the request's sector
	unsigned int bytes; // the request's size
	unsigned long rw;
	u64 major, minor; // the record, long form
	sector_t start, sectors;
};

// A snapshot-form record names the request's disk: SNAP_MAJOR:SNAP_MINOR.
#define SNAP_MAJOR 200
#define SNAP_MINOR 0x10010

TEST_F(ChangesTest, RecordsCarryTheirFormsNumbers)
{
	const form_case cases[] = {
	    {"4 KiB at absolute 4096 of a partition at 2048", 0, MKDEV(8, 1), 4096, 4096, REQ_WRITE, 8, 1,
	     2048, 8},
	    {"1000 bytes round up to 2 sectors", 0, MKDEV(8, 1), 2048, 1000, REQ_WRITE, 8, 1, 0, 2},
	    {"513 bytes round up to 2 sectors", 0, MKDEV(8, 1), 2050, 513, REQ_WRITE, 8, 1, 2, 2},
	    {"flush without data", 0, MKDEV(8, 1), 3000, 0, WRITE_FLUSH, 8, 1, 952, 0},
	    {"discard of 1 MiB", 0, MKDEV(8, 1), 2176, 1 << 20, REQ_DISCARD, 8, 1, 128, 2048},
	    {"what lies in the region of a write starting before it", 0, MKDEV(8, 1), 2040, 8192, REQ_WRITE,
	     8, 1, 0, 8},
	    {"what lies in the region of a write running past it", 0, MKDEV(8, 1), 10236, 8192, REQ_WRITE, 8,
	     1, 8188, 4},
	    {"minor above 65535", 0, MKDEV(259, 0x12345), 2048, 512, REQ_WRITE, 259, 0x12345, 0, 1},
	    {"snapshot device write", 1, 0, 77, 4096, REQ_WRITE, SNAP_MAJOR, SNAP_MINOR, 77, 8},
	    {"snapshot device write of 100 bytes", 1, 0, 0, 100, REQ_WRITE, SNAP_MAJOR, SNAP_MINOR, 0, 1},
	};
	struct memdisk_config cfg = {};
	cfg.name = "snapx";
	cfg.major = SNAP_MAJOR;
	cfg.first_minor = SNAP_MINOR;
	cfg.nr_sects = 8192;
	cfg.completion = MEMDISK_COMPLETE_INLINE;
	struct memdisk *md = memdisk_create(&cfg);
	ASSERT_NE(md, nullptr);
	struct block_device *snap = bdget(memdisk_devt(md, 0));
	ASSERT_NE(snap, nullptr);

	user_buf req(sizeof(change_recrod_request));
	user_buf arr(sizeof(change_record_usr_v2));
	for (const auto &c : cases) {
		cts_->dev = c.cts_dev;
		struct bio b = {};
		b.bi_bdev = c.snap_form ? snap : nullptr;
		b.bi_sector = c.sector;
		b.bi_size = c.bytes;
		b.bi_rw = c.rw;
		// Two records: one for each fetch form.
		record_change(cts_, &b, c.snap_form);
		record_change(cts_, &b, c.snap_form);
		ASSERT_EQ(atomic_read(&record_list_lenght), 2) << c.what;

		auto *crr = req.as<change_recrod_request>();
		*crr = {1, -1, -1, arr.as<change_record_usr>()};
		ASSERT_EQ(sys_ioctl(fd_, IOCTL_GET_CHANGED_RECORDS, req.addr()), 1) << c.what;
		const change_record_usr *s = arr.as<change_record_usr>();
		EXPECT_EQ(s->major, (uint16_t)c.major) << c.what;
		EXPECT_EQ(s->minor, (uint16_t)(c.minor & 0xffff)) << c.what;
		EXPECT_EQ(s->start_sector, c.start) << c.what;
		EXPECT_EQ(s->num_sectors, c.sectors) << c.what;
		EXPECT_EQ(crr->inqueue, 1) << c.what;

		auto *crr2 = req.as<change_recrod_request_v2>();
		*crr2 = {1, -1, -1, arr.as<change_record_usr_v2>()};
		ASSERT_EQ(sys_ioctl(fd_, IOCTL_GET_CHANGED_RECORDS_V2, req.addr()), 1) << c.what;
		const change_record_usr_v2 *l = arr.as<change_record_usr_v2>();
		EXPECT_EQ(l->major, c.major) << c.what;
		EXPECT_EQ(l->minor, c.minor) << c.what;
		EXPECT_EQ(l->start_sector, c.start) << c.what;
		EXPECT_EQ(l->num_sectors, c.sectors) << c.what;
		EXPECT_EQ(crr2->inqueue, 0) << c.what;
		EXPECT_EQ(crr2->tracking, 1) << c.what;
	}
	bdput(snap);
	memdisk_destroy(md);
}

TEST_F(ChangesTest, NothingIsRecordedForNoSessionOrABrokenOne)
{
	struct bio b = {};
	b.bi_sector = 4096;
	b.bi_size = 4096;
	b.bi_rw = REQ_WRITE;
	record_change(nullptr, &b, 0);
	atomic_set(&cts_->missed_write, 1);
	record_change(cts_, &b, 0);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_TRUE(list_empty(&record_list));
}

// The lookup of an origin write hands out a use on each matching region up
// to the room the caller has; a region beyond it is marked broken, with its
// log line, rather than left unrecorded while its tracking looks intact.
// Marked regions, regions of another disk and regions the write misses are
// passed over.
TEST_F(ChangesTest, WriteLookupMarksTheRegionsItHasNoRoomFor)
{
	struct memdisk_config cfg = {};
	cfg.name = "sdx";
	cfg.major = 8;
	cfg.first_minor = 0;
	cfg.nr_sects = 16384;
	cfg.completion = MEMDISK_COMPLETE_INLINE;
	struct memdisk *md = memdisk_create(&cfg);
	ASSERT_NE(md, nullptr);
	struct block_device *disk = bdget(memdisk_devt(md, 0));
	ASSERT_NE(disk, nullptr);

	struct region {
		int major;
		sector_t start, nr;
		bool marked;
		bool found; // handed out with a use; else marked by the lookup when it matches
	};
	const region regions[] = {
	    {8, 0, 16384, false, true},	   {8, 4096, 8, true, false},	 {9, 0, 16384, false, false},
	    {8, 8192, 4096, false, false}, {8, 2048, 4096, false, true}, {8, 4000, 200, false, false},
	    {8, 4100, 8, false, false},
	};
	// Listed in table order. The write [4096, 4104) meets every region of
	// disk 8 but [8192, 12288); the first two unmarked ones fit in found.
	std::vector<struct ct_session *> listed;
	for (const auto &r : regions) {
		struct ct_session *cts = alloc_cts_session();
		ASSERT_NE(cts, nullptr);
		cts->major = r.major;
		cts->start_sect = r.start;
		cts->nr_sects = r.nr;
		atomic_set(&cts->missed_write, r.marked ? 1 : 0);
		INIT_LIST_HEAD(&cts->list);
		start_cts(cts);
		listed.push_back(cts);
	}
	klog_clear();
	struct bio b = {};
	b.bi_bdev = disk;
	b.bi_sector = 4096;
	b.bi_size = 4096;
	b.bi_rw = REQ_WRITE;
	LIST_HEAD(covered);
	struct ct_session *found[2] = {};
	EXPECT_EQ(get_cts_sessions_bio(&b, &covered, found, 2), 2);
	EXPECT_EQ(found[0], listed[0]);
	EXPECT_EQ(found[1], listed[4]);
	for (size_t i = 0; i < listed.size(); i++) {
		const region &r = regions[i];
		bool meets = r.major == 8 && r.start < 4104 && r.start + r.nr > 4096;
		EXPECT_EQ(atomic_read(&listed[i]->users), r.found ? 1 : 0) << i;
		EXPECT_EQ(atomic_read(&listed[i]->missed_write), r.marked || (meets && !r.found) ? 1 : 0)
		    << i;
	}
	EXPECT_EQ(klog_find("CTS has been disabled", -1), 2);
	EXPECT_EQ(klog_find("trn: INFO: CTS has been disabled 8.0[4000+200]\n", LOGLEVEL_INFO), 1);
	EXPECT_EQ(klog_find("trn: INFO: CTS has been disabled 8.0[4100+8]\n", LOGLEVEL_INFO), 1);
	for (struct ct_session *cts : found)
		put_cts(cts);

	for (struct ct_session *cts : listed) {
		EXPECT_EQ(atomic_read(&cts->users), 0);
		list_del(&cts->list);
		kfree(cts);
	}
	bdput(disk);
	memdisk_destroy(md);
}

// Records come out oldest first, at most size per fetch, with the rest
// counted in inqueue; a size of 0 takes none and never waits.
TEST_F(ChangesTest, FetchTakesFromTheHeadInOrder)
{
	for (sector_t s = 0; s < 7; s++)
		queue(2048 + s * 8);
	fetched f = fetch_v2(fd_, 0, 1);
	EXPECT_EQ(f.ret, 0);
	EXPECT_EQ(f.crr.inqueue, 7);
	EXPECT_EQ(f.crr.tracking, 1);
	f = fetch_v2(fd_, 3, 3);
	ASSERT_EQ(f.ret, 3);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(f.recs[i].start_sector, (u64)i * 8);
	EXPECT_EQ(f.crr.inqueue, 4);
	f = fetch_v2(fd_, 4, 4);
	ASSERT_EQ(f.ret, 4);
	EXPECT_EQ(f.recs[0].start_sector, 24u);
	EXPECT_EQ(f.recs[3].start_sector, 48u);
	EXPECT_EQ(f.crr.inqueue, 0);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

// The elements the fetch did not fill are sent back zeroed.
TEST_F(ChangesTest, UnfilledElementsComeBackZero)
{
	queue(4096);
	EXPECT_EQ(sys_ioctl(fd_, IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
	user_buf req(sizeof(change_recrod_request));
	user_buf arr(3 * sizeof(change_record_usr));
	memset(arr.p, 0xa5, 3 * sizeof(change_record_usr));
	auto *crr = req.as<change_recrod_request>();
	*crr = {3, -1, -1, arr.as<change_record_usr>()};
	ASSERT_EQ(sys_ioctl(fd_, IOCTL_GET_CHANGED_RECORDS, req.addr()), 1);
	const change_record_usr *r = arr.as<change_record_usr>();
	EXPECT_EQ(r[0].start_sector, 2048u);
	for (int i = 1; i < 3; i++) {
		EXPECT_EQ(r[i].major, 0);
		EXPECT_EQ(r[i].minor, 0);
		EXPECT_EQ(r[i].start_sector, 0u);
		EXPECT_EQ(r[i].num_sectors, 0u);
	}
}

enum release_by { BY_RECORDS, BY_UNBLOCK, BY_SIGNAL };

struct release_case {
	const char *what;
	release_by how;
	long delivered; // records the waiting fetch returns
	int inqueue;	// records left queued once the releaser is done
};

// A fetch for 100 records while 30 are queued waits; enough records, an
// unblock or a signal releases it.
TEST_F(ChangesTest, WaitingFetchIsReleased)
{
	const release_case cases[] = {
	    {"75 more records", BY_RECORDS, 100, 5},
	    {"an unblock", BY_UNBLOCK, 30, 0},
	    {"a signal", BY_SIGNAL, 30, 0},
	};
	for (const auto &c : cases) {
		for (sector_t s = 0; s < 30; s++)
			queue(2048 + s);
		fetched f;
		std::atomic<int> tid{0};
		std::atomic<bool> done{false};
		std::thread t([&] {
			tid = sys_gettid();
			f = fetch_v2(fd_, 100, 100);
			flush_signals(current);
			done = true;
		});
		ASSERT_TRUE(wait_until_true([] { return waiters(&record_list_wait_queue) == 1; })) << c.what;
		EXPECT_FALSE(done) << c.what;
		switch (c.how) {
		case BY_RECORDS:
			for (sector_t s = 30; s < 105; s++)
				queue(2048 + s);
			break;
		case BY_UNBLOCK:
			EXPECT_EQ(sys_ioctl(fd_, IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
			break;
		case BY_SIGNAL:
			EXPECT_EQ(sys_tkill(tid, SIGUSR1), 0);
			break;
		}
		t.join();
		EXPECT_EQ(f.ret, c.delivered) << c.what;
		// The fetch may run before the last records are queued.
		EXPECT_GE(f.crr.inqueue, 0) << c.what;
		EXPECT_LE(f.crr.inqueue, c.inqueue) << c.what;
		EXPECT_EQ(f.crr.tracking, 1) << c.what;
		ASSERT_EQ((long)f.recs.size(), c.delivered) << c.what;
		for (long i = 0; i < c.delivered; i++)
			EXPECT_EQ(f.recs[i].start_sector, (u64)i) << c.what;
		// Every fetch consumed the unblock; the surplus is fetched now.
		EXPECT_EQ(atomic_read(&record_list_unblock), 0) << c.what;
		f = fetch_v2(fd_, c.inqueue, c.inqueue + 1);
		EXPECT_EQ(f.ret, c.inqueue) << c.what;
		EXPECT_EQ(atomic_read(&record_list_lenght), 0) << c.what;
	}
}

// An unblock given while no fetch waits makes the next fetch return at once,
// also with an empty queue; the one after that waits again.
TEST_F(ChangesTest, UnblockIsKeptForTheNextFetch)
{
	EXPECT_EQ(sys_ioctl(fd_, IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
	EXPECT_EQ(sys_ioctl(fd_, IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
	fetched f = fetch_v2(fd_, 5, 5);
	EXPECT_EQ(f.ret, 0);
	EXPECT_EQ(f.crr.tracking, 1);
	EXPECT_EQ(f.crr.inqueue, 0);
	EXPECT_EQ(atomic_read(&record_list_unblock), 0);

	std::thread t([&] { f = fetch_v2(fd_, 1, 1); });
	ASSERT_TRUE(wait_until_true([] { return waiters(&record_list_wait_queue) == 1; }));
	queue(2048);
	t.join();
	EXPECT_EQ(f.ret, 1);
}

// Several fetches wait at once; every record is delivered exactly once.
TEST_F(ChangesTest, SeveralFetchersWaitAtOnce)
{
	const int fetchers = 3, each = 4, total = fetchers * each;
	std::vector<fetched> got(fetchers);
	std::vector<std::thread> ts;
	for (int i = 0; i < fetchers; i++)
		ts.emplace_back([&, i] { got[i] = fetch_v2(fd_, each, each); });
	ASSERT_TRUE(wait_until_true([&] { return waiters(&record_list_wait_queue) == fetchers; }));
	for (int s = 0; s < total; s++)
		queue(2048 + s);
	// Woken fetchers may find fewer records than they asked for; an unblock
	// releases any still waiting.
	if (!wait_until_true([] { return waiters(&record_list_wait_queue) == 0; }, 2000)) {
		EXPECT_EQ(sys_ioctl(fd_, IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
	}
	for (auto &t : ts)
		t.join();
	std::multiset<u64> seen;
	for (const auto &g : got) {
		ASSERT_GE(g.ret, 0);
		EXPECT_LE(g.ret, each);
		for (const auto &r : g.recs)
			seen.insert(r.start_sector);
	}
	EXPECT_EQ(sys_ioctl(fd_, IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
	fetched rest = fetch_v2(fd_, total, total);
	for (const auto &r : rest.recs)
		seen.insert(r.start_sector);
	ASSERT_EQ(seen.size(), (size_t)total);
	for (int s = 0; s < total; s++)
		EXPECT_EQ(seen.count((u64)s), 1u) << s;
}

// One unblock releases every fetch waiting at the time, though the first to
// run consumes it; a fetch arriving afterwards waits again.
TEST_F(ChangesTest, OneUnblockReleasesEveryWaitingFetch)
{
	const int fetchers = 3;
	queue(4096);
	std::vector<fetched> got(fetchers);
	std::vector<std::thread> ts;
	for (int i = 0; i < fetchers; i++)
		ts.emplace_back([&, i] { got[i] = fetch_v2(fd_, 10, 10); });
	ASSERT_TRUE(wait_until_true([&] { return waiters(&record_list_wait_queue) == fetchers; }));
	EXPECT_EQ(sys_ioctl(fd_, IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
	for (auto &t : ts)
		t.join();
	long delivered = 0;
	for (const auto &g : got) {
		EXPECT_GE(g.ret, 0);
		delivered += g.ret;
	}
	EXPECT_EQ(delivered, 1);
	EXPECT_EQ(atomic_read(&record_list_unblock), 0);

	fetched f;
	std::thread late([&] { f = fetch_v2(fd_, 1, 1); });
	ASSERT_TRUE(wait_until_true([] { return waiters(&record_list_wait_queue) == 1; }));
	queue(4096);
	late.join();
	EXPECT_EQ(f.ret, 1);
}

// A size whose array cannot be allocated fails before any record is taken.
TEST_F(ChangesTest, UnallocatableSizesFailBeforeTakingRecords)
{
	const int sizes[] = {-1, INT_MIN, INT_MAX, (int)(KMALLOC_MAX_SIZE / sizeof(change_record_usr)) + 1};
	for (int k = 0; k < 3; k++)
		queue(2048 + k);
	user_buf req(sizeof(change_recrod_request));
	user_buf arr(sizeof(change_record_usr_v2));
	for (unsigned int cmd : {IOCTL_GET_CHANGED_RECORDS, IOCTL_GET_CHANGED_RECORDS_V2}) {
		for (int size : sizes) {
			klog_clear();
			auto *crr = req.as<change_recrod_request>();
			*crr = {size, 7, 7, arr.as<change_record_usr>()};
			errno = 0;
			EXPECT_EQ(sys_ioctl(fd_, cmd, req.addr()), -1) << size;
			EXPECT_EQ(errno, EPERM) << size;
			EXPECT_EQ(klog_find("trn: ERROR: Could not allocate cru.\n", LOGLEVEL_ERR), 1)
			    << size;
			EXPECT_EQ(crr->tracking, 7) << size;
			EXPECT_EQ(atomic_read(&record_list_lenght), 3) << size;
		}
	}
	// Sizes the allocator can serve still work.
	fetched f = fetch_v2(fd_, 3, 3);
	EXPECT_EQ(f.ret, 3);
	EXPECT_EQ(atomic_read(&cts_->missed_write), 0);
}

// A record that cannot be allocated marks its session broken, with its log
// line; the session then records nothing until tracking is restarted.
TEST_F(ChangesTest, RecordAllocationFailureBreaksTracking)
{
	list_cts();
	plat_fail_nth_alloc(PLAT_ALLOC_CACHE, 1, 2); // the allocation and its retry
	queue(4096);
	plat_fail_clear();
	EXPECT_EQ(atomic_read(&cts_->missed_write), 1);
	EXPECT_EQ(klog_find("trn: INFO: CTS has been disabled 8.0[2048+8192]\n", LOGLEVEL_INFO), 1);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	queue(4096);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	fetched f = fetch_v2(fd_, 0, 1);
	EXPECT_EQ(f.ret, 0);
	EXPECT_EQ(f.crr.tracking, 0);

	// One failure only: the immediate retry succeeds.
	cts_clear_error(cts_);
	plat_fail_nth_alloc(PLAT_ALLOC_CACHE, 1, 1);
	queue(4096);
	plat_fail_clear();
	EXPECT_EQ(atomic_read(&cts_->missed_write), 0);
	EXPECT_EQ(atomic_read(&record_list_lenght), 1);
	f = fetch_v2(fd_, 1, 1);
	EXPECT_EQ(f.ret, 1);
	EXPECT_EQ(f.crr.tracking, 1);
}

// A record made before its session was marked still comes out, and the
// fetch that delivers it reports tracking 0, also for a session not listed.
TEST_F(ChangesTest, RecordOfAMarkedSessionReportsBrokenTracking)
{
	queue(4096);
	queue(4104);
	atomic_set(&cts_->missed_write, 1);
	fetched f = fetch_v2(fd_, 1, 1);
	ASSERT_EQ(f.ret, 1);
	EXPECT_EQ(f.recs[0].start_sector, 2048u);
	EXPECT_EQ(f.crr.tracking, 0);
	EXPECT_EQ(f.crr.inqueue, 1);
}

struct copy_case {
	const char *what;
	int queued;  // records queued before the fetch
	bool broken; // tracking broken afterwards
};

// A fetch whose array cannot be copied to the agent loses the records it
// took: the change stream has a gap, so tracking is reported broken.
TEST_F(ChangesTest, RecordsLostOnTheWayToTheAgentBreakTracking)
{
	const copy_case cases[] = {
	    {"records taken", 2, true},
	    {"nothing taken", 0, false},
	};
	list_cts();
	for (const auto &c : cases) {
		klog_clear();
		cts_clear_error(cts_);
		for (int k = 0; k < c.queued; k++)
			queue(2048 + k);
		EXPECT_EQ(sys_ioctl(fd_, IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
		user_buf req(sizeof(change_recrod_request));
		auto *crr = req.as<change_recrod_request>();
		*crr = {2, -1, -1, (change_record_usr *)0x10};
		EXPECT_EQ(sys_ioctl(fd_, IOCTL_GET_CHANGED_RECORDS, req.addr()), -1) << c.what;
		EXPECT_EQ(
		    klog_find(
			"trn: ERROR: failed to copy cru to user space, change tracking is now being disabled.\n",
			LOGLEVEL_ERR),
		    1)
		    << c.what;
		// The request record itself was copied back.
		EXPECT_EQ(crr->inqueue, 0) << c.what;
		EXPECT_EQ(atomic_read(&record_list_lenght), 0) << c.what;
		EXPECT_EQ(atomic_read(&cts_->missed_write), c.broken ? 1 : 0) << c.what;
		EXPECT_EQ(klog_find("trn: INFO: CTS has been disabled 8.0[2048+8192]\n", LOGLEVEL_INFO),
			  c.broken ? 1 : 0)
		    << c.what;
		fetched f = fetch_v2(fd_, 0, 1);
		EXPECT_EQ(f.crr.tracking, c.broken ? 0 : 1) << c.what;
	}
}

// A break no fetch has reported survives the start of a new period (which
// clears the mark) and is reported by exactly one fetch; a fetch whose
// report of it cannot be copied back to the agent leaves it to be reported.
TEST_F(ChangesTest, BreakIsReportedOnceAcrossTheNextStart)
{
	list_cts();
	EXPECT_EQ(fetch_v2(fd_, 0, 1).crr.tracking, 1);
	plat_fail_nth_alloc(PLAT_ALLOC_CACHE, 1, 2);
	queue(4096);
	plat_fail_clear();
	EXPECT_EQ(atomic_read(&cts_->missed_write), 1);
	cts_clear_error(cts_); // the start of a new period

	user_buf req(sizeof(change_recrod_request_v2));
	user_buf arr(sizeof(change_record_usr_v2));
	auto *crr = req.as<change_recrod_request_v2>();
	*crr = {0, -1, -1, arr.as<change_record_usr_v2>()};
	ASSERT_EQ(plat_user_protect(current->proc, req.p, true), 0);
	EXPECT_EQ(sys_ioctl(fd_, IOCTL_GET_CHANGED_RECORDS_V2, req.addr()), -1);
	ASSERT_EQ(plat_user_protect(current->proc, req.p, false), 0);
	EXPECT_EQ(klog_find("Failed to copy crr to user space", LOGLEVEL_ERR), 1);
	EXPECT_EQ(atomic_read(&cts_->missed_write), 0) << "nothing was lost but the report";

	EXPECT_EQ(fetch_v2(fd_, 0, 1).crr.tracking, 0);
	EXPECT_EQ(fetch_v2(fd_, 0, 1).crr.tracking, 1);
	queue(4096);
	fetched f = fetch_v2(fd_, 1, 1);
	EXPECT_EQ(f.ret, 1);
	EXPECT_EQ(f.crr.tracking, 1);
}

// Only the last close discards the queue: it marks the records' sessions
// without a message and leaves an unblock for the next fetch.
TEST_F(ChangesTest, LastCloseDiscardsTheQueue)
{
	int fd2 = sys_open(TRN_CTL_PATH, O_RDWR);
	ASSERT_GE(fd2, 0);
	queue(4096);
	queue(4112);
	EXPECT_EQ(sys_close(fd_), 0);
	fd_ = -1;
	EXPECT_EQ(atomic_read(&record_list_lenght), 2);
	EXPECT_EQ(atomic_read(&cts_->missed_write), 0);
	EXPECT_EQ(atomic_read(&record_list_unblock), 0);
	EXPECT_EQ(sys_close(fd2), 0);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_TRUE(list_empty(&record_list));
	EXPECT_EQ(atomic_read(&cts_->missed_write), 1);
	EXPECT_EQ(atomic_read(&record_list_unblock), 1);
	EXPECT_EQ(klog_find("CTS has been disabled", -1), 0);

	// The next agent's first fetch returns at once and reports the break.
	fd_ = sys_open(TRN_CTL_PATH, O_RDWR);
	ASSERT_GE(fd_, 0);
	list_cts();
	fetched f = fetch_v2(fd_, 4, 4);
	EXPECT_EQ(f.ret, 0);
	EXPECT_EQ(f.crr.tracking, 0);
	EXPECT_EQ(f.crr.inqueue, 0);
}

// The unload command discards the queue and releases every waiting fetch.
TEST_F(ChangesTest, UnloadReleasesWaitingFetchesAndFreesTheQueue)
{
	int fd2 = sys_open(TRN_CTL_PATH, O_RDWR);
	ASSERT_GE(fd2, 0);
	std::vector<fetched> got(2);
	std::thread a([&] { got[0] = fetch_v2(fd_, 10, 10); });
	std::thread b([&] { got[1] = fetch_v2(fd2, 10, 10); });
	ASSERT_TRUE(wait_until_true([] { return waiters(&record_list_wait_queue) == 2; }));
	EXPECT_EQ(sys_ioctl(fd_, IOCTL_UNLOAD, 0), 0);
	a.join();
	b.join();
	EXPECT_EQ(got[0].ret + got[1].ret, 0);
	// Records queued after the unload are discarded by the last close.
	queue(4096);
	queue(4104);
	EXPECT_EQ(atomic_read(&record_list_lenght), 2);
	EXPECT_EQ(sys_close(fd2), 0);
	EXPECT_EQ(sys_close(fd_), 0);
	fd_ = -1;
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

} // namespace
