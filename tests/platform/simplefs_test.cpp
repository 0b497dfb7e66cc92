// simplefs: persistence, fsync and write-back, freeze with its device image,
// space accounting, open semantics, fault rules and unmount rules.
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/drivers/memdisk.h"
#include "platform/drivers/simplefs.h"
#include "platform/syscalls.h"
#include "platform/uaccess.h"
#include "tests/platform/blk_util.h"
#include "tests/support/fixture.h"
#include "tests/support/task_util.h"

namespace {

// Runs a block file system mounted at this path on an in-memory disk. A test formats and mounts
// through the fixture, moves data through the syscall layer with user memory, and compares the
// result with the disk's raw contents. Background write-back is kept idle except where a test is
// about it or about freezing, so that a test decides when dirty pages reach the disk. Tests with
// helper threads wait until a helper sleeps or signals before taking the next step. Teardown
// unmounts before it destroys the disk.
#define SFS_MNT "/mnt/sfs"
#define SFS_BLK SIMPLEFS_BLOCK_SIZE
// Long enough that the write-back thread stays idle for a whole test.
#define SFS_IDLE_WB_MS 600000u

typedef std::vector<unsigned char> bytes;

// Returns by value, so a caller may use c_str() only within the same full expression, as the calls
// below do.
std::string sfs_path(const char *name) { return std::string(SFS_MNT "/") + name; }

// True when every 4096-byte block of data (and its tail) occurs in image.
bool image_has(const bytes &image, const bytes &data)
{
	// Blocks are searched for one by one because a file's blocks need not be adjacent on the
	// device. Data of 40969 bytes is looked up as ten full blocks and a tail of 9 bytes. Empty
	// data counts as found.
	for (size_t off = 0; off < data.size(); off += SFS_BLK) {
		size_t n = std::min<size_t>(SFS_BLK, data.size() - off);
		if (!memmem(image.data(), image.size(), data.data() + off, n))
			return false;
	}
	return true;
}

// Writes data at off of an open descriptor through user memory; the
// syscall's result (-errno on failure).
long put(int fd, const bytes &data, off_t off)
{
	// The syscall layer takes user addresses; a buffer on the test's own stack or heap would not
	// do, as the -EFAULT checks further down show.
	void *buf = sys_user_alloc(data.size());
	memcpy(buf, data.data(), data.size());
	long r = sys_pwrite(fd, buf, data.size(), off);
	// errno is picked up before the buffer is freed, so that nothing the free does can replace it.
	if (r < 0)
		r = -errno;
	sys_user_free(buf);
	return r;
}

// Reads up to len bytes at off; the bytes read, or an empty vector with
// *err set on failure.
bytes get(int fd, size_t len, off_t off, long *res = nullptr)
{
	// A zero length still allocates one byte, so the read has a real buffer to point at.
	void *buf = sys_user_alloc(len ? len : 1);
	long r = sys_pread(fd, buf, len, off);
	if (r < 0)
		r = -errno;
	if (res)
		*res = r;
	// Sized by what the read returned, not by len: a read that meets the end of the file gives a
	// shorter vector, and one at the end gives an empty vector with *res at 0.
	bytes out;
	if (r > 0)
		out.assign((unsigned char *)buf, (unsigned char *)buf + r);
	sys_user_free(buf);
	return out;
}

// Folds both outcomes into one int: a descriptor is 0 or more, a failure is -errno. Callers can
// then compare with -ENOENT and the like directly. The 0644 mode matters only when flags hold
// O_CREAT.
int open_errno(const char *name, int flags)
{
	int fd = sys_open(sfs_path(name).c_str(), flags, 0644);
	if (fd >= 0)
		return fd;
	return -errno;
}

// Owns one disk and at most one mount at a time. The helpers use ASSERT macros, which return only
// from the helper itself, so callers wrap them in ASSERT_NO_FATAL_FAILURE to stop the test as
// well. Members left set are what TearDown cleans up; a test that unmounts or destroys by itself
// must reset them.
class SimplefsTest : public PlatformTest {
protected:
	void make_disk(sector_t nr_sects, int completion)
	{
		struct memdisk_config cfg = test_memdisk_config("sfsd", nr_sects, completion);
		md_ = memdisk_create(&cfg);
		ASSERT_NE(md_, nullptr) << klog_dump();
		dev_ = memdisk_devt(md_, 0);
		// Kept for device(), which sizes its copy from it. The unit is the 512-byte sector, so
		// 8192 sectors make a 4 MiB disk.
		nr_sects_ = nr_sects;
	}

	void mount(unsigned int writeback_ms, bool record_oracle = false)
	{
		struct simplefs_options o = {writeback_ms, record_oracle};
		sb_ = simplefs_mount(dev_, SFS_MNT, &o);
		// Failure arrives as an error pointer rather than null, hence the combined check and
		// PTR_ERR in the message.
		ASSERT_FALSE(IS_ERR_OR_NULL(sb_)) << PTR_ERR(sb_) << "\n" << klog_dump();
	}

	void format_and_mount(sector_t nr_sects, int completion, unsigned int writeback_ms, bool oracle = false)
	{
		ASSERT_NO_FATAL_FAILURE(make_disk(nr_sects, completion));
		// Formatting has to come before the mount: a device without the file system's format is
		// refused with -EINVAL.
		ASSERT_EQ(simplefs_format(dev_), 0);
		ASSERT_NO_FATAL_FAILURE(mount(writeback_ms, oracle));
	}

	void umount()
	{
		ASSERT_EQ(simplefs_umount(sb_), 0);
		// Cleared only after a successful unmount, so TearDown neither unmounts twice nor skips a
		// mount that is still there.
		sb_ = nullptr;
	}

	// Copies the whole disk as it is at this moment. Pages still dirty in the file system's cache
	// do not show up in it, which is what lets tests tell cached data from written data.
	bytes device()
	{
		bytes img(nr_sects_ << SECTOR_SHIFT);
		memdisk_read_direct(md_, 0, img.data(), img.size());
		return img;
	}

	void TearDown() override
	{
		// The fault rules are set outside the fixture's members, so they are dropped here whatever
		// the test did.
		plat_set_file_faults("", nullptr);
		if (sb_) {
			// The hook's argument lives in the test body's stack frame, which is gone by now. If
			// an ASSERT left the body early the hook is still installed, and it must be off before
			// the unmount can cause more work.
			simplefs_set_write_hook(sb_, nullptr, nullptr);
			EXPECT_EQ(simplefs_umount(sb_), 0);
		}
		// The disk goes after the unmount, since unmounting still writes to it.
		if (md_)
			memdisk_destroy(md_);
		PlatformTest::TearDown();
	}

	struct memdisk *md_ = nullptr;
	dev_t dev_ = 0;
	sector_t nr_sects_ = 0;
	struct super_block *sb_ = nullptr;
};

// Runs a test once for each way the disk can complete requests: inline or from a thread. The
// parameter is passed straight on to make_disk.
class SimplefsModeTest : public SimplefsTest, public ::testing::WithParamInterface<int> {};

const char *mode_name(const ::testing::TestParamInfo<int> &i)
{
	return i.param == MEMDISK_COMPLETE_INLINE ? "inline" : "thread";
}

// ---- persistence ----

TEST_P(SimplefsModeTest, DataWrittenSurvivesUnmountAndMount)
{
	ASSERT_NO_FATAL_FAILURE(format_and_mount(8192, GetParam(), SFS_IDLE_WB_MS));
	// A write of len bytes at off. The unaligned case covers bytes 77 to 12487 and so touches four
	// blocks, with both end blocks partly filled. The sparse case starts at 40965 and ends at
	// 49157, leaving blocks 0 to 9 as a hole.
	struct file_case {
		const char *name;
		size_t len;
		off_t off;
	} cases[] = {
		{"one", 1, 0},
		{"unaligned", 3 * SFS_BLK + 123, 77},
		{"large", 300 * 1024, 0},
		{"sparse", 2 * SFS_BLK, 10 * SFS_BLK + 5},
	};
	// Each file gets its own seed, so contents that ended up in the wrong file do not match.
	unsigned int seed = 1;
	std::vector<bytes> want;
	for (auto &c : cases) {
		int fd = open_errno(c.name, O_CREAT | O_RDWR);
		ASSERT_GE(fd, 0) << c.name;
		bytes data = test_pattern(c.len, seed++);
		ASSERT_EQ(put(fd, data, c.off), (long)c.len) << c.name;
		// The expected file is off zero bytes followed by the data, because bytes that were never
		// written read as zeros.
		bytes file(c.off, 0);
		file.insert(file.end(), data.begin(), data.end());
		want.push_back(file);
		ASSERT_EQ(sys_close(fd), 0);
	}
	ASSERT_NO_FATAL_FAILURE(umount());

	// Only the device holds the data now.
	ASSERT_NO_FATAL_FAILURE(mount(SFS_IDLE_WB_MS));
	for (size_t i = 0; i < std::size(cases); i++) {
		int fd = open_errno(cases[i].name, O_RDONLY);
		ASSERT_GE(fd, 0) << cases[i].name;
		EXPECT_EQ(sys_fsize(fd), (long long)want[i].size()) << cases[i].name;
		long r;
		// Asks for 100 bytes more than the file holds; the result must still be the exact size,
		// which shows that the read stops at the end of the file.
		bytes got = get(fd, want[i].size() + 100, 0, &r);
		EXPECT_EQ(r, (long)want[i].size()) << cases[i].name;
		EXPECT_TRUE(got == want[i]) << cases[i].name << ": contents differ";
		ASSERT_EQ(sys_close(fd), 0);
	}
}

TEST_F(SimplefsTest, FsyncPutsTheFileOnTheDeviceAndFlushes)
{
	ASSERT_NO_FATAL_FAILURE(format_and_mount(8192, MEMDISK_COMPLETE_INLINE, SFS_IDLE_WB_MS));
	// This counter is global rather than per mount, so the test looks at its change instead of its
	// value.
	long dirty_before = global_page_state(NR_FILE_DIRTY);
	int fd = open_errno("f", O_CREAT | O_RDWR);
	ASSERT_GE(fd, 0);
	bytes data = test_pattern(64 * 1024, 3);
	ASSERT_EQ(put(fd, data, 0), (long)data.size());

	// 64 KiB in pages of 4096 bytes is 16 dirty pages, and the write-back thread is idle, so none
	// of them can have been cleaned yet.
	EXPECT_EQ(simplefs_dirty_pages(sb_), 16);
	EXPECT_EQ(global_page_state(NR_FILE_DIRTY) - dirty_before, 16);
	EXPECT_FALSE(image_has(device(), data)) << "data reached the device before fsync";

	struct memdisk_stats before, after;
	// The two snapshots enclose just the fsync, so the differences below are its own requests: at
	// least one write and exactly one flush.
	memdisk_get_stats(md_, &before);
	ASSERT_EQ(sys_fsync(fd), 0);
	memdisk_get_stats(md_, &after);
	EXPECT_TRUE(image_has(device(), data));
	EXPECT_EQ(simplefs_dirty_pages(sb_), 0);
	EXPECT_EQ(global_page_state(NR_FILE_DIRTY), dirty_before);
	EXPECT_GT(after.writes, before.writes);
	EXPECT_EQ(after.flushes, before.flushes + 1);
	// Reads after write-back still see the data.
	EXPECT_TRUE(get(fd, data.size(), 0) == data);
	ASSERT_EQ(sys_close(fd), 0);
}

TEST_P(SimplefsModeTest, WriteBackThreadWritesDirtyDataWithoutFsync)
{
	// A 20 ms period instead of the idle one: here the background thread is what must clean the
	// pages.
	ASSERT_NO_FATAL_FAILURE(format_and_mount(8192, GetParam(), 20));
	struct memdisk_stats before;
	memdisk_get_stats(md_, &before);
	int fd = open_errno("wb", O_CREAT | O_WRONLY);
	ASSERT_GE(fd, 0);
	// 40969 bytes fill ten pages and put 9 bytes in an eleventh, so a partly filled last page has
	// to be written back too.
	bytes data = test_pattern(40 * 1024 + 9, 4);
	ASSERT_EQ(put(fd, data, 0), (long)data.size());
	ASSERT_TRUE(wait_until_true([&] { return simplefs_dirty_pages(sb_) == 0; }))
		<< simplefs_dirty_pages(sb_) << " pages still dirty";
	// Checked while the descriptor is still open and without any fsync, so neither a close nor a
	// sync can have put the data there.
	EXPECT_TRUE(image_has(device(), data));
	struct memdisk_stats after;
	memdisk_get_stats(md_, &after);
	EXPECT_GT(after.writes, before.writes);
	ASSERT_EQ(sys_close(fd), 0);
}

// Shared between the test and its fsync thread. The result starts at 1, which is neither success
// nor a negative errno, so an fsync that never ran cannot pass for one that did.
struct fsync_ctx {
	int fd;
	std::atomic<int> result{1};
	std::atomic<bool> done{false};
};

void fsync_fn(void *arg)
{
	auto *c = (struct fsync_ctx *)arg;
	c->result = sys_fsync(c->fd) ? -errno : 0;
	// Set last: whoever sees done as true may read the result.
	c->done = true;
}

// A page written again while its old contents are being written out stays
// dirty, and its new contents reach the device later.
TEST_F(SimplefsTest, PageChangedDuringWriteOutStaysDirty)
{
	ASSERT_NO_FATAL_FAILURE(format_and_mount(8192, MEMDISK_COMPLETE_THREAD, SFS_IDLE_WB_MS));
	int fd = open_errno("hot", O_CREAT | O_RDWR);
	ASSERT_GE(fd, 0);
	bytes v1 = test_pattern(SFS_BLK, 21), v2 = test_pattern(SFS_BLK, 22);
	ASSERT_EQ(put(fd, v1, 0), (long)SFS_BLK);

	// The fsync copies the page, then sleeps on its slow requests.
	memdisk_set_delay(md_, 20000);
	struct fsync_ctx c;
	c.fd = fd;
	struct plat_thread *t = plat_thread_start(plat_host_process(), fsync_fn, &c, "fsyncer");
	// An uninterruptible sleep means the fsync has its copy of the page and is waiting for the
	// disk. Writing v2 before that point would let the fsync pick up v2 itself and the race would
	// not happen.
	EXPECT_TRUE(wait_until_true([&] { return task_state(plat_thread_task(t)) == TASK_UNINTERRUPTIBLE; }));
	ASSERT_EQ(put(fd, v2, 0), (long)SFS_BLK);
	ASSERT_TRUE(wait_until_true([&] { return c.done.load(); }));
	plat_thread_join(t);
	// The slow requests were needed only to hold the fsync open; the unmount below would otherwise
	// wait on them again.
	memdisk_set_delay(md_, 0);
	EXPECT_EQ(c.result, 0);
	// The fsync wrote v1 from its copy, and v2 arrived afterwards. Had the end of the write-out
	// simply marked the page clean, the count would be 0 and v2 would never reach the disk.
	EXPECT_EQ(simplefs_dirty_pages(sb_), 1) << "the second write was taken for written";
	EXPECT_TRUE(get(fd, SFS_BLK, 0) == v2);
	ASSERT_EQ(sys_close(fd), 0);

	// Unmounting writes the page that is still dirty, so v2 is on the raw disk before the new
	// mount reads it.
	ASSERT_NO_FATAL_FAILURE(umount());
	EXPECT_TRUE(image_has(device(), v2));
	ASSERT_NO_FATAL_FAILURE(mount(SFS_IDLE_WB_MS));
	fd = open_errno("hot", O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_TRUE(get(fd, SFS_BLK, 0) == v2) << "the last write was lost";
	ASSERT_EQ(sys_close(fd), 0);
}

// ---- freeze ----

struct hold_hook {
	// Counts entries into the hook; the one that finds 0 is held.
	std::atomic<int> calls{0};
	struct completion entered;
	struct completion release;
};

// The file system calls this during a write. fetch_add returns the old value, so exactly one
// caller sees 0, reports through entered and sleeps until release. Later calls pass straight
// through, so a second writer is stopped by the freeze and not by this hook.
void hold_first_write(void *arg)
{
	auto *h = (struct hold_hook *)arg;
	if (h->calls.fetch_add(1) == 0) {
		complete(&h->entered);
		wait_for_completion(&h->release);
	}
}

// Input and outcome of one write made on another thread. The context has to outlive that thread,
// so the test joins it before the context goes out of scope.
struct writer_ctx {
	int fd;
	bytes data;
	off_t off;
	std::atomic<long> result{0};
	std::atomic<bool> done{false};
};

void writer_fn(void *arg)
{
	auto *w = (struct writer_ctx *)arg;
	w->result = put(w->fd, w->data, w->off);
	// Raised after the result is stored, so a test that sees done can rely on the result.
	w->done = true;
}

struct freezer_ctx {
	struct block_device *bdev;
	// A plain pointer is enough here: it is stored before the atomic done flag and read after the
	// flag was seen and the thread joined.
	struct super_block *result = nullptr;
	std::atomic<bool> done{false};
};

void freezer_fn(void *arg)
{
	auto *f = (struct freezer_ctx *)arg;
	f->result = freeze_bdev(f->bdev);
	f->done = true;
}

TEST_P(SimplefsModeTest, FreezeWaitsForWritesInProgressHoldsNewOnesAndRecordsTheImage)
{
	// Write-back runs every 5 ms, so a freeze that failed to hold it back would soon show as a
	// changed device. The last argument turns on recording of the device image at a freeze.
	ASSERT_NO_FATAL_FAILURE(format_and_mount(8192, GetParam(), 5, true));
	struct block_device *bdev = bdget(dev_);
	ASSERT_NE(bdev, nullptr);

	// A file unlinked while open: its blocks are freed at the close, which
	// comes while frozen and dirties metadata that must not be written.
	int orphan = open_errno("orphan", O_CREAT | O_RDWR);
	ASSERT_GE(orphan, 0);
	ASSERT_EQ(put(orphan, test_pattern(8 * SFS_BLK, 9), 0), 8L * SFS_BLK);
	// The orphan's blocks are on the device before the unlink, so closing it later has real blocks
	// to free.
	ASSERT_EQ(sys_fsync(orphan), 0);
	ASSERT_EQ(sys_unlink(sfs_path("orphan").c_str()), 0);

	int fd = open_errno("a", O_CREAT | O_RDWR);
	ASSERT_GE(fd, 0);
	struct hold_hook hook;
	init_completion(&hook.entered);
	init_completion(&hook.release);
	// Installed after the orphan's write, so that the first call the hook sees, the one it holds,
	// belongs to writer1.
	simplefs_set_write_hook(sb_, hold_first_write, &hook);

	struct writer_ctx w1;
	w1.fd = fd;
	w1.data = test_pattern(256 * 1024, 11);
	w1.off = 0;
	struct plat_thread *t1 = plat_thread_start(plat_host_process(), writer_fn, &w1, "writer1");
	// completion_done only looks and consumes nothing. Once it is true, writer1 is inside the file
	// system and the freeze has a write to wait for.
	ASSERT_TRUE(wait_until_true([&] { return completion_done(&hook.entered); }));

	struct freezer_ctx fz;
	fz.bdev = bdev;
	struct plat_thread *tf = plat_thread_start(plat_host_process(), freezer_fn, &fz, "freezer");
	EXPECT_TRUE(wait_until_true([&] { return task_state(plat_thread_task(tf)) == TASK_UNINTERRUPTIBLE; }));
	EXPECT_FALSE(fz.done) << "freeze returned while a write was in progress";
	EXPECT_FALSE(w1.done);

	// Lets writer1 finish, which in turn lets the freeze go on. Reversing the order, waiting for
	// the freeze first, would never end.
	complete(&hook.release);
	ASSERT_TRUE(wait_until_true([&] { return fz.done.load(); }));
	plat_thread_join(tf);
	plat_thread_join(t1);
	ASSERT_EQ(fz.result, sb_);
	EXPECT_EQ(w1.result, (long)w1.data.size());

	size_t len = 0;
	unsigned int seq = 0;
	const unsigned char *img = simplefs_oracle(sb_, &len, &seq);
	ASSERT_NE(img, nullptr);
	ASSERT_EQ(len, (size_t)(nr_sects_ << SECTOR_SHIFT));
	EXPECT_EQ(seq, 1u);
	EXPECT_EQ(simplefs_freeze_count(sb_), 1u);
	// A private copy, because the next freeze records a new image and the test still compares
	// against this one after the thaw.
	bytes oracle(img, img + len);
	EXPECT_TRUE(oracle == device()) << "image differs from the device at the freeze";
	EXPECT_TRUE(image_has(oracle, w1.data)) << "the write in progress was not flushed by the freeze";
	EXPECT_EQ(simplefs_dirty_pages(sb_), 0);

	// A new write waits for the thaw; nothing reaches the device meanwhile.
	struct writer_ctx w2;
	w2.fd = fd;
	w2.data = test_pattern(32 * 1024, 12);
	// Starts at 512 KiB, well past the 256 KiB of the first write, so the two writes share no
	// block and either can be searched for on its own.
	w2.off = 512 * 1024;
	struct plat_thread *t2 = plat_thread_start(plat_host_process(), writer_fn, &w2, "writer2");
	EXPECT_TRUE(wait_until_true([&] { return task_state(plat_thread_task(t2)) == TASK_UNINTERRUPTIBLE; }));
	// Closing the last descriptor frees the orphan's blocks. The close must work on a frozen file
	// system, yet its metadata changes have to stay in memory until the thaw.
	ASSERT_EQ(sys_close(orphan), 0);
	// Let the write-back thread (5 ms platform period) run many times.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(w2.done) << "a write went through a frozen file system";
	EXPECT_TRUE(oracle == device()) << "the device changed while frozen";

	// The thaw takes the super block that the freeze returned. It releases writer2, whose data the
	// fsync below then puts on the device.
	ASSERT_EQ(thaw_bdev(bdev, sb_), 0);
	ASSERT_TRUE(wait_until_true([&] { return w2.done.load(); }));
	plat_thread_join(t2);
	EXPECT_EQ(w2.result, (long)w2.data.size());
	ASSERT_EQ(sys_fsync(fd), 0);
	// The device has moved on while the recorded image must not have: these two checks together
	// show that the image is a copy and not a view of the disk.
	EXPECT_FALSE(oracle == device());
	EXPECT_TRUE(memcmp(simplefs_oracle(sb_, nullptr, nullptr), oracle.data(), len) == 0)
		<< "the recorded image changed after the thaw";

	// The next freeze records a new image.
	struct super_block *fsb = freeze_bdev(bdev);
	ASSERT_EQ(fsb, sb_);
	img = simplefs_oracle(sb_, &len, &seq);
	// The sequence number counts recorded images, so a stale image from the first freeze would
	// still show 1.
	EXPECT_EQ(seq, 2u);
	bytes second(img, img + len);
	EXPECT_TRUE(second == device());
	EXPECT_TRUE(image_has(second, w2.data));
	ASSERT_EQ(thaw_bdev(bdev, fsb), 0);

	// The hook points at a local of this test, so it is taken out before the function returns.
	simplefs_set_write_hook(sb_, nullptr, nullptr);
	ASSERT_EQ(sys_close(fd), 0);
	bdput(bdev);
}

// The oracle's read is timed apart from the rest of its freeze, on the clock a
// freezer times the freeze with, so it lies within the freeze call; without
// an oracle there is no such time.
TEST_F(SimplefsTest, OracleCaptureIsTimedWithinItsFreeze)
{
	// Each round builds its own disk and mount, because whether an image is recorded is fixed when
	// mounting.
	for (bool oracle : {true, false}) {
		SCOPED_TRACE(oracle ? "with an oracle" : "without an oracle");
		ASSERT_NO_FATAL_FAILURE(
		    format_and_mount(2048, MEMDISK_COMPLETE_THREAD, SFS_IDLE_WB_MS, oracle));
		// Nothing has been frozen on this mount yet, so the time is 0 in both rounds.
		EXPECT_EQ(simplefs_oracle_capture_ns(sb_), 0u);
		struct block_device *bdev = bdget(dev_);
		ASSERT_NE(bdev, nullptr);
		for (int i = 0; i < 2; i++) {
			struct timespec t0 = current_kernel_time();
			struct super_block *fsb = freeze_bdev(bdev);
			struct timespec t1 = current_kernel_time();
			ASSERT_EQ(fsb, sb_);
			// Seconds and nanoseconds are subtracted as signed values, since the second part may
			// be negative. From 1 s 900000000 ns to 2 s 100000000 ns this gives 1000000000 -
			// 800000000 = 200000000 ns.
			unsigned long long call =
			    (unsigned long long)((t1.tv_sec - t0.tv_sec) * 1000000000ll +
						 (t1.tv_nsec - t0.tv_nsec));
			unsigned long long capture = simplefs_oracle_capture_ns(sb_);
			if (oracle) {
				EXPECT_GT(capture, 0u) << "freeze " << i + 1;
				EXPECT_LE(capture, call) << "freeze " << i + 1;
			} else {
				EXPECT_EQ(capture, 0u) << "freeze " << i + 1;
			}
			ASSERT_EQ(thaw_bdev(bdev, fsb), 0);
		}
		bdput(bdev);
		ASSERT_NO_FATAL_FAILURE(umount());
		// The next round creates another disk in the same member. Clearing md_ also keeps TearDown
		// from destroying the last one twice.
		memdisk_destroy(md_);
		md_ = nullptr;
	}
}

INSTANTIATE_TEST_SUITE_P(Completion, SimplefsModeTest,
			 ::testing::Values(MEMDISK_COMPLETE_INLINE, MEMDISK_COMPLETE_THREAD), mode_name);

// ---- space ----

TEST_F(SimplefsTest, FillingTheDeviceGivesNoSpaceAndStatfsFollows)
{
	// 1 MiB: 256 blocks, 18 of them metadata.
	ASSERT_NO_FATAL_FAILURE(format_and_mount(2048, MEMDISK_COMPLETE_INLINE, SFS_IDLE_WB_MS));
	// The 18 metadata blocks are not part of what statfs reports, so the expected total is 238.
	const unsigned long long data_blocks = 256 - 18;
	// vfs_statfs needs a path, which an open struct file carries. Creating the empty file takes no
	// data block: all 238 are still free below.
	struct file *f = plat_open_path(sfs_path("big").c_str(), O_CREAT | O_RDWR, 0644);
	ASSERT_FALSE(IS_ERR(f));
	struct kstatfs st;
	ASSERT_EQ(vfs_statfs(&f->f_path, &st), 0);
	EXPECT_EQ(st.f_bsize, SFS_BLK);
	EXPECT_EQ(st.f_blocks, data_blocks);
	EXPECT_EQ(st.f_bfree, data_blocks);
	EXPECT_EQ(st.f_bavail, data_blocks);
	fput(f);

	int fd = open_errno("big", O_RDWR);
	ASSERT_GE(fd, 0);
	const size_t chunk = 64 * 1024;
	bytes data = test_pattern(chunk, 5);
	long total = 0, r;
	unsigned long long last = data_blocks;
	// A full chunk takes 16 blocks. After 14 rounds 224 of the 238 are used, and the next write
	// moves just the remaining 14 blocks, 57344 bytes, which ends the loop.
	while ((r = put(fd, data, total)) == (long)chunk) {
		total += r;
		f = plat_open_path(sfs_path("big").c_str(), O_RDONLY, 0);
		ASSERT_FALSE(IS_ERR(f));
		ASSERT_EQ(vfs_statfs(&f->f_path, &st), 0);
		fput(f);
		// The free count drops as soon as data is in the cache, before any fsync, so a later
		// write-back does not discover that space has run out.
		EXPECT_EQ(st.f_bavail, last - chunk / SFS_BLK);
		last = st.f_bavail;
	}
	// The write that meets the end moves what fits; the next gets -ENOSPC.
	EXPECT_EQ(total + r, (long)(data_blocks * SFS_BLK));
	total += r;
	EXPECT_EQ(put(fd, data, total), -ENOSPC);
	EXPECT_EQ(sys_fsize(fd), total);
	ASSERT_EQ(sys_fsync(fd), 0);
	// The last 1000 bytes of the file came from the short write, so they match the 1000 bytes of
	// the pattern that end at r, not those at the end of the chunk.
	EXPECT_TRUE(get(fd, 1000, total - 1000) == bytes(data.begin() + (r - 1000), data.begin() + r));

	// Unlinking gives the space back once the last descriptor closes.
	ASSERT_EQ(sys_unlink(sfs_path("big").c_str()), 0);
	f = plat_open_path(sfs_path("other").c_str(), O_CREAT | O_RDWR, 0644);
	ASSERT_FALSE(IS_ERR(f));
	ASSERT_EQ(vfs_statfs(&f->f_path, &st), 0);
	// The name is gone but the descriptor still holds the file, so none of its blocks are free
	// yet. Creating the second file succeeded even so, as an empty file needs no data block.
	EXPECT_EQ(st.f_bavail, 0u);
	ASSERT_EQ(sys_close(fd), 0);
	ASSERT_EQ(vfs_statfs(&f->f_path, &st), 0);
	EXPECT_EQ(st.f_bavail, data_blocks);
	fput(f);
}

TEST_F(SimplefsTest, FilesGrowingSideBySideUseTheWholeDevice)
{
	ASSERT_NO_FATAL_FAILURE(format_and_mount(2048, MEMDISK_COMPLETE_INLINE, SFS_IDLE_WB_MS));
	int fds[3];
	for (int i = 0; i < 3; i++) {
		fds[i] = open_errno(("g" + std::to_string(i)).c_str(), O_CREAT | O_RDWR);
		ASSERT_GE(fds[i], 0);
	}
	bytes blk = test_pattern(SFS_BLK, 6);
	long blocks = 0;
	// The files take turns at one block each, so their blocks interleave and no file can grow as
	// one long run. The 238 blocks give 79 full turns and one more block for the first file; the
	// next write then gets -ENOSPC.
	for (bool full = false; !full;) {
		for (int i = 0; i < 3 && !full; i++) {
			// Appends at the current size, so a file grows by one whole block per turn.
			long r = put(fds[i], blk, sys_fsize(fds[i]));
			if (r == -ENOSPC)
				full = true;
			else
				ASSERT_EQ(r, (long)SFS_BLK);
			blocks += r > 0;
		}
	}
	EXPECT_EQ(blocks, 256 - 18) << "extents ran out before the device was full";
	for (int fd : fds)
		ASSERT_EQ(sys_close(fd), 0);
}

// ---- open, read and write semantics ----

TEST_F(SimplefsTest, OpenFlagsFollowTheUsualRules)
{
	ASSERT_NO_FATAL_FAILURE(format_and_mount(8192, MEMDISK_COMPLETE_INLINE, SFS_IDLE_WB_MS));
	int fd = open_errno("e", O_CREAT | O_WRONLY);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(put(fd, test_pattern(5000, 1), 0), 5000);
	ASSERT_EQ(sys_close(fd), 0);

	// The empty name opens the mount point itself, a directory, hence -EISDIR. The long name has
	// 67 characters, above the limit of 63. In the second case O_EXCL turns an existing file into
	// an error, and the third shows that O_CREAT alone opens it.
	struct open_case {
		const char *name;
		int flags;
		int want;  // 0: opens
	} cases[] = {
		{"missing", O_RDONLY, -ENOENT},
		{"e", O_CREAT | O_EXCL | O_RDWR, -EEXIST},
		{"e", O_CREAT | O_RDWR, 0},
		{"", O_RDONLY, -EISDIR},
		{"dir/file", O_CREAT | O_RDWR, -ENOENT},
		{"a-name-longer-than-the-sixty-three-characters-a-simplefs-name-holds", O_CREAT | O_RDWR, -ENAMETOOLONG},
	};
	for (auto &c : cases) {
		int r = open_errno(c.name, c.flags);
		if (c.want) {
			EXPECT_EQ(r, c.want) << c.name;
		} else {
			EXPECT_GE(r, 0) << c.name;
		}
		if (r >= 0) {
			ASSERT_EQ(sys_close(r), 0);
		}
	}

	// Access modes.
	int ro = open_errno("e", O_RDONLY);
	ASSERT_GE(ro, 0);
	EXPECT_EQ(put(ro, bytes(10, 1), 0), -EBADF);
	EXPECT_EQ(get(ro, 10, 0).size(), 10u);
	int wo = open_errno("e", O_WRONLY);
	ASSERT_GE(wo, 0);
	long r;
	get(wo, 10, 0, &r);
	EXPECT_EQ(r, -EBADF);

	// O_APPEND writes at the end whatever the position.
	int ap = open_errno("e", O_WRONLY | O_APPEND);
	ASSERT_GE(ap, 0);
	ASSERT_EQ(put(ap, bytes(100, 0xab), 0), 100);
	// The size is read through another descriptor: 5000 bytes plus 100. The offset 0 passed to the
	// write was ignored.
	EXPECT_EQ(sys_fsize(ro), 5100);
	EXPECT_TRUE(get(ro, 100, 5000) == bytes(100, 0xab));

	// O_TRUNC empties the file and frees its blocks.
	int tr = open_errno("e", O_TRUNC | O_RDWR);
	ASSERT_GE(tr, 0);
	EXPECT_EQ(sys_fsize(tr), 0);
	long rr;
	// A descriptor opened before the truncation sees the empty file too: its read returns 0, the
	// end of the file, and not an error.
	EXPECT_TRUE(get(ro, 100, 0, &rr).empty());
	EXPECT_EQ(rr, 0);
	for (int d : {ro, wo, ap, tr})
		ASSERT_EQ(sys_close(d), 0);
}

TEST_F(SimplefsTest, FileOperationsMoveUserMemoryAndAdvanceThePosition)
{
	ASSERT_NO_FATAL_FAILURE(format_and_mount(8192, MEMDISK_COMPLETE_INLINE, SFS_IDLE_WB_MS));
	struct file *f = plat_open_path(sfs_path("k").c_str(), O_CREAT | O_RDWR, 0644);
	ASSERT_FALSE(IS_ERR(f));
	// The operations are called directly through f_op here, so the buffer must belong to the
	// current process.
	struct process *p = current->proc;
	const size_t n = 3 * SFS_BLK + 10;
	auto *ubuf = (char *)plat_user_alloc(p, n);
	ASSERT_NE(ubuf, nullptr);
	bytes data = test_pattern(n, 8);
	memcpy(ubuf, data.data(), n);

	loff_t pos = 100;
	EXPECT_EQ(f->f_op->write(f, ubuf, n, &pos), (ssize_t)n);
	EXPECT_EQ(pos, (loff_t)(100 + n));
	// Wiped so that the comparison cannot succeed on what the write left in the buffer.
	memset(ubuf, 0, n);
	pos = 100;
	EXPECT_EQ(f->f_op->read(f, ubuf, n, &pos), (ssize_t)n);
	EXPECT_EQ(pos, (loff_t)(100 + n));
	EXPECT_EQ(memcmp(ubuf, data.data(), n), 0);

	// A kernel address is no user memory: nothing moves, the position stays.
	char kbuf[16] = {};
	pos = 0;
	EXPECT_EQ(f->f_op->write(f, kbuf, sizeof(kbuf), &pos), -EFAULT);
	EXPECT_EQ(f->f_op->read(f, kbuf, sizeof(kbuf), &pos), -EFAULT);
	// One check covers both failed calls, because each was given the same position.
	EXPECT_EQ(pos, 0);
	// The hole before offset 100 reads as zeros.
	pos = 0;
	EXPECT_EQ(f->f_op->read(f, ubuf, 100, &pos), 100);
	EXPECT_EQ(bytes(ubuf, ubuf + 100), bytes(100, 0));
	plat_user_free(p, ubuf);
	fput(f);
}

// A large read of blocks that are on the device and not cached goes from
// the device straight into the user's memory, in a few requests as large as
// the queue takes, wherever the buffer sits; cached blocks, holes and the
// partial last block are read as before, and memory that a device may not
// write into (read-only) still faults.
TEST_P(SimplefsModeTest, LargeReadsGoStraightIntoTheUserBuffer)
{
	ASSERT_NO_FATAL_FAILURE(format_and_mount(16384, GetParam(), SFS_IDLE_WB_MS));
	// The file has data up to 256 KiB, a hole up to 384 KiB and data to the end. Since 600 KiB is
	// 150 whole blocks, the last block holds 123 bytes and cannot be read as a full one.
	const size_t head = 256 << 10, tail_at = 384 << 10, size = (600 << 10) + 123;
	bytes want(size, 0);
	bytes a = test_pattern(head, 3), b = test_pattern(size - tail_at, 4), c = test_pattern(SFS_BLK, 5);
	std::copy(a.begin(), a.end(), want.begin());
	std::copy(b.begin(), b.end(), want.begin() + tail_at);
	int fd = sys_open(sfs_path("big").c_str(), O_CREAT | O_RDWR, 0644);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(put(fd, a, 0), (long)a.size());
	ASSERT_EQ(put(fd, b, tail_at), (long)b.size());
	ASSERT_EQ(sys_close(fd), 0);
	// Unmounting drops the cache, so reads after the new mount have to fetch the blocks from the
	// device.
	ASSERT_NO_FATAL_FAILURE(umount());
	ASSERT_NO_FATAL_FAILURE(mount(SFS_IDLE_WB_MS));
	fd = sys_open(sfs_path("big").c_str(), O_RDWR, 0);
	ASSERT_GE(fd, 0);
	// One block changed in the cache, not yet on the device.
	ASSERT_EQ(put(fd, c, 25 * SFS_BLK), (long)c.size());
	// Block 25 covers bytes 102400 to 106495, inside the first data range. A read that took it
	// from the device would return the old pattern, so it splits the range into two direct reads.
	std::copy(c.begin(), c.end(), want.begin() + 25 * SFS_BLK);

	// Buffer offsets of 8 and 3000 put the target away from a page boundary. The third case also
	// starts inside a block and ends in the hole. The last reads 16 blocks in at most 2 requests.
	struct {
		size_t buf_off; // from a page boundary
		off_t at;
		size_t len;
		long most_reads; // requests the device may see
	} cases[] = {
	    {0, 0, size, 16},
	    {8, 0, size, 16},
	    {3000, 1000, 300 << 10, 16},
	    {0, (off_t)tail_at, 64 << 10, 2},
	};
	for (auto &k : cases) {
		SCOPED_TRACE(k.buf_off);
		SCOPED_TRACE(k.at);
		char *mem = (char *)sys_user_alloc(k.buf_off + k.len);
		ASSERT_NE(mem, nullptr);
		// Reset right before the read, so the count below holds only this read's requests.
		memdisk_reset_stats(md_);
		ssize_t r = sys_pread(fd, mem + k.buf_off, k.len, k.at);
		struct memdisk_stats st;
		memdisk_get_stats(md_, &st);
		ASSERT_EQ(r, (ssize_t)k.len);
		const unsigned char *got = (const unsigned char *)mem + k.buf_off;
		EXPECT_TRUE(std::equal(got, got + k.len, want.begin() + k.at));
		EXPECT_LE(st.reads, k.most_reads) << "one request per block is a staged read";
		sys_user_free(mem);
	}

	// Read-only memory: no device writes into it, the read faults.
	char *ro = (char *)sys_user_alloc(64 << 10);
	ASSERT_EQ(plat_user_protect(current->proc, ro, true), 0);
	// Cleared so that the EFAULT found below is known to come from this read.
	errno = 0;
	EXPECT_EQ(sys_pread(fd, ro, 64 << 10, 0), -1);
	EXPECT_EQ(errno, EFAULT);
	// The file starts with pattern data, so zeros here mean that nothing was copied before the
	// fault.
	EXPECT_EQ(bytes(ro, ro + 64), bytes(64, 0));
	sys_user_free(ro);
	EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(SimplefsTest, FileFaultRulesCutTransfersAndInjectNoSpace)
{
	ASSERT_NO_FATAL_FAILURE(format_and_mount(8192, MEMDISK_COMPLETE_INLINE, SFS_IDLE_WB_MS));
	// A value of -1 leaves a rule off, as the third case shows with two complete writes. In the
	// second case 5000 of 8192 bytes fit, and the next write of 10 bytes gets -ENOSPC.
	struct fault_case {
		const char *name;
		struct plat_file_faults faults;
		long first_len, first_want;    // a write of first_len moves first_want
		long second_len, second_want;  // then a write of second_len
	} cases[] = {
		{"short", {10000, -1, 0, 0}, 16384, 10000, 100, 50},
		{"nospace", {-1, 5000, 0, 0}, 8192, 5000, 10, -ENOSPC},
		{"none", {-1, -1, 0, 0}, 8192, 8192, 10, 10},
	};
	for (auto &c : cases) {
		// Rules belong to a path and are set before the file is opened. The full path is needed,
		// not just the name.
		plat_set_file_faults(sfs_path(c.name).c_str(), &c.faults);
		int fd = open_errno(c.name, O_CREAT | O_RDWR);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(put(fd, test_pattern(c.first_len, 2), 0), c.first_want) << c.name;
		EXPECT_EQ(put(fd, test_pattern(c.second_len, 2), c.first_want), c.second_want) << c.name;
		ASSERT_EQ(sys_close(fd), 0);
	}

	// Failing reads count down.
	struct plat_file_faults rf = {-1, -1, 1, 0};
	plat_set_file_faults(sfs_path("none").c_str(), &rf);
	int fd = open_errno("none", O_RDONLY);
	ASSERT_GE(fd, 0);
	long r;
	get(fd, 10, 0, &r);
	EXPECT_EQ(r, -EIO);
	get(fd, 10, 0, &r);
	// The rule allowed one failing read, so the second one returns data from the file written in
	// the loop above.
	EXPECT_EQ(r, 10);
	ASSERT_EQ(sys_close(fd), 0);
}

TEST_F(SimplefsTest, UnlinkedOpenFileKeepsItsDataUntilClosed)
{
	ASSERT_NO_FATAL_FAILURE(format_and_mount(8192, MEMDISK_COMPLETE_INLINE, SFS_IDLE_WB_MS));
	int fd = open_errno("u", O_CREAT | O_RDWR);
	ASSERT_GE(fd, 0);
	bytes data = test_pattern(3 * SFS_BLK, 7);
	ASSERT_EQ(put(fd, data, 0), (long)data.size());
	ASSERT_EQ(sys_unlink(sfs_path("u").c_str()), 0);
	EXPECT_EQ(open_errno("u", O_RDONLY), -ENOENT);
	EXPECT_EQ(sys_unlink(sfs_path("u").c_str()), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_TRUE(get(fd, data.size(), 0) == data);
	// A new file of that name is another file.
	int fd2 = open_errno("u", O_CREAT | O_EXCL | O_RDWR);
	ASSERT_GE(fd2, 0);
	// Size 0 shows that the name now leads to a new file and not to the unlinked one, which is
	// still open through fd.
	EXPECT_EQ(sys_fsize(fd2), 0);
	ASSERT_EQ(sys_close(fd), 0);
	ASSERT_EQ(sys_close(fd2), 0);
}

// ---- mount and unmount rules ----

TEST_F(SimplefsTest, MountRefusesForeignAndMountedDevicesAndUmountRefusesOpenFiles)
{
	ASSERT_NO_FATAL_FAILURE(make_disk(8192, MEMDISK_COMPLETE_INLINE));
	struct simplefs_options o = {SFS_IDLE_WB_MS, false};
	// Kept in a local variable: sb_ must not take an error pointer, or TearDown would try to
	// unmount it.
	struct super_block *sb = simplefs_mount(dev_, SFS_MNT, &o);
	EXPECT_EQ(PTR_ERR(sb), -EINVAL) << "an unformatted device was mounted";
	ASSERT_EQ(simplefs_format(dev_), 0);
	ASSERT_NO_FATAL_FAILURE(mount(SFS_IDLE_WB_MS));

	struct block_device *bdev = bdget(dev_);
	ASSERT_NE(bdev, nullptr);
	struct super_block *found = get_super(bdev);
	EXPECT_EQ(found, sb_);
	// get_super returned a counted reference, which has to be dropped before the unmount further
	// down.
	drop_super(found);
	EXPECT_EQ(PTR_ERR(simplefs_mount(dev_, "/mnt/other", &o)), -EBUSY);
	EXPECT_EQ(simplefs_format(dev_), -EBUSY);

	int fd = open_errno("busy", O_CREAT | O_RDWR);
	ASSERT_GE(fd, 0);
	// The refusal must leave everything in place; the write below goes through the same descriptor
	// to show it.
	EXPECT_EQ(simplefs_umount(sb_), -EBUSY);
	// Still mounted and working.
	EXPECT_EQ(put(fd, bytes(10, 3), 0), 10);
	ASSERT_EQ(sys_close(fd), 0);
	ASSERT_NO_FATAL_FAILURE(umount());
	// After the unmount the device no longer leads to a super block, although this test still
	// holds a reference to the block device.
	EXPECT_EQ(get_super(bdev), nullptr);
	EXPECT_LT(sys_open(sfs_path("busy").c_str(), O_RDONLY), 0) << "the name space still resolves the mount";
	bdput(bdev);
}

} // namespace
