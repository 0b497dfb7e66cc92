// Spin locks, semaphores, read-write semaphores, mutexes, wait queues,
// completions and the sleeping-context checks.
//
// Every sleeping lock keeps a FIFO list of waiter records that live on the
// waiters' stacks, guarded by the lock's own spin lock. Read-write
// semaphores hand the lock to the waiters at the head directly; counting
// semaphores (and the mutexes built on them) let running takers overtake a
// waiter during its first millisecond of waiting (see below).

#include <sched.h>

#include <atomic>
#include <chrono>
#include <climits>

#include "platform/sync.h"
#include "platform/perturb.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/sched_internal.h"

// Waiter records sit on the waiting task's stack while linked into a lock's
// queue; they are always unlinked before the waiter returns.
#ifndef __clang__ // gcc's warning only
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif

// ---- debug context checks ----

namespace {

// One thread runs one task, so these are the calling task's counters.
thread_local int tl_spin_held;          // spin locks held
thread_local int tl_completion_depth;   // nested completion contexts
std::atomic<long> violations{0};

} // namespace

void plat_might_sleep(const char *file, int line)
{
	plat_tl_sleep_file = file;
	plat_tl_sleep_line = line;
	int held = tl_spin_held;
	int depth = tl_completion_depth;
	if (likely(!held && !depth))
		return;
	struct task_struct *t = get_current();
	char comm[TASK_COMM_LEN];
	get_task_comm(comm, t);
	violations++;
	const char *why = held ? "spin lock held" : "in completion context";
	printk(KERN_ERR "BUG: sleeping function called from invalid context at %s:%d\n", file, line);
	printk(KERN_ERR "%s: spin locks held: %d, completion context: %d, pid: %d, name: %s\n", why, held, depth,
	       t->pid, comm);
	fprintf(stderr, "BUG: sleeping function called from invalid context at %s:%d\n", file, line);
	fprintf(stderr, "%s: spin locks held: %d, completion context: %d, pid: %d, name: %s\n", why, held, depth,
		t->pid, comm);
}

long plat_debug_violations(void) { return violations.load(); }

void plat_reset_debug_violations(void) { violations.store(0); }

void plat_enter_completion_context(void) { tl_completion_depth++; }

void plat_exit_completion_context(void)
{
	if (tl_completion_depth > 0)
		tl_completion_depth--;
}

bool plat_in_atomic(void) { return tl_spin_held > 0 || tl_completion_depth > 0; }

bool in_interrupt(void) { return tl_completion_depth > 0; }

// ---- spin locks ----

// Perturbation points (perturb.h) of the locks come before a take and
// after a give-back: a task that arrives late or leaves late opens the
// windows between two critical sections and after a lock is dropped.

void spin_lock(spinlock_t *lock)
{
	unsigned int spins = 0;
	plat_perturb_point(PERTURB_LOCK);
	while (__atomic_exchange_n(&lock->locked, 1, __ATOMIC_ACQUIRE)) {
		while (__atomic_load_n(&lock->locked, __ATOMIC_RELAXED)) {
			// The holder may be descheduled on a busy machine: give way
			// once it has held the lock for longer than a critical
			// section takes.
			if (++spins < 1024)
				plat_cpu_relax();
			else
				sched_yield();
		}
	}
	tl_spin_held++;
}

void spin_unlock(spinlock_t *lock)
{
	if (tl_spin_held > 0)
		tl_spin_held--;
	__atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
	plat_perturb_point(PERTURB_LOCK);
}

int spin_trylock(spinlock_t *lock)
{
	plat_perturb_point(PERTURB_LOCK);
	if (__atomic_load_n(&lock->locked, __ATOMIC_RELAXED) ||
	    __atomic_exchange_n(&lock->locked, 1, __ATOMIC_ACQUIRE))
		return 0;
	tl_spin_held++;
	return 1;
}

bool spin_is_locked(spinlock_t *lock) { return __atomic_load_n(&lock->locked, __ATOMIC_RELAXED) != 0; }

// ---- counting semaphores ----
//
// A release gives the unit back and wakes the longest waiter, which takes it
// when it runs; a task that is running already may take the unit first, as
// with the kernel's mutexes. Handing the unit to a sleeping waiter on every
// release would leave the semaphore held by nobody for as long as that
// waiter needs to wake, with every other taker queued behind it. A waiter
// that was woken and found the unit gone after waiting SEM_OVERTAKE or
// longer is handed the next one directly, so no waiter is overtaken for
// much longer than that.

namespace {

struct semaphore_waiter {
	struct list_head list;
	struct task_struct *task;
	bool up;       // up() handed the unit to this waiter (and unlinked it)
	bool woken;    // up() woke this waiter to take a unit it gave back
	bool handoff;  // waited too long: the next up() hands the unit over
	std::chrono::steady_clock::time_point since;  // when it began to wait
};

// A waiter may be overtaken by running takers for this long; after that the
// next up() hands the unit to it directly. Handing over sooner leaves the
// semaphore held by a task that is still waking up, with every running
// taker queued behind it, on every contended release.
constexpr auto SEM_OVERTAKE = std::chrono::milliseconds(1);

// The count is taken and given back with atomic operations, so that a
// running taker never needs the spin lock to take a unit, and a release
// with nobody queued never needs it either: the lock guards only the list
// of sleeping waiters. The word counts the queued waiters beside the units
// (sync.h); a waiter counts itself under the lock before it tests the
// units, and a release that sees a waiter counted takes the lock, so a
// unit given back while a waiter queues is either taken by it or followed
// by its wake-up. A release that wakes a sleeper makes its unit available
// before the wake-up (a system call when the sleeper has blocked), so
// running takers do not wait for that.
constexpr unsigned long long SEM_UNITS = 0xffffffffULL;
constexpr unsigned long long SEM_WAITER = 1ULL << 32;

inline void sem_set_count(struct semaphore *sem, unsigned int n) { __atomic_store_n(&sem->count, n, __ATOMIC_RELEASE); }

// Takes a unit when one is up.
inline bool sem_try_take(struct semaphore *sem)
{
	unsigned long long c = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
	while (c & SEM_UNITS)
		if (__atomic_compare_exchange_n(&sem->count, &c, c - 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			return true;
	return false;
}

inline bool sem_has_unit(struct semaphore *sem)
{
	return __atomic_load_n(&sem->count, __ATOMIC_RELAXED) & SEM_UNITS;
}

// Gives a unit back when nobody is queued; false when someone is.
inline bool sem_try_give(struct semaphore *sem)
{
	unsigned long long c = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
	while (!(c & ~SEM_UNITS))
		if (__atomic_compare_exchange_n(&sem->count, &c, c + 1, true, __ATOMIC_RELEASE,
						__ATOMIC_RELAXED))
			return true;
	return false;
}

// Links a waiter at the tail and counts it; sem->lock held.
inline void sem_queue(struct semaphore *sem, struct list_head *entry)
{
	list_add_tail(entry, &sem->wait_list);
	__atomic_fetch_add(&sem->count, SEM_WAITER, __ATOMIC_RELAXED);
}

// Unlinks a waiter and uncounts it; sem->lock held.
inline void sem_unqueue(struct semaphore *sem, struct list_head *entry)
{
	list_del(entry);
	__atomic_fetch_sub(&sem->count, SEM_WAITER, __ATOMIC_RELAXED);
}

// Wakes the first waiter not woken yet to take a unit that is up. sem->lock held.
void sem_wake_next(struct semaphore *sem)
{
	struct semaphore_waiter *w;
	list_for_each_entry(w, &sem->wait_list, list)
	{
		if (!w->woken) {
			w->woken = true;
			wake_up_process(w->task);
			return;
		}
	}
}

// Waits for a unit; sem->lock held on entry and on return. Returns 0 when
// the unit was taken, -EINTR on a signal `state` admits, -ETIME when
// `timeout` jiffies passed. Every release takes sem->lock after giving its
// unit back, and this waiter tests the count under the lock after queueing,
// so a unit given back while it queues is either taken here or followed by
// a wake-up.
int __down_common(struct semaphore *sem, long state, long timeout)
{
	struct semaphore_waiter waiter;
	waiter.task = get_current();
	waiter.up = false;
	waiter.woken = false;
	waiter.handoff = false;
	waiter.since = std::chrono::steady_clock::now();
	sem_queue(sem, &waiter.list);
	int ret;
	for (;;) {
		if (sem_try_take(sem)) {
			sem_unqueue(sem, &waiter.list);
			return 0;
		}
		if (signal_pending_state(state, waiter.task)) {
			ret = -EINTR;
			break;
		}
		if (timeout <= 0) {
			ret = -ETIME;
			break;
		}
		set_current_state(state);
		spin_unlock(&sem->lock);
		timeout = plat_sleep_timeout(timeout);
		spin_lock(&sem->lock);
		if (waiter.up)
			return 0;
		if (sem_try_take(sem)) {
			sem_unqueue(sem, &waiter.list);
			return 0;
		}
		if (waiter.woken && std::chrono::steady_clock::now() - waiter.since >= SEM_OVERTAKE)
			waiter.handoff = true;
		waiter.woken = false;
	}
	sem_unqueue(sem, &waiter.list);
	// A unit this waiter was woken for goes to the next one.
	if (sem_has_unit(sem))
		sem_wake_next(sem);
	return ret;
}

// A taker that finds no unit first watches the count for up to 50 us (most
// holds are shorter than a sleep and a wake-up), as far as the spinning
// bound allows. True when it took a unit. 50 rather than 10: with eight
// tasks queueing on one semaphore held for about a microsecond each, a
// taker often waits several holds, and one that gave up slept and paid a
// wake-up; 8-writer rewrites through the driver's module-wide semaphores
// ran about 1.5 times faster with 50 (alternating runs of the benchmark).
bool sem_spin_take(struct semaphore *sem)
{
	return plat_spin_until(50, [sem] { return sem_try_take(sem); });
}

int down_state(struct semaphore *sem, long state, long timeout, const char *file, int line)
{
	plat_might_sleep(file, line);
	plat_perturb_point(PERTURB_LOCK);
	if (likely(sem_try_take(sem)) || sem_spin_take(sem))
		return 0;
	spin_lock(&sem->lock);
	int ret = __down_common(sem, state, timeout);
	spin_unlock(&sem->lock);
	return ret;
}

} // namespace

void sema_init(struct semaphore *sem, int val)
{
	spin_lock_init(&sem->lock);
	sem_set_count(sem, (unsigned int)val);
	INIT_LIST_HEAD(&sem->wait_list);
}

void down(struct semaphore *sem, const char *file, int line)
{
	down_state(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, file, line);
}

int down_interruptible(struct semaphore *sem, const char *file, int line)
{
	return down_state(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, file, line);
}

int down_killable(struct semaphore *sem, const char *file, int line)
{
	return down_state(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT, file, line);
}

int down_timeout(struct semaphore *sem, long jiffies_, const char *file, int line)
{
	return down_state(sem, TASK_UNINTERRUPTIBLE, jiffies_, file, line);
}

int down_trylock(struct semaphore *sem)
{
	plat_perturb_point(PERTURB_LOCK);
	return sem_try_take(sem) ? 0 : 1;
}

void up(struct semaphore *sem)
{
	if (likely(sem_try_give(sem))) {
		plat_perturb_point(PERTURB_LOCK);
		return;
	}
	spin_lock(&sem->lock);
	struct semaphore_waiter *first =
		list_empty(&sem->wait_list) ? NULL : list_first_entry(&sem->wait_list, struct semaphore_waiter, list);
	if (first && first->handoff) {
		sem_unqueue(sem, &first->list);
		first->up = true;
		wake_up_process(first->task);
	} else {
		__atomic_fetch_add(&sem->count, 1, __ATOMIC_RELEASE);
		if (first)
			sem_wake_next(sem);
	}
	spin_unlock(&sem->lock);
	plat_perturb_point(PERTURB_LOCK);
}

// ---- read-write semaphores ----

namespace {

struct rwsem_waiter {
	struct list_head list;
	struct task_struct *task;
	bool write;
	bool granted;
};

// Grants the semaphore to the waiters at the head of the queue: one writer,
// or every reader up to the first writer. wait_lock held.
void rwsem_grant(struct rw_semaphore *sem)
{
	while (!list_empty(&sem->wait_list)) {
		struct rwsem_waiter *w = list_first_entry(&sem->wait_list, struct rwsem_waiter, list);
		bool write = w->write;
		if (write) {
			if (sem->count != 0)
				break;
			sem->count = -1;
			sem->writers_waiting--;
		} else {
			if (sem->count < 0)
				break;
			sem->count++;
		}
		list_del(&w->list);
		w->granted = true;
		wake_up_process(w->task);
		if (write)
			break;
	}
}

// Queues the caller and sleeps until granted; wait_lock held on entry and return.
void rwsem_wait(struct rw_semaphore *sem, bool write)
{
	struct rwsem_waiter waiter;
	waiter.task = get_current();
	waiter.write = write;
	waiter.granted = false;
	list_add_tail(&waiter.list, &sem->wait_list);
	if (write)
		sem->writers_waiting++;
	while (!waiter.granted) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		spin_unlock(&sem->wait_lock);
		plat_sleep_timeout(MAX_SCHEDULE_TIMEOUT);
		spin_lock(&sem->wait_lock);
	}
}

} // namespace

void init_rwsem(struct rw_semaphore *sem)
{
	spin_lock_init(&sem->wait_lock);
	sem->count = 0;
	sem->writers_waiting = 0;
	INIT_LIST_HEAD(&sem->wait_list);
}

void down_read(struct rw_semaphore *sem, const char *file, int line)
{
	plat_might_sleep(file, line);
	plat_perturb_point(PERTURB_LOCK);
	spin_lock(&sem->wait_lock);
	if (sem->count >= 0 && list_empty(&sem->wait_list))
		sem->count++;
	else
		rwsem_wait(sem, false);
	spin_unlock(&sem->wait_lock);
}

int down_read_trylock(struct rw_semaphore *sem)
{
	int ret = 0;
	plat_perturb_point(PERTURB_LOCK);
	spin_lock(&sem->wait_lock);
	if (sem->count >= 0 && list_empty(&sem->wait_list)) {
		sem->count++;
		ret = 1;
	}
	spin_unlock(&sem->wait_lock);
	return ret;
}

void up_read(struct rw_semaphore *sem)
{
	spin_lock(&sem->wait_lock);
	if (--sem->count == 0)
		rwsem_grant(sem);
	spin_unlock(&sem->wait_lock);
	plat_perturb_point(PERTURB_LOCK);
}

void down_write(struct rw_semaphore *sem, const char *file, int line)
{
	plat_might_sleep(file, line);
	plat_perturb_point(PERTURB_LOCK);
	spin_lock(&sem->wait_lock);
	if (sem->count == 0 && list_empty(&sem->wait_list))
		sem->count = -1;
	else
		rwsem_wait(sem, true);
	spin_unlock(&sem->wait_lock);
}

int down_write_trylock(struct rw_semaphore *sem)
{
	int ret = 0;
	plat_perturb_point(PERTURB_LOCK);
	spin_lock(&sem->wait_lock);
	if (sem->count == 0 && list_empty(&sem->wait_list)) {
		sem->count = -1;
		ret = 1;
	}
	spin_unlock(&sem->wait_lock);
	return ret;
}

void up_write(struct rw_semaphore *sem)
{
	spin_lock(&sem->wait_lock);
	sem->count = 0;
	rwsem_grant(sem);
	spin_unlock(&sem->wait_lock);
	plat_perturb_point(PERTURB_LOCK);
}

// ---- mutexes ----

void mutex_init(struct mutex *lock)
{
	sema_init(&lock->sem, 1);
	lock->owner = NULL;
}

void mutex_lock(struct mutex *lock, const char *file, int line)
{
	down(&lock->sem, file, line);
	__atomic_store_n(&lock->owner, get_current(), __ATOMIC_RELAXED);
}

int mutex_lock_interruptible(struct mutex *lock, const char *file, int line)
{
	int ret = down_interruptible(&lock->sem, file, line);
	if (ret)
		return ret;
	__atomic_store_n(&lock->owner, get_current(), __ATOMIC_RELAXED);
	return 0;
}

int mutex_trylock(struct mutex *lock)
{
	if (down_trylock(&lock->sem))
		return 0;
	__atomic_store_n(&lock->owner, get_current(), __ATOMIC_RELAXED);
	return 1;
}

void mutex_unlock(struct mutex *lock)
{
	WARN_ON(__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != get_current());
	__atomic_store_n(&lock->owner, (struct task_struct *)NULL, __ATOMIC_RELAXED);
	up(&lock->sem);
}

bool mutex_is_locked(struct mutex *lock)
{
	return !sem_has_unit(&lock->sem);
}

// ---- wait queues ----
//
// A queue counts its entries, so that a wake-up of an empty queue (the
// common case of a busy driver's signals) takes no lock: the waker changed
// the condition before it looks at the count, and a sleeper queues itself
// before it tests the condition, both behind full barriers.

namespace {

void wq_count(wait_queue_head_t *q, int delta) { __atomic_store_n(&q->queued, q->queued + delta, __ATOMIC_RELAXED); }

void wq_link(wait_queue_head_t *q, wait_queue_t *wait, bool tail)
{
	if (tail)
		list_add_tail(&wait->task_list, &q->task_list);
	else
		list_add(&wait->task_list, &q->task_list);
	wq_count(q, 1);
}

void wq_unlink(wait_queue_head_t *q, wait_queue_t *wait)
{
	list_del_init(&wait->task_list);
	wq_count(q, -1);
}

} // namespace

void init_waitqueue_head(wait_queue_head_t *q)
{
	spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
	__atomic_store_n(&q->queued, 0, __ATOMIC_RELAXED);
}

int default_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	return wake_up_state((struct task_struct *)wait->private_, mode);
}

int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	int ret = default_wake_function(wait, mode, sync, key);
	if (ret)
		list_del_init(&wait->task_list);
	return ret;
}

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	spin_lock(&q->lock);
	// Under the lock: a waker may be reading the flags of a still-queued entry.
	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	if (list_empty(&wait->task_list))
		wq_link(q, wait, false);
	set_current_state(state);
	spin_unlock(&q->lock);
}

void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	spin_lock(&q->lock);
	// Under the lock: a waker may be reading the flags of a still-queued entry.
	wait->flags |= WQ_FLAG_EXCLUSIVE;
	if (list_empty(&wait->task_list))
		wq_link(q, wait, true);
	set_current_state(state);
	spin_unlock(&q->lock);
}

void finish_wait(wait_queue_head_t *q, wait_queue_t *wait)
{
	set_current_state(TASK_RUNNING);
	// Always under the lock: a waker may be unlinking the entry right now.
	spin_lock(&q->lock);
	if (!list_empty(&wait->task_list))
		wq_unlink(q, wait);
	spin_unlock(&q->lock);
}

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock(&q->lock);
	wq_link(q, wait, false);
	spin_unlock(&q->lock);
	plat_full_barrier();
}

void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	spin_lock(&q->lock);
	wq_unlink(q, wait);
	spin_unlock(&q->lock);
}

bool waitqueue_active(wait_queue_head_t *q)
{
	spin_lock(&q->lock);
	bool active = !list_empty(&q->task_list);
	spin_unlock(&q->lock);
	return active;
}

namespace {

// Wakes every non-exclusive waiter and up to nr exclusive ones (0: all). q->lock held.
void __wake_up_common(wait_queue_head_t *q, unsigned int mode, int nr, void *key)
{
	wait_queue_t *curr, *next;
	list_for_each_entry_safe(curr, next, &q->task_list, task_list)
	{
		unsigned int flags = curr->flags;
		int woken = curr->func(curr, mode, 0, key);
		// A wake function that unlinked the entry (the sleeper re-takes
		// q->lock before its entry goes, so it is still there to look at).
		if (list_empty(&curr->task_list))
			wq_count(q, -1);
		if (woken && (flags & WQ_FLAG_EXCLUSIVE) && !--nr)
			break;
	}
}

} // namespace

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr, void *key)
{
	plat_full_barrier();
	if (__atomic_load_n(&q->queued, __ATOMIC_RELAXED) == 0)
		return;
	// A point only where there is someone to wake: the wake-up of an empty
	// queue turns no interleaving and is the hot case.
	plat_perturb_point(PERTURB_WAKE);
	spin_lock(&q->lock);
	__wake_up_common(q, mode, nr, key);
	spin_unlock(&q->lock);
}

// ---- completions ----

void init_completion(struct completion *x)
{
	x->done = 0;
	init_waitqueue_head(&x->wait);
}

namespace {

// Waits for x->done in `state` for at most timeout jiffies and consumes one
// unit. Returns the jiffies left (>= 1) when done, 0 on time-out,
// -ERESTARTSYS on a signal the state admits.
long do_wait_for_common(struct completion *x, long timeout, long state)
{
	spin_lock(&x->wait.lock);
	if (!x->done) {
		wait_queue_t wait;
		wait.flags = WQ_FLAG_EXCLUSIVE;
		wait.private_ = get_current();
		wait.func = default_wake_function;
		wq_link(&x->wait, &wait, true);
		do {
			if (signal_pending_state(state, (struct task_struct *)wait.private_)) {
				timeout = -ERESTARTSYS;
				break;
			}
			set_current_state(state);
			spin_unlock(&x->wait.lock);
			timeout = plat_sleep_timeout(timeout);
			spin_lock(&x->wait.lock);
		} while (!x->done && timeout);
		wq_unlink(&x->wait, &wait);
		if (!x->done) {
			spin_unlock(&x->wait.lock);
			return timeout;
		}
	}
	if (x->done != UINT_MAX)
		x->done--;
	spin_unlock(&x->wait.lock);
	return timeout ? timeout : 1;
}

long clamp_timeout(unsigned long timeout) { return timeout > (unsigned long)LONG_MAX ? LONG_MAX : (long)timeout; }

} // namespace

void wait_for_completion(struct completion *x, const char *file, int line)
{
	plat_might_sleep(file, line);
	do_wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout, const char *file, int line)
{
	plat_might_sleep(file, line);
	return (unsigned long)do_wait_for_common(x, clamp_timeout(timeout), TASK_UNINTERRUPTIBLE);
}

int wait_for_completion_interruptible(struct completion *x, const char *file, int line)
{
	plat_might_sleep(file, line);
	long t = do_wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
	return t == -ERESTARTSYS ? -ERESTARTSYS : 0;
}

long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout, const char *file,
					       int line)
{
	plat_might_sleep(file, line);
	return do_wait_for_common(x, clamp_timeout(timeout), TASK_INTERRUPTIBLE);
}

void complete(struct completion *x)
{
	plat_perturb_point(PERTURB_WAKE);
	spin_lock(&x->wait.lock);
	if (x->done != UINT_MAX)
		x->done++;
	__wake_up_common(&x->wait, TASK_NORMAL, 1, NULL);
	spin_unlock(&x->wait.lock);
}

void complete_all(struct completion *x)
{
	plat_perturb_point(PERTURB_WAKE);
	spin_lock(&x->wait.lock);
	x->done = UINT_MAX;
	__wake_up_common(&x->wait, TASK_NORMAL, 0, NULL);
	spin_unlock(&x->wait.lock);
}

bool completion_done(struct completion *x)
{
	spin_lock(&x->wait.lock);
	bool done = x->done != 0;
	spin_unlock(&x->wait.lock);
	return done;
}

bool try_wait_for_completion(struct completion *x)
{
	bool ret = false;
	spin_lock(&x->wait.lock);
	if (x->done) {
		if (x->done != UINT_MAX)
			x->done--;
		ret = true;
	}
	spin_unlock(&x->wait.lock);
	return ret;
}
