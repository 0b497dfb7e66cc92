// The agent lends I/O threads: a writer changes files of a mounted origin
// after the snapshot, and every copied chunk in the threads' backing files
// equals the origin as it was at the snapshot.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "control/trn.h"
#include "fileio/fc.h"
#include "platform/syscalls.h"
#include "session/session.h"
#include "tests/integration/session_util.h"

namespace {

// Lends two agent threads to a running session, writes a mounted file, then finds each copied
// chunk through the session's chunk table and compares its bytes in a backing file with the
// partition as read before the write. The second test offers a buffer of 1024 bytes and expects a
// refusal that leaves no thread counted. In the first test the order matters: both threads must be
// attached before the write, and the copying must have drained before the backing files are read.
TEST_F(SessionTest, LentThreadsKeepTheSnapshotOfFilesWrittenAfterIt)
{
	char tmpl[] = "/tmp/trn_iot_XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	std::string dir = tmpl;
	int id = start(1, USER_SPACE_FILE, dir + "/img");
	ASSERT_GT(id, 0);
	std::vector<unsigned char> oracle((size_t)ORIGIN_PART_SECTS * 512);
	memdisk_read_direct(md_, ORIGIN_PART_SECTS, oracle.data(), oracle.size());

	struct process *agent = plat_process_create("orb_agent");
	agent_lender threads[2];
	struct plat_thread *pt[2];
	struct cow_session *cs = session(id);
	// Starting the threads one at a time and waiting for the count to reach i + 1 ties driver
	// thread i to threads[i], which the chunk check relies on when it picks a path.
	for (int i = 0; i < 2; i++) {
		threads[i].session_id = id;
		threads[i].path = dir + "/t" + std::to_string(i);
		pt[i] = plat_thread_start(agent, agent_lend_main, &threads[i], "orb_agent");
		ASSERT_TRUE(wait_until_true(
		    [&] { return atomic_read(&cs->thread_info->io_threads_started) == i + 1; }));
	}
	ASSERT_TRUE(ctl_.thread_wait(id).ok());

	size_t len = 200 * 1024;
	char *data = (char *)sys_user_alloc(len);
	memset(data, 'w', len);
	int fd = sys_open("/mnt/sdb1/data", O_CREAT | O_RDWR, 0644);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(sys_pwrite(fd, data, len, 0), (ssize_t)len);
	EXPECT_EQ(sys_fsync(fd), 0);
	EXPECT_EQ(sys_close(fd), 0);
	sys_user_free(data);
	ASSERT_TRUE(wait_until_true(
	    [&] { return atomic_read(&cs->fc_count) == 0 && atomic_read(&total_cow_pages) == 0; }));

	int copied = 0;
	for (unsigned long long c = 0; c < ORIGIN_PART_SECTS / 128; c++) {
		unsigned long flags;
		// The thread number and slot are copied out under the lock; afterwards cc serves just as a
		// null test.
		spin_lock_irqsave(&cs->chunk_lock, flags);
		struct cow_chunk *cc = get_cow_chunk(&cs->chunk_table, c);
		int thread = cc ? cc->thread : -1;
		unsigned long long slot = cc ? cc->new_chunk : 0;
		spin_unlock_irqrestore(&cs->chunk_lock, flags);
		if (!cc)
			continue;
		copied++;
		ASSERT_TRUE(thread == 0 || thread == 1);
		// Chunks are shared out by parity: chunk 5 belongs to thread 1, chunk 6 to thread 0.
		EXPECT_EQ((int)(c % 2), thread) << "chunk " << c;
		std::vector<unsigned char> got(65536);
		int bfd = open(threads[thread].path.c_str(), O_RDONLY);
		ASSERT_GE(bfd, 0);
		ASSERT_EQ(pread(bfd, got.data(), got.size(), (off_t)(slot * 65536)), 65536);
		close(bfd);
		EXPECT_EQ(0, memcmp(got.data(), oracle.data() + c * 65536, 65536)) << "chunk " << c;
	}
	// 200 KiB is more than three chunks of 64 KiB, so the file data alone touches at least four.
	EXPECT_GE(copied, 4);
	EXPECT_EQ(is_error(cs), 0);

	ASSERT_TRUE(stop(id).ok());
	for (int i = 0; i < 2; i++) {
		EXPECT_TRUE(threads[i].done);
		EXPECT_EQ(threads[i].r.ret, 0);
		plat_thread_join(pt[i]);
	}
	plat_process_destroy(agent);
	std::string cmd = "rm -rf " + dir;
	EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST_F(SessionTest, LendOfAnUnusableStagingBufferIsRefused)
{
	int id = start(1, USER_SPACE_FILE, "/tmp/trn_iot_refused");
	ASSERT_GT(id, 0);
	void *small = sys_user_alloc(1024);
	qx_thread_info ti{};
	ti.session_id = id;
	ti.file_fd = 0;
	ti.buffer_size = 1024;
	ti.user_addr = (unsigned long)small;
	trn::result r = ctl_.run_io_thread(ti);
	sys_user_free(small);
	EXPECT_EQ(r.ret, 1);
	EXPECT_EQ(atomic_read(&session(id)->thread_info->io_threads_started), 0);
	EXPECT_TRUE(stop(id).ok());
}

}  // namespace
