// Dirty-page throttling: writers of simplefs files and of block-device nodes
// wait while the dirty count is over the limit, the fall of the count (or a
// raised limit) ends the wait, and kernel threads and tasks carrying
// PF_LESS_THROTTLE are never held.
#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/drivers/memdisk.h"
#include "platform/drivers/simplefs.h"
#include "platform/mm.h"
#include "platform/syscalls.h"
#include "tests/support/fixture.h"
#include "tests/support/task_util.h"

namespace {

#define DT_MNT "/mnt/dirty"
#define DT_SECTS 8192
// Long enough that the write-back thread stays idle for a whole test.
#define DT_IDLE_WB_MS 600000u

long dirty_now() { return global_page_state(NR_FILE_DIRTY) + global_page_state(NR_WRITEBACK); }

long dirty_waiting()
{
	struct plat_dirty_stats st;
	plat_dirty_stats_read(&st);
	return st.waiting;
}

long dirty_throttled()
{
	struct plat_dirty_stats st;
	plat_dirty_stats_read(&st);
	return st.throttled;
}

// Each test sets its own limit over the count it finds, and puts back the
// limit and the count it changed.
class DirtyTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		old_limit_ = plat_dirty_limit();
		proc_ = plat_process_create("writer");
	}
	void TearDown() override
	{
		plat_set_dirty_limit(old_limit_);
		mod_zone_page_state(NR_FILE_DIRTY, -charged_);
		if (sb_ && !IS_ERR(sb_)) {
			EXPECT_EQ(simplefs_umount(sb_), 0);
		}
		if (md_)
			memdisk_destroy(md_);
		plat_process_destroy(proc_);
		PlatformTest::TearDown();
	}
	// Charges n pages to the dirty count, as copy pages are charged.
	void charge(long n)
	{
		mod_zone_page_state(NR_FILE_DIRTY, n);
		charged_ += n;
	}
	void make_disk()
	{
		struct memdisk_config cfg = {};
		cfg.name = "sdd";
		cfg.first_minor = 48;
		cfg.nr_sects = DT_SECTS;
		cfg.completion = MEMDISK_COMPLETE_INLINE;
		md_ = memdisk_create(&cfg);
		ASSERT_NE(md_, nullptr);
	}
	void mount()
	{
		ASSERT_NO_FATAL_FAILURE(make_disk());
		ASSERT_EQ(simplefs_format(memdisk_devt(md_, 0)), 0);
		struct simplefs_options o = {};
		o.writeback_ms = DT_IDLE_WB_MS;
		sb_ = simplefs_mount(memdisk_devt(md_, 0), DT_MNT, &o);
		ASSERT_FALSE(IS_ERR_OR_NULL(sb_));
	}

	long old_limit_ = 0;
	long charged_ = 0;
	struct process *proc_ = nullptr;
	struct memdisk *md_ = nullptr;
	struct super_block *sb_ = nullptr;
};

TEST_F(DirtyTest, WriterWaitsWhileOverTheLimitAndGoesOnWhenTheCountFalls)
{
	long base = dirty_now();
	plat_set_dirty_limit(base + 10);
	charge(30);
	std::atomic<bool> done{false};
	long throttled = dirty_throttled();
	task_body body{[&] {
		balance_dirty_pages();
		done = true;
	}};
	struct plat_thread *t = start_thread(proc_, &body);
	ASSERT_TRUE(wait_until_true([] { return dirty_waiting() == 1; }));
	EXPECT_EQ(dirty_throttled(), throttled + 1);
	ASSERT_TRUE(wait_task_state(plat_thread_task(t), TASK_UNINTERRUPTIBLE));

	// Still over the limit: a fall that does not reach it leaves the writer asleep.
	mod_zone_page_state(NR_FILE_DIRTY, -15);
	charged_ -= 15;
	EXPECT_FALSE(done);
	EXPECT_EQ(dirty_waiting(), 1);

	// Back at the limit exactly: the writer goes on.
	for (int i = 0; i < 5; i++) {
		dec_zone_page_state(nullptr, NR_FILE_DIRTY);
		charged_--;
	}
	plat_thread_join(t);
	EXPECT_TRUE(done);
	EXPECT_EQ(dirty_waiting(), 0);
}

TEST_F(DirtyTest, RaisingTheLimitOrFallingWriteBackEndsTheWait)
{
	long base = dirty_now();
	plat_set_dirty_limit(base + 4);
	charge(8);
	mod_zone_page_state(NR_WRITEBACK, 4);  // counted with the dirty pages
	task_body body{[] { balance_dirty_pages(); }};

	struct plat_thread *t = start_thread(proc_, &body);
	ASSERT_TRUE(wait_until_true([] { return dirty_waiting() == 1; }));
	plat_set_dirty_limit(base + 8);  // 12 pages: still over
	EXPECT_EQ(dirty_waiting(), 1);
	plat_set_dirty_limit(base + 12);
	plat_thread_join(t);

	plat_set_dirty_limit(base + 8);
	t = start_thread(proc_, &body);
	ASSERT_TRUE(wait_until_true([] { return dirty_waiting() == 1; }));
	mod_zone_page_state(NR_WRITEBACK, -4);
	plat_thread_join(t);
	EXPECT_EQ(dirty_waiting(), 0);
}

TEST_F(DirtyTest, NoLimitOrUnderTheLimitNeverWaits)
{
	long base = dirty_now();
	long throttled = dirty_throttled();
	charge(50);
	plat_set_dirty_limit(0);
	balance_dirty_pages();
	plat_set_dirty_limit(base + 50);
	balance_dirty_pages();
	EXPECT_EQ(dirty_throttled(), throttled);
}

int kthread_balance(void *arg)
{
	balance_dirty_pages();
	((std::atomic<bool> *)arg)->store(true);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

TEST_F(DirtyTest, KernelThreadsAndLessThrottledTasksAreNeverHeld)
{
	long base = dirty_now();
	plat_set_dirty_limit(base + 1);
	charge(100);
	long throttled = dirty_throttled();

	std::atomic<bool> kdone{false};
	struct task_struct *k = kthread_run(kthread_balance, &kdone, "dirty_k");
	ASSERT_FALSE(IS_ERR(k));
	EXPECT_TRUE(wait_until_true([&] { return kdone.load(); }));
	kthread_stop(k);

	// A user task that carries PF_LESS_THROTTLE, as a lent I/O thread does.
	task_body body{[] {
		__atomic_or_fetch(&current->flags, PF_LESS_THROTTLE, __ATOMIC_SEQ_CST);
		balance_dirty_pages();
	}};
	plat_thread_join(start_thread(proc_, &body));
	EXPECT_EQ(dirty_throttled(), throttled);
}

TEST_F(DirtyTest, SimplefsWriterWaitsAfterItsWriteWithoutHoldingUpAFreeze)
{
	ASSERT_NO_FATAL_FAILURE(mount());
	long base = dirty_now();
	plat_set_dirty_limit(base + 64);
	charge(65);  // over the limit by one page that no write-out can clean

	std::atomic<long> written{-1};
	task_body body{[&] {
		char *buf = (char *)sys_user_alloc(4096);
		memset(buf, 'd', 4096);
		int fd = sys_open(DT_MNT "/f", O_CREAT | O_RDWR, 0644);
		written = sys_pwrite(fd, buf, 4096, 0);
		sys_close(fd);
		sys_user_free(buf);
	}};
	struct plat_thread *t = start_thread(proc_, &body);
	ASSERT_TRUE(wait_until_true([] { return dirty_waiting() == 1; }));
	// The writer wrote its page out itself before waiting: only the charge is left.
	EXPECT_EQ(simplefs_dirty_pages(sb_), 0);
	EXPECT_EQ(written.load(), -1);

	// A freeze completes while the writer is throttled, and the thaw follows.
	struct block_device *bdev = bdget(memdisk_devt(md_, 0));
	ASSERT_NE(bdev, nullptr);
	struct super_block *fsb = freeze_bdev(bdev);
	EXPECT_EQ(fsb, sb_);
	EXPECT_EQ(thaw_bdev(bdev, fsb), 0);
	bdput(bdev);
	EXPECT_EQ(dirty_waiting(), 1);

	charge(-1);
	plat_thread_join(t);
	EXPECT_EQ(written.load(), 4096);
}

TEST_F(DirtyTest, BlockDeviceNodeWriterWaitsAfterEachPiece)
{
	ASSERT_NO_FATAL_FAILURE(make_disk());
	long base = dirty_now();
	plat_set_dirty_limit(base + 8);
	charge(9);

	std::atomic<long> written{-1};
	task_body body{[&] {
		char *buf = (char *)sys_user_alloc(8192);
		memset(buf, 'b', 8192);
		int fd = sys_open("/dev/sdd", O_RDWR);
		written = sys_pwrite(fd, buf, 8192, 4096);
		sys_close(fd);
		sys_user_free(buf);
	}};
	struct plat_thread *t = start_thread(proc_, &body);
	ASSERT_TRUE(wait_until_true([] { return dirty_waiting() == 1; }));
	// The data is on the disk already: the wait comes after the requests.
	std::string got(8192, '\0');
	memdisk_read_direct(md_, 8, got.data(), got.size());
	EXPECT_EQ(got, std::string(8192, 'b'));
	EXPECT_EQ(written.load(), -1);

	charge(-1);
	plat_thread_join(t);
	EXPECT_EQ(written.load(), 8192);
}

}  // namespace
