// Real-process records: user copies and descriptors of a process of the
// machine (this test process stands for itself).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "platform/fs.h"
#include "platform/realproc.h"
#include "platform/sched.h"
#include "platform/uaccess.h"
#include "tests/support/fixture.h"

namespace
{

class RealProcTest : public PlatformTest
{
      protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		proc_ = plat_real_process_create(getpid(), "realtest");
		ASSERT_NE(proc_, nullptr);
		plat_task_stand_for(proc_, gettid(), getpid(), "standin");
	}
	void TearDown() override
	{
		plat_task_stand_down("host");
		plat_real_process_destroy(proc_);
		PlatformTest::TearDown();
	}
	struct process *proc_ = nullptr;
};

TEST_F(RealProcTest, TheTaskShowsTheRealThread)
{
	EXPECT_EQ(current->pid, gettid());
	EXPECT_EQ(current->tgid, getpid());
	EXPECT_EQ(current->proc, proc_);
	char comm[TASK_COMM_LEN];
	EXPECT_STREQ(get_task_comm(comm, current), "standin");
}

TEST_F(RealProcTest, StandingDownRestoresTheHostTask)
{
	pid_t shown = current->pid;
	plat_task_stand_down("host");
	EXPECT_NE(current->pid, shown);
	EXPECT_EQ(current->proc, plat_host_process());
	plat_task_stand_for(proc_, gettid(), getpid(), "standin");
	EXPECT_EQ(current->pid, gettid());
}

TEST_F(RealProcTest, CopiesReachTheProcessAndStopAtAnUnmappedPage)
{
	long pg = sysconf(_SC_PAGESIZE);
	auto *mem = (unsigned char *)mmap(nullptr, 3 * pg, PROT_READ | PROT_WRITE,
					  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(mem, MAP_FAILED);
	ASSERT_EQ(munmap(mem + 2 * pg, pg), 0); // [0, 2 pages) mapped, the third not
	memset(mem, 0x5a, 2 * pg);
	std::vector<unsigned char> k(3 * pg, 0xee);

	struct {
		long off, len, not_copied;
	} cases[] = {{0, 2 * pg, 0},	  {10, 100, 0},	    {pg - 5, 10, 0},
		     {2 * pg - 8, 16, 8}, {2 * pg, 16, 16}, {0, 3 * pg, pg}};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "off " << c.off << " len " << c.len);
		memset(mem, 0x5a, 2 * pg);
		std::fill(k.begin(), k.end(), 0xee);
		EXPECT_EQ((long)copy_from_user(k.data(), mem + c.off, c.len), c.not_copied);
		for (long i = 0; i < c.len; i++)
			ASSERT_EQ(k[i], i < c.len - c.not_copied ? 0x5a : 0) << "byte " << i;
		std::fill(k.begin(), k.end(), 0x11);
		EXPECT_EQ((long)copy_to_user(mem + c.off, k.data(), c.len), c.not_copied);
		if (c.not_copied < c.len) {
			EXPECT_EQ(mem[c.off], 0x11);
		}
	}
	EXPECT_TRUE(access_ok(VERIFY_READ, mem, 16));
	EXPECT_FALSE(access_ok(VERIFY_READ, (void *)~0UL, 16));
	EXPECT_EQ(copy_from_user(k.data(), (void *)~0UL, 16), 16UL);
	munmap(mem, 2 * pg);
}

TEST_F(RealProcTest, FgetDuplicatesTheRealDescriptor)
{
	char path[] = "/tmp/realproc.XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, "hello", 5), 5);
	// High numbers: the daemon-side pidfd of a lookup in this very process
	// takes the lowest free number, which must not be the one looked up.
	int devnull = fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 500);
	ASSERT_GE(devnull, 500);

	struct file *f = fget((unsigned)fd);
	ASSERT_NE(f, nullptr);
	EXPECT_TRUE(f->f_mode & FMODE_WRITE);
	char buf[8] = {};
	loff_t pos = 0;
	EXPECT_EQ(f->f_op->read(f, buf, sizeof(buf), &pos), 5);
	EXPECT_STREQ(buf, "hello");
	fput(f);
	// The duplicate was its own: the process's descriptor is still open.
	EXPECT_GE(fcntl(fd, F_GETFD), 0);

	EXPECT_EQ(fget((unsigned)devnull), nullptr); // a device is not a host file
	close(devnull);
	EXPECT_EQ(fget((unsigned)devnull), nullptr); // no longer open
	EXPECT_EQ(fget(100000), nullptr);
	close(fd);
	unlink(path);
}

} // namespace
