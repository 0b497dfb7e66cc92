// The request path's lock-activity signals and write-lock wake-ups: the
// watchdog's wake-up comes after the semaphore is released, and a write-lock
// record with no writer counted is not woken, while a writer that counts
// itself as the last read ends is still let through.
#include <atomic>
#include <chrono>
#include <thread>

#include "control/trn.h"
#include "control/watchdog.h"
#include "cow/wlock.h"
#include "platform/hold.h"
#include "platform/mm.h"
#include "session/session.h"
#include "tests/cow/cow_util.h"
#include "tests/support/task_util.h"

namespace
{

class LockSignalTest : public CowTest
{
      protected:
	void TearDown() override
	{
		plat_set_time_scale(scale_);
		CowTest::TearDown();
	}
	// Runs the watchdog at real time from a fresh wait: a listing walk ends
	// its current wait, and the next one lasts a real minute, so no time-out
	// falls into the test. Returns once it sleeps with no signal pending.
	bool watchdog_asleep_for_a_minute()
	{
		plat_set_time_scale(1.0);
		long n = klog_lines("pending_anon_io");
		ioctl_list_locks();
		if (!klog_wait_for("pending_anon_io", n + 1))
			return false;
		return wait_until_true(
		    [] { return atomic_read(&lock_wait_count) == 0 && waitqueue_active(&lock_wait); });
	}
	double scale_ = plat_get_time_scale();
};

// A write parked inside session_list_lock has raised the signal count, but
// the sleeping watchdog is not woken until the semaphore is released; then
// it consumes the signals and sleeps again.
TEST_F(LockSignalTest, WatchdogIsWokenAfterTheRelease)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	ASSERT_TRUE(watchdog_asleep_for_a_minute());

	hold_arm("cow.request.sessions");
	std::atomic<int> status{-100};
	task_body wb{[&] { status = write_part(0, 4096, 1); }};
	struct plat_thread *writer = start_thread(agent_, &wb, "writer");
	ASSERT_TRUE(hold_wait("cow.request.sessions"));
	EXPECT_EQ(atomic_read(&lock_wait_count), 1);
	// A wake-up given inside the critical section lets the watchdog consume
	// the signal while the semaphore is still held.
	bool consumed = wait_until_true([] { return atomic_read(&lock_wait_count) == 0; }, 200);
	EXPECT_FALSE(consumed) << "the watchdog was woken inside session_list_lock";
	EXPECT_TRUE(waitqueue_active(&lock_wait));
	hold_release("cow.request.sessions");
	plat_thread_join(writer);
	EXPECT_EQ(status, 0);
	// Woken after the release: every signal of the write is consumed.
	EXPECT_TRUE(wait_until_true(
	    [] { return atomic_read(&lock_wait_count) == 0 && waitqueue_active(&lock_wait); }));
	EXPECT_EQ(stop_session(id), 0);
}

// A hold that sleeps for long does not keep the watchdog's wake-up: while
// the unload sleeps holding workLock (parked after a session's stop), the
// watchdog has already consumed every signal given on the way.
TEST_F(LockSignalTest, LongHoldWakesTheWatchdogAtOnce)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	ASSERT_TRUE(watchdog_asleep_for_a_minute());

	hold_arm("ctl.stop_all.stopped");
	std::atomic<int> r35{-100};
	task_body ub{[&] { r35 = handle_ioctlUnload(0); }};
	struct plat_thread *unload = start_thread(agent_, &ub, "agent35");
	ASSERT_TRUE(hold_wait("ctl.stop_all.stopped"));
	// A real minute would pass before the watchdog's own time-out.
	EXPECT_TRUE(wait_until_true(
	    [] { return atomic_read(&lock_wait_count) == 0 && waitqueue_active(&lock_wait); }, 5000))
	    << "signals under workLock left pending: " << atomic_read(&lock_wait_count);
	hold_release("ctl.stop_all.stopped");
	plat_thread_join(unload);
	EXPECT_EQ(r35, 0);
}

// A session record with the write-lock trees, as the engine tests build it.
class WriteLockWakeTest : public PlatformTest
{
      protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		cs_ = (struct cow_session *)kzalloc(sizeof(*cs_), GFP_KERNEL);
		spin_lock_init(&cs_->write_list_lock);
		cs_->write_locks = RB_ROOT;
		cs_->write_locked = RB_ROOT;
	}
	void TearDown() override
	{
		kfree(cs_);
		PlatformTest::TearDown();
	}
	struct cow_session *cs_ = nullptr;
};

// The last read of a chunk ends while a writer is at each step of its
// registration and release: before it is counted (the record then goes
// without a wake-up and the writer finds none), and counted but not yet
// waiting (the record is marked done and the writer passes).
TEST_F(WriteLockWakeTest, ReadEndingWhileAWriterRegistersLosesNoWriter)
{
	struct {
		const char *point;
		bool counted; // the writer was counted before the read ended
	} cases[] = {{"wl.writer.before_count", false}, {"wl.writer.before_wait", true}};
	for (auto &k : cases) {
		struct rb_wl *r = wl_reader_register(cs_, 5);
		ASSERT_NE(r, nullptr);
		std::atomic<bool> passed{false};
		std::atomic<struct rb_wl *> got{nullptr};
		hold_arm(k.point);
		task_body wb{[&] {
			struct rb_wl *w = wl_writer_register(cs_, 5);
			got = w;
			if (w)
				wl_writer_release(cs_, w);
			passed = true;
		}};
		struct plat_thread *writer = start_thread(plat_host_process(), &wb, "writer");
		ASSERT_TRUE(hold_wait(k.point)) << k.point;
		wl_reader_complete(cs_, r);
		hold_release(k.point);
		EXPECT_TRUE(wait_until_true([&] { return passed.load(); }, 5000))
		    << k.point << ": the writer sleeps on a record whose reads are over";
		if (!passed) {
			// Let the stranded writer go so that the test can end.
			atomic_inc(&r->done);
			wake_up_all(&r->wait);
		}
		plat_thread_join(writer);
		EXPECT_EQ(got != nullptr, k.counted) << k.point;
		EXPECT_TRUE(RB_EMPTY_ROOT(&cs_->write_locks)) << k.point;
		EXPECT_TRUE(RB_EMPTY_ROOT(&cs_->write_locked)) << k.point;
		EXPECT_EQ(atomic_read(&cs_->write_locks_count), 0) << k.point;
	}
}

} // namespace
