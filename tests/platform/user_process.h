// A fixture with a process of the test's own, so that code run in one of its
// threads has user memory and current->proc is that process.
#pragma once

#include <functional>
#include <utility>

#include "platform/sched.h"
#include "tests/support/fixture.h"
#include "tests/support/task_util.h"

class UserProcessTest : public PlatformTest
{
protected:
	explicit UserProcessTest(const char *name) : name_(name) {}
	void SetUp() override
	{
		PlatformTest::SetUp();
		proc_ = plat_process_create(name_);
		ASSERT_NE(proc_, nullptr);
	}
	void TearDown() override
	{
		plat_process_destroy(proc_);
		PlatformTest::TearDown();
	}
	// Runs fn in a thread of the test's process and waits for it.
	void as_user(std::function<void()> fn)
	{
		task_body body{std::move(fn)};
		struct plat_thread *t = start_thread(proc_, &body);
		ASSERT_NE(t, nullptr);
		plat_thread_join(t);
	}
	const char *name_;
	struct process *proc_ = nullptr;
};
