// The end of lent I/O threads and the stop's wait for them: a copy made while
// the threads leave, a lend after the no-thread shutdown, and the stop's
// sleep while users remain.
#include <atomic>
#include <thread>

#include "control/session_ctl.h"
#include "control/trn.h"
#include "fileio/fc.h"
#include "fileio/io_thread.h"
#include "platform/hold.h"
#include "platform/syscalls.h"
#include "session/registry.h"
#include "session/session.h"
#include "tests/cow/cow_util.h"
#include "tests/support/task_util.h"

namespace {

class IoStopTest : public CowTest {
protected:
	struct io_thread *queue(struct cow_session *cs, int i) { return cs->thread_info->io_threads[i]; }
};

// A write lists chunk 0 (queue 0, thread A) and parks before it makes its
// file copies. The session fails: A finds nothing to do and leaves; B is
// parked before its own leave test. The write then queues its copy. B must
// still leave, and the stop after it return.
TEST_F(IoStopTest, CopyMadeWhileTheThreadsLeaveDoesNotStrandTheOthers)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	struct cow_session *cs = session(id);
	lender *a = lend(id);
	lender *b = lend(id);
	ASSERT_EQ(atomic_read(&cs->thread_info->io_threads_started), 2);
	ASSERT_TRUE(klog_wait_for("trn_io: Thread(1)"));

	std::atomic<bool> go{false};
	std::atomic<int> status{-100};
	task_body wb{[&] {
		while (!go)
			std::this_thread::yield();
		status = write_part(0, 4096, 1);
	}};
	struct plat_thread *writer = start_thread(agent_, &wb, "writer");
	hold_arm("cow.copy.before_copies", 0, plat_thread_task(writer));
	go = true;
	ASSERT_TRUE(hold_wait("cow.copy.before_copies"));
	EXPECT_EQ(atomic_read(&cs->fc_count), 0);

	hold_arm("fileio.io.before_leave_test", 0, plat_thread_task(b->thread));
	invalidate_session(cs, "FILE IO ERROR");
	ASSERT_TRUE(wait_returned(a, 10000));
	ASSERT_TRUE(hold_wait("fileio.io.before_leave_test"));
	hold_release("cow.copy.before_copies");
	plat_thread_join(writer);
	EXPECT_EQ(status, 0);

	// Our reference keeps the record while we watch the stop.
	inc_users(cs);
	std::atomic<bool> stopped{false};
	std::thread stopper([&] {
		EXPECT_EQ(stop_session(id), 0);
		stopped = true;
	});
	hold_release("fileio.io.before_leave_test");
	bool left = wait_returned(b, 5000);
	EXPECT_TRUE(left) << "thread B spins on a copy queued to the queue of thread A, which had left";
	if (!left) {
		// Fail the stranded copy so that the test can end.
		runIOCleanup(cs);
		ASSERT_TRUE(wait_returned(b));
	}
	EXPECT_EQ(b->result, 0);
	EXPECT_EQ(atomic_read(&cs->fc_count), 0);
	EXPECT_EQ(atomic_read(&total_cow_pages), 0);
	EXPECT_FALSE(stopped);
	dec_users(cs);
	stopper.join();
	EXPECT_TRUE(stopped);
}

// Command 41 fails the queued copies and releases workLock before it stops
// the session; a lend attaches in that gap. It must leave at once, so that
// the stop returns.
TEST_F(IoStopTest, LendAfterTheNoThreadCleanupLeavesAtOnce)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	struct cow_session *cs = session(id);
	for (int c = 0; c < 2; c++)
		ASSERT_EQ(write_part((sector_t)c * ORIGIN_T_CHUNK_SECTORS, 4096, (unsigned char)c), 0);
	ASSERT_EQ(atomic_read(&queue(cs, 0)->pending_io), 2);

	hold_arm("ctl.nothread.before_stop");
	std::atomic<int> r41{-100};
	task_body sb{[&] {
		struct snap_shot_request *req = (struct snap_shot_request *)sys_user_alloc(sizeof(*req));
		memset(req, 0, sizeof(*req));
		req->id = id;
		r41 = handle_ioctlNoThreadShutdown((unsigned long)req);
		sys_user_free(req);
	}};
	struct plat_thread *shutdown = start_thread(agent_, &sb, "agent41");
	ASSERT_TRUE(hold_wait("ctl.nothread.before_stop"));
	EXPECT_EQ(error_text(cs), "NO THREADS");
	EXPECT_EQ(atomic_read(&cs->fc_count), 0);
	EXPECT_EQ(atomic_read(&total_cow_pages), 0);

	// Our reference keeps the record while we watch.
	inc_users(cs);
	lender *l = lend(id);
	ASSERT_EQ(atomic_read(&cs->thread_info->io_threads_started), 1);
	hold_release("ctl.nothread.before_stop");
	bool left = wait_returned(l, 5000);
	EXPECT_TRUE(left) << "the lend took queue 0 with pending_io "
			  << atomic_read(&queue(cs, 0)->pending_io) << " and never leaves";
	if (!left) {
		// Clear the stale count so that the test can end.
		atomic_set(&queue(cs, 0)->pending_io, 0);
		ASSERT_TRUE(wait_returned(l));
	}
	EXPECT_EQ(l->result, 0);
	dec_users(cs);
	plat_thread_join(shutdown);
	EXPECT_EQ(r41, -1);
	EXPECT_EQ(klog_lines("trn session trn1 stopped."), 1);
	EXPECT_EQ(session(id), nullptr);
}

// The stop waits for a user reference asleep, and the release of the last
// one wakes it.
TEST_F(IoStopTest, StopSleepsUntilTheLastUserGoes)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	struct cow_session *cs = session(id);
	inc_users(cs);
	inc_users(cs);
	hold_arm("session.stop.before_user_wait");
	std::atomic<bool> stopped{false};
	task_body sb{[&] {
		EXPECT_EQ(stop_session(id), 0);
		stopped = true;
	}};
	struct plat_thread *stopper = start_thread(agent_, &sb, "stopper");
	ASSERT_TRUE(hold_wait("session.stop.before_user_wait"));
	struct task_struct *t = plat_thread_task(stopper);
	hold_release("session.stop.before_user_wait");

	bool asleep = wait_until_true([&] { return task_state(t) == TASK_UNINTERRUPTIBLE; }, 3000);
	EXPECT_TRUE(asleep) << "the stop runs while it waits for the users";
	// A release that leaves a user does not end the wait.
	dec_users(cs);
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(stopped);
	if (asleep) {
		EXPECT_EQ(task_state(t), TASK_UNINTERRUPTIBLE);
	}
	dec_users(cs);
	EXPECT_TRUE(wait_until_true([&] { return stopped.load(); }, 10000));
	plat_thread_join(stopper);
}

}  // namespace
