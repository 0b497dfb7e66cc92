// Helpers for tests that run code in platform threads and watch them sleep.
#pragma once

#include <functional>

#include "platform/sched.h"
#include "tests/support/fixture.h"

inline long task_state(struct task_struct *t) { return __atomic_load_n(&t->state, __ATOMIC_SEQ_CST); }

// Waits until t has entered a sleep in `state` (set_current_state done).
inline bool wait_task_state(struct task_struct *t, long state)
{
	return wait_until_true([&] { return task_state(t) == state; });
}

// A body for plat_thread_start: runs the function it holds.
struct task_body {
	std::function<void()> fn;
	static void run(void *arg) { static_cast<task_body *>(arg)->fn(); }
};

inline struct plat_thread *start_thread(struct process *p, task_body *body, const char *name = nullptr)
{
	return plat_thread_start(p, task_body::run, body, name);
}
