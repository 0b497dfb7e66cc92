// The lock watchdog: listings on request, walks after a quiet minute, locks
// held past the bounded try, and the thread's end at removal.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "agent/changes.h"
#include "control/trn.h"
#include "control/watchdog.h"
#include "cow/changes.h"
#include "cow/inflight.h"
#include "cow/inflight_ref.h"
#include "cow/wlock.h"
#include "fileio/fc.h"
#include "platform/module.h"
#include "platform/printk.h"
#include "session/registry.h"
#include "session/session.h"
#include "tests/integration/session_util.h"

namespace
{

// Holds a spin lock in a thread of its own until released.
class spin_holder
{
      public:
	explicit spin_holder(spinlock_t *lock) : lock_(lock)
	{
		t_ = std::thread([this] {
			spin_lock(lock_);
			held_ = true;
			while (!release_)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			spin_unlock(lock_);
		});
		while (!held_)
			std::this_thread::yield();
	}
	~spin_holder() { release(); }
	void release()
	{
		release_ = true;
		if (t_.joinable())
			t_.join();
	}

      private:
	spinlock_t *lock_;
	std::atomic<bool> held_{false}, release_{false};
	std::thread t_;
};

// Waits (bounded, real time) until no walk holds a reference on cs.
bool wait_no_walk(struct cow_session *cs)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20000);
	while (get_users(cs) != 0) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

#define LISTING "trn: ERROR: -- listing trn debug info --\n"
#define TOTAL "trn: ERROR: trn_watchdog: total_cow_pages: 0\n"
#define SLOT0_IO "trn: ERROR: trn_watchdog: io_thread[0]->pendign_io: 0\n"
#define SLOT0_ANON "trn: ERROR: trn_watchdog: io_thread[0]->pending_anon_io: 0\n"

class WatchdogTest : public SessionTest
{
      protected:
	// Asks for one more listing and waits until its walk has printed the
	// queue counters of slot 0 for each of the `sessions` sessions (so every
	// earlier walk has ended, and this one has reached its last session).
	// Counting fewer lines than there are sessions would let a line of the
	// earlier walk's later session pass for one of this walk.
	void list_and_wait_past_slot0(long sessions = 1)
	{
		long n = klog_lines("io_thread[0]->pending_anon_io");
		ASSERT_TRUE(trn::list_locks(ctl_).ok());
		ASSERT_TRUE(klog_wait_for("io_thread[0]->pending_anon_io", n + sessions));
	}
};

// With no session a listing logs its header and the total and nothing else.
TEST_F(WatchdogTest, ListingWithoutSessions)
{
	ASSERT_TRUE(trn::list_locks(ctl_).ok());
	ASSERT_TRUE(klog_wait_for(TOTAL));
	// A second listing: its header shows the first walk has ended.
	ASSERT_TRUE(trn::list_locks(ctl_).ok());
	ASSERT_TRUE(klog_wait_for(TOTAL, 2));
	EXPECT_EQ(klog_find(LISTING, LOGLEVEL_ERR), 2);
	EXPECT_EQ(klog_find(TOTAL, LOGLEVEL_ERR), 2);
	EXPECT_EQ(klog_lines("io_thread["), 0);
	EXPECT_EQ(klog_lines("LOCKED"), 0);
	EXPECT_LT(klog_index(LISTING), klog_index(TOTAL));
}

// A listing of one idle session: header, total, slot 0's two counter lines,
// then those of every slot an I/O thread took, and no LOCKED line.
TEST_F(WatchdogTest, ListingOfAnIdleSession)
{
	int id = start(1, USER_SPACE_FILE, "/backup/w");
	ASSERT_GE(id, 1);
	struct cow_session *cs = session(id);
	ASSERT_NE(cs, nullptr);
	klog_clear();
	list_and_wait_past_slot0();
	list_and_wait_past_slot0();
	EXPECT_EQ(klog_find(LISTING, LOGLEVEL_ERR), 2);
	EXPECT_EQ(klog_find(SLOT0_IO, LOGLEVEL_ERR), 2);
	EXPECT_EQ(klog_find(SLOT0_ANON, LOGLEVEL_ERR), 2);
	EXPECT_EQ(klog_lines("io_thread[1]"), 0);
	EXPECT_EQ(klog_lines("LOCKED"), 0);
	EXPECT_LT(klog_index(TOTAL), klog_index(SLOT0_IO));
	EXPECT_LT(klog_index(SLOT0_IO), klog_index(SLOT0_ANON));

	// A slot that an I/O thread took is listed with its counters.
	struct io_thread *t = cs->thread_info->io_threads[5];
	atomic_set(&t->started, 1);
	atomic_set(&t->pending_io, 3);
	atomic_set(&t->pending_anon_io, 2);
	klog_clear();
	list_and_wait_past_slot0();
	list_and_wait_past_slot0();
	// The second walk lists slot 5 after slot 0, which was all the wait saw.
	EXPECT_TRUE(klog_wait_for("io_thread[5]->pending_anon_io", 2));
	EXPECT_EQ(klog_find("trn: ERROR: trn_watchdog: io_thread[5]->pendign_io: 3\n", LOGLEVEL_ERR), 2);
	EXPECT_EQ(klog_find("trn: ERROR: trn_watchdog: io_thread[5]->pending_anon_io: 2\n", LOGLEVEL_ERR), 2);
	EXPECT_LT(klog_index(SLOT0_ANON), klog_index("io_thread[5]->pendign_io"));
	EXPECT_EQ(klog_lines("io_thread[4]"), 0);
	atomic_set(&t->started, 0);
	atomic_set(&t->pending_io, 0);
	atomic_set(&t->pending_anon_io, 0);
	EXPECT_TRUE(stop(id).ok());
}

enum lock_kind { SEM, SPIN };

struct held_case {
	const char *what;
	lock_kind kind;
	const char *line; // what the walk logs while the lock stays held
};

// A lock held past the bounded try is reported with its line, and the walk
// goes on to the next lock and the next session.
TEST_F(WatchdogTest, LockHeldPastTheBoundedTryIsReported)
{
	int id1 = start(1, USER_SPACE_FILE, "/backup/w1");
	int id2 = start(2, USER_SPACE_FILE, "/backup/w2");
	ASSERT_GE(id1, 1);
	ASSERT_GE(id2, 1);
	struct cow_session *cs = session(id1);
	ASSERT_NE(cs, nullptr);
	std::string chunk = "trn_watchdog[270] LOCKED(cs->chunk_lock) id(" + std::to_string(id1) + ")\n";
	std::string wlist = "trn_watchdog[270] LOCKED(cs->write_list_lock) id(" + std::to_string(id1) + ")\n";
	std::string ioth =
	    "trn_watchdog[270] LOCKED(cs->thread_info->io_threads_lock) id(" + std::to_string(id1) + ")\n";
	struct {
		held_case c;
		struct semaphore *sem;
		spinlock_t *spin;
	} cases[] = {
	    {{"session_work_lock", SEM, "trn_watchdog[270]: LOCKED(session_work_lock) \n"},
	     &session_work_lock,
	     nullptr},
	    {{"workLock", SEM, "trn_watchdog[270]: LOCKED(workLock) \n"}, &workLock, nullptr},
	    {{"record_list_lock", SPIN, "trn_watchdog[270] LOCKED(record_list_lock) \n"},
	     nullptr,
	     &record_list_lock},
	    {{"chunk_lock", SPIN, chunk.c_str()}, nullptr, &cs->chunk_lock},
	    {{"write_list_lock", SPIN, wlist.c_str()}, nullptr, &cs->write_list_lock},
	    {{"io_threads_lock", SPIN, ioth.c_str()}, nullptr, &cs->thread_info->io_threads_lock},
	};
	struct cow_session *cs2 = session(id2);
	ASSERT_NE(cs2, nullptr);
	// A walk already in its chunk pass when write_list_lock is taken would
	// try it for every chunk: each case starts with no walk under way, and
	// only requested walks run.
	signaller busy;
	for (auto &k : cases) {
		ASSERT_TRUE(wait_no_walk(cs));
		ASSERT_TRUE(wait_no_walk(cs2));
		klog_clear();
		{
			spin_holder *h = nullptr;
			if (k.c.kind == SEM)
				down(k.sem);
			else
				h = new spin_holder(k.spin);
			ASSERT_TRUE(trn::list_locks(ctl_).ok());
			bool seen = klog_wait_for(k.c.line);
			if (k.c.kind == SEM)
				up(k.sem);
			delete h;
			ASSERT_TRUE(seen) << k.c.what << klog_dump();
		}
		// The walk went on: both sessions' queues were listed, and the next
		// walk finds everything free.
		EXPECT_TRUE(klog_wait_for(SLOT0_ANON, 2)) << k.c.what;
		long before = klog_lines("LOCKED");
		list_and_wait_past_slot0(2);
		list_and_wait_past_slot0(2);
		EXPECT_EQ(klog_lines("LOCKED"), before) << k.c.what;
		EXPECT_EQ(klog_find(k.c.line, LOGLEVEL_ERR), before) << k.c.what;
		EXPECT_EQ(klog_lines("could not get session_list_lock"), 0) << k.c.what;
	}
	EXPECT_TRUE(stop(id2).ok());
	EXPECT_TRUE(stop(id1).ok());
}

// A stop holds workLock while it sleeps for the session's user references.
// A walk that holds its references tries no module-wide lock: it neither
// reports workLock held by a stop that only waits for the walk, nor keeps
// the stop waiting for the bounded try.
TEST_F(WatchdogTest, WalkHoldingReferencesDoesNotProbeTheStopsLock)
{
	int id = start(1, USER_SPACE_FILE, "/backup/w");
	ASSERT_GE(id, 1);
	struct cow_session *cs = session(id);
	signaller busy;
	ASSERT_TRUE(wait_no_walk(cs));
	klog_clear();
	hold_arm("watchdog.walk.listed");
	ASSERT_TRUE(trn::list_locks(ctl_).ok());
	ASSERT_TRUE(hold_wait("watchdog.walk.listed"));
	EXPECT_EQ(get_users(cs), 1u);

	hold_arm("session.stop.before_user_wait");
	trn::result stopped;
	racer stopper([&] { stopped = stop(id); });
	ASSERT_TRUE(hold_wait("session.stop.before_user_wait"));
	hold_release("session.stop.before_user_wait");
	// The stop sleeps under workLock for the walk's reference.
	hold_release("watchdog.walk.listed");
	stopper.join();
	EXPECT_TRUE(stopped.ok());
	EXPECT_TRUE(klog_wait_for(SLOT0_ANON)) << klog_dump();
	EXPECT_EQ(klog_lines("LOCKED"), 0) << klog_dump();
}

// session_list_lock held past the bounded try ends the walk with its
// message; a walk also comes after a quiet minute without any request, with
// or without sessions.
TEST_F(WatchdogTest, HeldSessionListLockEndsTheWalk)
{
	for (bool with_session : {false, true}) {
		int id = with_session ? start(1, USER_SPACE_FILE, "/backup/w") : 0;
		if (with_session) {
			ASSERT_GE(id, 1);
		}
		klog_clear();
		down(&session_list_lock);
		// No request: the quiet minute's walk reports it.
		bool quiet = klog_wait_for("trn: ERROR: trn_watchdog: could not get session_list_lock!\n");
		ASSERT_TRUE(trn::list_locks(ctl_).ok());
		long n = klog_lines("could not get session_list_lock");
		bool listed = klog_wait_for("could not get session_list_lock", n + 1);
		up(&session_list_lock);
		ASSERT_TRUE(quiet) << with_session;
		ASSERT_TRUE(listed) << with_session;
		EXPECT_EQ(klog_find(LISTING, LOGLEVEL_ERR), 1) << with_session;
		EXPECT_EQ(klog_lines("io_thread["), 0) << with_session;
		EXPECT_EQ(klog_lines("LOCKED"), 0) << with_session;
		if (with_session) {
			EXPECT_TRUE(stop(id).ok());
		}
	}
}

// Lock-activity signals are progress: while they keep coming, no quiet
// minute passes and the watchdog does not walk; once they stop, it does.
TEST_F(WatchdogTest, SignalsKeepTheWatchdogFromWalking)
{
	klog_clear();
	down(&session_list_lock);
	{
		signaller busy;
		// Two quiet minutes' worth of real time.
		std::this_thread::sleep_for(std::chrono::milliseconds(1200));
		EXPECT_EQ(klog_lines("could not get session_list_lock"), 0);
	}
	bool walked = klog_wait_for("trn: ERROR: trn_watchdog: could not get session_list_lock!\n");
	up(&session_list_lock);
	EXPECT_TRUE(walked);
}

// Write-lock records still in either tree are reported with their counts by
// the walk that comes after a quiet minute.
TEST_F(WatchdogTest, LeftoverWriteLockRecordsAreReportedAfterAQuietMinute)
{
	int id = start(1, USER_SPACE_FILE, "/backup/w");
	ASSERT_GE(id, 1);
	struct cow_session *cs = session(id);
	ASSERT_NE(cs, nullptr);
	struct rb_wl *recs[2];
	const sector_t chunks[2] = {7, 131071};
	struct rb_root *trees[2] = {&cs->write_locks, &cs->write_locked};
	unsigned long flags;
	for (int i = 0; i < 2; i++) {
		recs[i] = alloc_rb_wl();
		ASSERT_NE(recs[i], nullptr);
		memset(recs[i], 0, sizeof(*recs[i]));
		recs[i]->n = chunks[i];
		recs[i]->writes = 1 + i;
		recs[i]->reads = 2 - i;
		init_waitqueue_head(&recs[i]->wait);
	}
	klog_clear();
	spin_lock_irqsave(&cs->write_list_lock, flags);
	for (int i = 0; i < 2; i++)
		rb_instert_wl(trees[i], recs[i]);
	spin_unlock_irqrestore(&cs->write_list_lock, flags);
	std::string locks = "trn: ERROR: found rbwl in locks on session " + std::to_string(id) +
			    " for chunk 7: writes(1) reads(2)\n";
	std::string locked = "trn: ERROR: found rbwl in locked on session " + std::to_string(id) +
			     " for chunk 131071: writes(2) reads(1)\n";
	bool seen = klog_wait_for(locked.c_str());
	spin_lock_irqsave(&cs->write_list_lock, flags);
	for (int i = 0; i < 2; i++)
		rb_erase(&recs[i]->node, trees[i]);
	spin_unlock_irqrestore(&cs->write_list_lock, flags);
	for (int i = 0; i < 2; i++)
		put_rbwl(recs[i]);
	ASSERT_TRUE(seen) << klog_dump();
	EXPECT_GE(klog_find(locks.c_str(), LOGLEVEL_ERR), 1);
	EXPECT_LT(klog_index(locks.c_str()), klog_index(locked.c_str()));
	// A quiet walk is no listing.
	EXPECT_EQ(klog_lines("listing trn debug info"), 0);
	EXPECT_EQ(klog_lines("io_thread["), 0);
	EXPECT_EQ(klog_lines(("in locked on session " + std::to_string(id) + " for chunk 7:").c_str()), 0);
	EXPECT_TRUE(stop(id).ok());
}

// An in-flight record whose semaphores stay taken is reported for both, and
// the reference the walk took on it is given back.
TEST_F(WatchdogTest, HeldInFlightSemaphoresAreReported)
{
	int id = start(1, USER_SPACE_FILE, "/backup/w");
	ASSERT_GE(id, 1);
	struct cow_session *cs = session(id);
	ASSERT_NE(cs, nullptr);
	signaller busy; // no quiet walk takes a reference of its own
	struct if_chunk *ic = alloc_if_chunk(9);
	ASSERT_NE(ic, nullptr);
	add_and_inc_if(cs, ic);
	klog_clear();
	ASSERT_TRUE(trn::list_locks(ctl_).ok());
	std::string virt =
	    "trn_watchdog[270]: LOCKED(ic->virt_lock) id(" + std::to_string(id) + "), chunk(9)\n";
	std::string real =
	    "trn_watchdog[270]: LOCKED(ic->real_lock) id(" + std::to_string(id) + "), chunk(9)\n";
	bool seen = klog_wait_for(virt.c_str());
	up(&ic->real_lock);
	up(&ic->virt_lock);
	// Every walk gives its reference back.
	EXPECT_TRUE(wait_no_walk(cs));
	EXPECT_EQ(atomic_read(&ic->count), 1);
	put_and_dec_if(cs, ic);
	ASSERT_TRUE(seen) << klog_dump();
	EXPECT_GE(klog_find(real.c_str(), LOGLEVEL_ERR), 1);
	EXPECT_LT(klog_index(real.c_str()), klog_index(virt.c_str()));
	EXPECT_EQ(klog_lines("chunk(8)"), 0);
	EXPECT_TRUE(stop(id).ok());
}

// Three listing requests in a row give three walks, each with a header.
TEST_F(WatchdogTest, ThreeRequestsGiveThreeWalks)
{
	ASSERT_GE(start(1, USER_SPACE_FILE, "/backup/w"), 1);
	klog_clear();
	for (int i = 0; i < 3; i++)
		ASSERT_TRUE(trn::list_locks(ctl_).ok());
	ASSERT_TRUE(klog_wait_for(SLOT0_ANON, 3));
	EXPECT_EQ(klog_find(LISTING, LOGLEVEL_ERR), 3);
	EXPECT_EQ(klog_find(TOTAL, LOGLEVEL_ERR), 3);
	EXPECT_EQ(klog_find(SLOT0_IO, LOGLEVEL_ERR), 3);
	EXPECT_EQ(atomic_read(&lock_print_count), 0);
}

// Removal ends the watchdog first: its "stopped" line comes before the
// sessions are stopped and before the unload lines.
TEST_F(WatchdogTest, RemovalStopsTheWatchdogBeforeTheUnload)
{
	ASSERT_GE(start(1, USER_SPACE_FILE, "/backup/w"), 1);
	ctl_.close();
	klog_clear();
	ASSERT_EQ(plat_module_unload(THIS_MODULE), 0);
	long stopped = klog_index("trn: INFO: trn_watchdog: stopped.\n");
	ASSERT_GE(stopped, 0) << klog_dump();
	EXPECT_EQ(klog_find("trn: INFO: trn_watchdog: stopped.\n", LOGLEVEL_INFO), 1);
	EXPECT_LT(stopped, klog_index("trn: INFO: stopping trn session trn1.\n"));
	EXPECT_LT(stopped, klog_index("trn: INFO: trn driver has been shutdown.\n"));
	EXPECT_LT(stopped, klog_index("trn: INFO: driver unloaded.\n"));
	EXPECT_EQ(lock_debug_thread_task, nullptr);
	// Loaded again for the fixture's own unload.
	ASSERT_EQ(plat_module_load(THIS_MODULE), 0);
	ASSERT_TRUE(ctl_.open());
}

} // namespace
