// Snapshot sessions.
#include "session/session.h"

#include "control/trn.h"
#include "cow/pagetree.h"
#include "fileio/fc.h"
#include "fileio/io_thread.h"
#include "fileio/kfc.h"
#include "intercept/routing.h"
#include "platform/hold.h"
#include "platform/mm.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "session/registry.h"
#include "snapshot/clone.h"

// Takes a snapshot session through its life: new_cow_session builds the record from a request,
// start_cow_session freezes the origin just long enough to divert its writes, stop_cow_session
// drains the users, and put_cow_session frees everything. The record is allocated zero-filled, so
// one release routine serves a half-built session as well as a complete one. A start that fails
// leaves its partial work recorded in mapped and clone_id, which the stop reads to decide what to
// undo. Failure travels separately, through the error flags and message that invalidate_session
// sets and the state tests read.
struct cow_session *alloc_cow_session(void)
{
	return (struct cow_session *)kzalloc(sizeof(struct cow_session), GFP_KERNEL);
}

void copy_field(char *dst, const char *src, size_t size)
{
	// One byte is kept for the terminator, so size must be at least 1; with 0 the limit would wrap
	// to a huge value. With size 8 and a ten-character source, n is 7, seven bytes are copied and
	// dst[7] ends the string. Bytes of dst after the terminator keep their old contents.
	size_t n = strnlen(src, size - 1);
	memcpy(dst, src, n);
	dst[n] = '\0';
}

// The 12544-byte names record as one zeroed order-2 block, or null. It may
// sleep.
static struct other_info *alloc_other_info(void)
{
	// The block comes from the page allocator, so it must go back through free_pages with the same
	// order, not kfree. With 4096-byte pages it is 16384 bytes, of which only the 12544 of the
	// record are cleared.
	unsigned long addr = __get_free_pages(GFP_KERNEL, OTHER_INFO_ORDER);
	if (!addr)
		return NULL;
	memset((void *)addr, 0, sizeof(struct other_info));
	return (struct other_info *)addr;
}

// An empty page cache, or null. It may sleep.
static struct simple_page_cache *alloc_spc(void)
{
	struct simple_page_cache *spc = (struct simple_page_cache *)kmalloc(sizeof(*spc), GFP_KERNEL);
	if (!spc)
		return NULL;
	// kmalloc does not clear memory, so each field has to be set here.
	spc->size = 0;
	INIT_LIST_HEAD(&spc->list);
	spin_lock_init(&spc->lock);
	return spc;
}

// Chooses cs's change-tracking session (creation step 16): the listed one of
// its region, re-pointed at cs's entry when it holds a stale one, or a new
// unlisted one. 0, or 1 when a new one cannot be made. Needs workLock.
// It may sleep.
static int choose_cts(struct cow_session *cs)
{
	struct ct_session *cts = get_cts_session_cs(cs);
	if (!cts) {
		cts = alloc_cts_session();
		if (!cts) {
			printk(KERN_ERR "%s: ERROR: could not create new change tracking session for device:(%d,%d).\n",
			       TRN_TAG, DEV_ARGS(cs->dev));
			return 1;
		}
		cts->dev = cs->dev;
		cts->major = cs->major;
		cts->first_minor = cs->first_minor;
		cts->start_sect = cs->part.start_sect;
		cts->nr_sects = cs->part.nr_sects;
		atomic_set(&cts->missed_write, 0);
		atomic_set(&cts->started, 0);
		atomic_set(&cts->reset, 0);
		atomic_set(&cts->mapped, 0);
		INIT_LIST_HEAD(&cts->list);
		cts->smrf = cs->smrf;
		// The tracking session holds its own count reference on the entry, because once started it
		// outlives cs, and cs drops its reference at release.
		grab_smrf(cts->smrf);
	} else if (cts->smrf != cs->smrf) {
		printk(KERN_INFO "%s: INFO: Found old chage tracking with stale smrf!\n", TRN_TAG);
		printk(KERN_INFO "%s: INFO: Attempting to unmapp stale smrf!\n", TRN_TAG);
		// Its mapping goes with the old entry: clearing mapped lets the
		// next start map the new entry, so the disk stays intercepted
		// while this change-tracking session runs.
		if (atomic_read(&cts->mapped)) {
			unset_mrf(cts->smrf);
			atomic_set(&cts->mapped, 0);
		}
		put_smrf(cts->smrf);
		cts_set_error(cts);
		cts->smrf = cs->smrf;
		grab_smrf(cts->smrf);
	}
	cs->cts = cts;
	return 0;
}

// Each failure after the record exists goes through the fail label. Until the start, the session
// is in no list and diverts no I/O, so undoing it only means releasing memory and references.
struct cow_session *new_cow_session(struct snap_shot_request *req)
{
	struct block_device *bdev;
	struct super_block *sb;
	struct cow_session *cs;
	// The first free snapshot slot is used here only to name the backing file. The device itself
	// gets its id from the same search later, inside blkdev_clone.
	int next_id = next_replica();
	dev_t dev = MKDEV((unsigned int)req->major, (unsigned int)req->minor);
	int major = req->major, minor = req->minor;

	// The range test comes before the lookup because an oversized number would name another
	// device: major 8 with minor 1048576 encodes to the same value as (9,0).
	bdev = dev_numbers_fit(major, minor) ? bdget(dev) : NULL;
	if (!bdev) {
		printk(KERN_ERR "%s: ERROR: could not get block device info for (%d,%d).\n", TRN_TAG, major, minor);
		printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", TRN_TAG, major, minor);
		return NULL;
	}
	// The superblock is looked up only to learn whether a filesystem is mounted, and its reference
	// is dropped at once. Nothing here keeps the device mounted until the start.
	lock_bdev(bdev);
	sb = get_super(bdev);
	if (sb)
		drop_super(sb);
	unlock_bdev(bdev);
	if (!sb) {
		printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", TRN_TAG, major, minor);
		bdput(bdev);
		return NULL;
	}
	cs = alloc_cow_session();
	if (!cs) {
		printk(KERN_ERR "%s: ERROR: could not allocate new cow session for (%d,%d).\n", TRN_TAG, major, minor);
		bdput(bdev);
		return NULL;
	}

	cs->errorMsg = (char *)kmalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
	if (!cs->errorMsg) {
		printk(KERN_ERR "%s: ERROR: could not allocate error message storage!\n", TRN_TAG);
		goto fail;
	}
	cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(struct io_thread_info), GFP_KERNEL);
	if (!cs->thread_info) {
		printk(KERN_ERR "%s: ERROR: cound not allocate thread info storage for (%d,%d).\n", TRN_TAG, major, minor);
		goto fail;
	}
	cs->snap_info = (struct snap_info *)kzalloc(sizeof(struct snap_info), GFP_KERNEL);
	if (!cs->snap_info) {
		printk(KERN_ERR "%s: ERROR: could not allocate snap info storage for (%d,%d).\n", TRN_TAG, major, minor);
		goto fail;
	}
	cs->other_info = alloc_other_info();
	if (!cs->other_info) {
		printk(KERN_ERR "%s: ERROR: could not allocate other info storage for (%d,%d).\n", TRN_TAG, major, minor);
		goto fail;
	}
	cs->spc = alloc_spc();
	if (!cs->spc) {
		printk(KERN_ERR "%s: ERROR: could not allocate simple page cache for (%d,%d).\n", TRN_TAG, major, minor);
		goto fail;
	}

	if (!bdev->bd_disk) {
		printk(KERN_ERR "%s: ERROR: could not get disk capacity from the disk for (%d,%d).\n", TRN_TAG, major,
		       minor);
		printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", TRN_TAG, major, minor);
		goto fail;
	}
	// A device with no partition record attached falls back to the one that covers the whole disk.
	// The start and length are copied, so the session keeps the geometry seen at creation.
	cs->part = bdev->bd_part ? *bdev->bd_part : bdev->bd_disk->part0;

	// dev keeps the requested number while major and first_minor describe the disk holding it. For
	// partition (8,17) on a disk whose first minor is 16, dev is (8,17) and first_minor is 16.
	cs->dev = dev;
	cs->major = bdev->bd_disk->major;
	cs->first_minor = bdev->bd_disk->first_minor;
	cs->bdev = bdev;

	// The entry has to be in place before choose_cts runs, which compares it with the entry of an
	// existing tracking session and takes a further reference on it.
	cs->smrf = get_smrf(bdev);
	if (!cs->smrf) {
		printk(KERN_ERR "%s: ERROR: Could not get smrf for device!\n", TRN_TAG);
		goto fail;
	}
	cs->hw_sector_size = bdev_physical_block_size(bdev);

	copy_field(cs->other_info->device_name, req->device_name, sizeof(cs->other_info->device_name));
	{
		char base[TRN_PATH_LEN];
		// The path is bounded and terminated in a local copy before "%s" reads it. A base of
		// "/x/b" with id 3 becomes "/x/b.cow_trn3".
		copy_field(base, req->backing_file, sizeof(base));
		// A longer name is cut at the field's end.
#pragma GCC diagnostic push
#ifndef __clang__ // gcc's warning only
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
		snprintf(cs->other_info->backing_file, sizeof(cs->other_info->backing_file), COW_BACKING_NAME_FMT, base,
			 next_id);
#pragma GCC diagnostic pop
	}
	copy_field(cs->other_info->device_path, req->device_path, sizeof(cs->other_info->device_path));
	copy_field(cs->other_info->backing_device, req->backing_dev, sizeof(cs->other_info->backing_device));

	cs->chunk_size = COW_CHUNK_SIZE;
	cs->chunk_mask = COW_CHUNK_MASK;
	cs->chunk_shift = COW_CHUNK_SHIFT;
	cs->sector_shift = COW_SECTOR_SHIFT;

	if (init_chunk_table(&cs->chunk_table, down_to_power_of_2(COW_TABLE_BUCKETS))) {
		printk(KERN_ERR "%s: ERROR: could not create chunk table for (%d,%d).\n", TRN_TAG, major, minor);
		goto fail;
	}
	if (init_chunk_table(&cs->if_table, down_to_power_of_2(COW_TABLE_BUCKETS))) {
		printk(KERN_ERR "%s: ERROR: could not create in flight table for (%d,%d).\n", TRN_TAG, major, minor);
		goto fail;
	}
	spin_lock_init(&cs->chunk_lock);
	spin_lock_init(&cs->if_lock);
	spin_lock_init(&cs->pos_lock);
	cs->pos = 0;

	if (!new_io_threads(cs->thread_info->io_threads)) {
		printk(KERN_ERR "%s: ERROR: could not allocate io thread info for (%d,%d).\n", TRN_TAG, major, minor);
		goto fail;
	}
	atomic_set(&cs->thread_info->io_threads_started, 0);
	atomic_set(&cs->thread_info->io_threads_stop, 0);
	spin_lock_init(&cs->thread_info->io_threads_lock);
	init_completion(&cs->thread_info->io_thread_done);

	atomic_set(&cs->sd, 0);
	cs->cs_users = 0;
	atomic_set(&cs->fc_count, 0);
	atomic_set(&cs->error, 0);
	atomic_set(&cs->error_told, 0);
	spin_lock_init(&cs->users_lock);
	init_waitqueue_head(&cs->users_wait);
	cs->bfree = req->bfree;
	memset(cs->errorMsg, 0, COW_ERROR_MSG_LEN);

	cs->mode = req->mode;
	// choose_cts reads dev, major, first_minor, part and smrf from cs, so this must stay below
	// their assignments.
	if ((cs->mode & CHANGE_TRACKING) && choose_cts(cs))
		goto fail;

	cs->block_tree = RB_ROOT;
	cs->page_tree = RB_ROOT;
	spin_lock_init(&cs->write_list_lock);
	cs->write_locks = RB_ROOT;
	cs->write_locked = RB_ROOT;
	atomic_set(&cs->write_locks_count, 0);
	cs->set_mrf = 0;
	INIT_LIST_HEAD(&cs->list);
	return cs;

fail:
	// put_cow_session drops the device reference, once.
	cs->bdev = bdev;
	// On an early failure the chunk tables and trees are still all zero, so the release must cope
	// with tables that were never initialised.
	put_cow_session(cs);
	return NULL;
}

int start_cow_session(struct cow_session *cs)
{
	struct timespec freezeTime, afterFreezeTime, thawTime, diff;
	struct super_block *sb;

	if (!cs->bdev) {
		printk(KERN_ERR "%s: ERROR: could not get block device for device (%d,%d).\n", TRN_TAG, DEV_ARGS(cs->dev));
		return 1;
	}
	if (!cs->smrf) {
		printk(KERN_ERR "%s: ERROR: could not get smrf for device (%d,%d).\n", TRN_TAG, DEV_ARGS(cs->dev));
		return 1;
	}
	// Data flushed now does not have to be written during the freeze, when writers to the
	// filesystem are held up.
	fsync_bdev(cs->bdev);
	fsync_bdev(cs->bdev);
	fsync_bdev(cs->bdev);

	freezeTime = current_kernel_time();
	sb = freeze_bdev(cs->bdev);
	if (IS_ERR_OR_NULL(sb)) {
		printk(KERN_ERR "%s: ERROR: could not freeze block device (%d,%d).\n", TRN_TAG, DEV_ARGS(cs->dev));
		return 1;
	}
	afterFreezeTime = current_kernel_time();
	cs->snap_info->snap_time = get_seconds();

	// The interception goes in while the filesystem is frozen. Done after the thaw, a write could
	// change the origin before its old contents were kept, and the snapshot would no longer match
	// the frozen moment.
	if (set_mrf(cs->smrf, cs->bdev, cow_request)) {
		printk(KERN_ERR "%s: ERROR: could not set MRF for new session on device (%d,%d)\n", TRN_TAG,
		       DEV_ARGS(cs->dev));
		thaw_bdev(cs->bdev, sb);
		return 1;
	}
	// From here stop_cow_session has a mapping to give back; a failure above leaves this 0 and the
	// stop skips that step.
	cs->mapped = 1;

	// Listing also happens before the thaw, so the first write let through can already find the
	// session in the registry.
	registry_add_session(cs);

	if (cs->cts) {
		// The tracking session takes one mapped reference of its own, besides the one of cs, so
		// interception continues for it after cs stops. One that is already mapped must not take a
		// second.
		if (!atomic_read(&cs->cts->mapped)) {
			atomic_inc(&cs->cts->mapped);
			inc_mapped(cs->cts->smrf);
		}
		cts_clear_error(cs->cts);
		start_cts(cs->cts);
	}

	thaw_bdev(cs->bdev, sb);
	thawTime = current_kernel_time();

	// From this point a failure only unlists the session. The interception stays installed and
	// recorded in mapped until the caller runs stop_cow_session.
	if (!(cs->mode & USER_SPACE_FILE)) {
		printk(KERN_ERR "%s: ERROR: Error: USER_SPACE_FILE was not set!\n", TRN_TAG);
		registry_del_session(cs);
		return 1;
	}

	cs->clone_id = blkdev_clone(cs->dev, cs, virt_request);
	// Ids start at 1, so this catches both -1 and -ENOMEM. The stop's own tests on clone_id then
	// skip the removal and the uncounting.
	if (cs->clone_id < 1) {
		registry_del_session(cs);
		printk(KERN_ERR "%s: ERROR: could not set up clone device for device (%d,%d)\n", TRN_TAG,
		       DEV_ARGS(cs->dev));
		return 1;
	}

	calcTimeDiff(&freezeTime, &afterFreezeTime, &diff);
	cs->snap_info->sec_get_freez = (unsigned long)diff.tv_sec;
	cs->snap_info->nsec_get_freez = (unsigned long)diff.tv_nsec;
	calcTimeDiff(&freezeTime, &thawTime, &diff);
	cs->snap_info->sec_froze = (unsigned long)diff.tv_sec;
	cs->snap_info->nsec_froze = (unsigned long)diff.tv_nsec;

	// Counting is the last step, after every failure exit, so a clone_id of 1 or more tells the
	// stop that this session was counted.
	WRITE_ONCE(session_count, session_count + 1);
	return 0;
}

int stop_cow_session(struct cow_session *cs)
{
	struct io_thread_info *ti = cs->thread_info;
	int ret = 0;

	atomic_inc(&cs->sd);
	if (cs->clone_id > 0)
		blkdev_unclone(cs->clone_id);
	if (cs->mapped) {
		if (unset_mrf(cs->smrf)) {
			printk(KERN_ERR "%s: ERROR: could not set MRF to original MRF for device (%d,%d)\n", TRN_TAG,
			       DEV_ARGS(cs->dev));
			ret = 1;
		}
		cs->mapped = 0;
	}
	if (ti) {
		atomic_inc(&ti->io_threads_stop);
		for (int i = 0; i < IO_THREADS_MAX; i++) {
			if (ti->io_threads[i] && atomic_read(&ti->io_threads[i]->started) > 0)
				wake_up(&ti->io_threads[i]->io_wait);
		}
		// Command 40 sleeps on the completion's queue holding a user
		// reference: with sd raised it gives the reference back at once.
		wake_up_all(&ti->io_thread_done.wait);
	}
	// Asleep: the holders (request paths, I/O threads, the watchdog's
	// per-session probes) may keep their references for a while, and
	// workLock is held. None of them takes workLock while it holds one.
	hold_point("session.stop.before_user_wait");
	wait_event(cs->users_wait, get_users(cs) == 0);
	// A copy queued to a session that no thread ever served would keep its
	// pages until release: fail it now. (A queue whose thread left takes
	// none.)
	if (ti)
		runIOCleanup(cs);
	if (cs->cow_file) {
		kernel_close_file(cs->cow_file);
		cs->cow_file = NULL;
	}
	if (cs->clone_id >= 1)
		WRITE_ONCE(session_count, session_count - 1);
	return ret;
}

void clean_spc(struct simple_page_cache *spc)
{
	struct simple_cached_page *p, *n;
	list_for_each_entry_safe(p, n, &spc->list, list)
	{
		// The iterator has already saved the successor, which is what allows p to be freed inside
		// the loop. The lock is not taken and size is not reset, so the caller must be the cache's
		// only user.
		list_del(&p->list);
		__free_page(p->page);
		kfree(p);
	}
}

// Frees a change-tracking session that was made for cs and never started:
// it is unlisted and nothing else refers to it. Started ones outlive cs.
// Does not sleep.
static void put_unstarted_cts(struct cow_session *cs)
{
	struct ct_session *cts = cs->cts;
	if (!cts || atomic_read(&cts->started))
		return;
	cs->cts = NULL;
	put_smrf(cts->smrf);
	kfree(cts);
}

void put_cow_session(struct cow_session *cs)
{
	if (!cs)
		return;
	kfree(cs->errorMsg);
	cs->errorMsg = NULL;
	if (cs->thread_info) {
		free_io_threads(cs->thread_info->io_threads);
		kfree(cs->thread_info);
		cs->thread_info = NULL;
	}
	kfree(cs->snap_info);
	cs->snap_info = NULL;
	if (cs->other_info) {
		free_pages((unsigned long)cs->other_info, OTHER_INFO_ORDER);
		cs->other_info = NULL;
	}
	if (cs->spc) {
		clean_spc(cs->spc);
		kfree(cs->spc);
		cs->spc = NULL;
	}
	// Before the session's own entry reference, so that the entry's last
	// holder is the one that frees it.
	put_unstarted_cts(cs);
	if (cs->smrf) {
		put_smrf(cs->smrf);
		cs->smrf = NULL;
	}
	put_cow_chunk_table(&cs->chunk_table);
	put_cow_if_table(&cs->if_table);
	rb_free_node_and_page(&cs->page_tree);
	rb_free_node(&cs->block_tree);
	if (cs->bdev) {
		bdput(cs->bdev);
		cs->bdev = NULL;
	}
	kfree(cs);
}

void invalidate_session(struct cow_session *cs, const char *errorMsg)
{
	if (!cs)
		return;
	// Only the caller that changes error from 0 to 1 continues. Of two failures at the same time,
	// the second sees 1 and returns, so a single writer touches the message.
	if (atomic_cmpxchg(&cs->error, 0, 1) != 0)
		return;
	// The flag goes up first, so that every path sees the session failed at
	// once; the text is published after it is written (error_told), and a
	// reader of the reason reads it only then.
	hold_point("session.invalidate.flagged");
	// A message of 256 bytes or more fills the buffer without a terminator, so readers must bound
	// their length, as session_error_text does.
	if (cs->errorMsg)
		strncpy(cs->errorMsg, errorMsg, COW_ERROR_MSG_LEN);
	atomic_set(&cs->error_told, 1);
}

bool session_error_text(struct cow_session *cs, char *out)
{
	if (!atomic_read(&cs->error))
		return false;
	// The invalidation that raised the flag writes the text without sleeping.
	while (!atomic_read(&cs->error_told)) {
		hold_point("session.reason.waiting");
		yield();
	}
	// No terminator is copied. At most 255 bytes are written, and the string ends only because the
	// caller zeroed out beforehand.
	memcpy(out, cs->errorMsg, strnlen(cs->errorMsg, COW_ERROR_MSG_LEN - 1));
	return true;
}

// The answer holds only for the moment of the test, since either flag may be raised right
// afterwards by another task.
int is_valid_session(struct cow_session *cs) { return !atomic_read(&cs->sd) && !atomic_read(&cs->error); }
int is_error(struct cow_session *cs) { return atomic_read(&cs->error) ? 1 : 0; }
int is_shutdown(struct cow_session *cs) { return atomic_read(&cs->sd) ? 1 : 0; }
int close_files(struct cow_session *cs) { return atomic_read(&cs->close_files) ? 1 : 0; }
void set_close_files(struct cow_session *cs) { atomic_inc(&cs->close_files); }

int is_orb_process(void)
{
	char comm[TASK_COMM_LEN];
	get_task_comm(comm, current);
	// Only the prefix counts: a task called "orbit" matches too, while "or" does not.
	return strncmp(comm, "orb", 3) == 0 ? 1 : 0;
}

void calcTimeDiff(struct timespec *start, struct timespec *end, struct timespec *timeDiff)
{
	// The result is cleared before the inputs are read, so timeDiff must not be the same object as
	// start or end.
	memset(timeDiff, 0, sizeof(*timeDiff));
	timeDiff->tv_sec = end->tv_sec - start->tv_sec;
	timeDiff->tv_nsec = end->tv_nsec - start->tv_nsec;
	// From 10 s 900000000 ns to 11 s 100000000 ns the raw difference is 1 s and -800000000 ns;
	// borrowing a second makes it 0 s and 200000000 ns. One borrow is enough because both
	// nanosecond parts are below a second.
	if (timeDiff->tv_nsec < 0) {
		timeDiff->tv_nsec += 1000000000L;
		timeDiff->tv_sec -= 1;
	}
}

// freeze_bdev and thaw_bdev take this same mutex, so it must be released before either is called.
void lock_bdev(struct block_device *bdev) { mutex_lock(&bdev->bd_fsfreeze_mutex); }
void unlock_bdev(struct block_device *bdev) { mutex_unlock(&bdev->bd_fsfreeze_mutex); }

void stop_all_cow_sessions(void)
{
	struct cow_session *cs;
	// The plain iterator is enough because stopping neither unlinks nor frees a session.
	list_for_each_entry(cs, &session_list_head, list)
		stop_cow_session(cs);
}

void put_all_cow_sessions(void)
{
	struct cow_session *cs, *n;
	list_for_each_entry_safe(cs, n, &session_list_head, list)
	{
		// The list link lies inside the record, so it has to be unlinked before the record is
		// freed.
		registry_del_session(cs);
		put_cow_session(cs);
	}
}
