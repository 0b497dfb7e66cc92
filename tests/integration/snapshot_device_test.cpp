// The agent's view of a snapshot device: with lent I/O threads, /dev/trnN
// reads as the origin at the freeze while files change, and writes to it
// change the image only.
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/syscalls.h"
#include "session/session.h"
#include "tests/integration/session_util.h"
#include "tests/support/task_util.h"

namespace {

// Compares three views of partition 1: the disk's bytes taken right after the start, the snapshot
// device read after files have changed, and the disk again around a write to the snapshot device.
TEST_F(SessionTest, SnapshotDeviceReadsTheFreezeAndTakesWritesOfItsOwn)
{
	char tmpl[] = "/tmp/trn_snapdev_XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	std::string dir = tmpl;
	int id = start(1, USER_SPACE_FILE, dir + "/img");
	ASSERT_GT(id, 0);
	// Nothing has written since the freeze: the partition is the image.
	std::vector<unsigned char> oracle((size_t)ORIGIN_PART_SECTS * 512);
	memdisk_read_direct(md_, ORIGIN_PART_SECTS, oracle.data(), oracle.size());

	struct process *agent = plat_process_create("orb_agent");
	agent_lender lender;
	lender.session_id = id;
	lender.path = dir + "/t0";
	// The lend returns only when the session drains, so it needs a thread of its own.
	struct plat_thread *lt = plat_thread_start(agent, agent_lend_main, &lender, "orb_agent");
	ASSERT_TRUE(ctl_.thread_wait(id).ok());

	// Files change after the freeze.
	size_t flen = 300 * 1024;
	char *data = (char *)sys_user_alloc(flen);
	memset(data, 'w', flen);
	int fd = sys_open("/mnt/sdb1/data", O_CREAT | O_RDWR, 0644);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(sys_pwrite(fd, data, flen, 0), (ssize_t)flen);
	// Pushes the new data out to the partition, so that the origin really departs from the oracle
	// before the snapshot is read.
	EXPECT_EQ(sys_fsync(fd), 0);
	EXPECT_EQ(sys_close(fd), 0);
	sys_user_free(data);

	std::vector<unsigned char> image(oracle.size()), mine(8192, 0x5a), back(8192), origin_at(8192),
		origin_after(8192);
	// The second page of the 64 KiB chunk 17: byte 1118208, which is sector 2184 of the partition
	// and 6280 of the disk.
	const off_t at = 17 * 65536 + 4096;
	// Read after the file writes and before the snapshot write, so a later difference can only
	// come from the latter.
	memdisk_read_direct(md_, ORIGIN_PART_SECTS + at / 512, origin_at.data(), origin_at.size());
	long got = 0, wrote = 0, reread = 0;
	task_body job{[&] {
		std::string path = "/dev/trn" + std::to_string(id);
		int sfd = sys_open(path.c_str(), O_RDWR);
		// The counts then stay 0 and fail the checks after the join.
		if (sfd < 0)
			return;
		unsigned char *u = (unsigned char *)sys_user_alloc(image.size());
		got = sys_pread(sfd, u, image.size(), 0);
		memcpy(image.data(), u, image.size());
		memcpy(u, mine.data(), mine.size());
		wrote = sys_pwrite(sfd, u, mine.size(), at);
		// Clears the pattern, so that a match must come from the device and not from the leftover
		// buffer.
		memset(u, 0, mine.size());
		reread = sys_pread(sfd, u, back.size(), at);
		memcpy(back.data(), u, back.size());
		sys_user_free(u);
		sys_close(sfd);
	}};
	struct plat_thread *jt = start_thread(agent, &job, "orb_agent");
	plat_thread_join(jt);
	EXPECT_EQ(got, (long)image.size());
	EXPECT_TRUE(image == oracle);
	EXPECT_EQ(wrote, (long)mine.size());
	EXPECT_EQ(reread, (long)back.size());
	EXPECT_EQ(back, mine);
	memdisk_read_direct(md_, ORIGIN_PART_SECTS + at / 512, origin_after.data(), origin_after.size());
	EXPECT_EQ(origin_after, origin_at);
	EXPECT_EQ(is_error(session(id)), 0);

	// The stop lets the lend return; joining first would wait for ever. The join in turn precedes
	// the end of lender and of the agent process, which the thread uses.
	ASSERT_TRUE(stop(id).ok());
	plat_thread_join(lt);
	EXPECT_TRUE(lender.done);
	EXPECT_EQ(lender.r.ret, 0);
	plat_process_destroy(agent);
	std::string cmd = "rm -rf " + dir;
	EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
