// The block layer: submission (pending list, partition remap, end-of-device
// and dead-device checks), bio_add_page limits, bio_endio, bio_split, the
// device registry, block majors, device opens and queue clean-up.
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/module.h"
#include "tests/platform/blk_util.h"
#include "tests/support/fixture.h"
#include "tests/support/task_util.h"

namespace {

// The test disks take this major directly, without register_blkdev. Each disk covers 16 minors
// from its first one, so MKDEV(TEST_MAJOR, 17) would be partition 1 of a disk at 16.
#define TEST_MAJOR 240

// A disk whose request function hands every request to `on_request`
// (default: record it and end it with status 0).
struct test_disk {
	struct gendisk *disk = nullptr;
	struct request_queue *q = nullptr;
	std::function<void(struct request_queue *, struct bio *)> on_request;
	std::mutex m;
	std::vector<std::string> events;

	void note(const std::string &s)
	{
		std::lock_guard<std::mutex> g(m);
		events.push_back(s);
	}
};

// queuedata leads from the queue back to its test_disk. A test's on_request replaces the default
// wholly, so it has to end the request itself.
void test_make_request(struct request_queue *q, struct bio *bio)
{
	auto *td = (test_disk *)q->queuedata;
	if (td->on_request) {
		td->on_request(q, bio);
		return;
	}
	td->note("sector " + std::to_string(bio->bi_sector));
	bio_endio(bio, 0);
}

struct part_def {
	sector_t start, nr;
};

// The queue and the partitions are set up before add_disk, which makes the disk reachable. td is
// stored in the queue and so must outlive it. A failed ASSERT leaves this helper but not the
// calling test.
void make_test_disk(test_disk *td, const char *name, int first_minor, sector_t capacity,
		    const std::vector<part_def> &parts = {})
{
	td->q = blk_alloc_queue(GFP_KERNEL);
	ASSERT_NE(td->q, nullptr);
	blk_queue_make_request(td->q, test_make_request);
	td->q->queuedata = td;
	td->disk = alloc_disk(16);
	ASSERT_NE(td->disk, nullptr);
	td->disk->major = TEST_MAJOR;
	td->disk->first_minor = first_minor;
	td->disk->queue = td->q;
	snprintf(td->disk->disk_name, DISK_NAME_LEN, "%s", name);
	set_capacity(td->disk, capacity);
	for (size_t i = 0; i < parts.size(); i++)
		ASSERT_EQ(disk_add_partition(td->disk, (int)i + 1, parts[i].start, parts[i].nr), 0);
	add_disk(td->disk);
}

// The order matters: withdrawing the disk stops new lookups, the cleanup waits for request
// functions still running, and the last put can then free the record.
void destroy_test_disk(test_disk *td)
{
	del_gendisk(td->disk);
	blk_cleanup_queue(td->q);
	put_disk(td->disk);
}

// Status and call count of a request's completion.
struct end_record {
	std::atomic<int> calls{0};
	// Starts at 1, which no completion in these tests reports, so a request that did not end is
	// told from one that ended with 0.
	std::atomic<int> status{1};
};

// The status is stored before the count goes up, so a reader who sees the new count also sees its
// status.
void record_end_io(struct bio *bio, int error)
{
	auto *r = (end_record *)bio->bi_private;
	r->status = error;
	r->calls++;
}

// A request without data, size 0, that reports to r. r must live until the completion. The
// completion does not drop the reference, so the caller still has to call bio_put.
struct bio *empty_bio(struct block_device *bdev, sector_t sector, end_record *r)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_bdev = bdev;
	bio->bi_sector = sector;
	bio->bi_end_io = record_end_io;
	bio->bi_private = r;
	return bio;
}

class BlkTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		page_ = alloc_page(GFP_KERNEL);
		ASSERT_NE(page_, nullptr);
	}
	void TearDown() override
	{
		__free_page(page_);
		PlatformTest::TearDown();
	}
	struct page *page_ = nullptr;
};

// ---- submission ----

TEST_F(BlkTest, RequestsSubmittedInsideARequestFunctionRunAfterItReturnsInOrder)
{
	test_disk td;
	make_test_disk(&td, "tda", 0, 1000);
	struct block_device *bdev = bdget(MKDEV(TEST_MAJOR, 0));
	ASSERT_NE(bdev, nullptr);
	end_record r[3];
	struct bio *second = empty_bio(bdev, 2, &r[1]);
	struct bio *third = empty_bio(bdev, 3, &r[2]);
	td.on_request = [&](struct request_queue *, struct bio *bio) {
		td.note("enter " + std::to_string(bio->bi_sector) + (current->bio_list ? " listed" : " unlisted"));
		if (bio->bi_sector == 1) {
			// A request function is running, so current->bio_list is set and both calls just
			// append to it and return.
			generic_make_request(second);
			generic_make_request(third);
			td.note("submitted");
		}
		td.note("leave " + std::to_string(bio->bi_sector));
		bio_endio(bio, 0);
	};

	struct bio *first = empty_bio(bdev, 1, &r[0]);
	generic_make_request(first);

	// "leave 1" comes before "enter 2": the nested requests wait for the running function to
	// return, which keeps the stack depth constant however many requests are chained.
	std::vector<std::string> want = {"enter 1 listed", "submitted", "leave 1", "enter 2 listed",
					 "leave 2", "enter 3 listed", "leave 3"};
	EXPECT_EQ(td.events, want);
	EXPECT_EQ(current->bio_list, nullptr) << "the pending list stays installed";
	for (auto &e : r)
		EXPECT_EQ(e.calls.load(), 1);
	bio_put(first);
	bio_put(second);
	bio_put(third);
	bdput(bdev);
	destroy_test_disk(&td);
}

TEST_F(BlkTest, PendingRequestsOfAnotherQueueReachTheirOwnRequestFunction)
{
	test_disk a, b;
	make_test_disk(&a, "tda", 0, 1000);
	make_test_disk(&b, "tdb", 16, 1000);
	struct block_device *da = bdget(MKDEV(TEST_MAJOR, 0));
	struct block_device *db = bdget(MKDEV(TEST_MAJOR, 16));
	ASSERT_TRUE(da && db);
	end_record ra, rb;
	struct bio *to_b = empty_bio(db, 7, &rb);
	struct bio *to_a = empty_bio(da, 5, &ra);
	// to_b joins the pending list while a's function runs. The dispatch must take the queue from
	// the request's own device, or b's request would end up in a.
	a.on_request = [&](struct request_queue *, struct bio *bio) {
		a.note("a " + std::to_string(bio->bi_sector));
		generic_make_request(to_b);
		bio_endio(bio, 0);
	};
	generic_make_request(to_a);
	EXPECT_EQ(a.events, std::vector<std::string>{"a 5"});
	EXPECT_EQ(b.events, std::vector<std::string>{"sector 7"});
	EXPECT_EQ(rb.calls.load(), 1);
	bio_put(to_a);
	bio_put(to_b);
	bdput(da);
	bdput(db);
	destroy_test_disk(&a);
	destroy_test_disk(&b);
}

TEST_F(BlkTest, PartitionRequestReachesTheDiskQueueWithAbsoluteSector)
{
	test_disk td;
	make_test_disk(&td, "tda", 0, 1000, {{100, 50}, {400, 600}});
	struct block_device *part = bdget(MKDEV(TEST_MAJOR, 1));
	struct block_device *whole = bdget(MKDEV(TEST_MAJOR, 0));
	ASSERT_TRUE(part && whole);
	EXPECT_EQ(part->bd_contains, whole);
	EXPECT_EQ(whole->bd_contains, whole);
	EXPECT_EQ(part->bd_part, td.disk->part[1]);
	EXPECT_EQ(whole->bd_part, &td.disk->part0);
	EXPECT_EQ(bdev_nr_sects(part), 50u);
	EXPECT_EQ(bdev_nr_sects(whole), 1000u);

	struct block_device *seen_bdev = nullptr;
	sector_t seen_sector = 0;
	td.on_request = [&](struct request_queue *q, struct bio *bio) {
		EXPECT_EQ(q, td.q);
		seen_bdev = bio->bi_bdev;
		seen_sector = bio->bi_sector;
		bio_endio(bio, 0);
	};
	end_record r;
	struct bio *bio = make_test_bio(part, 10, 4096);
	bio->bi_end_io = record_end_io;
	bio->bi_private = &r;
	// The remap adds the partition's start and swaps in the whole disk: sector 10 of the partition
	// at 100 becomes sector 110.
	submit_bio(WRITE, bio);
	EXPECT_EQ(r.status.load(), 0);
	EXPECT_EQ(seen_bdev, whole);
	EXPECT_EQ(seen_sector, 110u);
	free_test_bio(bio);
	bdput(part);
	bdput(whole);
	destroy_test_disk(&td);
}

struct eod_case {
	int partno;
	sector_t sector;
	unsigned int bytes;
	bool ok;
};

TEST_F(BlkTest, RequestsBeyondTheEndOfTheDeviceEndWithEio)
{
	// Partition 1 is 50 sectors at 100; the disk has 200.
	const eod_case cases[] = {
		{1, 49, 512, true},    {1, 49, 1024, false}, {1, 0, 50 * 512, true}, {1, 0, 51 * 512, false},
		{1, 50, 0, true},      {1, 51, 0, false},    {0, 199, 512, true},    {0, 200, 512, false},
		{0, ~0ULL - 1, 4096, false},
	};
	test_disk td;
	make_test_disk(&td, "tda", 0, 200, {{100, 50}});
	// A request passes when it ends within the device: on partition 1, sector 49 with 512 bytes
	// ends at 50 and passes, with 1024 bytes at 51 and fails. Without data, sector 50 passes and
	// 51 fails. In the last case 2^64 - 2 plus 8 sectors wraps to 6, so comparing a plain sum
	// would let it through.
	for (const eod_case &c : cases) {
		SCOPED_TRACE("partno " + std::to_string(c.partno) + " sector " + std::to_string(c.sector) + " bytes " +
			     std::to_string(c.bytes));
		klog_clear();
		td.events.clear();
		struct block_device *bdev = bdget(MKDEV(TEST_MAJOR, c.partno));
		ASSERT_NE(bdev, nullptr);
		end_record r;
		struct bio *bio = empty_bio(bdev, c.sector, &r);
		// page_ holds 4096 bytes, so longer cases such as 50 * 512 = 25600 add one page and then
		// claim the rest through bi_size.
		unsigned int in_page = c.bytes > 4096 ? 4096 : c.bytes;
		if (c.bytes) {
			ASSERT_EQ(bio_add_page(bio, page_, in_page, 0), (int)in_page);
		}
		bio->bi_size = c.bytes;  // longer than the page for the size checks; never served
		generic_make_request(bio);
		EXPECT_EQ(r.calls.load(), 1);
		EXPECT_EQ(r.status.load(), c.ok ? 0 : -EIO);
		EXPECT_EQ(td.events.size(), c.ok ? 1u : 0u) << "the request function saw a refused request";
		EXPECT_EQ(klog_find("attempt to access beyond end of device", -1), c.ok ? 0 : 1);
		bio_put(bio);
		bdput(bdev);
	}
	destroy_test_disk(&td);
}

TEST_F(BlkTest, RequestsToAWithdrawnDiskOrDeadQueueEndWithEio)
{
	test_disk td;
	make_test_disk(&td, "tda", 0, 200);
	struct block_device *bdev = bdget(MKDEV(TEST_MAJOR, 0));
	ASSERT_NE(bdev, nullptr);

	// Dead queue.
	set_bit(QUEUE_FLAG_DEAD, &td.q->queue_flags);
	end_record r1;
	struct bio *bio = empty_bio(bdev, 0, &r1);
	generic_make_request(bio);
	EXPECT_EQ(r1.status.load(), -EIO);
	bio_put(bio);
	// Undone so that the next refusal has a single cause, the missing request function.
	clear_bit(QUEUE_FLAG_DEAD, &td.q->queue_flags);

	// No request function.
	td.q->make_request_fn = nullptr;
	end_record r2;
	bio = empty_bio(bdev, 0, &r2);
	generic_make_request(bio);
	EXPECT_EQ(r2.status.load(), -EIO);
	bio_put(bio);
	blk_queue_make_request(td.q, test_make_request);

	// Withdrawn disk: the record lives on without its disk.
	del_gendisk(td.disk);
	EXPECT_EQ(bdev->bd_disk, nullptr);
	EXPECT_EQ(bdget(MKDEV(TEST_MAJOR, 0)), nullptr);
	EXPECT_EQ(bdev_get_queue(bdev), nullptr);
	end_record r3;
	bio = empty_bio(bdev, 0, &r3);
	generic_make_request(bio);
	EXPECT_EQ(r3.status.load(), -EIO);
	bio_put(bio);
	// No device at all.
	end_record r4;
	bio = empty_bio(nullptr, 0, &r4);
	generic_make_request(bio);
	EXPECT_EQ(r4.status.load(), -EIO);
	bio_put(bio);

	EXPECT_TRUE(td.events.empty());
	bdput(bdev);
	// destroy_test_disk is not used here, since it would withdraw the disk a second time.
	blk_cleanup_queue(td.q);
	put_disk(td.disk);
}

TEST_F(BlkTest, SubmitBioWaitAndFlushReturnTheCompletionStatus)
{
	test_disk td;
	make_test_disk(&td, "tda", 0, 200);
	struct block_device *bdev = bdget(MKDEV(TEST_MAJOR, 0));
	ASSERT_NE(bdev, nullptr);
	int status = 0;
	unsigned long seen_rw = 0;
	// Starts at 1 so that the 0 expected of a flush proves the request function ran.
	unsigned int seen_size = 1;
	td.on_request = [&](struct request_queue *, struct bio *bio) {
		seen_rw = bio->bi_rw;
		seen_size = bio->bi_size;
		bio_endio(bio, status);
	};
	for (int want : {0, -EIO, -ENOSPC}) {
		status = want;
		// The flush goes down as an empty write with REQ_FLUSH, and its completion status comes
		// back as the return value, as for the plain read below.
		EXPECT_EQ(blkdev_issue_flush(bdev, GFP_KERNEL, nullptr), want);
		EXPECT_EQ(seen_rw & (REQ_FLUSH | REQ_WRITE), REQ_FLUSH | REQ_WRITE);
		EXPECT_EQ(seen_size, 0u);
		char buf[512];
		EXPECT_EQ(test_bio_io(bdev, READ, 0, buf, sizeof(buf)), want);
	}
	bdput(bdev);
	destroy_test_disk(&td);
}

// ---- bio_add_page ----

struct add_case {
	const char *name;
	// max_sectors counts 512-byte sectors, so 16 allows 8192 bytes. slots is the number of vector
	// entries the request is allocated with, a limit apart from those of the queue.
	unsigned int max_sectors, max_segments, max_segment_size, slots;
	// Each add: page index (0..2 of 8 KiB blocks), offset, len, expected result.
	std::vector<std::array<unsigned int, 4>> adds;
	unsigned int vcnt, size;
};

TEST_F(BlkTest, AddPageRefusesPastTheQueueLimits)
{
	const add_case cases[] = {
		{"max_sectors", 16, 128, 65536, 16, {{0, 0, 4096, 4096}, {1, 0, 4096, 4096}, {2, 0, 512, 0}}, 2, 8192},
		{"max_segments", 255, 2, 65536, 16, {{0, 0, 1024, 1024}, {1, 0, 1024, 1024}, {2, 0, 1024, 0}}, 2, 2048},
		{"merge needs no new segment", 255, 1, 65536, 16, {{0, 0, 1024, 1024}, {0, 1024, 1024, 1024}, {1, 0, 512, 0}},
		 1, 2048},
		{"merged segment too large goes to a new one", 255, 128, 4096, 16,
		 {{0, 0, 4096, 4096}, {0, 4096, 4096, 4096}}, 2, 8192},
		{"segment too large", 255, 128, 4096, 16, {{0, 0, 8192, 0}, {0, 0, 4096, 4096}}, 1, 4096},
		{"request full", 255, 128, 65536, 2, {{0, 0, 512, 512}, {1, 0, 512, 512}, {2, 0, 512, 0}, {1, 512, 512, 512}},
		 2, 1536},
		{"not contiguous", 255, 128, 65536, 16, {{0, 0, 512, 512}, {0, 1024, 512, 512}}, 2, 1024},
	};
	struct page *pages[3];
	// Order 1 gives two adjacent pages, 8 KiB, which the cases with offset 4096 or length 8192
	// need.
	for (auto &p : pages)
		p = alloc_pages(GFP_KERNEL, 1);
	// Bytes that follow directly on the last segment extend it and need no new slot. In "request
	// full" pages 0 and 1 take both slots and page 2 is refused, yet 512 bytes at offset 512 of
	// page 1 still fit: 2 entries, 1536 bytes. A merge that would exceed max_segment_size opens a
	// new segment instead.
	for (const add_case &c : cases) {
		SCOPED_TRACE(c.name);
		test_disk td;
		make_test_disk(&td, "tda", 0, 1000);
		// Raised above the default of 255 so that max_sectors, set next, is the limit that counts.
		blk_queue_max_hw_sectors(td.q, 1024);
		blk_queue_max_sectors(td.q, c.max_sectors);
		blk_queue_max_segments(td.q, (unsigned short)c.max_segments);
		blk_queue_max_segment_size(td.q, c.max_segment_size);
		struct block_device *bdev = bdget(MKDEV(TEST_MAJOR, 0));
		struct bio *bio = bio_alloc(GFP_KERNEL, c.slots);
		bio->bi_bdev = bdev;
		// The table lists the offset before the length, while bio_add_page takes the length first;
		// hence a[2] before a[1].
		for (auto &a : c.adds)
			EXPECT_EQ(bio_add_page(bio, pages[a[0]], a[2], a[1]), (int)a[3])
				<< "page " << a[0] << " offset " << a[1] << " len " << a[2];
		EXPECT_EQ(bio->bi_vcnt, c.vcnt);
		EXPECT_EQ(bio->bi_size, c.size);
		// A refused add must leave no trace, so the lengths of the entries have to add up to
		// bi_size.
		unsigned int sum = 0;
		for (int i = 0; i < bio->bi_vcnt; i++)
			sum += bio->bi_io_vec[i].bv_len;
		EXPECT_EQ(sum, c.size);
		bio_put(bio);
		bdput(bdev);
		destroy_test_disk(&td);
	}
	for (auto &p : pages)
		__free_pages(p, 1);
}

TEST_F(BlkTest, AllocFailsByInjectionAndBeyondTheSlotLimit)
{
	EXPECT_EQ(bio_alloc(GFP_KERNEL, BIO_MAX_PAGES + 1), nullptr);
	// Counts from this call: the first allocation succeeds, the second fails, and the third
	// succeeds again.
	plat_fail_nth_alloc(PLAT_ALLOC_BIO, 2);
	struct bio *a = bio_alloc(GFP_NOIO, 4);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(bio_alloc(GFP_NOIO, 4), nullptr);
	struct bio *c = bio_alloc(GFP_NOIO, BIO_MAX_PAGES);
	ASSERT_NE(c, nullptr);
	EXPECT_TRUE(bio_flagged(a, BIO_UPTODATE));
	EXPECT_EQ(atomic_read(&a->bi_cnt), 1);
	EXPECT_EQ(a->bi_max_vecs, 4u);
	EXPECT_EQ(a->bi_vcnt, 0);
	EXPECT_EQ(a->bi_size, 0u);
	// The struct keyword is needed because a function has the same name.
	struct plat_blk_counters cnt;
	plat_blk_counters(&cnt);
	EXPECT_EQ(cnt.bios, baseline_.blk.bios + 2);
	bio_get(a);
	bio_put(a);
	plat_blk_counters(&cnt);
	EXPECT_EQ(cnt.bios, baseline_.blk.bios + 2) << "freed with a reference left";
	bio_put(a);
	bio_put(c);
}

// ---- bio_endio ----

struct endio_case {
	bool uptodate_before;
	int error;
	int seen;
	bool uptodate_after;
};

TEST_F(BlkTest, EndioAppliesTheUptodateRule)
{
	const endio_case cases[] = {
		{true, 0, 0, true},
		{true, -EIO, -EIO, false},
		{true, -ENOSPC, -ENOSPC, false},
		{false, 0, -EIO, false},
		{false, -ENOMEM, -ENOMEM, false},
	};
	// An error clears BIO_UPTODATE and is passed on as it is. Status 0 does not set the flag
	// again: if it is already clear, the completion function gets -EIO.
	for (const endio_case &c : cases) {
		SCOPED_TRACE("uptodate " + std::to_string(c.uptodate_before) + " error " + std::to_string(c.error));
		end_record r;
		bool atomic_inside = false;
		struct bio *bio = empty_bio(nullptr, 0, &r);
		if (!c.uptodate_before)
			clear_bit(BIO_UPTODATE, &bio->bi_flags);
		// bi_end_io is a plain function pointer, so its lambda cannot capture. A static variable
		// can be used without capture, and thread_local gives each thread its own.
		static thread_local bool *atomic_flag;
		atomic_flag = &atomic_inside;
		bio->bi_end_io = [](struct bio *b, int err) {
			*atomic_flag = plat_in_atomic();
			record_end_io(b, err);
		};
		bio_endio(bio, c.error);
		EXPECT_EQ(r.calls.load(), 1);
		EXPECT_EQ(r.status.load(), c.seen);
		EXPECT_EQ(bio_flagged(bio, BIO_UPTODATE), c.uptodate_after);
		EXPECT_TRUE(atomic_inside) << "completion functions run in completion context";
		EXPECT_FALSE(plat_in_atomic());
		bio_put(bio);
	}
}

// A request redirected to another device and ended with status 0 after the
// device failed it still reports the failure to its submitter.
TEST_F(BlkTest, RedirectedRequestKeepsTheDevicesFailure)
{
	test_disk td;
	make_test_disk(&td, "tda", 0, 200);
	td.on_request = [](struct request_queue *, struct bio *bio) { bio_endio(bio, -EIO); };
	struct block_device *bdev = bdget(MKDEV(TEST_MAJOR, 0));
	end_record r;
	struct bio *bio = empty_bio(bdev, 3, &r);
	struct saved {
		bio_end_io_t *end_io;
		void *priv;
	} s = {bio->bi_end_io, bio->bi_private};
	bio->bi_private = &s;
	// The first completion, with -EIO, clears BIO_UPTODATE. This handler ignores the error, puts
	// the submitter's fields back and ends the request with 0; the clear flag turns that into
	// -EIO.
	bio->bi_end_io = [](struct bio *b, int) {
		auto *sv = (saved *)b->bi_private;
		b->bi_end_io = sv->end_io;
		b->bi_private = sv->priv;
		bio_endio(b, 0);
	};
	generic_make_request(bio);
	EXPECT_EQ(r.calls.load(), 1);
	EXPECT_EQ(r.status.load(), -EIO);
	bio_put(bio);
	bdput(bdev);
	destroy_test_disk(&td);
}

// ---- bio_split ----

struct split_case {
	const char *name;
	int first_err, second_err;
	// Order in time in which the halves end, which decides whose error the parent reports when
	// both fail.
	bool second_ends_first;
	int master_status;
};

TEST_F(BlkTest, SplitCompletesTheParentOnceBothHalvesEndedWithTheFirstError)
{
	const split_case cases[] = {
		{"both succeed", 0, 0, false, 0},
		{"first half fails", -EIO, 0, false, -EIO},
		{"second half fails", 0, -ENOSPC, true, -ENOSPC},
		{"both fail, first in time wins", -EIO, -ENOSPC, false, -EIO},
		{"both fail, second ends first", -EIO, -ENOSPC, true, -ENOSPC},
	};
	for (const split_case &c : cases) {
		SCOPED_TRACE(c.name);
		end_record r;
		struct bio *bio = empty_bio(nullptr, 16, &r);
		ASSERT_EQ(bio_add_page(bio, page_, 4096, 0), 4096) << "no device: default limits";
		struct plat_blk_counters before;
		plat_blk_counters(&before);
		// Splits after 3 sectors: the first half has 3 * 512 = 1536 bytes at sector 16, the second
		// the other 2560 bytes at sector 19. Both use the same page, the second from offset 1536.
		struct bio_pair *bp = bio_split(bio, 3);
		ASSERT_NE(bp, nullptr);
		struct plat_blk_counters during;
		plat_blk_counters(&during);
		EXPECT_EQ(during.bios, before.bios + 1);
		EXPECT_EQ(bp->bio1.bi_sector, 16u);
		EXPECT_EQ(bp->bio1.bi_size, 1536u);
		EXPECT_EQ(bp->bio1.bi_io_vec[0].bv_page, page_);
		EXPECT_EQ(bp->bio1.bi_io_vec[0].bv_offset, 0u);
		EXPECT_EQ(bp->bio1.bi_io_vec[0].bv_len, 1536u);
		EXPECT_EQ(bp->bio2.bi_sector, 19u);
		EXPECT_EQ(bp->bio2.bi_size, 2560u);
		EXPECT_EQ(bp->bio2.bi_io_vec[0].bv_page, page_);
		EXPECT_EQ(bp->bio2.bi_io_vec[0].bv_offset, 1536u);
		EXPECT_EQ(bp->bio2.bi_io_vec[0].bv_len, 2560u);
		EXPECT_TRUE(bio_flagged(&bp->bio1, BIO_UPTODATE));

		bio_pair_release(bp);  // the caller's reference first
		// Two references remain, one for each half, so the parent cannot complete yet.
		EXPECT_EQ(r.calls.load(), 0);
		if (c.second_ends_first) {
			bio_endio(&bp->bio2, c.second_err);
			EXPECT_EQ(r.calls.load(), 0);
			bio_endio(&bp->bio1, c.first_err);
		} else {
			bio_endio(&bp->bio1, c.first_err);
			EXPECT_EQ(r.calls.load(), 0);
			bio_endio(&bp->bio2, c.second_err);
		}
		// The last completion frees the pair, so bp must not be used from here on.
		EXPECT_EQ(r.calls.load(), 1);
		EXPECT_EQ(r.status.load(), c.master_status);
		struct plat_blk_counters after;
		plat_blk_counters(&after);
		EXPECT_EQ(after.bios, before.bios) << "the pair outlived its completion";
		bio_put(bio);
	}
}

TEST_F(BlkTest, SplitRefusesMultiSegmentRequestsAndFailsByInjection)
{
	end_record r;
	struct bio *bio = empty_bio(nullptr, 0, &r);
	bio->bi_io_vec[0] = {page_, 4096, 0};
	bio->bi_vcnt = 1;
	bio->bi_size = 4096;
	plat_fail_nth_alloc(PLAT_ALLOC_BIO, 1);
	EXPECT_EQ(bio_split(bio, 4), nullptr);
	plat_fail_clear();
	struct bio *two = bio_alloc(GFP_KERNEL, 2);
	two->bi_io_vec[0] = {page_, 2048, 0};
	two->bi_io_vec[1] = {page_, 2048, 2048};
	two->bi_vcnt = 2;
	two->bi_size = 4096;
	// The cut at 4 sectors would fall right between the two segments of 2048 bytes and is still
	// refused: a split takes a single segment.
	EXPECT_EQ(bio_split(two, 4), nullptr);
	bio_put(two);
	// The caller's reference last: the parent completes then.
	struct bio_pair *bp = bio_split(bio, 4);
	ASSERT_NE(bp, nullptr);
	bio_endio(&bp->bio1, 0);
	bio_endio(&bp->bio2, 0);
	EXPECT_EQ(r.calls.load(), 0);
	bio_pair_release(bp);
	EXPECT_EQ(r.calls.load(), 1);
	EXPECT_EQ(r.status.load(), 0);
	bio_put(bio);
}

// ---- registry ----

TEST_F(BlkTest, AddDiskAnnouncesDevicesAndNodesUntilDelGendisk)
{
	// A disk name that ends in a digit gets a "p" before the partition number, so tdisk0 yields
	// tdisk0p2 while tda yields tda2.
	struct naming {
		const char *disk;
		const char *part_node;
	} names[] = {{"tda", "/dev/tda2"}, {"tdisk0", "/dev/tdisk0p2"}};
	for (const naming &n : names) {
		SCOPED_TRACE(n.disk);
		test_disk td;
		make_test_disk(&td, n.disk, 32, 1000, {{10, 10}, {20, 10}});
		umode_t mode = 0;
		dev_t dev = 0;
		EXPECT_EQ(plat_lookup_node((std::string("/dev/") + n.disk).c_str(), &mode, &dev), 0);
		EXPECT_TRUE(S_ISBLK(mode));
		EXPECT_EQ(dev, MKDEV(TEST_MAJOR, 32));
		EXPECT_EQ(plat_lookup_node(n.part_node, &mode, &dev), 0);
		EXPECT_EQ(dev, MKDEV(TEST_MAJOR, 34));
		EXPECT_EQ(bdget(MKDEV(TEST_MAJOR, 35)), nullptr) << "no partition 3";

		struct block_device *p2 = bdget(MKDEV(TEST_MAJOR, 34));
		ASSERT_NE(p2, nullptr);
		// Same record, second reference: hence bdev_refs is 2 above the baseline, and each of the
		// two needs its own bdput.
		struct block_device *p2b = bdget_disk(td.disk, 2);
		EXPECT_EQ(p2b, p2);
		char name[BDEVNAME_SIZE];
		EXPECT_STREQ(bdevname(p2, name), n.part_node + 5);
		struct plat_blk_counters cnt;
		plat_blk_counters(&cnt);
		EXPECT_EQ(cnt.bdev_refs, baseline_.blk.bdev_refs + 2);
		bdput(p2b);

		// p2 is still held, so its record survives, but it has lost its disk: new lookups fail,
		// its size reads 0 and a sync returns -EIO.
		del_gendisk(td.disk);
		EXPECT_EQ(p2->bd_disk, nullptr);
		EXPECT_EQ(p2->bd_part->start_sect, 20u) << "the partition record outlives the disk";
		EXPECT_EQ(bdget(MKDEV(TEST_MAJOR, 34)), nullptr);
		EXPECT_EQ(bdget_disk(td.disk, 0), nullptr);
		EXPECT_EQ(plat_lookup_node(n.part_node, &mode, &dev), -ENOENT);
		EXPECT_EQ(sync_blockdev(p2), -EIO);
		EXPECT_EQ(bdev_nr_sects(p2), 0u);
		bdput(p2);
		blk_cleanup_queue(td.q);
		put_disk(td.disk);
		plat_blk_counters(&cnt);
		EXPECT_EQ(cnt.disks, baseline_.blk.disks);
	}
}

TEST_F(BlkTest, DiskCountersAndAllocationFailures)
{
	plat_fail_nth_alloc(PLAT_ALLOC_DISK, 1);
	EXPECT_EQ(alloc_disk(1), nullptr);
	plat_fail_nth_alloc(PLAT_ALLOC_QUEUE, 1);
	EXPECT_EQ(blk_alloc_queue(GFP_KERNEL), nullptr);
	plat_fail_clear();

	struct gendisk *disk = alloc_disk(4);
	struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
	ASSERT_TRUE(disk && q);
	EXPECT_EQ(q->queue_lock, &q->__queue_lock);
	EXPECT_EQ(q->limits.max_sectors, 255u);
	EXPECT_EQ(q->limits.max_hw_sectors, 255u);
	EXPECT_EQ(q->limits.max_segments, 128);
	EXPECT_EQ(q->limits.max_segment_size, 65536u);
	EXPECT_EQ(q->limits.logical_block_size, 512);
	EXPECT_EQ(q->limits.physical_block_size, 512u);
	// alloc_disk(4) gives 4 minors: 0 for the whole disk and 1 to 3 for partitions. Hence 0 and 4
	// are refused, and so is a second partition 3.
	EXPECT_EQ(disk_add_partition(disk, 0, 0, 1), -EINVAL);
	EXPECT_EQ(disk_add_partition(disk, 4, 0, 1), -EINVAL);
	EXPECT_EQ(disk_add_partition(disk, 3, 0, 1), 0);
	EXPECT_EQ(disk_add_partition(disk, 3, 0, 1), -EINVAL);
	struct plat_blk_counters cnt;
	plat_blk_counters(&cnt);
	EXPECT_EQ(cnt.disks, baseline_.blk.disks + 1);
	EXPECT_EQ(cnt.queues, baseline_.blk.queues + 1);
	put_disk(disk);  // never added
	blk_cleanup_queue(q);
}

TEST_F(BlkTest, RegisterBlkdevHandsOutDynamicMajorsFromTheTop)
{
	// Major 0 asks for a free number and returns it; a fixed major returns 0 on success. The
	// search runs downwards, so b lies below a.
	int a = register_blkdev(0, "dyn_a");
	int b = register_blkdev(0, "dyn_b");
	EXPECT_GT(a, 0);
	EXPECT_LE(a, 254);
	EXPECT_LT(b, a);
	EXPECT_EQ(register_blkdev((unsigned)a, "again"), -EBUSY);
	EXPECT_EQ(register_blkdev(121, "clone"), 0);
	EXPECT_EQ(register_blkdev(121, "clone"), -EBUSY);
	struct plat_blk_counters cnt;
	plat_blk_counters(&cnt);
	EXPECT_EQ(cnt.majors, baseline_.blk.majors + 3);
	unregister_blkdev(121, "clone");
	EXPECT_EQ(register_blkdev(121, "clone"), 0);
	unregister_blkdev(121, "clone");
	unregister_blkdev((unsigned)a, "dyn_a");
	unregister_blkdev((unsigned)b, "dyn_b");
	EXPECT_EQ(register_blkdev(0, "dyn_c"), a) << "a freed major is handed out again";
	unregister_blkdev((unsigned)a, "dyn_c");
}

// ---- opens ----

struct open_state {
	std::atomic<int> opens{0}, releases{0};
	std::atomic<int> open_result{0};
	pid_t open_pid = 0, release_pid = 0;
	struct gendisk *release_disk = nullptr;
};
// The disk operations get no test data, so they find the running test's record here. Each test
// that installs them points it at a local before the first open.
open_state *g_open;

int test_open(struct block_device *, fmode_t)
{
	g_open->opens++;
	g_open->open_pid = current->pid;
	return g_open->open_result;
}

void test_release(struct gendisk *disk, fmode_t)
{
	g_open->releases++;
	g_open->release_pid = current->pid;
	g_open->release_disk = disk;
}

int test_module_init(void) { return 0; }
void test_module_exit(void) {}
struct module test_module = {"blktest_mod", test_module_init, test_module_exit, nullptr, nullptr, nullptr, nullptr, 0, 0};

TEST_F(BlkTest, OpenRunsTheDiskOperationsAndHoldsTheOwnerModule)
{
	open_state st;
	g_open = &st;
	static const struct block_device_operations ops = {test_open, test_release, nullptr, &test_module};
	ASSERT_EQ(plat_module_load(&test_module), 0);
	test_disk td;
	make_test_disk(&td, "tda", 0, 100, {{0, 50}});
	td.disk->fops = &ops;
	struct block_device *bdev = bdget(MKDEV(TEST_MAJOR, 1));
	ASSERT_NE(bdev, nullptr);

	ASSERT_EQ(blkdev_get(bdev, FMODE_READ, nullptr), 0);
	EXPECT_EQ(st.opens.load(), 1);
	EXPECT_EQ(st.open_pid, current->pid);
	EXPECT_EQ(bdev->bd_openers, 1);
	EXPECT_EQ(module_refcount(&test_module), 1);
	EXPECT_EQ(plat_module_unload(&test_module), -EBUSY);

	// A failing open holds nothing.
	st.open_result = -ENXIO;
	// The failed open gives its module reference back and does not count as an opener, so both
	// numbers stay at 1 from the first open.
	EXPECT_EQ(blkdev_get(bdev, FMODE_READ, nullptr), -ENXIO);
	EXPECT_EQ(module_refcount(&test_module), 1);
	EXPECT_EQ(bdev->bd_openers, 1);
	st.open_result = 0;

	// The handle outlives the disk; release still gets it.
	struct gendisk *disk = td.disk;
	del_gendisk(td.disk);
	blk_cleanup_queue(td.q);
	// The test's reference goes, but the open handle holds another, so the record lives until
	// blkdev_put can hand it to test_release.
	put_disk(td.disk);
	struct plat_blk_counters cnt;
	plat_blk_counters(&cnt);
	EXPECT_EQ(cnt.disks, baseline_.blk.disks + 1) << "the open handle keeps the disk record";
	EXPECT_EQ(blkdev_get(bdev, FMODE_READ, nullptr), -ENXIO);
	blkdev_put(bdev, FMODE_READ);
	EXPECT_EQ(st.releases.load(), 1);
	EXPECT_EQ(st.release_disk, disk);
	EXPECT_EQ(st.release_pid, current->pid);
	EXPECT_EQ(bdev->bd_openers, 0);
	EXPECT_EQ(module_refcount(&test_module), 0);
	bdput(bdev);
	EXPECT_EQ(plat_module_unload(&test_module), 0);
}

TEST_F(BlkTest, OpenFailsWithEnodevWhenTheOwnerIsNotLoaded)
{
	open_state st;
	g_open = &st;
	static const struct block_device_operations ops = {test_open, test_release, nullptr, &test_module};
	test_disk td;
	make_test_disk(&td, "tda", 0, 100);
	td.disk->fops = &ops;
	struct block_device *bdev = bdget(MKDEV(TEST_MAJOR, 0));
	// test_module is not loaded in this test, so the reference on the owner cannot be taken and
	// the open ends before test_open is called.
	EXPECT_EQ(blkdev_get(bdev, FMODE_READ, nullptr), -ENODEV);
	EXPECT_EQ(st.opens.load(), 0);
	EXPECT_EQ(bdev->bd_openers, 0);
	bdput(bdev);
	destroy_test_disk(&td);
}

TEST_F(BlkTest, ExclusiveOpenRefusesAnotherHolder)
{
	test_disk td;
	make_test_disk(&td, "tda", 0, 100);
	struct block_device *bdev = bdget(MKDEV(TEST_MAJOR, 0));
	// Only the addresses are used, as the identity of the holders.
	int h1, h2;
	ASSERT_EQ(blkdev_get(bdev, FMODE_READ | FMODE_EXCL, &h1), 0);
	EXPECT_EQ(blkdev_get(bdev, FMODE_READ | FMODE_EXCL, &h2), -EBUSY);
	ASSERT_EQ(blkdev_get(bdev, FMODE_READ, nullptr), 0) << "a shared open is not refused";
	blkdev_put(bdev, FMODE_READ);
	blkdev_put(bdev, FMODE_READ | FMODE_EXCL);
	ASSERT_EQ(blkdev_get(bdev, FMODE_READ | FMODE_EXCL, &h2), 0);
	blkdev_put(bdev, FMODE_READ | FMODE_EXCL);
	bdput(bdev);
	destroy_test_disk(&td);
}

// ---- queue clean-up ----

TEST_F(BlkTest, CleanupQueueWaitsForRequestFunctionsInProgress)
{
	test_disk td;
	make_test_disk(&td, "tda", 0, 100);
	struct block_device *bdev = bdget(MKDEV(TEST_MAJOR, 0));
	struct completion entered, go;
	init_completion(&entered);
	init_completion(&go);
	td.on_request = [&](struct request_queue *, struct bio *bio) {
		complete(&entered);
		wait_for_completion(&go);
		bio_endio(bio, 0);
	};
	struct process *p = plat_process_create("blktest");
	end_record r;
	struct bio *bio = empty_bio(bdev, 0, &r);
	task_body submitter{[&] { generic_make_request(bio); }};
	std::atomic<bool> cleaned{false};
	task_body cleaner{[&] {
		del_gendisk(td.disk);
		blk_cleanup_queue(td.q);
		cleaned = true;
	}};
	struct plat_thread *ts = start_thread(p, &submitter);
	// The cleaner starts once the request function is entered; a cleanup that came first would
	// refuse the request, and the test would have nothing to wait for.
	wait_for_completion(&entered);
	struct plat_thread *tc = start_thread(p, &cleaner);
	ASSERT_TRUE(wait_until_true([&] {
		struct block_device *b = bdget(MKDEV(TEST_MAJOR, 0));
		bdput(b);
		return b == nullptr;
	}));
	// Waiting until the cleaner sleeps gives the check below its force: cleaned is false because
	// blk_cleanup_queue is blocked, not because it has not started.
	ASSERT_TRUE(wait_task_state(plat_thread_task(tc), TASK_UNINTERRUPTIBLE));
	EXPECT_FALSE(cleaned.load()) << "the queue went while its request function ran";
	complete(&go);
	plat_thread_join(ts);
	plat_thread_join(tc);
	EXPECT_TRUE(cleaned.load());
	EXPECT_EQ(r.status.load(), 0);
	bio_put(bio);
	bdput(bdev);
	put_disk(td.disk);
	plat_process_destroy(p);
}

// Many submitters at once, while the disk is withdrawn and its queue cleaned
// up under them: every request ends exactly once, with 0 when it reached the
// request function and -EIO after the withdrawal, and no request function
// runs once the cleanup has returned.
TEST_F(BlkTest, ConcurrentSubmittersMeetAWithdrawnDisk)
{
	constexpr int SUBMITTERS = 8;
	test_disk td;
	make_test_disk(&td, "tda", 0, 100);
	struct block_device *bdev = bdget(MKDEV(TEST_MAJOR, 0));
	ASSERT_NE(bdev, nullptr);
	std::atomic<bool> cleaned{false};
	std::atomic<long> served{0}, late{0};
	td.on_request = [&](struct request_queue *, struct bio *bio) {
		// cleaned is set after blk_cleanup_queue returns, so an entry here with it set is a
		// request function run too late.
		if (cleaned.load())
			late++;
		served++;
		bio_endio(bio, 0);
	};
	std::atomic<bool> stop{false};
	std::atomic<long> done{0}, eio{0}, bad{0};
	std::vector<task_body> bodies;
	for (int i = 0; i < SUBMITTERS; i++)
		bodies.push_back(task_body{[&] {
			while (!stop.load()) {
				// r can live on the stack of one round, since the request is ended before
				// generic_make_request returns, by on_request or by the refusal.
				end_record r;
				struct bio *bio = empty_bio(bdev, 0, &r);
				generic_make_request(bio);
				if (r.calls.load() != 1 || (r.status.load() != 0 && r.status.load() != -EIO))
					bad++;
				if (r.status.load() == -EIO)
					eio++;
				bio_put(bio);
				done++;
			}
		}});
	struct process *p = plat_process_create("blktest");
	std::vector<struct plat_thread *> ts;
	// Addresses are taken once the vector is complete; a later push_back could move its elements.
	for (auto &b : bodies)
		ts.push_back(start_thread(p, &b));
	ASSERT_TRUE(wait_until_true([&] { return served.load() >= 1000; }));
	del_gendisk(td.disk);
	blk_cleanup_queue(td.q);
	cleaned = true;
	// Sampled after the cleanup, so that the next 1000 completions are nearly all refusals.
	long at_cleanup = done.load();
	ASSERT_TRUE(wait_until_true([&] { return done.load() >= at_cleanup + 1000; }));
	stop = true;
	for (auto *t : ts)
		plat_thread_join(t);
	EXPECT_EQ(bad.load(), 0);
	EXPECT_EQ(late.load(), 0);
	// At the sample each of the 8 submitters could have had one served request not yet counted in
	// done. At most 8 of the 1000 later completions are thus served ones, leaving at least 992
	// refusals.
	EXPECT_GE(eio.load(), 1000 - SUBMITTERS);
	// Each request went one way, served or refused; none was lost or counted twice.
	EXPECT_EQ(served.load() + eio.load(), done.load());
	bdput(bdev);
	put_disk(td.disk);
	plat_process_destroy(p);
}

} // namespace
