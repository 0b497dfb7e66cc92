// Helpers for tests that run code in platform threads and watch them sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "platform/sched.h"

// Polls pred (real time) until it holds or timeout_ms passed; returns its last value.
inline bool wait_until_true(const std::function<bool()> &pred, int timeout_ms = 20000)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		if (pred())
			return true;
		if (std::chrono::steady_clock::now() > deadline)
			return pred();
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
}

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
