// Tasks, processes, kernel threads, signals, sleeping and time.
//
// Every thread that runs kernel-side code has a task record, reachable as
// `current`. Threads started through the platform (kthread_create,
// plat_thread_start) get theirs at start; any other thread is adopted on its
// first use of `current` as a thread of the host process (pid 1, "host").
//
// Sleeping follows the kernel's protocol: set_current_state() to
// TASK_INTERRUPTIBLE or TASK_UNINTERRUPTIBLE, test the condition, schedule().
// A wake-up between the state change and schedule() is not lost. An
// interruptible sleep also ends when a signal is pending for the task.
//
// Time: HZ jiffies per second of platform time. A test-only time scale
// (plat_set_time_scale) shrinks every sleep and time-out: with scale s, one
// second of platform time passes in s real seconds, and jiffies advance
// accordingly. The wall clock (current_kernel_time, get_seconds) is never
// scaled.
#pragma once

#include <csignal>
#include <ctime>

#include "list.h"
#include "sync.h"
#include "types.h"

#define HZ 1000
#define MAX_SCHEDULE_TIMEOUT LONG_MAX

#define TASK_COMM_LEN 16
#define KERNEL_NSIG 64  // signals per process (the host's _NSIG counts 65)

// Task flags (the kernel's values).
#define PF_EXITING 0x00000004
#define PF_MEMALLOC 0x00000800
#define PF_NOFREEZE 0x00008000
#define PF_LESS_THROTTLE 0x00100000
#define PF_KTHREAD 0x00200000

struct bio_list;
struct files_struct;
struct task_plat;

// One signal disposition. k_handler is SIG_DFL, SIG_IGN or a handler.
struct k_sigaction {
	void (*k_handler)(int);
};

// The signal dispositions of a process, guarded by siglock.
struct sighand_struct {
	spinlock_t siglock;
	struct k_sigaction action[KERNEL_NSIG];
};

// A process: pid, descriptor table, user address space, signal dispositions.
// Created with plat_process_create; its threads are started with
// plat_thread_start.
struct process {
	pid_t tgid;
	char comm[TASK_COMM_LEN];
	struct files_struct *files;      // descriptor table (fs.h)
	struct sighand_struct *sighand;  // 64 dispositions
	struct user_mm *mm;              // registered user memory (uaccess.h)
	void *host_data;                 // owner's private pointer (trnd)
};

struct task_struct {
	pid_t pid;   // thread id, unique
	pid_t tgid;  // process id
	char comm[TASK_COMM_LEN];
	unsigned int flags;  // PF_*
	int nice;            // -20..19
	volatile long state;
	// Requests submitted while a request function runs (block layer).
	struct bio_list *bio_list;
	struct process *proc;
	struct sighand_struct *sighand;  // == proc->sighand
	spinlock_t alloc_lock;           // task_lock()
	struct task_plat *plat;          // platform internals
};

// The calling thread's task.
struct task_struct *get_current(void);

// `current` reads like the kernel's: current->pid, (task_struct *)current.
struct plat_current_t {
	struct task_struct *operator->() const { return get_current(); }
	operator struct task_struct *() const { return get_current(); }
};
extern const plat_current_t current;

static inline pid_t task_pid_nr(struct task_struct *t) { return t->pid; }
static inline pid_t task_tgid_nr(struct task_struct *t) { return t->tgid; }

// The task lock guards comm (and other descriptive fields). Spins; does not sleep.
void task_lock(struct task_struct *p);
void task_unlock(struct task_struct *p);
// Copies the command name under the task lock; buf must hold TASK_COMM_LEN bytes.
char *get_task_comm(char *buf, struct task_struct *tsk);
// Sets the command name (cut to 15 characters) under the task lock.
void set_task_comm(struct task_struct *tsk, const char *name);

void set_user_nice(struct task_struct *p, long nice);
static inline int task_nice(const struct task_struct *p) { return p->nice; }

// ---- sleeping ----
void set_current_state_fn(long state);
#define set_current_state(s) set_current_state_fn(s)
#define __set_current_state(s) set_current_state_fn(s)

// Sleeps until woken when the current state is not TASK_RUNNING (or, for
// TASK_INTERRUPTIBLE, until a signal is pending); otherwise yields. Returns
// with the state TASK_RUNNING. It may sleep.
void schedule(const char *file = __builtin_FILE(), int line = __builtin_LINE());
// As schedule() but ends after `timeout` jiffies; returns the jiffies left
// (0 when the time ran out). MAX_SCHEDULE_TIMEOUT waits without limit.
long schedule_timeout(long timeout, const char *file = __builtin_FILE(), int line = __builtin_LINE());
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
// Makes p runnable if it sleeps; returns 1 when it was woken, 0 when it was running.
int wake_up_process(struct task_struct *p);
// Yields the processor (no sleep).
void yield(void);
// Yields when the task has had the processor for a whole time slice; 1 then.
int _cond_resched(void);
#define cond_resched() _cond_resched()
// Uninterruptible sleep of ms milliseconds of platform time. It may sleep.
void msleep(unsigned int msecs, const char *file = __builtin_FILE(), int line = __builtin_LINE());
// Interruptible sleep; returns the milliseconds left when a signal ended it.
unsigned long msleep_interruptible(unsigned int msecs);

// ---- time ----
struct plat_jiffies_t {
	operator unsigned long() const;
};
extern const plat_jiffies_t jiffies;
unsigned long get_jiffies(void);
unsigned long msecs_to_jiffies(unsigned int m);
unsigned int jiffies_to_msecs(unsigned long j);
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
// Wall-clock time (CLOCK_REALTIME), never scaled.
struct timespec current_kernel_time(void);
unsigned long get_seconds(void);
void getnstimeofday(struct timespec *ts);

// ---- signals ----
// Queues sig for p unless p's process ignores it (SIGKILL and SIGSTOP cannot
// be ignored); wakes p from an interruptible sleep. Returns 0.
int send_sig(int sig, struct task_struct *p, int priv);
// True when a signal is pending for p.
bool signal_pending(struct task_struct *p);
bool fatal_signal_pending(struct task_struct *p);
// Discards every pending signal of t (clears its pending-signal flag).
void flush_signals(struct task_struct *t);
// Disposition helpers on the current process.
void allow_signal(int sig);
void ignore_signals(struct task_struct *t);

// ---- kernel threads ----
// Creates a stopped kernel thread running threadfn(data), named from the
// format; returns the task or ERR_PTR(-ENOMEM). The thread starts running at
// wake_up_process. As in the kernel, it is a process of its own that ignores
// every signal until allow_signal, shares the host's descriptor table and has
// no user memory. It may sleep.
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char *namefmt, ...)
	__attribute__((format(printf, 4, 5)));
#define NUMA_NO_NODE (-1)
#define kthread_create(fn, data, ...) kthread_create_on_node(fn, data, NUMA_NO_NODE, __VA_ARGS__)
#define kthread_run(fn, data, ...) \
	({ \
		struct task_struct *__k = kthread_create(fn, data, __VA_ARGS__); \
		if (!IS_ERR(__k)) \
			wake_up_process(__k); \
		__k; \
	})
// Tells k to stop, wakes it and waits for it to end; returns threadfn's
// result (or -EINTR when the thread was never woken: it then never runs).
// Frees the task. It may sleep.
int kthread_stop(struct task_struct *k);
// True in a kernel thread once kthread_stop was called on it.
bool kthread_should_stop(void);
// Marks the current thread freezable (clears PF_NOFREEZE); returns 0.
bool set_freezable(void);
static inline bool try_to_freeze(void) { return false; }

// ---- processes and user threads (hosts and tests) ----

// Creates a process with an empty descriptor table, no user memory and every
// signal at its default disposition. comm names its threads.
struct process *plat_process_create(const char *comm);
// Closes every descriptor left open and frees the process. Its threads must
// have ended.
void plat_process_destroy(struct process *p);
// The host process that adopted threads belong to.
struct process *plat_host_process(void);

struct plat_thread;
// Starts a user thread of process p running fn(arg) with its own task; the
// task's comm is taken from name (or the process's comm when null).
struct plat_thread *plat_thread_start(struct process *p, void (*fn)(void *), void *arg, const char *name);
// Waits for the thread to end and frees its handle.
void plat_thread_join(struct plat_thread *t);
// The task of a started thread (valid until join).
struct task_struct *plat_thread_task(struct plat_thread *t);
// Moves the calling (adopted or started) thread into process p and renames
// it; used by hosts whose threads serve several user processes.
void plat_set_current_process(struct process *p, const char *comm);

// Sends sig to the live task with thread id tid (as send_sig); 0, or -ESRCH
// when no such task runs.
int plat_send_signal_tid(pid_t tid, int sig);

// Describes every live task for hang reports, one line each, sorted by
// thread id: pid, process id, command name, state and, for a sleeping task,
// how long it has slept and the place (file:line) of its sleeping call. emit
// runs after the task registry was released. Does not sleep.
void plat_tasks_describe(void (*emit)(const char *line, void *arg), void *arg);

// Time scale: s > 0 is the real duration of one platform second, in seconds
// (0.001 makes a 60 s wait take 60 ms). Default 1; the environment variable
// TRN_TIME_SCALE sets the initial value.
void plat_set_time_scale(double s);
double plat_get_time_scale(void);

// Fails the next n kthread creations with -ENOMEM (test aid).
void plat_fail_kthread_create(int n);

// Number of kernel threads created and not yet ended or reaped.
long plat_live_kthreads(void);
