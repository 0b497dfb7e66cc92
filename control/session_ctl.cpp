// Session control commands.
#include "control/session_ctl.h"

#include "control/trn.h"
#include "fileio/fc.h"
#include "fileio/io_thread.h"
#include "platform/hold.h"
#include "platform/mm.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/uaccess.h"
#include "session/registry.h"
#include "session/session.h"
#include "snapshot/clone.h"

// Takes workLock without interruption, with the lock-activity signal.
static void work_lock(void)
{
	// Uninterruptible because the callers have no path for a failed lock: after the return they
	// hold workLock and owe one up().
	down(&workLock);
	trn_lock_signal();
}

// Flushes and shuts down the clone device of one minor. Returns 0 once the shutdown succeeds and 1
// after TRN_STOP_TRIES refusals, which the callers report as a clone still mounted. It sleeps
// between tries, so a caller holding workLock keeps it throughout.
int bdev_stop_wait_flush(int major, int minor)
{
	// Clone minors run from 1 to CLONE_TABLE_SIZE - 1. An id outside that range counts as nothing
	// to shut down, so a stop goes on to its lookup.
	if (minor < 1 || minor >= CLONE_TABLE_SIZE)
		return 0;
	for (int i = 0; i < TRN_STOP_TRIES; i++) {
		// Each try flushes again, since more data may have been written during the sleep. Without
		// a block device the flush is skipped and the shutdown is still tried; bdput gives back
		// the reference bdget took.
		struct block_device *bdev = bdget(MKDEV((unsigned int)major, (unsigned int)minor));
		if (bdev) {
			fsync_bdev(bdev);
			bdput(bdev);
		}
		if (blkdev_shutdown(minor) == 0)
			return 0;
		msleep(TRN_STOP_RETRY_MS);
	}
	return 1;
}

// Stops the sessions in list order and gives up at the first clone that stays busy, returning 1:
// those before it are gone, that one and the rest are left running. It takes no workLock itself.
int stop_all_trn_sessions(void)
{
	struct cow_session *cs, *n;
	// The _safe walk fetches the next entry beforehand, because the body unlinks cs and drops its
	// reference.
	list_for_each_entry_safe(cs, n, &session_list_head, list)
	{
		// Kept in a local because the last message is printed after put_cow_session, when cs may
		// no longer be used.
		int id = cs->clone_id;
		// The clone goes first: if it is busy, the session behind it has not been touched yet.
		if (bdev_stop_wait_flush(CLONE_MAJOR, id)) {
			printk(KERN_ERR "%s: ERROR: Can not stop mounted trn session trn%d, please unmount and try again.\n",
			       TRN_TAG, id);
			return 1;
		}
		printk(KERN_INFO "%s: INFO: stopping trn session trn%d.\n", TRN_TAG, id);
		// Unlinked before the stop, as a single stop does: a request path or
		// watchdog walk that found it holds a user reference the stop waits
		// for, and none can find it after.
		registry_del_session(cs);
		stop_cow_session(cs);
		hold_point("ctl.stop_all.stopped");
		put_cow_session(cs);
		printk(KERN_INFO "%s: INFO: trn session trn%d stopped.\n", TRN_TAG, id);
	}
	return 0;
}

// ---- start ----

// Logs the in-use message for req's backing_file, read only within its field.
// Does not sleep.
static void log_backing_file_in_use(struct snap_shot_request *req)
{
	char last = req->backing_file[TRN_PATH_LEN - 1];
	req->backing_file[TRN_PATH_LEN - 1] = '\0';
	printk(KERN_ERR "%s: ERROR: Backing file `%s' is already in use by another active session.\n", TRN_TAG,
	       req->backing_file);
	// Put back because the request is later copied to the caller, who should see the path as it
	// was sent.
	req->backing_file[TRN_PATH_LEN - 1] = last;
}

// Checks, creates and starts a session in one hold of workLock, so neither the limit nor the
// backing-file check can be overtaken by another start. workLock is free again on return and a
// stop may already be ending the session, so the caller should only test the pointer for null.
struct cow_session *ioctl_start_trn_session(struct snap_shot_request *req)
{
	struct cow_session *cs;

	// An interrupted wait leaves without the semaphore, so it must not pass through refuse, which
	// releases it.
	if (down_interruptible(&workLock))
		return NULL;
	// Refuses once COW_MAX_SESSIONS sessions exist: with a limit of 4, a count of 3 still passes
	// and a count of 4 does not.
	if (session_count > COW_MAX_SESSIONS - 1) {
		printk(KERN_ERR "%s: ERROR: Reached max simultaneous snapshots. Can not create new snapshots!\n", TRN_TAG);
		goto refuse;
	}
	if (req->major == CLONE_MAJOR) {
		printk(KERN_ERR "%s: ERROR: Can not take snapshot of Tarnet Device!\n", TRN_TAG);
		goto refuse;
	}
	if (atomic_read(&shutdown_requested) == 1) {
		printk(KERN_ERR "%s: ERROR: Driver is currently not accepting new Tarnet sessions request.\n", TRN_TAG);
		goto refuse;
	}
	list_for_each_entry(cs, &session_list_head, list)
	{
		// The comparison is bounded because the caller's field need not hold a terminator. The id
		// of -2 sets this refusal apart from the others; the handler copies the request back on
		// failure too.
		if (strncmp(req->backing_file, cs->other_info->backing_file, TRN_PATH_LEN) == 0) {
			req->id = -2;
			log_backing_file_in_use(req);
			goto refuse;
		}
	}
	cs = new_cow_session(req);
	if (!cs) {
		printk(KERN_ERR "%s: ERROR: could not create new session for device:(%d,%d).\n", TRN_TAG, req->major,
		       req->minor);
		goto refuse;
	}
	printk(KERN_INFO "%s: INFO: starting new session on device:(%d,%d).\n", TRN_TAG, DEV_ARGS(cs->dev));
	if (start_cow_session(cs)) {
		printk(KERN_ERR "%s: ERROR: could not start new session for device:(%d,%d).\n", TRN_TAG,
		       DEV_ARGS(cs->dev));
		// A half-started session is taken down by the same stop and put as a running one. The
		// message above reads cs->dev, so it has to come before the put.
		stop_cow_session(cs);
		put_cow_session(cs);
		goto refuse;
	}
	printk(KERN_INFO "%s: INFO: session started for device:(%d,%d) with session id: trn%d\n", TRN_TAG,
	       DEV_ARGS(cs->dev), cs->clone_id);
	req->id = cs->clone_id;
	req->time = cs->snap_info->snap_time;
	req->sec_froze = cs->snap_info->sec_froze;
	req->nsec_froze = cs->snap_info->nsec_froze;
	req->sec_get_freez = cs->snap_info->sec_get_freez;
	req->nsec_get_freez = cs->snap_info->nsec_get_freez;
	// Or-ed in, so the mode bits the caller sent survive beside the flag.
	req->mode |= SESSION_STARTED;
	up(&workLock);
	return cs;

refuse:
	up(&workLock);
	return NULL;
}

// A zero-filled kernel copy of the caller's snap_shot_request, or null after
// logging. It may sleep.
static struct snap_shot_request *get_ssr(unsigned long arg)
{
	struct snap_shot_request *req =
		(struct snap_shot_request *)kzalloc(sizeof(struct snap_shot_request), GFP_KERNEL);
	if (!req) {
		printk(KERN_ERR "%s: ERROR: Could not allocate kernel snapshot request.\n", TRN_TAG);
		return NULL;
	}
	if (copy_from_user(req, (void __user *)arg, sizeof(*req))) {
		printk(KERN_ERR "%s: ERROR: Could not copy snapshot request from user space.\n", TRN_TAG);
		kfree(req);
		return NULL;
	}
	// The caller owns the copy and frees it with kfree.
	return req;
}

int handle_ioctlStartTN2(unsigned long arg)
{
	struct snap_shot_request *req = get_ssr(arg);
	struct cow_session *cs;
	int ret;
	if (!req)
		return -1;
	cs = ioctl_start_trn_session(req);
	// Read after workLock was released, so the count may already include other starts and stops;
	// READ_ONCE makes it a single load.
	req->active_sessions = READ_ONCE(session_count);
	ret = cs ? 0 : -1;
	if (copy_to_user((void __user *)arg, req, sizeof(*req))) {
		printk(KERN_ERR "%s: ERROR: Could not copy snapshot request to user space.\n", TRN_TAG);
		// The agent never learns the id: the session must not outlive this.
		if (cs)
			ioctl_stop_trn_session(req);
		ret = -1;
	}
	kfree(req);
	return ret;
}

// ---- stop ----

int ioctl_stop_trn_session(struct snap_shot_request *req)
{
	struct cow_session *cs;
	int id = req->id;

	// An interrupted wait returns 1 with nothing stopped.
	if (down_interruptible(&workLock))
		return 1;
	// The clone is shut down before the session is looked up, so a busy one leaves the session
	// listed and running, and the caller can try again after unmounting.
	if (bdev_stop_wait_flush(CLONE_MAJOR, id) == 1) {
		printk(KERN_ERR "%s: ERROR: Can not stop mounted trn session trn%d, please unmount and try again.\n",
		       TRN_TAG, id);
		up(&workLock);
		return 1;
	}
	// session_list_lock nests inside workLock. Lookup and unlink share one hold, so no other
	// holder of the list lock can find the session in between.
	down(&session_list_lock);
	trn_lock_signal();
	cs = get_cow_session_by_id(id);
	// An id without a session is a success, so stopping the same session twice is harmless.
	if (!cs) {
		up(&session_list_lock);
		up(&workLock);
		return 0;
	}
	printk(KERN_INFO "%s: INFO: stopping trn session trn%d.\n", TRN_TAG, id);
	list_del_init(&cs->list);
	up(&session_list_lock);
	// Has to precede the put, after which other_info may be gone. The stop handler passes this
	// path back to its caller.
	copy_field(req->backing_file, cs->other_info->backing_file, TRN_PATH_LEN);
	stop_cow_session(cs);
	put_cow_session(cs);
	printk(KERN_INFO "%s: INFO: trn session trn%d stopped.\n", TRN_TAG, id);
	up(&workLock);
	return 0;
}

int handle_ioctlStopTN(unsigned long arg)
{
	struct snap_shot_request *req = get_ssr(arg);
	int r;
	if (!req)
		return -1;
	r = ioctl_stop_trn_session(req);
	req->active_sessions = READ_ONCE(session_count);
	if (copy_to_user((void __user *)arg, req, sizeof(*req)))
		r = -1;
	kfree(req);
	return r == 0 ? 0 : -1;
}

// ---- lookups ----

int ioctl_get_trn_device(struct snap_shot_request *req)
{
	// Walks the list without locking, so the caller must hold workLock, as the handler below does.
	// 255 means that no session covers the device.
	struct cow_session *cs;
	if (!dev_numbers_fit(req->major, req->minor))
		return 255;
	list_for_each_entry(cs, &session_list_head, list)
	{
		if ((int)MAJOR(cs->dev) == req->major && (int)MINOR(cs->dev) == req->minor) {
			req->id = cs->clone_id;
			return 0;
		}
	}
	return 255;
}

int handle_ioctlGetTNDev(unsigned long arg)
{
	struct snap_shot_request *req = get_ssr(arg);
	int r;
	if (!req)
		return -1;
	work_lock();
	r = ioctl_get_trn_device(req);
	up(&workLock);
	// Copied back only on a match; after a miss the caller's structure is unchanged.
	if (r == 0 && copy_to_user((void __user *)arg, req, sizeof(*req))) {
		printk(KERN_ERR "%s: ERROR: Could not copy snapshot request to user space.\n", TRN_TAG);
		r = -1;
	}
	kfree(req);
	return r == 0 ? 0 : -1;
}

int ioctl_get_real_device_path(struct get_string *gs)
{
	struct cow_session *cs = get_cow_session_by_id(gs->id);
	if (!cs)
		return 255;
	copy_field(gs->string, cs->other_info->device_path, sizeof(gs->string));
	return 0;
}

int ioctl_get_backing_file(struct get_string *gs)
{
	struct cow_session *cs = get_cow_session_by_id(gs->id);
	if (!cs)
		return 255;
	copy_field(gs->string, cs->other_info->backing_file, sizeof(gs->string));
	return 0;
}

int ioctl_get_session_error(struct get_string *gs)
{
	struct cow_session *cs = get_cow_session_by_id(gs->id);
	// An unknown id is not a failure here: it gets the text "NO ERROR" and a 0, unlike the two
	// lookups above, which return 255.
	if (!cs) {
		memset(gs->string, 0, sizeof(gs->string));
		strcpy(gs->string, "NO ERROR");
		return 0;
	}
	memset(gs->string, 0, COW_ERROR_MSG_LEN);
	session_error_text(cs, gs->string);
	return 0;
}

// The frame of commands 26 to 28: worker under workLock on a kernel copy of
// the get_string, copied back whatever it returned. It may sleep.
static int handle_get_string(unsigned long arg, int (*worker)(struct get_string *))
{
	struct get_string *gs = (struct get_string *)kzalloc(sizeof(struct get_string), GFP_KERNEL);
	int r;
	if (!gs) {
		printk(KERN_ERR "%s: ERROR: Could not allocate string.\n", TRN_TAG);
		return -1;
	}
	if (copy_from_user(gs, (void __user *)arg, sizeof(*gs))) {
		printk(KERN_ERR "%s: ERROR: Could not copy string request from user space.\n", TRN_TAG);
		kfree(gs);
		return -1;
	}
	// Both user copies stay outside workLock, because they may sleep on a page fault and would
	// hold up the other commands.
	work_lock();
	r = worker(gs);
	up(&workLock);
	if (copy_to_user((void __user *)arg, gs, sizeof(*gs))) {
		printk(KERN_ERR "%s: ERROR: Could not copy string erquest to user space.\n", TRN_TAG);
		r = -1;
	}
	kfree(gs);
	// Any nonzero worker result, such as the 255 of a missing session, becomes -1.
	return r == 0 ? 0 : -1;
}

int handle_ioctlGetDevPath(unsigned long arg) { return handle_get_string(arg, ioctl_get_real_device_path); }
int handle_ioctlGetBackingFile(unsigned long arg) { return handle_get_string(arg, ioctl_get_backing_file); }
int handle_ioctlGetSessionError(unsigned long arg) { return handle_get_string(arg, ioctl_get_session_error); }

// ---- listings ----

int ioctl_get_session_list(struct session_list *sl, int max)
{
	struct cow_session *cs;
	unsigned long flags;
	int i = 0;
	list_for_each_entry(cs, &session_list_head, list)
	{
		// Sessions past max are dropped silently, and the return value does not tell. With fewer
		// sessions than max, the remaining records keep what the caller's buffer held.
		if (i >= max)
			break;
		sl[i].id = cs->clone_id;
		sl[i].time = cs->snap_info->snap_time;
		// pos moves under pos_lock as copies start, also while we list.
		spin_lock_irqsave(&cs->pos_lock, flags);
		sl[i].changed_blocks = cs->pos;
		spin_unlock_irqrestore(&cs->pos_lock, flags);
		sl[i].block_size = cs->chunk_size;
		sl[i].sec_get_freez = cs->snap_info->sec_get_freez;
		sl[i].nsec_get_freez = cs->snap_info->nsec_get_freez;
		sl[i].sec_froze = cs->snap_info->sec_froze;
		sl[i].nsec_froze = cs->snap_info->nsec_froze;
		sl[i].mode = cs->mode;
		sl[i].error = atomic_read(&cs->error);
		i++;
	}
	return 0;
}

int handle_ioctlGetTNList(unsigned long arg)
{
	size_t len = sizeof(struct session_list) * TRN_MAX_LIST;
	struct session_list *sl = (struct session_list *)kzalloc(len, GFP_KERNEL);
	if (!sl) {
		printk(KERN_ERR "%s: ERROR: Could not allocate session list.\n", TRN_TAG);
		return -1;
	}
	// The caller's records are read in first, so those that no session fills go back as they came.
	// The user buffer must have room for TRN_MAX_LIST records.
	if (copy_from_user(sl, (void __user *)arg, len)) {
		kfree(sl);
		return -1;
	}
	work_lock();
	ioctl_get_session_list(sl, TRN_MAX_LIST);
	up(&workLock);
	if (copy_to_user((void __user *)arg, sl, len)) {
		printk(KERN_ERR "%s: ERROR: Could not copy session list to user space.\n", TRN_TAG);
		kfree(sl);
		return -1;
	}
	kfree(sl);
	return 0;
}

int handle_ioctlGetTNList2(unsigned long arg)
{
	struct session_list_request slr;
	struct session_list *sl;
	size_t len = 0;
	if (copy_from_user(&slr, (void __user *)arg, sizeof(slr))) {
		printk(KERN_ERR "%s: ERROR: Could not copy session list requset from user space.\n", TRN_TAG);
		return -1;
	}
	// Zero records need no buffer and write nothing.
	if (slr.size == 0)
		return 0;
	sl = NULL;
	// The sign is tested before the cast, which would turn -1 into a huge size. Dividing the limit
	// instead of multiplying the size keeps the product below from overflowing.
	if (slr.size > 0 && (size_t)slr.size <= KMALLOC_MAX_SIZE / sizeof(struct session_list)) {
		len = sizeof(struct session_list) * (size_t)slr.size;
		// The size comes from the caller, so a failed allocation is an ordinary error and needs no
		// kernel warning.
		sl = (struct session_list *)kzalloc(len, GFP_KERNEL | __GFP_NOWARN);
	}
	// Catches a negative size, one over the limit and a failed allocation alike, since sl is still
	// null in the first two cases.
	if (!sl) {
		printk(KERN_ERR "%s: ERROR: Could not allocate session list.\n", TRN_TAG);
		return -1;
	}
	work_lock();
	ioctl_get_session_list(sl, slr.size);
	up(&workLock);
	// The full requested length is copied, so records beyond the last session arrive as zeros.
	if (copy_to_user((void __user *)slr.sl, sl, len)) {
		kfree(sl);
		return -1;
	}
	kfree(sl);
	return 0;
}

int ioctl_get_session_list_count(void) { return get_cow_session_count(); }

// Sessions may come or go once workLock is released, so a list fetched afterwards can differ from
// this count.
int handle_ioctlGetTNListCount(unsigned long arg)
{
	int32_t count;
	work_lock();
	count = ioctl_get_session_list_count();
	up(&workLock);
	if (copy_to_user((void __user *)arg, &count, sizeof(count)))
		return -1;
	return 0;
}

int ioctl_get_version(struct version_info *vi)
{
	vi->major = TRN_VERSION_MAJOR;
	vi->minor = TRN_VERSION_MINOR;
	vi->maint = TRN_VERSION_MAINT;
	vi->build = TRN_VERSION_BUILD;
	return 0;
}

int handle_ioctlGetVersion(unsigned long arg)
{
	struct version_info vi;
	// No lock is needed, as the fields are filled from constants.
	ioctl_get_version(&vi);
	if (copy_to_user((void __user *)arg, &vi, sizeof(vi))) {
		printk(KERN_ERR "%s: ERROR: Could not copy version info to user space.\n", TRN_TAG);
		return -1;
	}
	return 0;
}

// ---- backing file ----

int ioctl_set_session_file(struct set_cow_file *scf)
{
	struct cow_session *cs = get_cow_session_by_id(scf->id);
	struct file *file;
	if (!cs)
		return 0;
	// The file can be set just once per session; a second call is refused and the first file
	// stays.
	if (cs->cow_file) {
		printk(KERN_ERR "%s: ERROR: cow file already set on trn session with id: %d.\n", TRN_TAG, scf->id);
		return 1;
	}
	// fget looks the fd up in the calling process, so this must run in that process's context. The
	// reference it takes passes to the session through cow_file and is not dropped here.
	file = fget((unsigned int)scf->fd);
	if (!file) {
		printk(KERN_ERR "%s: ERROR: could not get file for fd: %d.\n", TRN_TAG, scf->fd);
		return 1;
	}
	cs->cow_file = file;
	copy_field(cs->other_info->backing_file, scf->backing_file, sizeof(cs->other_info->backing_file));
	return 0;
}

int handle_SetCowFile(unsigned long arg)
{
	struct set_cow_file *scf = (struct set_cow_file *)kzalloc(sizeof(struct set_cow_file), GFP_KERNEL);
	int r;
	if (!scf) {
		printk(KERN_ERR "%s: ERROR: Could not allocate set file request.\n", TRN_TAG);
		return 1;
	}
	if (copy_from_user(scf, (void __user *)arg, sizeof(*scf))) {
		printk(KERN_ERR "%s: ERROR: Could not copy set file requset from user space.\n", TRN_TAG);
		kfree(scf);
		return 1;
	}
	work_lock();
	r = ioctl_set_session_file(scf);
	up(&workLock);
	kfree(scf);
	// Unlike the other handlers, this one reports failure as 1, not -1.
	return r;
}

// ---- I/O-thread checks ----

// The wake condition of command 40: true once a thread came (*came set, the
// completion taken) or the session is stopping. Does not sleep.
static bool thread_came_or_stopping(struct cow_session *cs, bool *came)
{
	// Taking the completion uses it up, and the wait may evaluate this condition more than once,
	// so the arrival is recorded in came.
	if (try_wait_for_completion(&cs->thread_info->io_thread_done)) {
		*came = true;
		return true;
	}
	return atomic_read(&cs->sd) != 0;
}

// Returns 0 once an I/O thread has come, and -1 for an unknown session, a timeout or a stop under
// way.
int handle_ioctlThreadWaitTimeout(unsigned long arg)
{
	struct snap_shot_request *req = get_ssr(arg);
	struct cow_session *cs;
	bool came = false;
	int r = 0;
	if (!req)
		return -1;
	work_lock();
	cs = get_cow_session_by_id(req->id);
	if (!cs) {
		up(&workLock);
		kfree(req);
		return -1;
	}
	// The user reference keeps the session alive while workLock is free.
	inc_users(cs);
	up(&workLock);
	hold_point("ctl.thread_wait.referenced");
	// A stop raises the session's sd before it sleeps under workLock for
	// this reference, and then wakes this queue: no thread can come any
	// more (a lend attaches only under workLock), so the wait ends instead
	// of keeping every registry command out for its whole length.
	if (!wait_event_timeout(cs->thread_info->io_thread_done.wait, thread_came_or_stopping(cs, &came),
				msecs_to_jiffies(TRN_THREAD_WAIT_MS))) {
		printk(KERN_ERR "%s: ERROR: Backing thread for session %d did not start after %d msecs!\n", TRN_TAG,
		       req->id, TRN_THREAD_WAIT_MS);
		r = -1;
	} else if (!came) {
		printk(KERN_ERR "%s: ERROR: Backing thread for session %d will not start: the session is stopping.\n",
		       TRN_TAG, req->id);
		r = -1;
	}
	// Comes after the last use of cs: a stop waiting for this reference may go on and free the
	// session at once.
	dec_users(cs);
	kfree(req);
	return r;
}

// Returns -1 when it found a session without threads and shut it down, and 0 when threads are
// running or the id is unknown.
int handle_ioctlNoThreadShutdown(unsigned long arg)
{
	struct snap_shot_request *req = get_ssr(arg);
	struct cow_session *cs;
	if (!req)
		return -1;
	work_lock();
	cs = get_cow_session_by_id(req->id);
	if (cs && atomic_read(&cs->thread_info->io_threads_started) <= 0) {
		invalidate_session(cs, "NO THREADS");
		printk(KERN_ERR "%s: ERROR: tarnet session trn%d had no threads running, shutting down!\n", TRN_TAG,
		       cs->clone_id);
		runIOCleanup(cs);
		// ioctl_stop_trn_session takes workLock itself and the semaphore does not nest, so holding
		// it across that call would deadlock. From here on cs is not used.
		up(&workLock);
		// A lend may find the session until the stop unlinks it.
		hold_point("ctl.nothread.before_stop");
		// Looks the session up again by id; if another stop got there first, it finds nothing and
		// returns 0. The result does not matter, as this path returns -1 either way.
		ioctl_stop_trn_session(req);
		kfree(req);
		return -1;
	}
	up(&workLock);
	kfree(req);
	return 0;
}
