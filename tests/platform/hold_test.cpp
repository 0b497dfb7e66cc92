/*
 * Checks named hold points, which let a test stop a task at a chosen place and let it go later.
 * Threads run pass_point, which calls hold_point and then counts itself as passed, so a parked
 * thread is one whose count is still missing. The order is to arm the point, start the thread,
 * wait until it is parked, then release or reset before joining it.
 */
#include <atomic>

#include "platform/hold.h"
#include "tests/support/fixture.h"

namespace {

class HoldTest : public PlatformTest {};

struct passer {
	std::atomic<int> passed{0};
};

void pass_point(void *arg)
{
	auto *p = (struct passer *)arg;
	hold_point("test.point");
	p->passed++;
}

TEST_F(HoldTest, ArmedPointParksTheTaskAfterSkipUntilReleased)
{
	struct passer p;
	hold_point("test.point");  // unarmed: returns at once
	// A skip of 1 lets the first arrival through and parks the second.
	hold_arm("test.point", 1);
	struct plat_thread *a = plat_thread_start(plat_host_process(), pass_point, &p, "first");
	plat_thread_join(a);
	EXPECT_EQ(p.passed, 1) << "the skipped task was parked";
	struct plat_thread *b = plat_thread_start(plat_host_process(), pass_point, &p, "second");
	ASSERT_TRUE(hold_wait("test.point"));
	EXPECT_EQ(hold_parked("test.point"), plat_thread_task(b));
	EXPECT_EQ(p.passed, 1);
	// Only one task parks per arming: a third passes.
	struct plat_thread *c = plat_thread_start(plat_host_process(), pass_point, &p, "third");
	plat_thread_join(c);
	EXPECT_EQ(p.passed, 2);
	hold_release("test.point");
	plat_thread_join(b);
	EXPECT_EQ(p.passed, 3);
	// The hits are the three threads; the call made before arming is not counted.
	EXPECT_EQ(hold_hits("test.point"), 3);
	EXPECT_EQ(hold_parked("test.point"), nullptr);
}

TEST_F(HoldTest, ResetReleasesParkedTasksAndAPointArmedForOneTaskLetsOthersPass)
{
	struct passer p;
	// Armed for the test's own task only, so a thread arriving here is not parked.
	hold_arm("test.point", 0, get_current());
	struct plat_thread *a = plat_thread_start(plat_host_process(), pass_point, &p, "other");
	plat_thread_join(a);
	EXPECT_EQ(p.passed, 1);
	hold_arm("test.point");
	struct plat_thread *b = plat_thread_start(plat_host_process(), pass_point, &p, "parked");
	ASSERT_TRUE(hold_wait("test.point"));
	hold_reset();
	plat_thread_join(b);
	EXPECT_EQ(p.passed, 2);
	EXPECT_FALSE(hold_wait("test.point", 10));
}

}  // namespace
