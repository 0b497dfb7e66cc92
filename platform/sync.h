// Synchronisation with the kernel's semantics: spin locks, counting
// semaphores, read-write semaphores, mutexes, wait queues and completions.
//
// Every record here may live in zero-filled memory once its init function
// (or static initialiser) has run, and none of them owns host resources, so
// they can sit inside kzalloc'ed driver records.
//
// Debug checks (always on): taking a sleeping lock, sleeping, or allocating
// with a sleeping class while the calling task holds a spin lock, or while it
// runs a completion function called from a device's completion context, is
// reported with the call site (plat_debug_violation; see below). Sleeping
// operations take the call site as defaulted trailing arguments.
#pragma once

#include "list.h"
#include "types.h"

struct task_struct;

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
// Added to TASK_UNINTERRUPTIBLE: a fatal signal (SIGKILL) still ends the sleep.
#define TASK_WAKEKILL 128
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)

// ---- debug context checks ----

// Reports a context violation when the caller may not sleep here.
void plat_might_sleep(const char *file, int line);
#define might_sleep() plat_might_sleep(__FILE__, __LINE__)
// Number of context violations reported since start (or the last reset).
long plat_debug_violations(void);
void plat_reset_debug_violations(void);
// Marks the calling task as running in a device's completion context until
// the matching exit (nests). bio_endio does this around a completion function.
void plat_enter_completion_context(void);
void plat_exit_completion_context(void);
// True while the calling task holds a spin lock or runs in completion context.
bool plat_in_atomic(void);
bool in_interrupt(void);

// ---- spin locks ----
// A busy-waiting lock. Never sleep while holding one. The irqsave forms store
// a flags word for the matching restore, as the kernel's do.
typedef struct {
	int locked;
} spinlock_t;

#define __SPIN_LOCK_UNLOCKED(name) {0}
#define DEFINE_SPINLOCK(name) spinlock_t name = {0}

static inline void spin_lock_init(spinlock_t *lock) { lock->locked = 0; }
void spin_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);
// Returns 1 when the lock was taken, 0 when it is held elsewhere.
int spin_trylock(spinlock_t *lock);
bool spin_is_locked(spinlock_t *lock);
#define spin_lock_irqsave(lock, flags) \
	do { \
		(flags) = 0; \
		spin_lock(lock); \
	} while (0)
#define spin_unlock_irqrestore(lock, flags) \
	do { \
		(void)(flags); \
		spin_unlock(lock); \
	} while (0)
#define spin_lock_irq(lock) spin_lock(lock)
#define spin_unlock_irq(lock) spin_unlock(lock)
#define spin_lock_bh(lock) spin_lock(lock)
#define spin_unlock_bh(lock) spin_unlock(lock)
#define spin_trylock_irqsave(lock, flags) ({ (flags) = 0; spin_trylock(lock); })

// ---- counting semaphores ----
// The count word holds the units up (low 32 bits) and the number of tasks
// queued on wait_list (high 32 bits), so that a take or release with nobody
// queued is one atomic operation on it and takes no lock.
struct semaphore {
	spinlock_t lock; // guards wait_list and the waiters on it
	unsigned long long count;
	struct list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n) {{0}, (n), LIST_HEAD_INIT((name).wait_list)}
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

void sema_init(struct semaphore *sem, int val);
// Takes the semaphore, sleeping uninterruptibly while its count is 0.
void down(struct semaphore *sem, const char *file = __builtin_FILE(), int line = __builtin_LINE());
// As down, but a pending signal ends the wait with -EINTR (also when one is
// pending before the call and the count is 0). Returns 0 when taken.
int down_interruptible(struct semaphore *sem, const char *file = __builtin_FILE(), int line = __builtin_LINE());
// As down_interruptible, but only a fatal signal (SIGKILL) ends the wait.
int down_killable(struct semaphore *sem, const char *file = __builtin_FILE(), int line = __builtin_LINE());
// Returns 0 when taken, 1 when the count was 0 (does not sleep).
int down_trylock(struct semaphore *sem);
// Returns 0 when taken, -ETIME when `jiffies` passed first.
int down_timeout(struct semaphore *sem, long jiffies_, const char *file = __builtin_FILE(), int line = __builtin_LINE());
// Releases the semaphore, handing it to the longest waiter. Does not sleep;
// may be called from completion context. With nobody waiting, down and
// down_trylock on a free semaphore and up are each one atomic operation.
void up(struct semaphore *sem);

// ---- read-write semaphores ----
// Readers share, a writer excludes; a waiting writer blocks new readers.
struct rw_semaphore {
	spinlock_t wait_lock;
	long count;  // > 0 readers, -1 a writer, 0 free
	int writers_waiting;
	struct list_head wait_list;
};
#define __RWSEM_INITIALIZER(name) {{0}, 0, 0, LIST_HEAD_INIT((name).wait_list)}
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)
void init_rwsem(struct rw_semaphore *sem);
void down_read(struct rw_semaphore *sem, const char *file = __builtin_FILE(), int line = __builtin_LINE());
int down_read_trylock(struct rw_semaphore *sem);  // 1 taken, 0 not
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem, const char *file = __builtin_FILE(), int line = __builtin_LINE());
int down_write_trylock(struct rw_semaphore *sem);  // 1 taken, 0 not
void up_write(struct rw_semaphore *sem);

// ---- mutexes ----
// A sleeping lock with an owner; it must be released by the task that took it.
struct mutex {
	struct semaphore sem;
	struct task_struct *owner;
};
#define __MUTEX_INITIALIZER(name) {__SEMAPHORE_INITIALIZER((name).sem, 1), NULL}
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)
void mutex_init(struct mutex *lock);
void mutex_lock(struct mutex *lock, const char *file = __builtin_FILE(), int line = __builtin_LINE());
// Returns 0 when taken, -EINTR when a signal ended the wait.
int mutex_lock_interruptible(struct mutex *lock, const char *file = __builtin_FILE(), int line = __builtin_LINE());
int mutex_trylock(struct mutex *lock);  // 1 taken, 0 not
void mutex_unlock(struct mutex *lock);
bool mutex_is_locked(struct mutex *lock);

// ---- wait queues ----
struct wait_queue_entry;
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wait, unsigned mode, int flags, void *key);

#define WQ_FLAG_EXCLUSIVE 0x01

typedef struct wait_queue_entry {
	unsigned int flags;
	void *private_;  // the waiting task
	wait_queue_func_t func;
	struct list_head task_list;
} wait_queue_t;

typedef struct {
	spinlock_t lock;
	int queued;  // entries on task_list; changed under lock, read without it by wakers
	struct list_head task_list;
} wait_queue_head_t;

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {{0}, 0, LIST_HEAD_INIT((name).task_list)}
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

void init_waitqueue_head(wait_queue_head_t *q);
// Wakes the task and unlinks the entry from its queue.
int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key);
int default_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key);

#define DEFINE_WAIT(name) \
	wait_queue_t name = {0, get_current(), autoremove_wake_function, LIST_HEAD_INIT((name).task_list)}

// Queues the entry (if not queued) and sets the current task's state.
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state);
// Sets TASK_RUNNING and unqueues the entry if still queued.
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);
void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
bool waitqueue_active(wait_queue_head_t *q);

// Wakes sleepers in `mode`: every non-exclusive one and up to nr exclusive
// ones (0 = all). Does not sleep; may be called from completion context.
void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr, void *key);
#define wake_up(q) __wake_up(q, TASK_NORMAL, 1, NULL)
#define wake_up_nr(q, nr) __wake_up(q, TASK_NORMAL, nr, NULL)
#define wake_up_all(q) __wake_up(q, TASK_NORMAL, 0, NULL)
#define wake_up_interruptible(q) __wake_up(q, TASK_INTERRUPTIBLE, 1, NULL)
#define wake_up_interruptible_all(q) __wake_up(q, TASK_INTERRUPTIBLE, 0, NULL)

// Current-task helpers used by the wait_event macros.
struct task_struct *get_current(void);
bool plat_current_signal_pending(void);
long plat_schedule_timeout_at(long timeout, const char *file, int line);
void plat_schedule_at(const char *file, int line);


// Sleeps uninterruptibly until condition is true. It may sleep.
#define wait_event(wq, condition) \
	do { \
		if (condition) \
			break; \
		DEFINE_WAIT(__wait); \
		for (;;) { \
			prepare_to_wait(&(wq), &__wait, TASK_UNINTERRUPTIBLE); \
			if (condition) \
				break; \
			plat_schedule_at(__FILE__, __LINE__); \
		} \
		finish_wait(&(wq), &__wait); \
	} while (0)

// Sleeps until condition is true or a signal is pending: 0, or -ERESTARTSYS.
#define wait_event_interruptible(wq, condition) \
	({ \
		int __ret = 0; \
		if (!(condition)) { \
			DEFINE_WAIT(__wait); \
			for (;;) { \
				prepare_to_wait(&(wq), &__wait, TASK_INTERRUPTIBLE); \
				if (condition) \
					break; \
				if (plat_current_signal_pending()) { \
					__ret = -ERESTARTSYS; \
					break; \
				} \
				plat_schedule_at(__FILE__, __LINE__); \
			} \
			finish_wait(&(wq), &__wait); \
		} \
		__ret; \
	})

// Sleeps until condition is true, the time-out (jiffies) ran out, or a signal
// is pending. Results: the jiffies left (>= 1) when the condition became true
// in time; 1 when it became true just as the time ran out; 0 when the time ran
// out with the condition false; -ERESTARTSYS on a signal.
#define wait_event_interruptible_timeout(wq, condition, timeout) \
	({ \
		long __ret = (timeout); \
		if (!(condition)) { \
			DEFINE_WAIT(__wait); \
			for (;;) { \
				prepare_to_wait(&(wq), &__wait, TASK_INTERRUPTIBLE); \
				if (condition) \
					break; \
				if (plat_current_signal_pending()) { \
					__ret = -ERESTARTSYS; \
					break; \
				} \
				__ret = plat_schedule_timeout_at(__ret, __FILE__, __LINE__); \
				if (!__ret) { \
					if (condition) \
						__ret = 1; \
					break; \
				} \
			} \
			finish_wait(&(wq), &__wait); \
		} else if (__ret == 0) { \
			__ret = 1; \
		} \
		__ret; \
	})

// Uninterruptible form: jiffies left (>= 1) when true in time, 1 when true at
// the time-out, 0 when the time ran out.
#define wait_event_timeout(wq, condition, timeout) \
	({ \
		long __ret = (timeout); \
		if (!(condition)) { \
			DEFINE_WAIT(__wait); \
			for (;;) { \
				prepare_to_wait(&(wq), &__wait, TASK_UNINTERRUPTIBLE); \
				if (condition) \
					break; \
				__ret = plat_schedule_timeout_at(__ret, __FILE__, __LINE__); \
				if (!__ret) { \
					if (condition) \
						__ret = 1; \
					break; \
				} \
			} \
			finish_wait(&(wq), &__wait); \
		} else if (__ret == 0) { \
			__ret = 1; \
		} \
		__ret; \
	})

// ---- completions ----
struct completion {
	unsigned int done;
	wait_queue_head_t wait;
};
#define COMPLETION_INITIALIZER(work) {0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait)}
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)

void init_completion(struct completion *x);
static inline void reinit_completion(struct completion *x) { x->done = 0; }
#define INIT_COMPLETION(x) ((x).done = 0)
// Waits (uninterruptibly) for one complete(). It may sleep.
void wait_for_completion(struct completion *x, const char *file = __builtin_FILE(), int line = __builtin_LINE());
// Returns the jiffies left (>= 1) when completed in time, 0 on time-out.
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout,
					  const char *file = __builtin_FILE(), int line = __builtin_LINE());
// 0 when completed, -ERESTARTSYS on a signal.
int wait_for_completion_interruptible(struct completion *x, const char *file = __builtin_FILE(),
				      int line = __builtin_LINE());
// >= 1 jiffies left, 0 on time-out, -ERESTARTSYS on a signal.
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout,
					       const char *file = __builtin_FILE(), int line = __builtin_LINE());
// Releases one waiter (or the next wait). Does not sleep; completion-context safe.
void complete(struct completion *x);
// Releases every current and future waiter.
void complete_all(struct completion *x);
bool completion_done(struct completion *x);
bool try_wait_for_completion(struct completion *x);
