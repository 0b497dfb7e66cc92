// Copy pages are charged three times to the dirty count, so writers of an
// origin under snapshot are throttled while copies pile up, and the lent
// I/O thread's release of the copy pages lets them go on: nothing waits for
// ever, and the copies in memory stay within what the limit implies.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "control/trn.h"
#include "platform/syscalls.h"
#include "session/session.h"
#include "tests/integration/session_util.h"
#include "tests/support/task_util.h"

namespace {

#define TT_CHUNK 65536L
// Chunks of partition 1 past the file system's metadata.
#define TT_FIRST_CHUNK 4
#define TT_CHUNKS (ORIGIN_PART_SECTS / 128 - TT_FIRST_CHUNK)

// Bound of the waits for the writers and the I/O thread.
#define TT_WAIT_MS 60000

long throttled_now()
{
	struct plat_dirty_stats st;
	plat_dirty_stats_read(&st);
	return st.throttled;
}

class ThrottleTest : public SessionTest {
protected:
	void SetUp() override
	{
		SessionTest::SetUp();
		old_limit_ = plat_dirty_limit();
		char tmpl[] = "/tmp/trn_thr_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		agent_ = plat_process_create("orb_agent");
		writers_ = plat_process_create("writer");
	}
	void TearDown() override
	{
		plat_set_dirty_limit(old_limit_);
		if (lender_thread_) {
			stop(id_);
			plat_thread_join(lender_thread_);
		}
		plat_process_destroy(agent_);
		plat_process_destroy(writers_);
		std::string cmd = "rm -rf " + dir_;
		EXPECT_EQ(system(cmd.c_str()), 0);
		SessionTest::TearDown();
	}
	// Starts a session on partition 1 with one lent I/O thread.
	void start_with_thread()
	{
		id_ = start(1, USER_SPACE_FILE, dir_ + "/img");
		ASSERT_GT(id_, 0);
		lender_.session_id = id_;
		lender_.path = dir_ + "/t0";
		lender_thread_ = plat_thread_start(agent_, agent_lend_main, &lender_, "orb_agent");
		ASSERT_TRUE(ctl_.thread_wait(id_).ok());
	}

	long old_limit_ = 0;
	std::string dir_;
	int id_ = -1;
	struct process *agent_ = nullptr, *writers_ = nullptr;
	agent_lender lender_;
	struct plat_thread *lender_thread_ = nullptr;
};

TEST_F(ThrottleTest, DeviceNodeWritersWaitForTheIoThreadToReleaseCopies)
{
	ASSERT_NO_FATAL_FAILURE(start_with_thread());
	// Room for two chunks' copies above what is dirty now.
	long limit = global_page_state(NR_FILE_DIRTY) + global_page_state(NR_WRITEBACK) + 2 * 16 * 3;
	plat_set_dirty_limit(limit);
	long throttled = throttled_now();

	std::atomic<long> good{0};
	std::atomic<bool> done{false};
	task_body w{[&] {
		char *buf = (char *)sys_user_alloc(4096);
		memset(buf, 'x', 4096);
		int fd = sys_open("/dev/sdb1", O_RDWR);
		for (long c = TT_FIRST_CHUNK; c < TT_FIRST_CHUNK + TT_CHUNKS; c++)
			if (sys_pwrite(fd, buf, 4096, c * TT_CHUNK) == 4096)
				good++;
		sys_close(fd);
		sys_user_free(buf);
		done = true;
	}};
	long peak = 0;
	struct plat_thread *t = start_thread(writers_, &w, "writer");
	ASSERT_TRUE(wait_until_true(
	    [&] {
		    peak = std::max(peak, (long)atomic_read(&total_cow_pages));
		    return done.load();
	    },
	    TT_WAIT_MS));
	plat_thread_join(t);

	EXPECT_EQ(good.load(), TT_CHUNKS);
	EXPECT_GT(throttled_now(), throttled);
	// A writer passes the throttle with copies at most a third of the
	// limit, then adds one chunk. The I/O thread discharges a page before
	// it uncounts it, so the count may still hold the one page it is
	// releasing when the writer goes on.
	EXPECT_LE(peak, limit / 3 + 16 + 1);
	EXPECT_EQ(is_error(session(id_)), 0);
	ASSERT_TRUE(wait_until_true([] { return atomic_read(&total_cow_pages) == 0; }, TT_WAIT_MS));
}

TEST_F(ThrottleTest, FileWritersOfTheOriginAreThrottledAndFinish)
{
	ASSERT_NO_FATAL_FAILURE(start_with_thread());
	long limit = global_page_state(NR_FILE_DIRTY) + global_page_state(NR_WRITEBACK) + 3 * 16 * 3;
	plat_set_dirty_limit(limit);
	long throttled = throttled_now();

	// Each writer rewrites its own file a page at a time; the file system's
	// write-out of those pages copies the chunks beneath them.
	const int nw = 3;
	constexpr long len = 256 * 1024;
	std::atomic<long> good{0};
	std::vector<task_body> ws(nw);
	std::vector<struct plat_thread *> ts;
	for (int i = 0; i < nw; i++) {
		ws[i].fn = [&good, i] {
			char *buf = (char *)sys_user_alloc(4096);
			memset(buf, 'a' + i, 4096);
			std::string path = "/mnt/sdb1/f" + std::to_string(i);
			int fd = sys_open(path.c_str(), O_CREAT | O_RDWR, 0644);
			for (int pass = 0; pass < 2; pass++)
				for (long off = 0; off < len; off += 4096)
					if (sys_pwrite(fd, buf, 4096, off) == 4096)
						good++;
			sys_fsync(fd);
			sys_close(fd);
			sys_user_free(buf);
		};
		ts.push_back(start_thread(writers_, &ws[i], "writer"));
	}
	for (struct plat_thread *t : ts)
		plat_thread_join(t);
	EXPECT_EQ(good.load(), nw * 2 * (len / 4096));
	EXPECT_GT(throttled_now(), throttled);
	EXPECT_EQ(is_error(session(id_)), 0);
	ASSERT_TRUE(wait_until_true([] { return atomic_read(&total_cow_pages) == 0; }, TT_WAIT_MS));
}

}  // namespace
