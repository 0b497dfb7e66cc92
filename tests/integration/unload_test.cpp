// The unload against the users of what it frees: watchdog walks that
// reached a snapshot session before or while the unload stops it.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "agent/changes.h"
#include "control/trn.h"
#include "platform/hold.h"
#include "platform/mm.h"
#include "tests/integration/session_util.h"

namespace
{

// Runs fn in a task of its own. The task may park at a hold point: leaving
// the scope early (a failed assertion) releases every point, then joins.
class racer
{
      public:
	explicit racer(std::function<void()> fn) : fn_(std::move(fn))
	{
		t_ = plat_thread_start(plat_host_process(), run, this, "racer");
	}
	~racer()
	{
		if (t_) {
			hold_reset();
			join();
		}
	}
	struct task_struct *task() { return plat_thread_task(t_); }
	void join()
	{
		if (t_)
			plat_thread_join(t_);
		t_ = nullptr;
	}

      private:
	static void run(void *arg) { static_cast<racer *>(arg)->fn_(); }
	std::function<void()> fn_;
	struct plat_thread *t_ = nullptr;
};

// Waits (bounded, real time) until the log holds at least n lines
// containing needle.
bool wait_lines(const char *needle, long n)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (klog_lines(needle) < n) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

// Unload command of a handle of its own, as a second agent thread gives it.
trn::result unload_command()
{
	trn::control c;
	if (!c.open())
		return trn::result{};
	return c.unload();
}

// Gives lock-activity signals every millisecond, as a busy driver does, so
// the watchdog walks only on request.
class signaller
{
      public:
	signaller()
	{
		t_ = std::thread([this] {
			while (!stop_) {
				trn_lock_signal();
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
		});
	}
	~signaller()
	{
		stop_ = true;
		t_.join();
	}

      private:
	std::atomic<bool> stop_{false};
	std::thread t_;
};

#define TOTAL "trn: ERROR: trn_watchdog: total_cow_pages: 0\n"

class UnloadWatchdogTest : public SessionTest
{
};

// A listing requested while the unload stops a session does not walk it:
// the unload unlinks the session before stopping it, so a walk either holds
// it (and the stop waits) or never finds it.
TEST_F(UnloadWatchdogTest, ListingDuringTheUnloadsStopWalksNoFreedSession)
{
	int id = start(1, USER_SPACE_FILE, "/backup/w");
	ASSERT_GE(id, 1);
	signaller busy;
	trn::result unloaded;
	klog_clear();
	hold_arm("ctl.stop_all.stopped");
	racer unload([&] { unloaded = unload_command(); });
	ASSERT_TRUE(hold_wait("ctl.stop_all.stopped"));
	hold_arm("watchdog.walk.listed");
	ASSERT_TRUE(trn::list_locks(ctl_).ok());
	ASSERT_TRUE(hold_wait("watchdog.walk.listed"));
	hold_release("ctl.stop_all.stopped");
	unload.join();
	EXPECT_TRUE(unloaded.ok());
	hold_release("watchdog.walk.listed");
	// The next listing's total line shows that the first walk has ended.
	ASSERT_TRUE(trn::list_locks(ctl_).ok());
	ASSERT_TRUE(wait_lines(TOTAL, 2)) << klog_dump();
	EXPECT_EQ(klog_lines("io_thread["), 0) << klog_dump();
	std::string stopping = "trn: INFO: stopping trn session trn" + std::to_string(id) + ".\n";
	std::string stopped = "trn: INFO: trn session trn" + std::to_string(id) + " stopped.\n";
	EXPECT_EQ(klog_lines(stopping.c_str()), 1);
	EXPECT_EQ(klog_lines(stopped.c_str()), 1);
	EXPECT_EQ(klog_lines("trn: INFO: trn driver has been shutdown.\n"), 1);
}

} // namespace
