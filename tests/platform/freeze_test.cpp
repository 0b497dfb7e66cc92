// Mounted file systems and freezing: sb_start_write against freeze_bdev,
// nested freezes, devices without a file system, failing freezes,
// get_super/drop_super and fsync_bdev.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tests/platform/blk_util.h"
#include "tests/support/fixture.h"
#include "tests/support/task_util.h"

namespace {

// A file system that only records what the freeze machinery asks of it.
struct test_fs {
	// Guards events: the callbacks run in whichever thread freezes, syncs or thaws, while the
	// test's thread reads the list.
	std::mutex m;
	std::vector<std::string> events;
	// The three results are what the callbacks return. Tests set them between operations, to make
	// a chosen step fail.
	int sync_result = 0;
	int freeze_result = 0;
	int unfreeze_result = 0;

	void note(const std::string &s)
	{
		std::lock_guard<std::mutex> g(m);
		events.push_back(s);
	}
	// Returns a copy, so the caller compares it without holding the lock.
	std::vector<std::string> seen()
	{
		std::lock_guard<std::mutex> g(m);
		return events;
	}
};

test_fs *fs_of(struct super_block *sb) { return (test_fs *)sb->s_fs_info; }

int test_sync_fs(struct super_block *sb, int wait)
{
	// Recording the argument lets "sync 1" prove that the caller asked for a sync that waits.
	fs_of(sb)->note("sync " + std::to_string(wait));
	return fs_of(sb)->sync_result;
}

int test_freeze_fs(struct super_block *sb)
{
	// Noted before the result is returned, so a freeze that fails still appears in the list.
	fs_of(sb)->note("freeze");
	return fs_of(sb)->freeze_result;
}

int test_unfreeze_fs(struct super_block *sb)
{
	fs_of(sb)->note("unfreeze");
	return fs_of(sb)->unfreeze_result;
}

// Filled by position, so the order has to match the members of super_operations.
const struct super_operations test_sops = {test_sync_fs, test_freeze_fs, test_unfreeze_fs, nullptr};

// Read atomically because tests poll the state while another thread is changing it.
int frozen_state(struct super_block *sb) { return __atomic_load_n(&sb->s_frozen, __ATOMIC_SEQ_CST); }

// A memdisk with one partition carrying the test file system.
class FreezeTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		struct memdisk_config cfg = test_memdisk_config("mdf", 1024, MEMDISK_COMPLETE_THREAD);
		cfg.nr_parts = 1;
		cfg.parts[0] = {64, 512};
		md_ = memdisk_create(&cfg);
		ASSERT_NE(md_, nullptr);
		// Index 1 is the partition, which carries the file system; index 0 is the whole disk,
		// which has none.
		part_ = bdget(memdisk_devt(md_, 1));
		whole_ = bdget(memdisk_devt(md_, 0));
		ASSERT_TRUE(part_ && whole_);
		sb_.s_bdev = part_;
		sb_.s_op = &test_sops;
		sb_.s_fs_info = &fs_;
		snprintf(sb_.s_id, sizeof(sb_.s_id), "testfs");
		// Everything in sb_ is filled in first, because from here on lookups and freezes of part_
		// can find it.
		plat_register_super(&sb_);
		proc_ = plat_process_create("freezetest");
	}
	void TearDown() override
	{
		// The super block goes first because it points at part_; the disk goes last, after both
		// device references are dropped.
		if (registered_)
			plat_unregister_super(&sb_);
		plat_process_destroy(proc_);
		bdput(part_);
		bdput(whole_);
		memdisk_destroy(md_);
		PlatformTest::TearDown();
	}
	struct memdisk *md_ = nullptr;
	struct block_device *part_ = nullptr, *whole_ = nullptr;
	struct super_block sb_ = {};
	test_fs fs_;
	struct process *proc_ = nullptr;
	// Cleared by a test that has unregistered sb_ for good, so that TearDown does not do it a
	// second time.
	bool registered_ = true;
};

TEST_F(FreezeTest, FreezeWaitsForWritesInProgressAndHoldsNewOnesUntilThaw)
{
	std::atomic<bool> w1_in{false}, w2_in{false}, froze{false};
	// Keeps writer1 inside its write until the test completes it.
	struct completion w1_go;
	init_completion(&w1_go);
	task_body writer1{[&] {
		sb_start_write(&sb_);
		w1_in = true;
		wait_for_completion(&w1_go);
		sb_end_write(&sb_);
	}};
	// A plain pointer is enough, as it is read only after the freezer has been joined.
	struct super_block *result = nullptr;
	task_body freezer{[&] {
		result = freeze_bdev(part_);
		froze = true;
	}};
	task_body writer2{[&] {
		sb_start_write(&sb_);
		w2_in = true;
		sb_end_write(&sb_);
	}};

	struct plat_thread *t1 = start_thread(proc_, &writer1);
	// Without this wait the freezer could run first, find no write in progress and finish at once.
	ASSERT_TRUE(wait_until_true([&] { return w1_in.load(); }));
	struct plat_thread *tf = start_thread(proc_, &freezer);
	// The state changes before the freezer sleeps: new writes are shut out first, then the old
	// ones are waited for. Otherwise a steady stream of writers could hold off the freeze for
	// ever.
	ASSERT_TRUE(wait_until_true([&] { return frozen_state(&sb_) == SB_FREEZE_WRITE; }));
	ASSERT_TRUE(wait_task_state(plat_thread_task(tf), TASK_UNINTERRUPTIBLE));
	EXPECT_FALSE(froze.load()) << "the freeze did not wait for the write in progress";
	EXPECT_TRUE(fs_.seen().empty()) << "the file system was synced or frozen under a write";

	struct plat_thread *t2 = start_thread(proc_, &writer2);
	ASSERT_TRUE(wait_task_state(plat_thread_task(t2), TASK_UNINTERRUPTIBLE));
	EXPECT_FALSE(w2_in.load()) << "a new write started while freezing";

	// With writer1 out, the freezer wakes, syncs, then calls freeze_fs, and the state moves on to
	// SB_FREEZE_COMPLETE. writer2 sleeps through all of it.
	complete(&w1_go);
	plat_thread_join(t1);
	plat_thread_join(tf);
	EXPECT_EQ(result, &sb_);
	EXPECT_EQ(frozen_state(&sb_), SB_FREEZE_COMPLETE);
	EXPECT_EQ(fs_.seen(), (std::vector<std::string>{"sync 1", "freeze"}));
	EXPECT_FALSE(w2_in.load()) << "a new write started while frozen";
	EXPECT_EQ(task_state(plat_thread_task(t2)), TASK_UNINTERRUPTIBLE);

	// The thaw comes from a different task than the freeze: a freeze is not tied to the thread
	// that made it.
	EXPECT_EQ(thaw_bdev(part_, result), 0);
	plat_thread_join(t2);
	EXPECT_TRUE(w2_in.load());
	EXPECT_EQ(frozen_state(&sb_), SB_UNFROZEN);
	EXPECT_EQ(fs_.seen(), (std::vector<std::string>{"sync 1", "freeze", "unfreeze"}));
}

TEST_F(FreezeTest, NestedFreezesFreezeOnceAndThawAtTheLast)
{
	EXPECT_EQ(freeze_bdev(part_), &sb_);
	EXPECT_EQ(freeze_bdev(part_), &sb_);
	EXPECT_EQ(part_->bd_fsfreeze_count, 2);
	// The second freeze only raised the count from 1 to 2; the file system was not asked again.
	EXPECT_EQ(fs_.seen(), (std::vector<std::string>{"sync 1", "freeze"}));

	EXPECT_EQ(thaw_bdev(part_, &sb_), 0);
	EXPECT_EQ(frozen_state(&sb_), SB_FREEZE_COMPLETE) << "the inner thaw thawed";
	EXPECT_EQ(part_->bd_fsfreeze_count, 1);
	// The count falls from 1 to 0, and only this thaw reaches unfreeze_fs. One more finds nothing
	// frozen and gets -EINVAL.
	EXPECT_EQ(thaw_bdev(part_, &sb_), 0);
	EXPECT_EQ(frozen_state(&sb_), SB_UNFROZEN);
	EXPECT_EQ(part_->bd_fsfreeze_count, 0);
	EXPECT_EQ(thaw_bdev(part_, &sb_), -EINVAL);
	EXPECT_EQ(fs_.seen(), (std::vector<std::string>{"sync 1", "freeze", "unfreeze"}));

	// Freezing the super block itself refuses a second freeze.
	EXPECT_EQ(freeze_super(&sb_), 0);
	// At this level there is no nesting count, unlike freeze_bdev, so a second freeze is an error
	// and a single thaw undoes the first.
	EXPECT_EQ(freeze_super(&sb_), -EBUSY);
	EXPECT_EQ(thaw_super(&sb_), 0);
	EXPECT_EQ(thaw_super(&sb_), -EINVAL);
}

TEST_F(FreezeTest, FreezingADeviceWithoutAFileSystemReturnsNullAndOwesNoThaw)
{
	// Null is not an error here: there was nothing to freeze, the count stays 0, and a thaw would
	// be one too many.
	EXPECT_EQ(freeze_bdev(whole_), nullptr);
	EXPECT_EQ(whole_->bd_fsfreeze_count, 0);
	EXPECT_EQ(thaw_bdev(whole_, nullptr), -EINVAL);
	EXPECT_TRUE(fs_.seen().empty());
	// A later freeze of the device with a file system still freezes it.
	EXPECT_EQ(freeze_bdev(part_), &sb_);
	EXPECT_EQ(frozen_state(&sb_), SB_FREEZE_COMPLETE);
	EXPECT_EQ(thaw_bdev(part_, &sb_), 0);
}

struct fail_case {
	const char *name;
	int sync_result, freeze_result;
	// The calls expected to reach the file system, up to and including the one that fails.
	std::vector<std::string> events;
};

TEST_F(FreezeTest, AFailingFreezeReturnsItsErrorAndLetsWritesGoOn)
{
	// When sync fails, freeze_fs must not be called, so the second case expects a single event.
	const fail_case cases[] = {
		{"freeze_fs fails", 0, -EIO, {"sync 1", "freeze"}},
		{"sync fails", -ENOSPC, 0, {"sync 1"}},
	};
	for (const fail_case &c : cases) {
		SCOPED_TRACE(c.name);
		// No other thread is using the file system at this point, so the list is cleared without
		// the lock.
		fs_.events.clear();
		fs_.sync_result = c.sync_result;
		fs_.freeze_result = c.freeze_result;
		struct super_block *sb = freeze_bdev(part_);
		ASSERT_TRUE(IS_ERR(sb));
		EXPECT_EQ(PTR_ERR(sb), c.freeze_result ? c.freeze_result : c.sync_result);
		EXPECT_EQ(fs_.seen(), c.events);
		EXPECT_EQ(frozen_state(&sb_), SB_UNFROZEN);
		// The failed freeze took its own count back, so the caller owes no thaw and an attempt is
		// refused.
		EXPECT_EQ(part_->bd_fsfreeze_count, 0);
		EXPECT_EQ(thaw_bdev(part_, &sb_), -EINVAL);

		std::atomic<bool> wrote{false};
		task_body writer{[&] {
			sb_start_write(&sb_);
			wrote = true;
			sb_end_write(&sb_);
		}};
		struct plat_thread *t = start_thread(proc_, &writer);
		EXPECT_TRUE(wait_until_true([&] { return wrote.load(); })) << "writes stayed blocked";
		plat_thread_join(t);
	}
	fs_.sync_result = fs_.freeze_result = 0;
	// A success straight after the failures shows that they left no state behind.
	EXPECT_EQ(freeze_bdev(part_), &sb_);
	EXPECT_EQ(thaw_bdev(part_, &sb_), 0);
}

TEST_F(FreezeTest, GetSuperFindsTheMountedFileSystemAndUnregisterWaitsForIt)
{
	// Later checks are relative to this count, so they don't depend on what registration itself
	// holds.
	int count = sb_.s_count;
	EXPECT_EQ(part_->bd_super, &sb_);
	EXPECT_EQ(get_super(whole_), nullptr) << "the file system is on the partition";
	EXPECT_EQ(get_super(nullptr), nullptr);
	struct super_block *sb = get_super(part_);
	ASSERT_EQ(sb, &sb_);
	EXPECT_EQ(sb_.s_count, count + 1);
	EXPECT_EQ(get_super(part_), &sb_);
	EXPECT_EQ(sb_.s_count, count + 2);
	// Two references were taken and one is dropped here. The other is what keeps the unregister
	// below waiting.
	drop_super(sb);
	EXPECT_EQ(sb_.s_count, count + 1);

	std::atomic<bool> gone{false};
	task_body unmount{[&] {
		plat_unregister_super(&sb_);
		gone = true;
	}};
	struct plat_thread *t = start_thread(proc_, &unmount);
	// Unregistering first hides the super block from get_super and then waits for references. Each
	// probe drops what it got, or it would itself hold up the unregister; drop_super accepts the
	// final null.
	ASSERT_TRUE(wait_until_true([&] {
		struct super_block *s = get_super(part_);
		drop_super(s);
		return s == nullptr;
	}));
	ASSERT_TRUE(wait_task_state(plat_thread_task(t), TASK_UNINTERRUPTIBLE));
	EXPECT_FALSE(gone.load()) << "unregistered while referenced";
	drop_super(sb);
	plat_thread_join(t);
	EXPECT_TRUE(gone.load());
	EXPECT_EQ(sb_.s_count, count);
	EXPECT_EQ(part_->bd_super, nullptr);
	EXPECT_EQ(get_super(part_), nullptr);
	EXPECT_EQ(freeze_bdev(part_), nullptr);
	// The unmount thread has already done TearDown's unregister.
	registered_ = false;
}

TEST_F(FreezeTest, FsyncBdevSyncsTheMountedFileSystem)
{
	EXPECT_EQ(fsync_bdev(part_), 0);
	EXPECT_EQ(fs_.seen(), std::vector<std::string>{"sync 1"});
	fs_.sync_result = -EIO;
	EXPECT_EQ(fsync_bdev(part_), -EIO);
	fs_.events.clear();
	// sync_result is still -EIO, so the 0 shows that the partition's file system was not consulted
	// for the whole disk.
	EXPECT_EQ(fsync_bdev(whole_), 0);
	EXPECT_TRUE(fs_.seen().empty());
	EXPECT_EQ(sync_blockdev(whole_), 0);
	EXPECT_EQ(sync_blockdev(nullptr), 0);
	EXPECT_EQ(blkdev_issue_flush(whole_, GFP_KERNEL, nullptr), 0);
	struct memdisk_stats st;
	memdisk_get_stats(md_, &st);
	// Only blkdev_issue_flush sent a flush; the sync calls before it sent none.
	EXPECT_EQ(st.flushes, 1);
}

} // namespace

std::atomic<bool> host_fs_mounted{false};
// Asked at lookup time, so flipping the flag mounts or unmounts without registering again.
bool host_fs_is_mounted(struct super_block *sb) { return host_fs_mounted.load(); }

TEST_F(FreezeTest, AHostFileSystemIsFoundAndFrozenOnlyWhileItIsMounted)
{
	// SetUp registered sb_ as an ordinary mount. It is swapped for the host kind here, and
	// TearDown removes that one, since registered_ stays true.
	plat_unregister_super(&sb_);
	plat_register_host_super(&sb_, host_fs_is_mounted);
	host_fs_mounted = false;
	EXPECT_EQ(get_super(part_), nullptr);
	EXPECT_EQ(freeze_bdev(part_), nullptr) << "nothing mounted: nothing to freeze";
	EXPECT_TRUE(fs_.seen().empty());

	host_fs_mounted = true;
	struct super_block *sb = get_super(part_);
	EXPECT_EQ(sb, &sb_);
	drop_super(sb);
	ASSERT_EQ(freeze_bdev(part_), &sb_);
	EXPECT_EQ(thaw_bdev(part_, &sb_), 0);
	EXPECT_EQ(fs_.seen(), (std::vector<std::string>{"sync 1", "freeze", "unfreeze"}));
	host_fs_mounted = false;
}
