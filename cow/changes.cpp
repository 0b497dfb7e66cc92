// Change records.
#include "cow/changes.h"

#include "cow/alloc.h"
#include "platform/hold.h"
#include "platform/mm.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/uaccess.h"
#include "session/cts.h"
#include "session/registry.h"

#define TRN_TAG "trn"

LIST_HEAD(record_list);
DEFINE_SPINLOCK(record_list_lock);
atomic_t record_list_lenght;
atomic_t record_list_unblock;
DECLARE_WAIT_QUEUE_HEAD(record_list_wait_queue);
int record_list_waiting;

static_assert(sizeof(struct change_record) == RECORD_CACHE_SIZE, "record_cache object size");

struct change_record *alloc_change_record(void)
{
	return (struct change_record *)alloc_common(record_cache, sizeof(struct change_record));
}

void put_change_record(struct change_record *cr)
{
	free_common(record_cache, cr);
}

void record_change(struct ct_session *cts, struct bio *bio, int snap_form)
{
	struct change_record *cr;
	unsigned long flags;
	hold_point("changes.record.begin");
	if (!cts || atomic_read(&cts->missed_write))
		return;
	cr = alloc_change_record();
	if (!cr) {
		cts_set_error(cts);
		return;
	}
	memset(cr, 0, sizeof(*cr));
	if (snap_form) {
		// A snapshot device is a disk of one minor: its request names it.
		// By the device's number: a shutdown may already have removed the
		// disk of a write in flight.
		dev_t dev = bio->bi_bdev->bd_dev;
		cr->major = (u64)MAJOR(dev);
		cr->minor = (u64)MINOR(dev);
		cr->start_sector = bio->bi_sector;
		cr->num_sectors = ((u64)bio->bi_size + SECTOR_SIZE - 1) / SECTOR_SIZE;
	} else {
		sector_t s = bio->bi_sector, e = bio->bi_sector;
		// Only what the request changed in the region: a whole-disk
		// request may begin before it or run past its end.
		bio_in_range(bio, cts->start_sect, cts->nr_sects, &s, &e);
		cr->major = MAJOR(cts->dev);
		cr->minor = MINOR(cts->dev);
		cr->start_sector = s - cts->start_sect;
		cr->num_sectors = e - s;
	}
	cr->cts = cts;
	spin_lock_irqsave(&record_list_lock, flags);
	list_add_tail(&cr->list, &record_list);
	atomic_inc(&record_list_lenght);
	spin_unlock_irqrestore(&record_list_lock, flags);
	wake_up_all(&record_list_wait_queue);
}

// Counts the unblocks ever given. The first fetch to run after an unblock
// sets record_list_unblock back to 0, so the other fetches that were waiting
// at the time would miss it and sleep on; a waiting fetch therefore also
// returns when this count moved since it began to wait.
static atomic_t record_list_unblocks_given;

// Gives one unblock: the next fetch and every fetch waiting now return at
// once. Does not sleep.
static void unblock_fetchers(void)
{
	atomic_inc(&record_list_unblock);
	atomic_inc(&record_list_unblocks_given);
	wake_up_all(&record_list_wait_queue);
}

// Waits interruptibly until size records are queued or an unblock comes;
// a signal ends the wait without failing the fetch. Consumes the pending
// unblock. It may sleep.
static void wait_for_records(int size)
{
	int given = atomic_read(&record_list_unblocks_given);
	if (size > atomic_read(&record_list_lenght) && !atomic_read(&record_list_unblock))
		wait_event_interruptible(record_list_wait_queue,
					 size <= atomic_read(&record_list_lenght) ||
					     atomic_read(&record_list_unblock) ||
					     atomic_read(&record_list_unblocks_given) != given);
	atomic_set(&record_list_unblock, 0);
}

// Unlinks up to size records from the head of the queue into taken and
// returns how many; clears *tracking when one belongs to a marked session.
// Needs record_list_lock.
static int take_records(int size, struct list_head *taken, int *tracking)
{
	int n = 0;
	while (n < size && !list_empty(&record_list)) {
		struct change_record *cr = list_first_entry(&record_list, struct change_record, list);
		list_move_tail(&cr->list, taken);
		if (cr->cts && atomic_read(&cr->cts->missed_write) == 1)
			*tracking = 0;
		atomic_dec(&record_list_lenght);
		n++;
	}
	return n;
}

// Writes record cr into element i of a fetch's array out. Does not sleep.
typedef void(cru_fill_fn)(void *out, int i, const struct change_record *cr);

static void fill_cru(void *out, int i, const struct change_record *cr)
{
	struct change_record_usr *u = (struct change_record_usr *)out + i;
	u->major = (u16)cr->major;
	u->minor = (u16)cr->minor;
	u->start_sector = cr->start_sector;
	u->num_sectors = cr->num_sectors;
}

static void fill_cru_v2(void *out, int i, const struct change_record *cr)
{
	struct change_record_usr_v2 *u = (struct change_record_usr_v2 *)out + i;
	u->major = cr->major;
	u->minor = cr->minor;
	u->start_sector = cr->start_sector;
	u->num_sectors = cr->num_sectors;
}

// The fetch of both record forms: waits for size records, then takes up to
// size off the queue into out through fill and frees them; sets *tracking
// and *inqueue. Returns the number taken. It may sleep (before it takes
// record_list_lock).
static int fetch_records(int size, int32_t *tracking, int32_t *inqueue, void *out, cru_fill_fn *fill)
{
	LIST_HEAD(taken);
	struct change_record *cr, *n;
	unsigned long flags;
	int count, i = 0;

	wait_for_records(size);
	*tracking = cts_fetch_tracking();
	spin_lock_irqsave(&record_list_lock, flags);
	count = take_records(size, &taken, tracking);
	list_for_each_entry_safe(cr, n, &taken, list)
	{
		fill(out, i++, cr);
		list_del(&cr->list);
		put_change_record(cr);
	}
	*inqueue = atomic_read(&record_list_lenght);
	spin_unlock_irqrestore(&record_list_lock, flags);
	return count;
}

int ioctl_get_changed_records(struct change_recrod_request *req, struct change_record_usr *out)
{
	return fetch_records(req->size, &req->tracking, &req->inqueue, out, fill_cru);
}

int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *req, struct change_record_usr_v2 *out)
{
	return fetch_records(req->size, &req->tracking, &req->inqueue, out, fill_cru_v2);
}

// A zeroed kernel array of size elements of elem bytes; size 0 needs none
// (returns a non-null marker that must not be freed). Null when size is
// negative or the allocation fails, with its message. It may sleep.
static void *alloc_cru(int size, size_t elem, bool *allocated)
{
	static char empty;
	void *p = NULL;
	*allocated = false;
	if (size == 0)
		return &empty;
	if (size > 0 && (size_t)size <= KMALLOC_MAX_SIZE / elem)
		p = kzalloc((size_t)size * elem, GFP_KERNEL | __GFP_NOWARN);
	if (!p)
		printk(KERN_ERR "%s: ERROR: Could not allocate cru.\n", TRN_TAG);
	*allocated = p != NULL;
	return p;
}

// A fetch whose answer never reached the agent. Records it took leave a gap
// in the change stream, so every started change-tracking session is marked
// broken (with its log line); a tracking 0 it took the place of reporting
// is reported again. Either way the next fetch reports tracking 0. Does not
// sleep.
static void records_lost(int taken, int tracking)
{
	if (taken > 0)
		error_all_cts();
	else if (!tracking)
		cts_report_lost();
}

// Copies a fetch's request record (crr_len bytes, reporting tracking) back
// to arg and its n records (cru_len bytes) to ucru, then frees the records'
// buffer when it was allocated. A failed copy loses the records taken off
// the queue and the report: tracking is marked broken or left to be
// reported, and the result is -1. Otherwise returns n. It may sleep.
static int finish_fetch(unsigned long arg, const void *crr, size_t crr_len, int tracking, void __user *ucru,
			void *cru, size_t cru_len, bool allocated, int n)
{
	if (copy_to_user((void __user *)arg, crr, crr_len)) {
		printk(
		    KERN_ERR
		    "%s: ERROR: Failed to copy crr to user space, change tracking is now being disabled.\n",
		    TRN_TAG);
		records_lost(n, tracking);
		n = -1;
	} else if (copy_to_user(ucru, cru, cru_len)) {
		printk(
		    KERN_ERR
		    "%s: ERROR: failed to copy cru to user space, change tracking is now being disabled.\n",
		    TRN_TAG);
		records_lost(n, tracking);
		n = -1;
	}
	if (allocated)
		kfree(cru);
	return n;
}

// Copies a fetch's request record in; -1 with its message when it cannot.
static int start_fetch(void *crr, unsigned long arg, size_t crr_len)
{
	if (copy_from_user(crr, (void __user *)arg, crr_len)) {
		printk(KERN_ERR "%s: ERROR: Could not copy request from user space.", TRN_TAG);
		return -1;
	}
	return 0;
}

int handle_ioctlGetChangedRecords(unsigned long arg)
{
	struct change_recrod_request crr;
	struct change_record_usr *cru;
	bool allocated;
	if (start_fetch(&crr, arg, sizeof(crr)))
		return -1;
	cru = (struct change_record_usr *)alloc_cru(crr.size, sizeof(*cru), &allocated);
	if (!cru)
		return -1;
	struct change_record_usr __user *ucru = crr.cru;
	int n = ioctl_get_changed_records(&crr, cru);
	return finish_fetch(arg, &crr, sizeof(crr), crr.tracking, ucru, cru, (unsigned long)crr.size * sizeof(*cru), allocated, n);
}

int handle_ioctlGetChangedRecordsV2(unsigned long arg)
{
	struct change_recrod_request_v2 crr;
	struct change_record_usr_v2 *cru;
	bool allocated;
	if (start_fetch(&crr, arg, sizeof(crr)))
		return -1;
	cru = (struct change_record_usr_v2 *)alloc_cru(crr.size, sizeof(*cru), &allocated);
	if (!cru)
		return -1;
	struct change_record_usr_v2 __user *ucru = crr.cru;
	int n = ioctl_get_changed_records_v2(&crr, cru);
	return finish_fetch(arg, &crr, sizeof(crr), crr.tracking, ucru, cru, (unsigned long)crr.size * sizeof(*cru), allocated, n);
}

int handle_ioctlUnblockChangeRecords(unsigned long arg)
{
	unblock_fetchers();
	return 0;
}

void safe_flush_changed_records(void)
{
	LIST_HEAD(discard);
	struct change_record *cr, *n;
	unsigned long flags;
	spin_lock_irqsave(&record_list_lock, flags);
	list_splice_init(&record_list, &discard);
	list_for_each_entry(cr, &discard, list)
	{
		if (cr->cts)
			cts_mark_broken(cr->cts);
		atomic_dec(&record_list_lenght);
	}
	spin_unlock_irqrestore(&record_list_lock, flags);
	unblock_fetchers();
	list_for_each_entry_safe(cr, n, &discard, list)
	{
		list_del(&cr->list);
		put_change_record(cr);
	}
}

void discard_cts_records(struct ct_session *cts)
{
	LIST_HEAD(discard);
	struct change_record *cr, *n;
	unsigned long flags;
	spin_lock_irqsave(&record_list_lock, flags);
	list_for_each_entry_safe(cr, n, &record_list, list)
	{
		if (cr->cts != cts)
			continue;
		list_move_tail(&cr->list, &discard);
		atomic_dec(&record_list_lenght);
	}
	spin_unlock_irqrestore(&record_list_lock, flags);
	list_for_each_entry_safe(cr, n, &discard, list)
	{
		list_del(&cr->list);
		put_change_record(cr);
	}
}

void shutdown_flush_changed_recores(void)
{
	struct change_record *cr, *n;
	unsigned long flags;
	unblock_fetchers();
	spin_lock_irqsave(&record_list_lock, flags);
	list_for_each_entry_safe(cr, n, &record_list, list)
	{
		list_del(&cr->list);
		put_change_record(cr);
		atomic_dec(&record_list_lenght);
	}
	spin_unlock_irqrestore(&record_list_lock, flags);
}
