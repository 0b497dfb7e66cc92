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
//
// Requests inside the interception: a request that reaches cow_request
// always finds its disk's entry and leaves through the saved function. The
// entry is linked, with its saved function, before set_mrf lets the queue
// enter the interception. At the end, the block layer may have chosen
// cow_request for a request just before unset_mrf gave the queue its own
// function back: the request is counted in mrf_entering from the start of
// cow_request until it holds a users reference on the entry, and that
// reference lasts until the request has been passed on. unset_mrf restores
// the queue first, then waits for both counts, then unlinks the entry, as a
// queue's own clean-up waits for the calls inside it; only then may the
// entry be freed. No count covers the block layer's own step from reading
// the queue's function to calling it: a request that arrives through that
// step after the entry went finds the queue's own function back, and
// cow_request passes it there.
#include "intercept/mrf.h"

#include "platform/hold.h"
#include "platform/mm.h"
#include "platform/printk.h"

#define TRN_TAG "trn"

struct list_head *mrf_hash;
DEFINE_SPINLOCK(mrf_mapping_lock);
// Requests of any disk between the start of cow_request and the lookup of
// their entry in get_smrf_user.
static atomic_t mrf_entering = ATOMIC_INIT(0);
// Woken when mrf_entering or the users of an entry drop to 0; a retiring
// entry waits on it.
static DECLARE_WAIT_QUEUE_HEAD(mrf_users_wait);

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

// Waits until no request is inside the interception through smrf, then
// unlinks it. The queue must no longer enter the interception for smrf (it
// was restored, or the disk cannot be reached); a request that the block
// layer sent to cow_request before that and finds smrf meanwhile is waited
// for too. It may sleep.
static void mrf_unlink_drained(struct saved_mrf *smrf)
{
	unsigned long flags;
	// A request that read the queue's function before the restore may still
	// be looking smrf up: it takes its users reference before it leaves
	// mrf_entering, and the lookup does not sleep.
	wait_event(mrf_users_wait, atomic_read(&mrf_entering) == 0);
	for (;;) {
		wait_event(mrf_users_wait, atomic_read(&smrf->users) == 0);
		// get_smrf_user counts under the lock: 0 here stays 0 once unlinked.
		spin_lock_irqsave(&mrf_mapping_lock, flags);
		if (atomic_read(&smrf->users) == 0) {
			if (mrf_linked_locked(smrf))
				list_del_init(&smrf->list);
			spin_unlock_irqrestore(&mrf_mapping_lock, flags);
			return;
		}
		spin_unlock_irqrestore(&mrf_mapping_lock, flags);
	}
}

void free_mrf_hash(void)
{
	struct list_head *h;
	unsigned long flags;
	if (!mrf_hash)
		return;
	// Entries left with no holder are those a failed unset_mrf kept (see top).
	// Only control commands, serialised with this one, change the buckets.
	for (int i = 0; i < MRF_HASH_SIZE; i++) {
		struct saved_mrf *smrf, *n;
		list_for_each_entry_safe(smrf, n, &mrf_hash[i], list)
		{
			if (atomic_read(&smrf->count) > 0)
				continue;
			mrf_restore(smrf);
			mrf_unlink_drained(smrf);
			free_mrf(smrf);
		}
	}
	// Lookups read mrf_hash under the lock: from here on they find nothing.
	spin_lock_irqsave(&mrf_mapping_lock, flags);
	h = mrf_hash;
	mrf_hash = NULL;
	spin_unlock_irqrestore(&mrf_mapping_lock, flags);
	kfree(h);
	hold_point("mrf.hash.freed");
}

// The first entry of the bucket with these numbers, or null. Needs
// mrf_mapping_lock. Does not sleep.
static struct saved_mrf *search_mrf_locked(int major, int minor)
{
	struct saved_mrf *pos;
	if (!mrf_hash)
		return NULL;
	list_for_each_entry(pos, &mrf_hash[mrf_bucket(major, minor)], list)
	{
		if (pos->major == major && pos->minor == minor)
			return pos;
	}
	return NULL;
}

// The disk numbers of bdev into *major and *minor; false, logged, when there
// is no device or no disk. Does not sleep.
static bool mrf_disk_numbers(struct block_device *bdev, int *major, int *minor)
{
	struct block_device *disk;
	if (!bdev) {
		printk(KERN_ERR "%s: ERROR: get_smrf: no block device!\n", TRN_TAG);
		return false;
	}
	disk = mrf_disk_bdev(bdev);
	if (!disk->bd_disk) {
		printk(KERN_ERR "%s: ERROR: get_smrf: no disk!\n", TRN_TAG);
		return false;
	}
	*major = disk->bd_disk->major;
	*minor = disk->bd_disk->first_minor;
	return true;
}

struct saved_mrf *find_smrf(struct block_device *bdev)
{
	struct saved_mrf *smrf;
	unsigned long flags;
	int major, minor;
	if (!mrf_disk_numbers(bdev, &major, &minor))
		return NULL;
	spin_lock_irqsave(&mrf_mapping_lock, flags);
	smrf = search_mrf_locked(major, minor);
	spin_unlock_irqrestore(&mrf_mapping_lock, flags);
	return smrf;
}

bool find_smrf_fn(struct block_device *bdev, make_request_fn **mrf)
{
	struct saved_mrf *smrf;
	unsigned long flags;
	int major, minor;
	if (!mrf_disk_numbers(bdev, &major, &minor))
		return false;
	spin_lock_irqsave(&mrf_mapping_lock, flags);
	smrf = search_mrf_locked(major, minor);
	if (smrf)
		*mrf = smrf->mrf;
	spin_unlock_irqrestore(&mrf_mapping_lock, flags);
	return smrf != NULL;
}

struct saved_mrf *get_smrf_user(struct block_device *bdev, make_request_fn **mrf)
{
	struct block_device *disk;
	struct saved_mrf *smrf = NULL;
	unsigned long flags;
	// Counted before anything else, so that a retiring entry sees this
	// request even while it waits for the table lock.
	atomic_inc(&mrf_entering);
	hold_point("mrf.user.lookup");
	disk = bdev ? mrf_disk_bdev(bdev) : NULL;
	if (disk && disk->bd_disk) {
		spin_lock_irqsave(&mrf_mapping_lock, flags);
		smrf = search_mrf_locked(disk->bd_disk->major, disk->bd_disk->first_minor);
		if (smrf) {
			atomic_inc(&smrf->users);
			*mrf = smrf->mrf;
		}
		spin_unlock_irqrestore(&mrf_mapping_lock, flags);
	}
	if (atomic_dec_and_test(&mrf_entering))
		wake_up_all(&mrf_users_wait);
	return smrf;
}

void put_smrf_user(struct saved_mrf *smrf)
{
	// A retiring entry may be freed as soon as users reaches 0: the wake-up
	// goes to the module-wide queue, not to smrf.
	if (smrf && atomic_dec_and_test(&smrf->users))
		wake_up_all(&mrf_users_wait);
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

// Links smrf at the head of its bucket unless it is there already. Needs
// mrf_mapping_lock. Does not sleep.
static void add_mrf_locked(struct saved_mrf *smrf)
{
	if (mrf_hash && !mrf_linked_locked(smrf))
		list_add(&smrf->list, &mrf_hash[mrf_bucket(smrf->major, smrf->minor)]);
}

// add_mrf_locked under mrf_mapping_lock. Does not sleep.
static void add_mrf_safe(struct saved_mrf *smrf)
{
	unsigned long flags;
	spin_lock_irqsave(&mrf_mapping_lock, flags);
	add_mrf_locked(smrf);
	spin_unlock_irqrestore(&mrf_mapping_lock, flags);
}

int set_mrf(struct saved_mrf *smrf, struct block_device *bdev, make_request_fn *newMRF)
{
	struct gendisk *disk;
	struct request_queue *q;
	unsigned long flags = 0, tflags;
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
		// The entry is in the table with its saved function before the
		// queue can enter the interception, so that a request reaching
		// cow_request always finds it; readers take mrf under the table
		// lock. Order: queue lock, then mrf_mapping_lock.
		spin_lock_irqsave(&mrf_mapping_lock, tflags);
		smrf->mrf = q->make_request_fn;
		add_mrf_locked(smrf);
		spin_unlock_irqrestore(&mrf_mapping_lock, tflags);
		__atomic_store_n(&q->make_request_fn, newMRF, __ATOMIC_RELEASE);
		smrf->omrf = newMRF;
	}
	if (q->queue_lock)
		spin_unlock_irqrestore(q->queue_lock, flags);
	hold_point("mrf.set.installed");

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
	int r;
	if (atomic_dec_return(&smrf->mapped) > 0)
		return 0;
	printk(KERN_INFO "%s: INFO: Stopping mapping (%d,%d).\n", TRN_TAG, smrf->major, smrf->minor);
	r = __mrf_restore(smrf);
	if (r == 2)
		return 0;
	if (r)
		return 1;
	mrf_unlink_drained(smrf);
	return 0;
}
