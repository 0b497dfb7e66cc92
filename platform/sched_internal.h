// Scheduler internals shared by sched.cpp and sync.cpp; not for drivers.
#pragma once

#include <chrono>

#include "platform/sched.h"

// Sleeps the current task in the state it already set with set_current_state
// until it is woken, a signal that the state admits is pending, or `timeout`
// jiffies passed (MAX_SCHEDULE_TIMEOUT: no limit). Makes no context check:
// callers run plat_might_sleep at their own call site first. Returns the
// jiffies left (0 when the time ran out); the state is TASK_RUNNING after.
long plat_sleep_timeout(long timeout);

// Creation order of t among every task the platform made (0 for the first);
// and the order the next task will get.
u64 plat_task_order(struct task_struct *t);
u64 plat_next_task_order(void);
// The calling thread's task, or null when it has none yet (never adopts).
struct task_struct *plat_current_if_any(void);

// The place of the calling thread's most recent sleeping call (set by
// plat_might_sleep); plat_sleep_timeout publishes it in the task for
// plat_tasks_describe.
extern thread_local const char *plat_tl_sleep_file;
extern thread_local int plat_tl_sleep_line;

// Makes p runnable when its state has a bit of `state`; 1 when it was woken,
// 0 when it was not sleeping in such a state. Does not sleep.
int wake_up_state(struct task_struct *p, unsigned int state);

// True when p has a signal pending that ends a sleep in `state`
// (any signal for TASK_INTERRUPTIBLE, SIGKILL for TASK_WAKEKILL).
bool signal_pending_state(long state, struct task_struct *p);

// Bounds the tasks that spin at once before they sleep (half the host's
// CPUs), so that spinners never crowd out the tasks that would end their
// wait on a small machine. plat_spin_begin returns false when the bound is
// reached; every true must be followed by one plat_spin_end.
bool plat_spin_begin(void);
void plat_spin_end(void);

static inline void plat_cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#endif
}

// Calls done() with pauses in between until it returns true (then true) or
// `us` microseconds passed (then false), as far as the spinning bound allows
// (false at once when it does not).
template <class Done>
bool plat_spin_until(long us, Done done)
{
	if (!plat_spin_begin())
		return false;
	auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
	bool ok = false;
	for (int i = 1;; i++) {
		if (done()) {
			ok = true;
			break;
		}
		plat_cpu_relax();
		if (!(i & 63) && std::chrono::steady_clock::now() >= until)
			break;
	}
	plat_spin_end();
	return ok;
}

// A full memory barrier, as the kernel's smp_mb(). The thread sanitizer does
// not model fences; a sequentially consistent read-modify-write is the same
// barrier on the hardware and one it accepts.
static inline void plat_full_barrier(void)
{
#if defined(__SANITIZE_THREAD__)
	static int barrier_word;
	__atomic_fetch_add(&barrier_word, 0, __ATOMIC_SEQ_CST);
#else
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}
