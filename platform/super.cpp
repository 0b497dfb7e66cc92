// Mounted file systems of block devices: registration and get_super, the
// write-freeze protocol (sb_start_write, freeze_super, thaw_super), and the
// flush and freeze entry points of block devices.
#include <atomic>
#include <cstdlib>
#include <list>
#include <mutex>

#include "blk_internal.h"
#include "blkdev.h"
#include "fs.h"
#include "printk.h"
#include "sched.h"

// Freeze state of a super block (sb->plat).
struct sb_plat {
	spinlock_t lock;            // guards writers against the s_frozen change
	int writers;                // sb_start_write brackets in progress
	wait_queue_head_t unfrozen; // writers waiting for a thaw
	wait_queue_head_t drained;  // a freezer waiting for writers to finish
	struct mutex freeze_mutex;  // serialises freeze_super/thaw_super
	int refs;                   // get_super references (atomic; changed under super_lock)
	bool (*mounted)(struct super_block *sb);  // host file system: is it mounted now?
};

// Guards super_list, every sb_plat's refs, and the creation of sb->plat.
static std::mutex super_lock;
static std::list<struct super_block *> super_list;
static DECLARE_WAIT_QUEUE_HEAD(super_refs_wq);

// The freeze state of sb, made on first use. Does not sleep.
static struct sb_plat *sb_state(struct super_block *sb)
{
	auto *sp = (struct sb_plat *)__atomic_load_n(&sb->plat, __ATOMIC_ACQUIRE);
	if (sp)
		return sp;
	std::lock_guard<std::mutex> g(super_lock);
	sp = (struct sb_plat *)sb->plat;
	if (!sp) {
		sp = new sb_plat{};
		spin_lock_init(&sp->lock);
		init_waitqueue_head(&sp->unfrozen);
		init_waitqueue_head(&sp->drained);
		mutex_init(&sp->freeze_mutex);
		__atomic_store_n(&sb->plat, sp, __ATOMIC_RELEASE);
	}
	return sp;
}

static int sb_frozen(struct super_block *sb) { return __atomic_load_n(&sb->s_frozen, __ATOMIC_SEQ_CST); }
static void sb_set_frozen(struct super_block *sb, int v) { __atomic_store_n(&sb->s_frozen, v, __ATOMIC_SEQ_CST); }

// Takes a write bracket unless sb is freezing or frozen; true when taken.
static bool sb_try_start_write(struct sb_plat *sp, struct super_block *sb)
{
	bool ok;
	spin_lock(&sp->lock);
	ok = sb_frozen(sb) == SB_UNFROZEN;
	if (ok)
		__atomic_add_fetch(&sp->writers, 1, __ATOMIC_SEQ_CST);
	spin_unlock(&sp->lock);
	return ok;
}

void sb_start_write(struct super_block *sb)
{
	struct sb_plat *sp = sb_state(sb);
	might_sleep();
	while (!sb_try_start_write(sp, sb))
		wait_event(sp->unfrozen, sb_frozen(sb) == SB_UNFROZEN);
}

void sb_end_write(struct super_block *sb)
{
	struct sb_plat *sp = sb_state(sb);
	if (__atomic_sub_fetch(&sp->writers, 1, __ATOMIC_SEQ_CST) == 0)
		wake_up_all(&sp->drained);
}

int sync_filesystem(struct super_block *sb)
{
	int err = 0;
	might_sleep();
	if (sb->s_op && sb->s_op->sync_fs)
		err = sb->s_op->sync_fs(sb, 1);
	int err2 = sync_blockdev(sb->s_bdev);
	return err ? err : err2;
}

int freeze_super(struct super_block *sb)
{
	struct sb_plat *sp = sb_state(sb);
	int err;
	mutex_lock(&sp->freeze_mutex);
	if (sb_frozen(sb) != SB_UNFROZEN) {
		mutex_unlock(&sp->freeze_mutex);
		return -EBUSY;
	}
	spin_lock(&sp->lock);
	sb_set_frozen(sb, SB_FREEZE_WRITE);
	spin_unlock(&sp->lock);
	wait_event(sp->drained, __atomic_load_n(&sp->writers, __ATOMIC_SEQ_CST) == 0);
	err = sync_filesystem(sb);
	if (!err && sb->s_op && sb->s_op->freeze_fs)
		err = sb->s_op->freeze_fs(sb);
	if (err) {
		printk(KERN_ERR "freeze_super: %s: freeze failed (%d)\n", sb->s_id, err);
		sb_set_frozen(sb, SB_UNFROZEN);
		wake_up_all(&sp->unfrozen);
		mutex_unlock(&sp->freeze_mutex);
		return err;
	}
	sb_set_frozen(sb, SB_FREEZE_COMPLETE);
	mutex_unlock(&sp->freeze_mutex);
	return 0;
}

int thaw_super(struct super_block *sb)
{
	struct sb_plat *sp = sb_state(sb);
	mutex_lock(&sp->freeze_mutex);
	if (sb_frozen(sb) != SB_FREEZE_COMPLETE) {
		mutex_unlock(&sp->freeze_mutex);
		return -EINVAL;
	}
	if (sb->s_op && sb->s_op->unfreeze_fs) {
		int err = sb->s_op->unfreeze_fs(sb);
		if (err) {
			printk(KERN_ERR "thaw_super: %s: unfreeze failed (%d); it stays frozen\n", sb->s_id, err);
			mutex_unlock(&sp->freeze_mutex);
			return err;
		}
	}
	sb_set_frozen(sb, SB_UNFROZEN);
	wake_up_all(&sp->unfrozen);
	mutex_unlock(&sp->freeze_mutex);
	return 0;
}

// ---- registration and get_super ----

void plat_register_super(struct super_block *sb)
{
	sb_state(sb);
	std::lock_guard<std::mutex> g(super_lock);
	super_list.push_back(sb);
	if (sb->s_bdev)
		sb->s_bdev->bd_super = sb;
}

void plat_unregister_super(struct super_block *sb)
{
	struct sb_plat *sp = sb_state(sb);
	might_sleep();
	{
		std::lock_guard<std::mutex> g(super_lock);
		super_list.remove(sb);
		if (sb->s_bdev && sb->s_bdev->bd_super == sb)
			sb->s_bdev->bd_super = NULL;
	}
	wait_event(super_refs_wq, __atomic_load_n(&sp->refs, __ATOMIC_SEQ_CST) == 0);
	if (sb_frozen(sb) != SB_UNFROZEN)
		printk(KERN_WARNING "plat_unregister_super: %s is unregistered while frozen\n", sb->s_id);
	{
		std::lock_guard<std::mutex> g(super_lock);
		sb->plat = NULL;
	}
	delete sp;
}

void plat_register_host_super(struct super_block *sb, bool (*mounted)(struct super_block *sb))
{
	sb_state(sb)->mounted = mounted;
	plat_register_super(sb);
}

struct super_block *get_super(struct block_device *bdev)
{
	if (!bdev)
		return NULL;
	struct super_block *found = NULL;
	bool (*mounted)(struct super_block *) = NULL;
	{
		std::lock_guard<std::mutex> g(super_lock);
		for (struct super_block *sb : super_list) {
			if (sb->s_bdev == bdev) {
				struct sb_plat *sp = (struct sb_plat *)sb->plat;
				__atomic_add_fetch(&sp->refs, 1, __ATOMIC_SEQ_CST);
				sb->s_count++;
				found = sb;
				mounted = sp->mounted;
				break;
			}
		}
	}
	// A host file system is asked outside the lock; the reference keeps
	// the record registered meanwhile.
	if (found && mounted && !mounted(found)) {
		drop_super(found);
		return NULL;
	}
	return found;
}

void drop_super(struct super_block *sb)
{
	if (!sb)
		return;
	{
		std::lock_guard<std::mutex> g(super_lock);
		__atomic_sub_fetch(&((struct sb_plat *)sb->plat)->refs, 1, __ATOMIC_SEQ_CST);
		sb->s_count--;
	}
	wake_up_all(&super_refs_wq);
}

// ---- flush and freeze of block devices ----

// No device page cache exists (device nodes do direct I/O), so there is
// nothing buffered to write; a device whose disk is gone reports -EIO.
int sync_blockdev(struct block_device *bdev)
{
	if (!bdev)
		return 0;
	might_sleep();
	return blk_device_live(bdev) ? 0 : -EIO;
}

int fsync_bdev(struct block_device *bdev)
{
	struct super_block *sb = get_super(bdev);
	if (sb) {
		int err = sync_filesystem(sb);
		drop_super(sb);
		if (err)
			return err;
	}
	return sync_blockdev(bdev);
}

int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector)
{
	if (!blk_device_live(bdev))
		return -ENXIO;
	struct bio *bio = bio_alloc(gfp_mask, 0);
	if (!bio)
		return -ENOMEM;
	bio->bi_bdev = bdev;
	int err = submit_bio_wait(WRITE_FLUSH, bio);
	if (err && error_sector)
		*error_sector = bio->bi_sector;
	bio_put(bio);
	return err;
}

struct super_block *freeze_bdev(struct block_device *bdev)
{
	struct super_block **frozen = blk_frozen_sb(bdev);
	struct super_block *sb;
	mutex_lock(&bdev->bd_fsfreeze_mutex);
	if (bdev->bd_fsfreeze_count > 0) {
		bdev->bd_fsfreeze_count++;
		sb = *frozen;
		mutex_unlock(&bdev->bd_fsfreeze_mutex);
		return sb;
	}
	sb = get_super(bdev);
	if (!sb) {
		// Nothing to freeze: not counted, so no thaw is owed.
		sync_blockdev(bdev);
		mutex_unlock(&bdev->bd_fsfreeze_mutex);
		return NULL;
	}
	int err = freeze_super(sb);
	if (err) {
		drop_super(sb);
		mutex_unlock(&bdev->bd_fsfreeze_mutex);
		return (struct super_block *)ERR_PTR(err);
	}
	// The reference stays with the freeze so the file system cannot be
	// unregistered while frozen; the last thaw drops it.
	*frozen = sb;
	bdev->bd_fsfreeze_count = 1;
	sync_blockdev(bdev);
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return sb;
}

int thaw_bdev(struct block_device *bdev, struct super_block *sb)
{
	struct super_block **frozen = blk_frozen_sb(bdev);
	int err = 0;
	(void)sb;  // the file system frozen by the first freeze is the one thawed
	mutex_lock(&bdev->bd_fsfreeze_mutex);
	if (bdev->bd_fsfreeze_count == 0) {
		mutex_unlock(&bdev->bd_fsfreeze_mutex);
		return -EINVAL;
	}
	if (bdev->bd_fsfreeze_count > 1) {
		bdev->bd_fsfreeze_count--;
		mutex_unlock(&bdev->bd_fsfreeze_mutex);
		return 0;
	}
	err = thaw_super(*frozen);
	if (!err) {
		bdev->bd_fsfreeze_count = 0;
		drop_super(*frozen);
		*frozen = NULL;
	}
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return err;
}
