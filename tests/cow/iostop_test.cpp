// The end of lent I/O threads: a copy made while the threads leave.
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
#include "tests/platform/task_util.h"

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
	ASSERT_TRUE(klog_wait_for_line("trn_io: Thread(1)"));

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

}  // namespace
