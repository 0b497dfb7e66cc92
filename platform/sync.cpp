// Spin locks, semaphores, read-write semaphores, mutexes, wait queues,
// completions and the sleeping-context checks.
//
// Every sleeping lock keeps a FIFO list of waiter records that live on the
// waiters' stacks, guarded by the lock's own spin lock; a release hands the
// lock to the waiter directly, so a newcomer cannot overtake it.

#include <sched.h>

#include <atomic>
#include <climits>

#include "platform/sync.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/sched_internal.h"

// Waiter records sit on the waiting task's stack while linked into a lock's
// queue; they are always unlinked before the waiter returns.
#pragma GCC diagnostic ignored "-Wdangling-pointer"

// ---- debug context checks ----

namespace {

// One thread runs one task, so these are the calling task's counters.
thread_local int tl_spin_held;          // spin locks held
thread_local int tl_completion_depth;   // nested completion contexts
std::atomic<long> violations{0};

inline void cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#endif
}

} // namespace

void plat_might_sleep(const char *file, int line)
{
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

void spin_lock(spinlock_t *lock)
{
	unsigned int spins = 0;
	while (__atomic_exchange_n(&lock->locked, 1, __ATOMIC_ACQUIRE)) {
		while (__atomic_load_n(&lock->locked, __ATOMIC_RELAXED)) {
			// The holder may be descheduled on a busy machine: give way.
			if (++spins < 64)
				cpu_relax();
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
}

int spin_trylock(spinlock_t *lock)
{
	if (__atomic_load_n(&lock->locked, __ATOMIC_RELAXED) ||
	    __atomic_exchange_n(&lock->locked, 1, __ATOMIC_ACQUIRE))
		return 0;
	tl_spin_held++;
	return 1;
}

bool spin_is_locked(spinlock_t *lock) { return __atomic_load_n(&lock->locked, __ATOMIC_RELAXED) != 0; }

// ---- counting semaphores ----

namespace {

struct semaphore_waiter {
	struct list_head list;
	struct task_struct *task;
	bool up;  // set by up() when it handed the unit to this waiter
};

// Waits for a unit; sem->lock held on entry and on return. Returns 0 when
// the unit was handed over, -EINTR on a signal `state` admits, -ETIME when
// `timeout` jiffies passed.
int __down_common(struct semaphore *sem, long state, long timeout)
{
	struct semaphore_waiter waiter;
	waiter.task = get_current();
	waiter.up = false;
	list_add_tail(&waiter.list, &sem->wait_list);
	for (;;) {
		if (signal_pending_state(state, waiter.task)) {
			list_del(&waiter.list);
			return -EINTR;
		}
		if (timeout <= 0) {
			list_del(&waiter.list);
			return -ETIME;
		}
		set_current_state(state);
		spin_unlock(&sem->lock);
		timeout = plat_sleep_timeout(timeout);
		spin_lock(&sem->lock);
		if (waiter.up)
			return 0;
	}
}

int down_state(struct semaphore *sem, long state, long timeout, const char *file, int line)
{
	int ret = 0;
	plat_might_sleep(file, line);
	spin_lock(&sem->lock);
	if (likely(sem->count > 0))
		sem->count--;
	else
		ret = __down_common(sem, state, timeout);
	spin_unlock(&sem->lock);
	return ret;
}

} // namespace

void sema_init(struct semaphore *sem, int val)
{
	spin_lock_init(&sem->lock);
	sem->count = (unsigned int)val;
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
	int ret = 1;
	spin_lock(&sem->lock);
	if (sem->count > 0) {
		sem->count--;
		ret = 0;
	}
	spin_unlock(&sem->lock);
	return ret;
}

void up(struct semaphore *sem)
{
	spin_lock(&sem->lock);
	if (list_empty(&sem->wait_list)) {
		sem->count++;
	} else {
		struct semaphore_waiter *w = list_first_entry(&sem->wait_list, struct semaphore_waiter, list);
		list_del(&w->list);
		w->up = true;
		wake_up_process(w->task);
	}
	spin_unlock(&sem->lock);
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
}

void down_write(struct rw_semaphore *sem, const char *file, int line)
{
	plat_might_sleep(file, line);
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
	spin_lock(&lock->sem.lock);
	bool locked = lock->sem.count == 0;
	spin_unlock(&lock->sem.lock);
	return locked;
}

// ---- wait queues ----

void init_waitqueue_head(wait_queue_head_t *q)
{
	spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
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
	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock(&q->lock);
	if (list_empty(&wait->task_list))
		list_add(&wait->task_list, &q->task_list);
	set_current_state(state);
	spin_unlock(&q->lock);
}

void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	wait->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock(&q->lock);
	if (list_empty(&wait->task_list))
		list_add_tail(&wait->task_list, &q->task_list);
	set_current_state(state);
	spin_unlock(&q->lock);
}

void finish_wait(wait_queue_head_t *q, wait_queue_t *wait)
{
	set_current_state(TASK_RUNNING);
	// Always under the lock: a waker may be unlinking the entry right now.
	spin_lock(&q->lock);
	if (!list_empty(&wait->task_list))
		list_del_init(&wait->task_list);
	spin_unlock(&q->lock);
}

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock(&q->lock);
	list_add(&wait->task_list, &q->task_list);
	spin_unlock(&q->lock);
}

void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	spin_lock(&q->lock);
	list_del_init(&wait->task_list);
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
		if (curr->func(curr, mode, 0, key) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr)
			break;
	}
}

} // namespace

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr, void *key)
{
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
		list_add_tail(&wait.task_list, &x->wait.task_list);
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
		list_del(&wait.task_list);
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
	spin_lock(&x->wait.lock);
	if (x->done != UINT_MAX)
		x->done++;
	__wake_up_common(&x->wait, TASK_NORMAL, 1, NULL);
	spin_unlock(&x->wait.lock);
}

void complete_all(struct completion *x)
{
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
