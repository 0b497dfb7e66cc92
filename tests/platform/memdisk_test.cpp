// memdisk: data through the block layer in both completion modes and under
// a device model, the completion context, consumption of served requests,
// fault ranges, discard and flush, image files, limits, majors, creation
// failures, concurrent requests on shared pages, transfers across leaves,
// and the device model's timing, queue depth and switches.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/hold.h"
#include "platform/sched.h"
#include "tests/platform/blk_util.h"
#include "tests/support/fixture.h"
#include "tests/support/task_util.h"

namespace {

// What a request's completion saw.
struct async_rec {
	// Signalled last, so once a waiter returns, the other fields are filled in and can be read
	// without a lock.
	struct completion done;
	// Starts at 1, which is neither success (0) nor a negative error code, so a record whose
	// completion never ran cannot pass for either.
	int status = 1;
	pid_t pid = 0;
	char comm[TASK_COMM_LEN] = {};
	bool in_atomic = false;
	// The starting values of this field and the two after it differ from what a served request
	// leaves, so the checks cannot pass on an untouched record.
	unsigned int size_at_end = ~0u;
	sector_t sector_at_end = 0;
	bool idx_at_end = false;
	// Place of this request among those that share the counter, starting from 0; stays -1 if no
	// counter was set.
	int order = -1;
	std::atomic<int> *counter = nullptr;
	unsigned long long end_ns = 0;  // CLOCK_MONOTONIC
	struct memdisk *md = nullptr;  // set: the model's queue as the request ended
	long in_service_at_end = -1, waiting_at_end = -1;

	// The completion must be ready before submission, since an inline disk may signal it before
	// submit_bio returns.
	async_rec() { init_completion(&done); }
};

// Submission times and end_ns both come from this function, so their differences are taken on one
// clock that does not jump with the wall time.
unsigned long long mono_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (unsigned long long)ts.tv_sec * 1000000000ULL + (unsigned long long)ts.tv_nsec;
}

// Runs in whatever context the disk ends requests in and copies everything of interest into the
// record, because the submitter may free the bio as soon as it is woken. It may be in atomic
// context, so it does nothing here that waits.
void async_end_io(struct bio *bio, int error)
{
	auto *r = (async_rec *)bio->bi_private;
	r->status = error;
	r->pid = current->pid;
	get_task_comm(r->comm, current);
	r->in_atomic = plat_in_atomic();
	r->size_at_end = bio->bi_size;
	r->sector_at_end = bio->bi_sector;
	// True when the index has moved past the last segment, meaning the driver consumed the whole
	// vector.
	r->idx_at_end = bio->bi_idx == bio->bi_vcnt;
	// The atomic post-increment hands out 0, 1, 2 and so on, so the order of completions is known
	// even if they come from different threads.
	if (r->counter)
		r->order = (*r->counter)++;
	r->end_ns = mono_ns();
	// The counters are taken while this request is still ending, so it counts itself as in
	// service; ModelQueueDepthBoundsTheRequestsInService relies on that.
	if (r->md) {
		struct memdisk_stats st;
		memdisk_get_stats(r->md, &st);
		r->in_service_at_end = st.in_service;
		r->waiting_at_end = st.waiting;
	}
	// Nothing may touch the record or the bio after this: the waiter may free both at once.
	complete(&r->done);
}

// The record's address travels in the bio, so the record must neither move nor go out of scope
// until its completion is signalled. The bio stays the caller's to free.
void submit_async(struct bio *bio, int rw, async_rec *r)
{
	bio->bi_end_io = async_end_io;
	bio->bi_private = r;
	submit_bio(rw, bio);
}

// Keeps track of the disks and device references a test takes, so that a test that leaves early on
// a failed ASSERT still gives them back in TearDown.
class MemdiskTest : public PlatformTest {
protected:
	// Device references are dropped before their disks are destroyed, and the base class's
	// teardown runs when neither is left.
	void TearDown() override
	{
		for (struct block_device *b : bdevs_)
			bdput(b);
		for (struct memdisk *m : disks_)
			memdisk_destroy(m);
		PlatformTest::TearDown();
	}
	// A failed creation returns null and leaves nothing in the list, so tests can check the result
	// themselves.
	struct memdisk *create(const struct memdisk_config &cfg)
	{
		struct memdisk *md = memdisk_create(&cfg);
		if (md)
			disks_.push_back(md);
		return md;
	}
	// Takes a new reference on each call and records it. Callers must not put it themselves, or
	// TearDown would put it a second time.
	struct block_device *dev(struct memdisk *md, int partno)
	{
		struct block_device *b = bdget(memdisk_devt(md, partno));
		if (b)
			bdevs_.push_back(b);
		return b;
	}
	// Ends a disk before the test does. References to it are dropped first, and both lists forget
	// what is released here so that TearDown does not release it again.
	void destroy(struct memdisk *md)
	{
		for (size_t i = 0; i < bdevs_.size();) {
			// Records without a disk are dropped as well, since they can no longer be matched to
			// any. After an erase the index stays put, because the next entry has moved into its
			// place.
			if (bdevs_[i]->bd_disk == memdisk_disk(md) || !bdevs_[i]->bd_disk) {
				bdput(bdevs_[i]);
				bdevs_.erase(bdevs_.begin() + (long)i);
			} else {
				i++;
			}
		}
		std::erase(disks_, md);
		memdisk_destroy(md);
	}
	std::vector<struct memdisk *> disks_;
	std::vector<struct block_device *> bdevs_;
};

// The third mode: a disk with inline completion under a device model (a
// queue shallower than some tests' bursts, so requests wait for slots).
#define TEST_MODEL_MODE 2
// The last value is the queue depth: a quick burst of six writes, as in
// DestroyWaitsForQueuedRequests, can have four in service and two waiting. The object has static
// storage, so the pointer in a config stays valid for the whole run.
const struct memdisk_model test_model = {40, 30, 2000, 1000, 4};

class MemdiskModeTest : public MemdiskTest, public ::testing::WithParamInterface<int> {
protected:
	// TEST_MODEL_MODE is a value of these tests and not a completion mode of the disk, so it must
	// not reach the config: it becomes inline completion plus a model pointer.
	struct memdisk_config mode_config(const char *name, sector_t nr_sects)
	{
		bool model = GetParam() == TEST_MODEL_MODE;
		struct memdisk_config cfg =
		    test_memdisk_config(name, nr_sects, model ? MEMDISK_COMPLETE_INLINE : GetParam());
		cfg.model = model ? &test_model : nullptr;
		return cfg;
	}
};

// gtest appends these to the test names, so they have to be distinct and made of letters, digits
// or underscores.
std::string mode_name(const ::testing::TestParamInfo<int> &info)
{
	if (info.param == TEST_MODEL_MODE)
		return "Model";
	return info.param == MEMDISK_COMPLETE_INLINE ? "Inline" : "Thread";
}

TEST_P(MemdiskModeTest, ReadsAndWritesMoveTheRightData)
{
	// Partition 1 covers sectors 64 to 575 and partition 2 sectors 1024 to 2047. Each check below
	// goes in through the block layer and comes out by direct access, or the other way round, so
	// an error in one path is not hidden by the same error in the other.
	struct memdisk_config cfg = mode_config("mda", 2048);
	cfg.nr_parts = 2;
	cfg.parts[0] = {64, 512};
	cfg.parts[1] = {1024, 1024};
	struct memdisk *md = create(cfg);
	ASSERT_NE(md, nullptr);
	struct block_device *whole = dev(md, 0), *p1 = dev(md, 1), *p2 = dev(md, 2);
	ASSERT_TRUE(whole && p1 && p2);

	// Whole disk, several pages and a partial one.
	const size_t len = 3 * 4096 + 1024;
	// The length is 13312 bytes, or 26 sectors: three full pages and a quarter of a fourth.
	auto a = test_pattern(len, 1);
	ASSERT_EQ(test_bio_io(whole, WRITE, 8, a.data(), len), 0);
	std::vector<unsigned char> got(len);
	memdisk_read_direct(md, 8, got.data(), len);
	EXPECT_EQ(got, a);

	// Partition 2 writes land at its start plus the sector.
	auto b = test_pattern(4096, 2);
	ASSERT_EQ(test_bio_io(p2, WRITE, 4, b.data(), 4096), 0);
	std::vector<unsigned char> got_b(4096);
	// Sector 4 of partition 2 is sector 1024 + 4 = 1028 of the disk.
	memdisk_read_direct(md, 1028, got_b.data(), 4096);
	EXPECT_EQ(got_b, b);

	// Direct writes read back through partition 1.
	auto c = test_pattern(2048, 3);
	memdisk_write_direct(md, 100, c.data(), 2048);
	std::vector<unsigned char> got_c(2048);
	// Sector 36 of partition 1 is sector 64 + 36 = 100 of the disk, where the direct write went.
	ASSERT_EQ(test_bio_io(p1, READ, 36, got_c.data(), 2048), 0);
	EXPECT_EQ(got_c, c);

	// Never written: zeros.
	std::vector<unsigned char> z(4096, 0xee);
	// Sectors 1800 to 1807 lie outside everything written above. The buffer starts as 0xee, so the
	// zeros must come from the read.
	ASSERT_EQ(test_bio_io(whole, READ, 1800, z.data(), 4096), 0);
	EXPECT_EQ(z, std::vector<unsigned char>(4096, 0));

	struct memdisk_stats st;
	memdisk_get_stats(md, &st);
	// Direct transfers are not counted. The two writes add 26 + 8 = 34 sectors, the two reads 4 +
	// 8 = 12.
	EXPECT_EQ(st.writes, 2);
	EXPECT_EQ(st.reads, 2);
	EXPECT_EQ(st.write_sectors, (long)(len / 512 + 8));
	EXPECT_EQ(st.read_sectors, 4 + 8);
	EXPECT_EQ(st.errors, 0);
	memdisk_reset_stats(md);
	memdisk_get_stats(md, &st);
	EXPECT_EQ(st.reads + st.writes + st.read_sectors + st.write_sectors, 0);
}

TEST_P(MemdiskModeTest, CompletionRunsInCompletionContextAfterConsumingTheRequest)
{
	struct memdisk *md = create(mode_config("mda", 1024));
	ASSERT_NE(md, nullptr);
	struct block_device *whole = dev(md, 0);
	async_rec r;
	// 8192 bytes are 16 sectors, so a fully consumed request ends with no bytes left and its
	// sector advanced from 40 to 56.
	struct bio *bio = make_test_bio(whole, 40, 8192);
	submit_async(bio, WRITE, &r);
	wait_for_completion(&r.done);
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(r.in_atomic);
	EXPECT_EQ(r.size_at_end, 0u);
	EXPECT_EQ(r.sector_at_end, 56u);
	EXPECT_TRUE(r.idx_at_end);
	// The model case takes the other branch too: its disk is configured inline, but under a model
	// requests end in the model's thread, whose name must also start with "memdisk".
	if (GetParam() == MEMDISK_COMPLETE_INLINE) {
		EXPECT_EQ(r.pid, current->pid);
	} else {
		EXPECT_NE(r.pid, current->pid) << "thread mode completed in the submitter";
		// With a start position of 0, rfind matches at the beginning of the name or not at all.
		EXPECT_EQ(std::string(r.comm).rfind("memdisk", 0), 0u) << r.comm;
	}
	free_test_bio(bio);
}

// One request against one faulty range of nr sectors from start. In the mask, 1 fails reads, 2
// fails writes and 3 fails both.
struct fault_case {
	const char *name;
	sector_t start, nr;
	int mask;
	int rw;
	sector_t sector;
	unsigned int bytes;
	bool fails;
};

TEST_P(MemdiskModeTest, FaultRangesFailOverlappingRequestsMovingNoData)
{
	// The range is sectors 100 to 107. A 4096 byte read at 96 covers 96 to 103 and fails, at 92 it
	// covers 92 to 99 and passes, and at 108 it starts just past the end. The 1024 byte write at
	// 99 touches the range with its second sector alone, which is enough to fail the whole
	// request.
	const fault_case cases[] = {
		{"read inside", 100, 8, 1, READ, 96, 4096, true},
		{"read touching the last sector", 100, 8, 1, READ, 107, 512, true},
		{"read just after", 100, 8, 1, READ, 108, 4096, false},
		{"read just before", 100, 8, 1, READ, 92, 4096, false},
		{"write in a read-only fault", 100, 8, 1, WRITE, 100, 4096, false},
		{"write fault", 100, 8, 2, WRITE, 104, 1024, true},
		{"read in a write-only fault", 100, 8, 2, READ, 100, 4096, false},
		{"both", 100, 8, 3, WRITE, 99, 1024, true},
	};
	struct memdisk *md = create(mode_config("mda", 1024));
	ASSERT_NE(md, nullptr);
	struct block_device *whole = dev(md, 0);
	auto base = test_pattern(1024 * 512, 9);
	for (const fault_case &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case starts from the same contents, with no faults left from the case before and
		// counters at zero, so the cases do not depend on their order.
		memdisk_write_direct(md, 0, base.data(), base.size());
		memdisk_clear_faults(md);
		memdisk_fail_range(md, c.start, c.nr, c.mask);
		memdisk_reset_stats(md);

		auto data = test_pattern(c.bytes, 77);
		struct bio *bio = make_test_bio(whole, c.sector, c.bytes);
		// The pages are filled for reads as well: after a failed read they must still hold this
		// pattern, after a good one the disk's contents.
		test_bio_fill(bio, data.data());
		async_rec r;
		submit_async(bio, c.rw, &r);
		wait_for_completion(&r.done);
		EXPECT_EQ(r.status, c.fails ? -EIO : 0);

		std::vector<unsigned char> disk(base.size());
		memdisk_read_direct(md, 0, disk.data(), disk.size());
		std::vector<unsigned char> pages(c.bytes);
		bio->bi_size = c.bytes;
		test_bio_drain(bio, pages.data());
		size_t off = c.sector * 512;
		// What the request's range holds now, against what it held before the request.
		std::vector<unsigned char> at(disk.begin() + (long)off, disk.begin() + (long)(off + c.bytes));
		std::vector<unsigned char> was(base.begin() + (long)off, base.begin() + (long)(off + c.bytes));
		if (c.rw == WRITE) {
			EXPECT_EQ(at, c.fails ? was : data);
		} else {
			EXPECT_EQ(pages, c.fails ? data : was) << "a failed read changed the pages";
			// A read is held to the whole disk and not just its own range, since it may not change
			// a byte anywhere.
			EXPECT_EQ(disk, base);
		}
		struct memdisk_stats st;
		memdisk_get_stats(md, &st);
		EXPECT_EQ(st.errors, c.fails ? 1 : 0);
		free_test_bio(bio);
	}
	// Sector 100 was faulty in the cases above, so a good read of it shows that clearing the
	// faults takes effect at once.
	memdisk_clear_faults(md);
	char buf[512];
	EXPECT_EQ(test_bio_io(whole, READ, 100, buf, sizeof(buf)), 0);
}

// The nth request of the chosen direction fails; the others, before and
// after it, move their data.
TEST_P(MemdiskModeTest, NthRequestFails)
{
	struct memdisk *md = create(mode_config("mda", 1024));
	ASSERT_NE(md, nullptr);
	struct block_device *whole = dev(md, 0);
	char buf[512] = {};
	memdisk_fail_nth(md, 3, 2); // the third write
	const struct {
		int rw;
		int status;
	} steps[] = {{WRITE, 0}, {READ, 0}, {WRITE, 0}, {READ, 0}, {WRITE, -EIO}, {WRITE, 0}, {READ, 0}};
	for (const auto &st : steps)
		EXPECT_EQ(test_bio_io(whole, st.rw, 8, buf, sizeof(buf)), st.status);
	struct memdisk_stats stats;
	memdisk_get_stats(md, &stats);
	EXPECT_EQ(stats.errors, 1);
	memdisk_fail_nth(md, 2, 1);
	EXPECT_EQ(test_bio_io(whole, READ, 8, buf, sizeof(buf)), 0);
	memdisk_clear_faults(md);
	EXPECT_EQ(test_bio_io(whole, READ, 8, buf, sizeof(buf)), 0);
	EXPECT_EQ(test_bio_io(whole, READ, 8, buf, sizeof(buf)), 0);
}

TEST_P(MemdiskModeTest, FlushCompletesAfterEarlierWrites)
{
	struct memdisk *md = create(mode_config("mda", 1024));
	ASSERT_NE(md, nullptr);
	struct block_device *whole = dev(md, 0);
	// The delay makes it likely that the writes are still outstanding in thread and model mode
	// when the flush arrives; without it the order could come out right by chance.
	memdisk_set_delay(md, 2000);
	std::atomic<int> counter{0};
	const int n = 3;
	async_rec w[n], f;
	struct bio *bios[n];
	for (int i = 0; i < n; i++) {
		w[i].counter = &counter;
		bios[i] = make_test_bio(whole, (sector_t)i * 8, 4096);
		submit_async(bios[i], WRITE, &w[i]);
	}
	f.counter = &counter;
	// A flush carries no data, so its bio has room for no segments and needs just a device.
	struct bio *flush = bio_alloc(GFP_KERNEL, 0);
	flush->bi_bdev = whole;
	submit_async(flush, WRITE_FLUSH, &f);
	wait_for_completion(&f.done);
	EXPECT_EQ(f.status, 0);
	// The three writes draw 0, 1 and 2 from the counter, so a flush that ended after them draws 3.
	EXPECT_EQ(f.order, n) << "the flush ended before earlier writes";
	for (int i = 0; i < n; i++) {
		wait_for_completion(&w[i].done);
		EXPECT_EQ(w[i].order, i);
		free_test_bio(bios[i]);
	}
	bio_put(flush);
	struct memdisk_stats st;
	memdisk_get_stats(md, &st);
	// The flush is counted on its own and does not add to the writes.
	EXPECT_EQ(st.flushes, 1);
	EXPECT_EQ(st.writes, n);
}

TEST_P(MemdiskModeTest, DestroyWaitsForQueuedRequests)
{
	struct memdisk *md = create(mode_config("mda", 1024));
	ASSERT_NE(md, nullptr);
	// Taken with bdget and not through dev(), because the reference has to survive the disk and is
	// put by hand at the end.
	struct block_device *whole = bdget(memdisk_devt(md, 0));
	memdisk_set_delay(md, 1000);
	const int n = 6;
	async_rec r[n];
	struct bio *bios[n];
	for (int i = 0; i < n; i++) {
		bios[i] = make_test_bio(whole, (sector_t)i * 8, 4096);
		submit_async(bios[i], WRITE, &r[i]);
	}
	// The disk is destroyed here, so the fixture must forget it first or TearDown would destroy it
	// a second time.
	std::erase(disks_, md);
	memdisk_destroy(md);
	for (int i = 0; i < n; i++) {
		// Asked before any waiting, so it shows whether memdisk_destroy itself waited. The wait
		// that follows keeps the records and bios valid even if this check fails.
		EXPECT_TRUE(completion_done(&r[i].done)) << "request " << i << " outlived its disk";
		wait_for_completion(&r[i].done);
		EXPECT_EQ(r[i].status, 0);
		free_test_bio(bios[i]);
	}
	// The device record outlives the disk; requests to it now fail.
	EXPECT_EQ(whole->bd_disk, nullptr);
	char buf[512];
	EXPECT_EQ(test_bio_io(whole, READ, 0, buf, sizeof(buf)), -EIO);
	bdput(whole);
}

// Runs each MemdiskModeTest once per mode; GetParam() tells them apart where the expected result
// differs.
INSTANTIATE_TEST_SUITE_P(Modes, MemdiskModeTest,
			 ::testing::Values(MEMDISK_COMPLETE_INLINE, MEMDISK_COMPLETE_THREAD, TEST_MODEL_MODE),
			 mode_name);

TEST_F(MemdiskTest, DiscardZeroesItsRange)
{
	struct memdisk *md = create(test_memdisk_config("mda", 256, MEMDISK_COMPLETE_INLINE));
	ASSERT_NE(md, nullptr);
	struct block_device *whole = dev(md, 0);
	auto base = test_pattern(256 * 512, 4);
	memdisk_write_direct(md, 0, base.data(), base.size());
	struct bio *bio = bio_alloc(GFP_KERNEL, 0);
	bio->bi_bdev = whole;
	// Sectors 7 to 26: the last sector of page 0, pages 1 and 2 whole, and the first three sectors
	// of page 3. This covers partial pages at both ends as well as full ones.
	bio->bi_sector = 7;
	// A discard has no segments, so the size alone says how far it reaches.
	bio->bi_size = 20 * 512;
	EXPECT_EQ(submit_bio_wait(WRITE | REQ_DISCARD, bio), 0);
	bio_put(bio);
	std::vector<unsigned char> got(base.size());
	memdisk_read_direct(md, 0, got.data(), got.size());
	auto want = base;
	std::fill(want.begin() + 7 * 512, want.begin() + 27 * 512, 0);
	EXPECT_EQ(got, want);
	struct memdisk_stats st;
	memdisk_get_stats(md, &st);
	// Though submitted with WRITE, it counts as a discard and not as a write.
	EXPECT_EQ(st.discards, 1);
	EXPECT_EQ(st.writes, 0);
}

// The request function itself refuses what lies beyond the disk, also for
// callers that bypass the block layer's checks (saved request functions).
TEST_F(MemdiskTest, RequestFunctionRefusesRequestsBeyondTheDisk)
{
	struct memdisk *md = create(test_memdisk_config("mda", 64, MEMDISK_COMPLETE_INLINE));
	ASSERT_NE(md, nullptr);
	struct block_device *whole = dev(md, 0);
	struct request_queue *q = bdev_get_queue(whole);
	// Each request is 8 sectors long on a disk of 64. At 56 it ends exactly at 64 and must pass;
	// at 60 it would end at 68, and at 64 it starts past the end. The last start is 4 below the
	// wrap of sector_t, so start plus length comes to 4 and would look valid to a check that just
	// adds them.
	for (sector_t sector : {(sector_t)56, (sector_t)60, (sector_t)64, ~(sector_t)0 - 3}) {
		SCOPED_TRACE(sector);
		struct bio *bio = make_test_bio(whole, sector, 4096);
		async_rec r;
		bio->bi_end_io = async_end_io;
		bio->bi_private = &r;
		q->make_request_fn(q, bio);
		// A refused request must still be ended through its bi_end_io; otherwise this would wait
		// forever.
		wait_for_completion(&r.done);
		EXPECT_EQ(r.status, sector == 56 ? 0 : -EIO);
		free_test_bio(bio);
	}
}

TEST_F(MemdiskTest, ImageFileHoldsTheContents)
{
	char path[] = "/tmp/memdisk_test_XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	// mkstemp is used just to get an empty file with a unique name; the disk is given the path.
	close(fd);
	struct memdisk_config cfg = test_memdisk_config("mdimg", 256, MEMDISK_COMPLETE_THREAD);
	cfg.image_path = path;
	struct memdisk *md = create(cfg);
	ASSERT_NE(md, nullptr);
	auto a = test_pattern(8192, 5);
	ASSERT_EQ(test_bio_io(dev(md, 0), WRITE, 16, a.data(), a.size()), 0);
	// The disk is gone before the file is read, so the checks below see what it left in the file
	// and nothing it kept in memory.
	destroy(md);

	fd = open(path, O_RDONLY);
	struct stat st;
	ASSERT_EQ(fstat(fd, &st), 0);
	// The file was empty before, so its 131072 bytes come from the configured 256 sectors.
	EXPECT_EQ(st.st_size, 256 * 512);
	std::vector<unsigned char> got(a.size());
	// Sector 16 is byte 8192: the image holds the sectors at their plain offsets, with no header
	// in front.
	ASSERT_EQ(pread(fd, got.data(), got.size(), 16 * 512), (ssize_t)got.size());
	close(fd);
	EXPECT_EQ(got, a);

	cfg.nr_sects = 0;  // size from the file
	md = create(cfg);
	ASSERT_NE(md, nullptr);
	// 131072 bytes / 512 gives back the 256 sectors, and the data is read again through a new
	// disk.
	EXPECT_EQ(get_capacity(memdisk_disk(md)), 256u);
	std::vector<unsigned char> back(a.size());
	ASSERT_EQ(test_bio_io(dev(md, 0), READ, 16, back.data(), back.size()), 0);
	EXPECT_EQ(back, a);
	destroy(md);
	unlink(path);
}

// Requests of one page, of more pages than one vectored call of the image
// file takes, and of 1 MiB, in both completion modes: the file holds what
// was written where it was written, and reads give it back.
TEST_F(MemdiskTest, ImageFileRequestsOfManySegments)
{
	for (int completion : {MEMDISK_COMPLETE_INLINE, MEMDISK_COMPLETE_THREAD})
		for (size_t len : {(size_t)4096, (size_t)300 * 1024, (size_t)1 << 20}) {
			char path[] = "/tmp/memdisk_test_XXXXXX";
			int fd = mkstemp(path);
			ASSERT_GE(fd, 0);
			close(fd);
			struct memdisk_config cfg = test_memdisk_config("mdseg", 4096, completion);
			cfg.image_path = path;
			cfg.max_hw_sectors = cfg.max_sectors = 2048; // a 1 MiB request in one piece
			cfg.max_segments = 256;
			struct memdisk *md = create(cfg);
			ASSERT_NE(md, nullptr);
			struct bio *probe = make_test_bio(dev(md, 0), 24, len);
			ASSERT_EQ(probe->bi_size, len) << "the queue's limits cut the request";
			free_test_bio(probe);
			auto a = test_pattern(len, (unsigned)(len >> 10) + (unsigned)completion);
			ASSERT_EQ(test_bio_io(dev(md, 0), WRITE, 24, a.data(), a.size()), 0) << len;
			std::vector<unsigned char> back(len);
			ASSERT_EQ(test_bio_io(dev(md, 0), READ, 24, back.data(), back.size()), 0) << len;
			EXPECT_EQ(back, a) << len << " bytes, completion " << completion;
			destroy(md);

			// The sectors around the request stay zero.
			std::vector<unsigned char> got(len + 1024), zero(512, 0);
			fd = open(path, O_RDONLY);
			ASSERT_EQ(pread(fd, got.data(), got.size(), 23 * 512), (ssize_t)got.size());
			close(fd);
			unlink(path);
			EXPECT_EQ(std::vector<unsigned char>(got.begin() + 512, got.begin() + 512 + len), a) << len;
			EXPECT_EQ(std::vector<unsigned char>(got.begin(), got.begin() + 512), zero) << len;
			EXPECT_EQ(std::vector<unsigned char>(got.begin() + 512 + len, got.end()), zero) << len;
		}
}

TEST_F(MemdiskTest, LimitsAndBlockSizesComeFromTheConfig)
{
	struct memdisk_config cfg = test_memdisk_config("mda", 1024, MEMDISK_COMPLETE_INLINE);
	cfg.nr_parts = 1;
	cfg.parts[0] = {8, 100};
	cfg.physical_block_size = 4096;
	// The limits all differ from one another and from the defaults checked below, so a value
	// stored in the wrong field would show.
	cfg.max_hw_sectors = 64;
	cfg.max_sectors = 32;
	cfg.max_segments = 4;
	cfg.max_segment_size = 8192;
	struct memdisk *md = create(cfg);
	ASSERT_NE(md, nullptr);
	struct request_queue *q = memdisk_disk(md)->queue;
	EXPECT_EQ(q->limits.max_hw_sectors, 64u);
	EXPECT_EQ(q->limits.max_sectors, 32u);
	EXPECT_EQ(q->limits.max_segments, 4);
	EXPECT_EQ(q->limits.max_segment_size, 8192u);
	// The physical block size of 4096 leaves the logical one at 512.
	EXPECT_EQ(q->limits.logical_block_size, 512);
	struct block_device *p1 = dev(md, 1);
	EXPECT_EQ(bdev_physical_block_size(p1), 4096u);
	EXPECT_EQ(bdev_logical_block_size(p1), 512u);
	EXPECT_EQ(bdev_nr_sects(p1), 100u);

	struct memdisk_config pcfg = test_memdisk_config("mdb", 64, MEMDISK_COMPLETE_INLINE);
	// Minors from 16 on keep this disk clear of the first one's; a start of 8 would overlap, as
	// CreationFailuresLeaveNothingBehind shows.
	pcfg.first_minor = 16;
	struct memdisk *plain = create(pcfg);
	ASSERT_NE(plain, nullptr);
	// With nothing set in the config, the physical block size is 512 and max_sectors 255.
	EXPECT_EQ(bdev_physical_block_size(dev(plain, 0)), 512u);
	EXPECT_EQ(memdisk_disk(plain)->queue->limits.max_sectors, 255u);

	umode_t mode;
	dev_t d;
	// The partition's node carries the disk's name followed by the partition number.
	ASSERT_EQ(plat_lookup_node("/dev/mda1", &mode, &d), 0);
	EXPECT_TRUE(S_ISBLK(mode));
	EXPECT_EQ(d, memdisk_devt(md, 1));
}

TEST_F(MemdiskTest, DisksShareTheMemdiskMajorUntilTheLastGoes)
{
	struct memdisk_config a = test_memdisk_config("mda", 64, MEMDISK_COMPLETE_INLINE);
	struct memdisk_config b = a;
	b.name = "mdb";
	b.first_minor = 16;
	struct memdisk *ma = create(a), *mb = create(b);
	ASSERT_TRUE(ma && mb);
	EXPECT_EQ(MAJOR(memdisk_devt(ma, 0)), 8u);
	EXPECT_EQ(memdisk_devt(mb, 0), MKDEV(8, 16));
	// While the disks hold the major, nobody else can register it.
	EXPECT_EQ(register_blkdev(8, "other"), -EBUSY);
	struct plat_blk_counters cnt;
	plat_blk_counters(&cnt);
	// Counted against the fixture's baseline: two disks add one major, which stays after the first
	// is destroyed and goes with the second.
	EXPECT_EQ(cnt.majors, baseline_.blk.majors + 1);
	destroy(ma);
	plat_blk_counters(&cnt);
	EXPECT_EQ(cnt.majors, baseline_.blk.majors + 1);
	destroy(mb);
	plat_blk_counters(&cnt);
	EXPECT_EQ(cnt.majors, baseline_.blk.majors);

	// Major 8 taken by someone else: a dynamic one.
	ASSERT_EQ(register_blkdev(8, "other"), 0);
	struct memdisk *mc = create(a);
	ASSERT_NE(mc, nullptr);
	EXPECT_NE(MAJOR(memdisk_devt(mc, 0)), 8u);
	EXPECT_NE(dev(mc, 0), nullptr);
	destroy(mc);
	unregister_blkdev(8, "other");
}

TEST_F(MemdiskTest, CreationFailuresLeaveNothingBehind)
{
	// This disk stays alive during the failures below, so that its name and its minors are taken.
	struct memdisk *ok = create(test_memdisk_config("mda", 64, MEMDISK_COMPLETE_INLINE));
	ASSERT_NE(ok, nullptr);
	struct bad_case {
		const char *name;
		struct memdisk_config cfg;
	};
	std::vector<bad_case> cases;
	cases.push_back({"same name", test_memdisk_config("mda", 64, MEMDISK_COMPLETE_INLINE)});
	auto overlap = test_memdisk_config("mdb", 64, MEMDISK_COMPLETE_INLINE);
	overlap.first_minor = 8;
	cases.push_back({"overlapping minors", overlap});
	auto part = test_memdisk_config("mdb", 64, MEMDISK_COMPLETE_INLINE);
	part.first_minor = 16;
	part.nr_parts = 1;
	// Sectors 60 to 64 need a disk of 65 sectors, one more than there are.
	part.parts[0] = {60, 5};
	cases.push_back({"partition past the end", part});
	auto size = test_memdisk_config("mdb", 0, MEMDISK_COMPLETE_INLINE);
	cases.push_back({"no size", size});
	auto bs = test_memdisk_config("mdb", 64, MEMDISK_COMPLETE_INLINE);
	// 1000 is not a power of two.
	bs.physical_block_size = 1000;
	cases.push_back({"bad block size", bs});
	for (const bad_case &c : cases) {
		SCOPED_TRACE(c.name);
		klog_clear();
		// Calls memdisk_create directly, since no disk is expected. The log is cleared before each
		// case, so the one message found belongs to this attempt.
		EXPECT_EQ(memdisk_create(&c.cfg), nullptr);
		EXPECT_EQ(klog_find("memdisk: cannot create", LOGLEVEL_ERR), 1) << klog_dump();
	}
	// One thread creation is made to fail, which hits a config that is otherwise valid. The same
	// config must then succeed, so the failed attempt cannot have kept its name, its minors or a
	// device record.
	plat_fail_kthread_create(1);
	auto thr = test_memdisk_config("mdb", 64, MEMDISK_COMPLETE_THREAD);
	thr.first_minor = 16;
	EXPECT_EQ(memdisk_create(&thr), nullptr);
	EXPECT_EQ(bdget(MKDEV(8, 16)), nullptr);
	struct memdisk *later = create(thr);
	EXPECT_NE(later, nullptr) << "a failed creation kept its name or minors";
}

// Region B of the concurrency test: in round r, thread t writes four whole
// pages from page sp_start(t, r), each holding a stamp that names the writer
// and words derived from it.
const unsigned int SP_ROUNDS = 24;

// Starts run from 0 to 4, so a write of four pages ends at page 7 at the latest and stays inside
// the region of eight. For example, thread 1 in round 2 writes pages 3 to 6. Ranges of different
// threads overlap on purpose.
unsigned int sp_start(unsigned int t, unsigned int r) { return (t + r) % 5; }

// Adding 1 keeps 0 free for pages that hold zeros, and 64 is more than SP_ROUNDS, so the parts can
// be taken apart again: thread 2 in round 5 gives 134, and (134 - 1) / 64 = 2 with remainder 5.
unsigned int sp_stamp(unsigned int t, unsigned int r) { return t * 64 + r + 1; }

void sp_fill_page(unsigned char *page, unsigned int stamp)
{
	// Word 0 holds the stamp and the other 1023 words depend on both the stamp and their position,
	// so a piece of another write or a shifted piece does not match.
	unsigned int *w = (unsigned int *)page;
	w[0] = stamp;
	for (unsigned int k = 1; k < 1024; k++)
		w[k] = stamp * 2654435761u + k;
}

// Why page p of the region holds neither zeros nor one whole write that
// covered it; empty if it holds one of them.
std::string sp_check_page(const unsigned char *page, unsigned int p)
{
	const unsigned int *w = (const unsigned int *)page;
	// Checked first, because a page that was discarded or not yet written is valid and has no
	// stamp to decode.
	if (std::all_of(w, w + 1024, [](unsigned int x) { return x == 0; }))
		return "";
	// For a stamp of 0 the subtraction wraps around; the test for !stamp below rejects it whatever
	// t and r come out as.
	unsigned int stamp = w[0], t = (stamp - 1) / 64, r = (stamp - 1) % 64;
	if (!stamp || t >= 8 || r >= SP_ROUNDS)
		return "page " + std::to_string(p) + ": no writer's stamp";
	unsigned int s = sp_start(t, r);
	// A valid stamp is not enough: its writer must have covered this page, which rules out data
	// that landed on the wrong page.
	if (p < s || p >= s + 4)
		return "page " + std::to_string(p) + ": stamp of a write elsewhere";
	for (unsigned int k = 1; k < 1024; k++)
		if (w[k] != stamp * 2654435761u + k)
			return "page " + std::to_string(p) + ": torn at word " + std::to_string(k);
	return "";
}

// Eight tasks serve their own requests at once (inline completion) on pages
// shared with the others, while the page table is still being filled:
// - region A: in round i all threads meet at a barrier, then each writes its
//   own sector of the same never-written page, every second round in a
//   never-written leaf, so pages and leaves take first writes from several
//   threads at once and no write may be lost;
// - region B: everyone writes (and sometimes discards) the same whole pages
//   across a leaf boundary and reads the whole region back; every page read
//   must be one write's data or zeros, never a mix.
TEST_F(MemdiskTest, ConcurrentRequestsOnSharedPagesKeepEveryWriteAndPage)
{
	const unsigned int nthreads = 8, a_rounds = 128, b_pages = 8;
	// Leaves cover 1024 pages; region A's page of round i is i * 512 + 300.
	auto a_sector = [](unsigned int i, unsigned int t) { return (sector_t)(i * 512 + 300) * 8 + t; };
	// Region B is pages 2044 to 2051, four on each side of the leaf boundary at page 2048. Region
	// A's nearest pages are 1836 and 2348, so the regions do not touch.
	const sector_t b_first = 2044 * 8;
	struct memdisk *md = create(test_memdisk_config("mda", (sector_t)a_rounds * 512 * 8, MEMDISK_COMPLETE_INLINE));
	ASSERT_NE(md, nullptr);
	struct block_device *whole = dev(md, 0);
	ASSERT_NE(whole, nullptr);
	struct process *proc = plat_process_create("mdconc");
	ASSERT_NE(proc, nullptr);
	// Counts arrivals over all rounds and is never reset: round i opens at (i + 1) * 8 arrivals. A
	// thread adds one per round and cannot run ahead of the others, so the count cannot reach a
	// later round's mark early.
	std::atomic<unsigned int> arrived{0};

	// Each thread writes its own string, and they are read after the joins, so they need no lock.
	// Failures are kept as text and turned into EXPECTs by the main thread.
	std::vector<std::string> failed(nthreads);
	std::vector<task_body> bodies;
	for (unsigned int t = 0; t < nthreads; t++)
		bodies.push_back({[&, t] {
			std::string &why = failed[t];
			std::vector<unsigned char> back(512);
			for (unsigned int i = 0; i < a_rounds; i++) {
				// Everyone arrives before anyone goes on, also after a failure.
				arrived++;
				while (arrived.load() < (i + 1) * nthreads)
					std::this_thread::yield();
				// A thread that failed skips its requests but keeps arriving; if it left the loop,
				// the others would spin forever at the barrier.
				if (!why.empty())
					continue;
				// There are fewer than 1000 rounds, so t * 1000 + i is a different seed for every
				// thread and round, and the final check can rebuild the pattern from it.
				auto mine = test_pattern(512, t * 1000 + i);
				if (test_bio_io(whole, WRITE, a_sector(i, t), mine.data(), 512) ||
				    test_bio_io(whole, READ, a_sector(i, t), back.data(), 512))
					why = "region A request failed";
				else if (back != mine)
					why = "region A round " + std::to_string(i) + " lost its write";
			}
			for (unsigned int r = 0; r < SP_ROUNDS && why.empty(); r++) {
				unsigned int s = sp_start(t, r);
				// Rounds 4, 9, 14 and 19 discard the middle two pages of the thread's range in
				// place of writing. For s = 3 that is pages 4 and 5, on both sides of the leaf
				// boundary.
				if (r % 5 == 4) {
					struct bio *bio = bio_alloc(GFP_KERNEL, 0);
					bio->bi_bdev = whole;
					bio->bi_sector = b_first + (s + 1) * 8;
					bio->bi_size = 2 * 4096;
					if (submit_bio_wait(WRITE | REQ_DISCARD, bio))
						why = "region B discard failed";
					bio_put(bio);
				} else {
					std::vector<unsigned char> data(4 * 4096);
					for (unsigned int k = 0; k < 4; k++)
						sp_fill_page(&data[k * 4096], sp_stamp(t, r));
					if (test_bio_io(whole, WRITE, b_first + s * 8, data.data(), data.size()))
						why = "region B write failed";
				}
				// The region is read after a discard as well as after a write, so every round
				// without a failure adds one read.
				std::vector<unsigned char> region(b_pages * 4096);
				if (why.empty() && test_bio_io(whole, READ, b_first, region.data(), region.size()))
					why = "region B read failed";
				for (unsigned int p = 0; p < b_pages && why.empty(); p++)
					why = sp_check_page(&region[p * 4096], p);
			}
		}});
	// The threads are given pointers into bodies, so all bodies are in place before the first
	// thread starts; a later push_back could move them.
	std::vector<struct plat_thread *> threads;
	for (task_body &b : bodies)
		threads.push_back(start_thread(proc, &b));
	for (struct plat_thread *th : threads)
		plat_thread_join(th);
	plat_process_destroy(proc);
	for (unsigned int t = 0; t < nthreads; t++)
		EXPECT_EQ(failed[t], "") << "thread " << t;

	std::vector<unsigned char> page(4096);
	for (unsigned int i = 0; i < a_rounds; i++) {
		// One direct read returns the page of round i, whose eight sectors belong to threads 0 to
		// 7. The read-back in the thread came right after its write, so this also finds sectors
		// lost afterwards.
		memdisk_read_direct(md, a_sector(i, 0), page.data(), page.size());
		for (unsigned int t = 0; t < nthreads; t++)
			EXPECT_TRUE(std::equal(page.begin() + t * 512, page.begin() + (t + 1) * 512,
					       test_pattern(512, t * 1000 + i).begin()))
				<< "round " << i << " sector " << t;
	}
	std::vector<unsigned char> b(b_pages * 4096);
	memdisk_read_direct(md, b_first, b.data(), b.size());
	for (unsigned int p = 0; p < b_pages; p++)
		EXPECT_EQ(sp_check_page(&b[p * 4096], p), "");
	std::vector<unsigned char> z(4096, 0xee);
	// Page 2052 is the first one past region B and nobody wrote to it, so it must still read as
	// zeros.
	memdisk_read_direct(md, b_first + b_pages * 8, z.data(), z.size());
	EXPECT_EQ(z, std::vector<unsigned char>(4096, 0)) << "a page next to region B changed";

	struct memdisk_stats st;
	memdisk_get_stats(md, &st);
	// 8 threads times 4 discard rounds make 32. Writes are then 1024 + 192 - 32 = 1184 and reads
	// 1024 + 192 = 1216; the direct reads above are not counted.
	const long b_discards = nthreads * (SP_ROUNDS / 5);
	EXPECT_EQ(st.discards, b_discards);
	EXPECT_EQ(st.writes, (long)(nthreads * a_rounds) + (long)nthreads * SP_ROUNDS - b_discards);
	EXPECT_EQ(st.reads, (long)(nthreads * a_rounds) + (long)nthreads * SP_ROUNDS);
	EXPECT_EQ(st.errors, 0);
}

// Large transfers cross leaves (4 MiB) and lock runs (1 MiB) at unaligned
// places, through direct access and through requests with many segments or
// one segment over a compound page; a discard across a leaf boundary zeroes
// just its range.
TEST_F(MemdiskTest, LargeTransfersCrossLeavesAndRuns)
{
	const sector_t leaf = 8192;  // sectors per leaf
	struct memdisk_config cfg = test_memdisk_config("mda", 4 * leaf, MEMDISK_COMPLETE_INLINE);
	// A transfer of 1 MiB is 2048 sectors, far above the default limit of 255, so the limits are
	// raised to let it through as one request.
	cfg.max_sectors = cfg.max_hw_sectors = 4096;
	cfg.max_segments = 512;
	struct memdisk *md = create(cfg);
	ASSERT_NE(md, nullptr);
	struct block_device *whole = dev(md, 0);
	const size_t all = 4 * leaf * 512;
	auto base = test_pattern(all, 21);
	// Mirrors what the disk should hold: each step updates it along with the disk, and places not
	// yet written stay zero.
	std::vector<unsigned char> want(all, 0);
	// Direct: from 3 MiB + 1 sector, 6 MiB + 3 sectors long.
	const sector_t d0 = 6144 + 1;
	const size_t dlen = (6 << 20) + 3 * 512;
	// Covers sectors 6145 to 18435 and so crosses the leaf boundaries at 8192 and 16384, with
	// neither end on a page boundary.
	memdisk_write_direct(md, d0, base.data() + d0 * 512, dlen);
	std::copy(base.begin() + (long)(d0 * 512), base.begin() + (long)(d0 * 512 + dlen),
		  want.begin() + (long)(d0 * 512));
	std::vector<unsigned char> got(all);
	memdisk_read_direct(md, 0, got.data(), all);
	EXPECT_TRUE(got == want) << "direct transfer across leaves";

	struct bio_case {
		const char *name;
		int rw;
		sector_t sector;
		size_t bytes;
	} cases[] = {
		{"1 MiB write across a leaf boundary", WRITE, 2 * leaf - 1000, 1 << 20},
		{"1 MiB read across a leaf boundary", READ, leaf - 1023, 1 << 20},
		{"write of the last sectors", WRITE, 4 * leaf - 24, 24 * 512},
	};
	// The write covers sectors 15384 to 17431 around the boundary at 16384, the read 7169 to 9216
	// around the one at 8192. The last write ends exactly at sector 32768, the end of the disk.
	for (const bio_case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<unsigned char> buf(base.begin() + (long)(c.sector * 512),
					       base.begin() + (long)(c.sector * 512 + c.bytes));
		if (c.rw == WRITE) {
			ASSERT_EQ(test_bio_io(whole, WRITE, c.sector, buf.data(), c.bytes), 0);
			std::copy(buf.begin(), buf.end(), want.begin() + (long)(c.sector * 512));
		} else {
			ASSERT_EQ(test_bio_io(whole, READ, c.sector, buf.data(), c.bytes), 0);
			EXPECT_TRUE(
			    std::equal(buf.begin(), buf.end(), want.begin() + (long)(c.sector * 512)));
		}
	}

	// One 64 KiB segment on a compound page, across the second leaf boundary.
	struct page *big = alloc_pages(GFP_KERNEL, 4);
	// Order 4 is 16 pages, or 65536 bytes, which fit in one segment because they are contiguous.
	ASSERT_NE(big, nullptr);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_bdev = whole;
	// 64 of the segment's 128 sectors lie before the boundary at 16384 and 64 after it, so the
	// copy has to be split inside a segment.
	bio->bi_sector = 2 * leaf - 64;
	ASSERT_EQ(bio_add_page(bio, big, 65536, 0), 65536);
	// bi_sector is used before the submission, because serving the request advances it.
	memcpy(page_address(big), base.data() + bio->bi_sector * 512, 65536);
	std::copy(base.begin() + (long)(bio->bi_sector * 512),
		  base.begin() + (long)(bio->bi_sector * 512 + 65536),
		  want.begin() + (long)(bio->bi_sector * 512));
	EXPECT_EQ(submit_bio_wait(WRITE, bio), 0);
	bio_put(bio);
	__free_pages(big, 4);

	bio = bio_alloc(GFP_KERNEL, 0);
	bio->bi_bdev = whole;
	// Sectors 8183 to 8282, which is 9 before the boundary and 91 after it. Both ends are inside a
	// page, and the neighbouring sectors must keep their data.
	bio->bi_sector = leaf - 9;
	bio->bi_size = 100 * 512;
	EXPECT_EQ(submit_bio_wait(WRITE | REQ_DISCARD, bio), 0);
	bio_put(bio);
	std::fill(want.begin() + (long)((leaf - 9) * 512), want.begin() + (long)((leaf + 91) * 512), 0);

	memdisk_read_direct(md, 0, got.data(), all);
	// Compared page by page, so that a failure names the place instead of printing 16 MiB.
	for (size_t off = 0; off < all; off += 4096)
		ASSERT_TRUE(std::equal(got.begin() + (long)off, got.begin() + (long)off + 4096,
				       want.begin() + (long)off))
		    << "page at byte " << off;
}

// Submits n requests of bytes each at consecutive places from sector 0,
// writes carrying data[i * bytes...]; t0 is taken before the first.
void submit_burst(struct block_device *whole, int rw, unsigned int bytes, int n,
		  const std::vector<unsigned char> &data, std::vector<async_rec> &recs,
		  std::vector<struct bio *> &bios, std::atomic<int> *counter)
{
	// recs and bios must already have n entries, and recs may not be resized until all requests
	// have ended, as the bios point into it. The counter is set before submission because the
	// request can end at any time after it.
	for (int i = 0; i < n; i++) {
		recs[i].counter = counter;
		bios[i] = make_test_bio(whole, (sector_t)i * (bytes / 512), bytes);
		if (rw == WRITE)
			test_bio_fill(bios[i], data.data() + (size_t)i * bytes);
		submit_async(bios[i], rw, &recs[i]);
	}
}

// The device model's timing, checked only from below (the clock can run
// late, never early): request k of a burst of equal requests cannot end
// before lat + (k + 1) transfers (one channel per direction), nor before
// (k / depth + 1) * (lat + transfer) (a slot frees only when a request
// ends). Requests end in arrival order, from the model thread, with the
// right data. The measured latency and bandwidth are printed.
TEST_F(MemdiskTest, ModelRequestsEndNoEarlierThanTheModelAllows)
{
	struct model_case {
		const char *name;
		struct memdisk_model model;
		int rw;
		unsigned int bytes;
		int n;
	} cases[] = {
		{"nvme, 4 KiB reads", memdisk_model_nvme, READ, 4096, 64},
		{"nvme, 64 KiB writes", memdisk_model_nvme, WRITE, 65536, 32},
		{"bandwidth bound, 64 KiB writes", {10, 10, 0, 100, 64}, WRITE, 65536, 8},
		{"depth 1 serializes", {300, 300, 0, 0, 1}, READ, 4096, 6},
		{"depth 3", {500, 500, 0, 0, 3}, READ, 8192, 9},
		{"depth 0 counts as 1", {200, 200, 1000, 1000, 0}, WRITE, 4096, 4},
	};
	for (const model_case &c : cases) {
		SCOPED_TRACE(c.name);
		struct memdisk_config cfg = test_memdisk_config("mdm", 8192, MEMDISK_COMPLETE_INLINE);
		cfg.model = &c.model;
		struct memdisk *md = create(cfg);
		ASSERT_NE(md, nullptr);
		struct block_device *whole = dev(md, 0);
		auto data = test_pattern((size_t)c.n * c.bytes, 31);
		// The data for reads is put in place directly and before the clock starts, so it costs no
		// model time.
		if (c.rw == READ)
			memdisk_write_direct(md, 0, data.data(), data.size());
		std::vector<async_rec> recs(c.n);
		std::vector<struct bio *> bios(c.n);
		std::atomic<int> counter{0};
		// Taken before the first submission, so the measured times include the submission itself
		// and can only come out longer, which is the direction the lower bounds allow.
		unsigned long long t0 = mono_ns();
		submit_burst(whole, c.rw, c.bytes, c.n, data, recs, bios, &counter);

		bool write = c.rw == WRITE;
		unsigned long long lat =
		    (write ? c.model.write_latency_us : c.model.read_latency_us) * 1000ULL;
		unsigned int mb_s = write ? c.model.write_mb_s : c.model.read_mb_s;
		// A rate in MB/s is also bytes per microsecond, so bytes * 1000 / rate gives nanoseconds:
		// 65536 bytes at 100 MB/s take 655360 ns. Rounding down keeps the bound on the low side,
		// and a rate of 0 means no transfer time.
		unsigned long long xfer = mb_s ? (unsigned long long)c.bytes * 1000 / mb_s : 0;
		unsigned int depth = c.model.queue_depth ? c.model.queue_depth : 1;
		std::vector<unsigned char> got(data.size());
		for (int k = 0; k < c.n; k++) {
			wait_for_completion(&recs[k].done);
			EXPECT_EQ(recs[k].status, 0);
			EXPECT_EQ(recs[k].order, k) << "ended out of arrival order";
			EXPECT_NE(recs[k].pid, current->pid) << "ended in the submitter";
			// In the 100 MB/s case request 7 is bound by the channel: 10 us + 8 * 655.36 us =
			// 5252.88 us. In the depth 3 case request 4 is bound by the slots: it belongs to the
			// second group, so 4 / 3 + 1 = 2 times 500 us make 1 ms.
			unsigned long long floor =
			    std::max(lat + (k + 1) * xfer, (k / depth + 1) * (lat + xfer));
			EXPECT_GE(recs[k].end_ns - t0, floor) << "request " << k << " ended early";
			if (!write)
				test_bio_drain(bios[k], got.data() + (size_t)k * c.bytes);
			free_test_bio(bios[k]);
		}
		if (write)
			memdisk_read_direct(md, 0, got.data(), got.size());
		EXPECT_TRUE(got == data);
		// The burst is timed from the first submission to the end of its last request. Bytes
		// divided by microseconds give MB/s directly.
		double span_us = (double)(recs[c.n - 1].end_ns - t0) / 1e3;
		printf("[ model    ] %-32s first %.1f us, all %.1f us, %.0f MB/s\n", c.name,
		       (double)(recs[0].end_ns - t0) / 1e3, span_us, (double)c.n * c.bytes / span_us);
		struct memdisk_stats st;
		memdisk_get_stats(md, &st);
		EXPECT_EQ(write ? st.writes : st.reads, c.n);
		// With every request ended, none may be left holding a slot or waiting for one.
		EXPECT_EQ(st.in_service + st.waiting, 0);
		destroy(md);
	}
}

// Queue depth, counted instead of timed: with the first completion held,
// a burst has min(depth, n) requests in service and the rest waiting, and
// none has moved data; as each request ends, a waiting one takes its slot.
TEST_F(MemdiskTest, ModelQueueDepthBoundsTheRequestsInService)
{
	const int n = 8;
	for (unsigned int depth : {1u, 3u, 8u}) {
		SCOPED_TRACE("depth " + std::to_string(depth));
		const struct memdisk_model model = {200, 200, 0, 0, depth};
		struct memdisk_config cfg = test_memdisk_config("mdm", 1024, MEMDISK_COMPLETE_INLINE);
		cfg.model = &model;
		struct memdisk *md = create(cfg);
		ASSERT_NE(md, nullptr);
		auto data = test_pattern((size_t)n * 4096, 41);
		std::vector<async_rec> recs(n);
		std::vector<struct bio *> bios(n);
		std::atomic<int> counter{0};
		// Set before the burst, so that each completion records the queue as it finds it.
		for (async_rec &r : recs)
			r.md = md;
		// Armed before the first submission, or the first completion could slip past before the
		// test looks.
		hold_arm("memdisk.model.complete");
		submit_burst(dev(md, 0), WRITE, 4096, n, data, recs, bios, &counter);
		ASSERT_TRUE(hold_wait("memdisk.model.complete"));
		struct memdisk_stats st;
		memdisk_get_stats(md, &st);
		// For a depth of 3, three of the eight are in service and five wait; for 8, none waits.
		EXPECT_EQ(st.in_service, (long)std::min<unsigned int>(depth, n));
		EXPECT_EQ(st.waiting, n - (long)std::min<unsigned int>(depth, n));
		EXPECT_EQ(st.writes, 0);
		// Filled with 0xee so that the zeros compared below must have been read from the disk.
		std::vector<unsigned char> got(data.size(), 0xee);
		memdisk_read_direct(md, 0, got.data(), got.size());
		EXPECT_EQ(got, std::vector<unsigned char>(data.size(), 0))
		    << "data moved before the due time";
		hold_release("memdisk.model.complete");
		for (int k = 0; k < n; k++) {
			wait_for_completion(&recs[k].done);
			EXPECT_EQ(recs[k].status, 0);
			EXPECT_EQ(recs[k].order, k);
			// A request still counts itself as it ends. With depth 3, request 2 sees 3 in service
			// and 8 - 2 - 3 = 3 waiting; by request 6 just two are left, both in service.
			long in_service = std::min<long>(depth, n - k);
			EXPECT_EQ(recs[k].in_service_at_end, in_service) << "request " << k;
			EXPECT_EQ(recs[k].waiting_at_end, n - k - in_service) << "request " << k;
			free_test_bio(bios[k]);
		}
		memdisk_read_direct(md, 0, got.data(), got.size());
		EXPECT_TRUE(got == data);
		destroy(md);
	}
}

// A model set at runtime applies to requests from then on: a deeper queue
// starts the waiting ones at once, and the switch returns only when the
// requests accepted under the old model have ended. Without a model the
// disk is back at RAM speed: an inline disk ends requests in the submitter.
TEST_F(MemdiskTest, SwitchingModelsAtRuntime)
{
	struct memdisk *md = create(test_memdisk_config("mdm", 1024, MEMDISK_COMPLETE_INLINE));
	ASSERT_NE(md, nullptr);
	struct block_device *whole = dev(md, 0);
	// Model a has two slots and b eight, so the change of depth shows in the counters without any
	// timing.
	const struct memdisk_model a = {2000, 2000, 0, 0, 2}, b = {300, 300, 0, 0, 8};
	memdisk_set_model(md, &a);
	std::vector<async_rec> recs(5);
	std::vector<struct bio *> bios(5);
	for (int i = 0; i < 5; i++)
		bios[i] = make_test_bio(whole, (sector_t)i * 8, 4096);

	hold_arm("memdisk.model.complete");
	// With two slots, the third read has to wait, and the armed hold keeps the first two from
	// ending.
	for (int i = 0; i < 3; i++)
		submit_async(bios[i], READ, &recs[i]);
	ASSERT_TRUE(hold_wait("memdisk.model.complete"));
	struct memdisk_stats st;
	memdisk_get_stats(md, &st);
	EXPECT_EQ(st.in_service, 2);
	EXPECT_EQ(st.waiting, 1);

	hold_arm("memdisk.model.switch");
	std::atomic<bool> old_ended{false};
	// The switch waits for the old requests, which are held, so it runs in a thread of its own
	// while the test looks at the queue. The completions are asked for right after it returns,
	// before anything else can delay the answer.
	task_body body{[&] {
		memdisk_set_model(md, &b);
		old_ended = completion_done(&recs[0].done) && completion_done(&recs[1].done) &&
			    completion_done(&recs[2].done);
	}};
	struct process *proc = plat_process_create("mdswitch");
	ASSERT_NE(proc, nullptr);
	struct plat_thread *th = start_thread(proc, &body);
	// At this point the new model is in force but the old requests have not ended: the waiting
	// read got a slot, and nothing has been released yet.
	ASSERT_TRUE(hold_wait("memdisk.model.switch"));
	memdisk_get_stats(md, &st);
	EXPECT_EQ(st.in_service, 3) << "the deeper queue did not start the waiting request";
	EXPECT_EQ(st.waiting, 0);
	unsigned long long t3 = mono_ns();
	// A request made during the switch is accepted under the new model and joins the three old
	// ones in service.
	submit_async(bios[3], WRITE, &recs[3]);
	memdisk_get_stats(md, &st);
	EXPECT_EQ(st.in_service, 4);
	// Both holds have to be released before the join, as the switching thread cannot finish while
	// either stands.
	hold_release("memdisk.model.switch");
	hold_release("memdisk.model.complete");
	plat_thread_join(th);
	plat_process_destroy(proc);
	EXPECT_TRUE(old_ended) << "the switch returned before the old model's requests ended";

	// Removing the model waits as well, so the write accepted under b has ended by the time this
	// returns. It must have taken at least b's 300 us, which is 300000 ns.
	memdisk_set_model(md, nullptr);
	ASSERT_TRUE(completion_done(&recs[3].done))
	    << "the switch returned before the new model's request ended";
	EXPECT_GE(recs[3].end_ns - t3, 300000ULL) << "the new model's latency was not applied";
	// No waiting before the check: the request must have ended inside submit_bio, in this thread.
	submit_async(bios[4], READ, &recs[4]);
	EXPECT_TRUE(completion_done(&recs[4].done)) << "without a model an inline disk ends in the submitter";
	EXPECT_EQ(recs[4].pid, current->pid);
	for (int i = 0; i < 5; i++) {
		wait_for_completion(&recs[i].done);
		EXPECT_EQ(recs[i].status, 0);
		free_test_bio(bios[i]);
	}
	memdisk_get_stats(md, &st);
	// Requests 0, 1, 2 and 4 were reads and 3 was the write; the counts carry on across the
	// changes of model.
	EXPECT_EQ(st.reads, 4);
	EXPECT_EQ(st.writes, 1);
}

} // namespace
