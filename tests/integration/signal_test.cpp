// The lock-activity signal: which commands and requests give it. The module
// runs without its watchdog here, so no signal is consumed and
// lock_wait_count counts every one given.
#include <vector>

#include "agent/changes.h"
#include "control/trn.h"
#include "control/watchdog.h"
#include "platform/mm.h"
#include "platform/module.h"
#include "tests/integration/session_util.h"

namespace
{

class SignalTest : public SessionTest
{
      protected:
	void SetUp() override
	{
		SessionTest::SetUp();
		// Loaded again, this time without its watchdog.
		ctl_.close();
		ASSERT_EQ(plat_module_unload(THIS_MODULE), 0);
		plat_fail_kthread_create(1);
		ASSERT_EQ(plat_module_load(THIS_MODULE), 0);
		ASSERT_EQ(lock_debug_thread_task, nullptr);
		ASSERT_TRUE(ctl_.open());
	}
	// Submits one 4 KiB write at a sector of partition 1 and waits for it.
	int write_part1(sector_t sector) { return write_page(part_dev(1), sector); }
	// Signals given by op.
	template <typename Op> int signals(Op op)
	{
		int before = atomic_read(&lock_wait_count);
		op();
		return atomic_read(&lock_wait_count) - before;
	}
};

struct signal_case {
	const char *what;
	int signals;
};

// Commands that take no driver semaphore give no signal; the uninterruptible
// take of workLock by a registry walk and by the unload gives one.
TEST_F(SignalTest, CommandsWithoutSessions)
{
	int32_t n = 0;
	version_info vi{};
	EXPECT_EQ(signals([&] { EXPECT_TRUE(ctl_.count(n).ok()); }), 1);
	EXPECT_EQ(signals([&] { EXPECT_TRUE(ctl_.version(vi).ok()); }), 0);
	EXPECT_EQ(signals([&] { EXPECT_TRUE(trn::list_locks(ctl_).ok()); }), 0);
	EXPECT_EQ(signals([&] { EXPECT_TRUE(trn::unblock_change_records(ctl_).ok()); }), 0);
	EXPECT_EQ(signals([&] { EXPECT_TRUE(ctl_.error_cts().ok()); }), 0);
	// Stop of an unknown id: its interruptible take of workLock gives
	// none, its take of session_list_lock one.
	EXPECT_EQ(signals([&] { EXPECT_TRUE(stop(99).ok()); }), 1);
	EXPECT_EQ(signals([&] { EXPECT_TRUE(ctl_.unload().ok()); }), 1);
}

// Start takes workLock interruptibly (no signal) and session_list_lock
// around the registry change (one signal); a write to an origin under
// snapshot takes session_list_lock and session_work_lock, one between
// sessions only session_list_lock.
TEST_F(SignalTest, SessionsAndOriginWrites)
{
	int id = -1;
	EXPECT_EQ(signals([&] { id = start(1, CHANGE_TRACKING | USER_SPACE_FILE, "/backup/s"); }), 1);
	ASSERT_GE(id, 1);
	EXPECT_EQ(signals([&] { EXPECT_EQ(write_part1(8), 0); }), 2);
	// Shutdown without threads: workLock uninterruptibly (one), the
	// virt_lock of the one chunk the write queued (one), then the stop's
	// interruptible workLock (none) and session_list_lock (one).
	EXPECT_EQ(signals([&] { EXPECT_EQ(ctl_.no_thread_shutdown(id).ret, -1); }), 3);
	EXPECT_EQ(signals([&] { EXPECT_EQ(write_part1(16), 0); }), 1);
}

} // namespace
