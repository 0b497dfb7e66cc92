// The lock watchdog thread.
#include "control/watchdog.h"

#include "control/trn.h"
#include "control/trndriver.h"
#include "cow/changes.h"
#include "cow/inflight.h"
#include "cow/inflight_ref.h"
#include "cow/wlock.h"
#include "fileio/fc.h"
#include "platform/hold.h"
#include "platform/printk.h"
#include "session/registry.h"
#include "session/session.h"

struct task_struct *lock_debug_thread_task;
DECLARE_WAIT_QUEUE_HEAD(lock_wait);
atomic_t lock_wait_count;
atomic_t lock_print_count;
DECLARE_COMPLETION(lock_wait_done);

// A wake-up of the watchdog that a signal given by this thread's trn_down
// still owes; trn_up gives it after the release, and so does the thread's
// next trn_lock_signal. A thread that forgot its trn_up leaves the wake-up
// to the watchdog's own time-out, which then still finds the count raised,
// so no quiet minute is taken for one that had a signal.
static thread_local bool lock_wake_owed;

// Counts one lock-activity signal. True when it found none pending: only
// then may the watchdog be asleep. While one is pending its wait condition
// holds and it does not sleep until it has consumed them all, so the
// wake-up of every further signal would change nothing. Does not sleep.
static bool lock_signal_count(void)
{
	return atomic_inc_return(&lock_wait_count) == 1;
}

void trn_lock_signal(void)
{
	if (lock_signal_count() || lock_wake_owed) {
		lock_wake_owed = false;
		wake_up(&lock_wait);
	}
}

void trn_down(struct semaphore *sem, const char *file, int line)
{
	down(sem, file, line);
	if (lock_signal_count())
		lock_wake_owed = true;
}

void trn_up(struct semaphore *sem)
{
	up(sem);
	if (lock_wake_owed) {
		lock_wake_owed = false;
		wake_up(&lock_wait);
	}
}

int lock_debug_lock(spinlock_t *lock)
{
	for (int i = 0; i < LOCK_DEBUG_TRIES; i++) {
		if (spin_trylock(lock))
			return 0;
		msleep(LOCK_DEBUG_SLEEP_MS);
	}
	return 1;
}

int lock_debug_sem_lock(struct semaphore *sem)
{
	for (int i = 0; i < LOCK_DEBUG_TRIES; i++) {
		if (down_trylock(sem) == 0)
			return 0;
		msleep(LOCK_DEBUG_SLEEP_MS);
	}
	return 1;
}

// Bounded try of a module-wide or per-session semaphore that is released
// at once; logs line (with the build number) when it could not be had.
// It may sleep.
static void lock_debug_sem_probe(struct semaphore *sem, const char *line)
{
	if (lock_debug_sem_lock(sem))
		printk(line, TRN_VERSION_BUILD);
	else
		up(sem);
}

// The same for a spin lock; line takes the build number and id.
static void lock_debug_spin_probe(spinlock_t *lock, const char *line, int id)
{
	if (lock_debug_lock(lock))
		printk(line, TRN_VERSION_BUILD, id);
	else
		spin_unlock(lock);
}

// The counters of the I/O-thread queues that are in use: slot 0 always,
// another slot once an I/O thread took it. Does not sleep.
static void lock_debug_list_queues(struct cow_session *cs)
{
	for (int i = 0; i < IO_THREADS_MAX; i++) {
		struct io_thread *t = cs->thread_info->io_threads[i];
		if (i > 0 && atomic_read(&t->started) <= 0)
			continue;
		printk(KERN_ERR "%s: ERROR: trn_watchdog: io_thread[%d]->pendign_io: %d\n", TRN_TAG, i,
		       atomic_read(&t->pending_io));
		printk(KERN_ERR "%s: ERROR: trn_watchdog: io_thread[%d]->pending_anon_io: %d\n", TRN_TAG, i,
		       atomic_read(&t->pending_anon_io));
	}
}

// Logs line (with the tag, session id, chunk and the counts) when root holds
// a write-lock record of chunk c. Needs write_list_lock. Does not sleep.
static void lock_debug_wl(struct rb_root *root, const char *line, int id, u64 c)
{
	struct rb_wl *w = rb_serach_wl(root, c);
	if (w)
		printk(line, TRN_TAG, id, (unsigned long long)c, (unsigned long long)w->writes,
		       (unsigned long long)w->reads);
}

// Bounded try of a semaphore of chunk c's in-flight record, released at once;
// logs line (with the build number, session id and chunk) when it could not
// be had. It may sleep.
static void lock_debug_chunk_sem(struct semaphore *sem, const char *line, int id, u64 c)
{
	if (lock_debug_sem_lock(sem))
		printk(line, TRN_VERSION_BUILD, id, (unsigned long long)c);
	else
		up(sem);
}

// Reports chunk c of cs: its write-lock records left in either tree, and the
// semaphores of its in-flight record, each tried with a bound. The
// reference on the in-flight record keeps it alive while it is tried. It
// may sleep.
static void lock_debug_chunk(struct cow_session *cs, u64 c)
{
	struct if_chunk *ic = get_and_inc_if(cs, c);

	if (lock_debug_lock(&cs->write_list_lock)) {
		printk(KERN_ERR "%s: ERROR: could not get write_list_lock for chunk: %llu on session: %d\n",
		       TRN_TAG, (unsigned long long)c, cs->clone_id);
	} else {
		lock_debug_wl(
		    &cs->write_locks,
		    KERN_ERR
		    "%s: ERROR: found rbwl in locks on session %d for chunk %llu: writes(%llu) reads(%llu)\n",
		    cs->clone_id, c);
		lock_debug_wl(
		    &cs->write_locked,
		    KERN_ERR
		    "%s: ERROR: found rbwl in locked on session %d for chunk %llu: writes(%llu) reads(%llu)\n",
		    cs->clone_id, c);
		spin_unlock(&cs->write_list_lock);
	}
	if (!ic)
		return;
	lock_debug_chunk_sem(&ic->real_lock,
			     KERN_ERR "trn_watchdog[%d]: LOCKED(ic->real_lock) id(%d), chunk(%llu)\n",
			     cs->clone_id, c);
	lock_debug_chunk_sem(&ic->virt_lock,
			     KERN_ERR "trn_watchdog[%d]: LOCKED(ic->virt_lock) id(%d), chunk(%llu)\n",
			     cs->clone_id, c);
	put_and_dec_if(cs, ic);
}

// Examines one session's locks. cs is kept alive by the walk's user
// reference. It may sleep.
static void lock_debug_session(struct cow_session *cs, bool listing)
{
	if (listing)
		lock_debug_list_queues(cs);
	lock_debug_spin_probe(&cs->chunk_lock, KERN_ERR "trn_watchdog[%d] LOCKED(cs->chunk_lock) id(%d)\n",
			      cs->clone_id);
	lock_debug_spin_probe(&cs->write_list_lock,
			      KERN_ERR "trn_watchdog[%d] LOCKED(cs->write_list_lock) id(%d)\n", cs->clone_id);
	lock_debug_spin_probe(&cs->thread_info->io_threads_lock,
			      KERN_ERR "trn_watchdog[%d] LOCKED(cs->thread_info->io_threads_lock) id(%d)\n",
			      cs->clone_id);
	for (u64 c = 0; c <= cs->chunk_table.hash_mask; c++)
		lock_debug_chunk(cs, c);
}

// Bounded try of session_list_lock: true when the caller now holds it,
// false with its line when it could not be had. It may sleep.
static bool lock_debug_registry_lock(void)
{
	if (lock_debug_sem_lock(&session_list_lock) == 0)
		return true;
	printk(KERN_ERR "%s: ERROR: trn_watchdog: could not get session_list_lock!\n", TRN_TAG);
	return false;
}

// One walk over the driver's locks, each tried with a bound and released at
// once; the watchdog holds at most one of them at a time. A listing adds
// the queue counters of every session. The module-wide locks are tried
// before any session reference is taken: a stop holds workLock while it
// sleeps for the references, so a walk holding them while it tried workLock
// would delay the stop by the whole bound and report a lock that only waits
// for the walk. It may sleep.
static void lock_debug_walk(bool listing)
{
	LIST_HEAD(sessions);
	struct session_node *sn;
	bool any = false;

	if (!lock_debug_registry_lock())
		return;
	any = !list_empty(&session_list_head);
	up(&session_list_lock);
	if (!any) {
		// The walk has its (empty) list.
		hold_point("watchdog.walk.listed");
		return;
	}

	lock_debug_sem_probe(&session_work_lock, KERN_ERR "trn_watchdog[%d]: LOCKED(session_work_lock) \n");
	lock_debug_sem_probe(&workLock, KERN_ERR "trn_watchdog[%d]: LOCKED(workLock) \n");
	if (lock_debug_lock(&record_list_lock))
		printk(KERN_ERR "trn_watchdog[%d] LOCKED(record_list_lock) \n", TRN_VERSION_BUILD);
	else
		spin_unlock(&record_list_lock);

	if (!lock_debug_registry_lock())
		return;
	get_all_sessions(&sessions);
	up(&session_list_lock);
	hold_point("watchdog.walk.listed");
	// From here only per-session locks are tried, none of which a holder
	// takes while it waits for a stop.
	list_for_each_entry(sn, &sessions, list) lock_debug_session(sn->cs, listing);
	put_cow_sessions(&sessions);
}

int lock_debug_thread(void *data)
{
	current->flags |= PF_NOFREEZE;
	set_user_nice(current, -20);
	printk(KERN_INFO "%s: INFO: trn_watchdog: started.\n", TRN_TAG);
	complete(&lock_wait_done);

	while (!kthread_should_stop()) {
		long ret = wait_event_interruptible_timeout(lock_wait,
							    atomic_read(&lock_wait_count) ||
								atomic_read(&lock_print_count) ||
								atomic_read(&global_shutdown),
							    msecs_to_jiffies(LOCK_DEBUG_PERIOD_MS));
		bool listing = false;
		if (kthread_should_stop())
			break;
		if (ret != 0 && !atomic_read(&lock_print_count)) {
			atomic_dec(&lock_wait_count);
			continue;
		}
		if (atomic_read(&lock_print_count)) {
			printk(KERN_ERR "%s: ERROR: -- listing trn debug info --\n", TRN_TAG);
			printk(KERN_ERR "%s: ERROR: trn_watchdog: total_cow_pages: %d\n", TRN_TAG,
			       atomic_read(&total_cow_pages));
			atomic_dec(&lock_print_count);
			listing = true;
		}
		lock_debug_walk(listing);
	}
	printk(KERN_INFO "%s: INFO: trn_watchdog: stopped.\n", TRN_TAG);
	return 0;
}

int ioctl_list_locks(void)
{
	atomic_inc(&lock_print_count);
	wake_up(&lock_wait);
	return 0;
}

int handle_ioctlListLokcs(unsigned long arg)
{
	return ioctl_list_locks();
}
