// Saved request functions and their hash table.
//
// Retiring an entry whose last unset_mrf could not reach its disk: such an
// entry stays linked in the table with mapped 0, because the queue may still
// run the interception and needs the saved function. The table then owns it:
// put_smrf never frees a linked entry. It is retired either when a later
// session on the same disk adopts it (get_smrf finds it; that session's
// unset_mrf unlinks it in the ordinary way) or when the table is freed at
// unload, after every holder is gone: free_mrf_hash tries once more to give
// the queue its function back and then frees it.
#include "intercept/mrf.h"

#include "platform/mm.h"
#include "platform/printk.h"

#define TRN_TAG "trn"

struct list_head *mrf_hash;
DEFINE_SPINLOCK(mrf_mapping_lock);

int init_mrf_hash(void)
{
	struct list_head *h = (struct list_head *)kmalloc(sizeof(struct list_head) * MRF_HASH_SIZE, GFP_KERNEL);
	if (!h)
		return 0;
	memset(h, 0, sizeof(struct list_head) * MRF_HASH_SIZE);
	for (int i = 0; i < MRF_HASH_SIZE; i++)
		INIT_LIST_HEAD(&h[i]);
	mrf_hash = h;
	return 1;
}

// True when smrf is linked in its bucket. Needs mrf_mapping_lock.
static bool mrf_linked_locked(struct saved_mrf *smrf)
{
	struct saved_mrf *pos;
	if (!mrf_hash)
		return false;
	list_for_each_entry(pos, &mrf_hash[mrf_bucket(smrf->major, smrf->minor)], list)
	{
		if (pos == smrf)
			return true;
	}
	return false;
}

static void free_mrf(struct saved_mrf *smrf) { kfree(smrf); }

// Gives the queue of smrf's disk its saved function back when it still runs
// the one smrf installed, then flushes every minor of the disk. 0, or 1 when
// the disk cannot be reached (nothing changed). It may sleep.
static int mrf_restore(struct saved_mrf *smrf);

void free_mrf_hash(void)
{
	unsigned long flags;
	if (!mrf_hash)
		return;
	// Entries left with no holder are those a failed unset_mrf kept (see top).
	for (int i = 0; i < MRF_HASH_SIZE; i++) {
		struct saved_mrf *smrf, *n;
		list_for_each_entry_safe(smrf, n, &mrf_hash[i], list)
		{
			if (atomic_read(&smrf->count) > 0 || atomic_read(&smrf->users) > 0)
				continue;
			mrf_restore(smrf);
			spin_lock_irqsave(&mrf_mapping_lock, flags);
			list_del(&smrf->list);
			spin_unlock_irqrestore(&mrf_mapping_lock, flags);
			free_mrf(smrf);
		}
	}
	kfree(mrf_hash);
	mrf_hash = NULL;
}

// The first entry of the bucket with these numbers, or null. Takes
// mrf_mapping_lock. Does not sleep.
static struct saved_mrf *search_mrf(int major, int minor)
{
	struct saved_mrf *pos, *found = NULL;
	unsigned long flags;
	spin_lock_irqsave(&mrf_mapping_lock, flags);
	if (mrf_hash) {
		list_for_each_entry(pos, &mrf_hash[mrf_bucket(major, minor)], list)
		{
			if (pos->major == major && pos->minor == minor) {
				found = pos;
				break;
			}
		}
	}
	spin_unlock_irqrestore(&mrf_mapping_lock, flags);
	return found;
}

struct saved_mrf *find_smrf(struct block_device *bdev)
{
	struct block_device *disk;
	if (!bdev) {
		printk(KERN_ERR "%s: ERROR: get_smrf: no block device!\n", TRN_TAG);
		return NULL;
	}
	disk = mrf_disk_bdev(bdev);
	if (!disk->bd_disk) {
		printk(KERN_ERR "%s: ERROR: get_smrf: no disk!\n", TRN_TAG);
		return NULL;
	}
	return search_mrf(disk->bd_disk->major, disk->bd_disk->first_minor);
}

// A new zero-filled entry for bdev's disk, not in the table; null on failure.
// It may sleep.
static struct saved_mrf *alloc_mrf(struct block_device *bdev)
{
	struct block_device *disk = mrf_disk_bdev(bdev);
	struct saved_mrf *smrf = (struct saved_mrf *)kzalloc(sizeof(*smrf), GFP_KERNEL);
	if (!smrf) {
		printk(KERN_ERR "%s: ERROR: Failed to allocate saved_mrf, size: %lu.\n", TRN_TAG,
		       (unsigned long)sizeof(*smrf));
		return NULL;
	}
	atomic_set(&smrf->users, 0);
	atomic_set(&smrf->mapped, 0);
	smrf->major = disk->bd_disk->major;
	smrf->minor = disk->bd_disk->first_minor;
	INIT_LIST_HEAD(&smrf->list);
	return smrf;
}

struct saved_mrf *get_smrf(struct block_device *bdev)
{
	struct saved_mrf *smrf = find_smrf(bdev);
	if (!smrf) {
		// find_smrf has logged a missing device or disk.
		if (!bdev || !mrf_disk_bdev(bdev)->bd_disk)
			return NULL;
		smrf = alloc_mrf(bdev);
		if (!smrf)
			return NULL;
	}
	atomic_inc(&smrf->count);
	return smrf;
}

void grab_smrf(struct saved_mrf *smrf) { atomic_inc(&smrf->count); }

void put_smrf(struct saved_mrf *smrf)
{
	unsigned long flags;
	bool linked;
	if (!atomic_dec_and_test(&smrf->count))
		return;
	if (atomic_read(&smrf->users) > 0) {
		printk(KERN_ERR "%s: ERROR: Freeing of smrf while users, will not allow!\n", TRN_TAG);
		return;
	}
	if (atomic_read(&smrf->mapped) > 0) {
		printk(KERN_ERR "%s: ERROR: Freeing of smrf while mapped, will not allow!\n", TRN_TAG);
		return;
	}
	// A linked entry belongs to the table until it is retired (see top).
	spin_lock_irqsave(&mrf_mapping_lock, flags);
	linked = mrf_linked_locked(smrf);
	spin_unlock_irqrestore(&mrf_mapping_lock, flags);
	if (linked)
		return;
	free_mrf(smrf);
}

void inc_mapped(struct saved_mrf *smrf)
{
	if (smrf)
		atomic_inc(&smrf->mapped);
}

// Links smrf at the head of its bucket unless it is there already.
// Takes mrf_mapping_lock. Does not sleep.
static void add_mrf_safe(struct saved_mrf *smrf)
{
	unsigned long flags;
	spin_lock_irqsave(&mrf_mapping_lock, flags);
	if (mrf_hash && !mrf_linked_locked(smrf))
		list_add(&smrf->list, &mrf_hash[mrf_bucket(smrf->major, smrf->minor)]);
	spin_unlock_irqrestore(&mrf_mapping_lock, flags);
}

int set_mrf(struct saved_mrf *smrf, struct block_device *bdev, make_request_fn *newMRF)
{
	struct gendisk *disk;
	struct request_queue *q;
	unsigned long flags = 0;
	if (!smrf) {
		printk(KERN_ERR "%s: ERROR: Starting mapping with no smrf!\n", TRN_TAG);
		return 1;
	}
	if (!newMRF) {
		printk(KERN_ERR "%s: ERROR: Starting mappig to NULL!.\n", TRN_TAG);
		return 1;
	}
	if (!bdev) {
		printk(KERN_ERR "%s: ERROR: Can not start mapping: No block device!\n", TRN_TAG);
		return 1;
	}
	if (bdev->bd_contains && bdev->bd_contains != bdev) {
		printk(KERN_INFO "%s: INFO: Using parent block device for mapping.\n", TRN_TAG);
		bdev = bdev->bd_contains;
	}
	disk = bdev->bd_disk;
	if (!disk) {
		printk(KERN_ERR "%s: ERROR: Can not start mapping: No disk!\n", TRN_TAG);
		return 1;
	}
	q = disk->queue;
	if (!q) {
		printk(KERN_ERR "%s: ERROR: Can not start mapping: No queue!\n", TRN_TAG);
		return 1;
	}
	if (disk->major != smrf->major || disk->first_minor != smrf->minor)
		printk(KERN_WARNING "%s: INFO: Starting mapping MRF with mismatched device numbers (%llu,%llu) -> (%d,%d).\n",
		       TRN_TAG, (unsigned long long)disk->major, (unsigned long long)disk->first_minor, smrf->major,
		       smrf->minor);

	if (q->queue_lock)
		spin_lock_irqsave(q->queue_lock, flags);
	if (q->make_request_fn == newMRF) {
		printk(KERN_INFO "%s: INFO: Mapping unchanged.\n", TRN_TAG);
	} else {
		if (atomic_read(&smrf->mapped) > 0) {
			if (smrf->omrf != newMRF)
				printk(KERN_WARNING "%s: INFO: New mapping differs from old!\n", TRN_TAG);
			printk(KERN_INFO "%s: INFO: Restarting mapping.\n", TRN_TAG);
		} else {
			printk(KERN_INFO "%s: INFO: Starting mapping.\n", TRN_TAG);
		}
		smrf->mrf = q->make_request_fn;
		__atomic_store_n(&q->make_request_fn, newMRF, __ATOMIC_RELEASE);
		smrf->omrf = newMRF;
	}
	if (q->queue_lock)
		spin_unlock_irqrestore(q->queue_lock, flags);

	atomic_inc(&smrf->mapped);
	add_mrf_safe(smrf);
	return 0;
}

// Flushes every minor of the disk. It may sleep.
static void bdev_flush_all(struct gendisk *disk)
{
	printk(KERN_INFO "%s: INFO: Flusing devices (%llu,%llu)->(%llu)\n", TRN_TAG, (unsigned long long)disk->major,
	       (unsigned long long)disk->first_minor, (unsigned long long)(disk->first_minor + disk->minors - 1));
	int major = disk->major, first = disk->first_minor, minors = disk->minors;
	for (int i = 0; i < minors; i++) {
		struct block_device *b = bdget(MKDEV(major, first + i));
		if (b) {
			fsync_bdev(b);
			bdput(b);
		}
	}
}

// 1: the disk cannot be reached; 2: no device for the number; 0: done.
static int __mrf_restore(struct saved_mrf *smrf)
{
	struct block_device *bdev;
	struct request_queue *q;
	unsigned long flags = 0;

	bdev = bdget(MKDEV(smrf->major, smrf->minor));
	if (!bdev) {
		printk(KERN_WARNING "%s: INFO: Could not find (%d,%d) for unmapping!\n", TRN_TAG, smrf->major,
		       smrf->minor);
		return 2;
	}
	if (!bdev->bd_disk) {
		printk(KERN_WARNING "%s: INFO: Device (%d,%d) is offline.\n", TRN_TAG, smrf->major, smrf->minor);
		bdput(bdev);
		return 1;
	}
	q = bdev->bd_disk->queue;
	if (!q) {
		printk(KERN_ERR "%s: ERROR: Could not get device queue for (%d,%d)!\n", TRN_TAG, smrf->major,
		       smrf->minor);
		bdput(bdev);
		return 1;
	}
	if (q->queue_lock)
		spin_lock_irqsave(q->queue_lock, flags);
	if (q->make_request_fn == smrf->omrf)
		__atomic_store_n(&q->make_request_fn, smrf->mrf, __ATOMIC_RELEASE);
	else
		printk(KERN_INFO "%s: INFO: Not resetting mapping because mapping has changed on device (%d,%d)!\n",
		       TRN_TAG, smrf->major, smrf->minor);
	if (q->queue_lock)
		spin_unlock_irqrestore(q->queue_lock, flags);

	bdev_flush_all(bdev->bd_disk);
	bdput(bdev);
	return 0;
}

static int mrf_restore(struct saved_mrf *smrf) { return __mrf_restore(smrf) ? 1 : 0; }

int unset_mrf(struct saved_mrf *smrf)
{
	unsigned long flags;
	int r;
	if (atomic_dec_return(&smrf->mapped) > 0)
		return 0;
	printk(KERN_INFO "%s: INFO: Stopping mapping (%d,%d).\n", TRN_TAG, smrf->major, smrf->minor);
	r = __mrf_restore(smrf);
	if (r == 2)
		return 0;
	if (r)
		return 1;
	spin_lock_irqsave(&mrf_mapping_lock, flags);
	if (mrf_linked_locked(smrf))
		list_del_init(&smrf->list);
	spin_unlock_irqrestore(&mrf_mapping_lock, flags);
	return 0;
}
