// The unload against the users of what it frees: change-record fetches and
// origin writes that reached a change-tracking session, and watchdog walks
// that reached a snapshot session, before or while the unload stops them.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "agent/changes.h"
#include "control/trn.h"
#include "cow/changes.h"
#include "platform/hold.h"
#include "platform/mm.h"
#include "session/cts.h"
#include "tests/integration/session_util.h"

namespace
{

#define TRACKED (CHANGE_TRACKING | USER_SPACE_FILE)

// Waits (bounded, real time) until the unload has freed the change-tracking
// sessions (it is parked at the point after the free) or sleeps until their
// users are gone.
bool wait_freed_or_waiting()
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (!hold_parked("cts.stop_all.freed") && !waitqueue_active(&cts_users_wait)) {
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

enum cts_racer { FETCH_AFTER_THE_FREE, WRITER_INSIDE_ITS_RECORD };

struct cts_case {
	const char *name;
	cts_racer racer;
};

class UnloadTest : public SessionTest, public ::testing::WithParamInterface<cts_case>
{
      protected:
	// Starts a tracked session on partition 1 and stops it: the region's
	// change-tracking session stays listed and keeps the disk intercepted.
	void track_partition1()
	{
		int id = start(1, TRACKED, "/backup/u");
		ASSERT_GE(id, 1);
		ASSERT_TRUE(stop(id).ok());
	}
};

// A change-tracking session is freed only once nothing can reach it: a
// fetch racing the unload finds none of the records made for it, and a
// write that found it before the unload has its record made and discarded
// with it, not queued after it went.
TEST_P(UnloadTest, ChangeTrackingSessionOutlivesItsUsers)
{
	const cts_case &c = GetParam();
	track_partition1();
	ASSERT_EQ(write_page(part_dev(1), 8), 0);
	ASSERT_GE(atomic_read(&record_list_lenght), 1);
	trn::result unloaded;

	if (c.racer == FETCH_AFTER_THE_FREE) {
		hold_arm("cts.stop_all.freed");
		racer unload([&] { unloaded = unload_command(); });
		ASSERT_TRUE(hold_wait("cts.stop_all.freed"));
		change_recrod_request_v2 req{};
		std::vector<change_record_usr_v2> recs(16);
		req.size = 16;
		ASSERT_TRUE(trn::unblock_change_records(ctl_).ok());
		trn::result r = trn::get_changed_records_v2(ctl_, req, recs);
		EXPECT_EQ(r.ret, 0) << "records of a freed session were delivered";
		EXPECT_EQ(req.inqueue, 0);
		hold_release("cts.stop_all.freed");
		unload.join();
	} else {
		std::atomic<bool> go{false};
		int written = -1;
		racer writer([&] {
			while (!go)
				std::this_thread::yield();
			written = write_page(part_dev(1), 16);
		});
		hold_arm("changes.record.begin", 0, writer.task());
		go = true;
		ASSERT_TRUE(hold_wait("changes.record.begin"));
		// The unload runs while the writer still holds the session it found:
		// the writer goes on only once the unload has freed the session or
		// sleeps until the writer is done with it.
		hold_arm("cts.stop_all.freed");
		racer unload([&] { unloaded = unload_command(); });
		ASSERT_TRUE(wait_freed_or_waiting());
		EXPECT_EQ(hold_parked("cts.stop_all.freed"), nullptr) << "freed while a writer held it";
		hold_release("changes.record.begin");
		writer.join();
		hold_release("cts.stop_all.freed");
		unload.join();
		EXPECT_EQ(written, 0);
	}
	EXPECT_TRUE(unloaded.ok()) << c.name;
	EXPECT_EQ(klog_lines("trn: INFO: trn driver has been shutdown.\n"), 1) << klog_dump();
	// Nothing queued is left to point at the freed session.
	EXPECT_EQ(atomic_read(&record_list_lenght), 0) << c.name;
	EXPECT_TRUE(list_empty(&record_list)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Racers, UnloadTest,
			 ::testing::Values(cts_case{"FetchAfterTheFree", FETCH_AFTER_THE_FREE},
					   cts_case{"WriterInsideItsRecord", WRITER_INSIDE_ITS_RECORD}),
			 [](const ::testing::TestParamInfo<cts_case> &i) {
				 return std::string(i.param.name);
			 });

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
	ASSERT_TRUE(klog_wait_for(TOTAL, 2)) << klog_dump();
	EXPECT_EQ(klog_lines("io_thread["), 0) << klog_dump();
	std::string stopping = "trn: INFO: stopping trn session trn" + std::to_string(id) + ".\n";
	std::string stopped = "trn: INFO: trn session trn" + std::to_string(id) + " stopped.\n";
	EXPECT_EQ(klog_lines(stopping.c_str()), 1);
	EXPECT_EQ(klog_lines(stopped.c_str()), 1);
	EXPECT_EQ(klog_lines("trn: INFO: trn driver has been shutdown.\n"), 1);
}

} // namespace
