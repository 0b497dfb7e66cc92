// The syscall surface: the result rule, descriptor errors, tasks, signals
// and user memory.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

#include "platform/chrdev.h"
#include "platform/syscalls.h"
#include "platform/uaccess.h"
#include "tests/support/fixture.h"
#include "tests/support/task_util.h"

namespace {

// Drives the sys_ calls against a character device whose one operation echoes its argument, so a
// test can produce whatever kernel result it needs. The fixture registers the device before each
// test and removes it afterwards; tests that use it open the node, check return values together
// with errno, and close it. Where the answer depends on the caller, a test starts a thread in a
// second process, lets its body store results in captured locals, and relies on them after the
// join.
#define SCTEST_MAJOR 201
#define SCTEST_NODE "/dev/sctest"

// Returns its argument as the kernel result.
long sctest_ioctl(struct file *file, unsigned int cmd, unsigned long arg) { return (long)arg; }

// The read, write and fsync pointers stay null, which is what the EINVAL rows of the
// missing-operations test depend on.
const struct file_operations sctest_fops = {.unlocked_ioctl = sctest_ioctl};

class SyscallTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		// Registered after the base fixture is up and removed before it goes down. A fatal failure
		// here makes the test body be skipped.
		ASSERT_EQ(register_chrdev(SCTEST_MAJOR, "sctest", &sctest_fops), 0);
	}
	void TearDown() override
	{
		unregister_chrdev(SCTEST_MAJOR, "sctest");
		PlatformTest::TearDown();
	}
};

TEST_F(SyscallTest, NegativeKernelResultsBecomeErrno)
{
	// Only -MAX_ERRNO to -1 counts as an error. -EFAULT goes in as an unsigned long, is cast back
	// by sctest_ioctl, and must come out as -1 with errno EFAULT; one step below -MAX_ERRNO passes
	// through unchanged. ERESTARTSYS is translated to EINTR and does not reach the caller.
	struct {
		long kernel;
		long result;
		int err;
	} cases[] = {
		{0, 0, 0},
		{7, 7, 0},
		{-1, -1, EPERM},
		{-EFAULT, -1, EFAULT},
		{-255, -1, 255},
		{-ERESTARTSYS, -1, EINTR},
		{-MAX_ERRNO, -1, MAX_ERRNO},
		{-MAX_ERRNO - 1, -MAX_ERRNO - 1, 0},  // not an error number: a value
	};
	int fd = sys_open(SCTEST_NODE, O_RDWR);
	ASSERT_GE(fd, 0);
	for (auto &c : cases) {
		SCOPED_TRACE(c.kernel);
		// Rows that succeed expect 0, so a leftover must not survive: the last row runs right
		// after one that sets MAX_ERRNO.
		errno = 0;
		EXPECT_EQ(sys_ioctl(fd, 1, (unsigned long)c.kernel), c.result);
		EXPECT_EQ(errno, c.err);
	}
	EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(SyscallTest, MissingOperationsAndBadDescriptors)
{
	int fd = sys_open(SCTEST_NODE, O_RDWR);
	ASSERT_GE(fd, 0);
	char *ubuf = (char *)sys_user_alloc(512);
	ASSERT_NE(ubuf, nullptr);
	// The lambdas capture nothing, since they must convert to plain function pointers; the
	// descriptor and buffer therefore arrive as arguments. A missing operation on an open
	// descriptor gives EINVAL, an unusable descriptor EBADF.
	struct {
		const char *what;
		int fd;
		long (*call)(int fd, char *buf);
		int err;
	} cases[] = {
		{"read without read", fd, [](int d, char *b) { return (long)sys_read(d, b, 512); }, EINVAL},
		{"pwrite without write", fd, [](int d, char *b) { return (long)sys_pwrite(d, b, 512, 0); }, EINVAL},
		{"fsync without fsync", fd, [](int d, char *b) { return (long)sys_fsync(d); }, EINVAL},
		{"pread at a negative offset", fd, [](int d, char *b) { return (long)sys_pread(d, b, 512, -1); }, EINVAL},
		{"ioctl of a closed fd", 999, [](int d, char *b) { return sys_ioctl(d, 1, 0); }, EBADF},
		{"read of a closed fd", 999, [](int d, char *b) { return (long)sys_read(d, b, 1); }, EBADF},
		{"fsync of a negative fd", -3, [](int d, char *b) { return (long)sys_fsync(d); }, EBADF},
		{"size of a closed fd", 999, [](int d, char *b) { return (long)sys_fsize(d); }, EBADF},
		{"close of a closed fd", 999, [](int d, char *b) { return (long)sys_close(d); }, EBADF},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		errno = 0;
		EXPECT_EQ(c.call(c.fd, ubuf), -1);
		EXPECT_EQ(errno, c.err);
	}
	// The device reports size 0 without an error, unlike the closed descriptor above, which gives
	// -1.
	EXPECT_EQ(sys_fsize(fd), 0);
	EXPECT_EQ(sys_close(fd), 0);
	sys_user_free(ubuf);
}

TEST_F(SyscallTest, DescriptorsAreThoseOfTheCallingProcess)
{
	struct process *p = plat_process_create("scproc");
	ASSERT_NE(p, nullptr);
	int fd = sys_open(SCTEST_NODE, O_RDWR);
	ASSERT_GE(fd, 0);
	long other = 0;
	int other_errno = 0;
	task_body body{[&] {
		other = sys_ioctl(fd, 1, 3);
		// errno belongs to the thread, so it has to be copied here; after the join the test thread
		// would see only its own.
		other_errno = errno;
	}};
	struct plat_thread *t = start_thread(p, &body);
	ASSERT_NE(t, nullptr);
	plat_thread_join(t);
	EXPECT_EQ(other, -1);
	EXPECT_EQ(other_errno, EBADF);
	// The same number still works for the opener, so the EBADF above came from the calling process
	// and not from a closed file.
	EXPECT_EQ(sys_ioctl(fd, 1, 3), 3);
	EXPECT_EQ(sys_close(fd), 0);
	plat_process_destroy(p);
}

TEST_F(SyscallTest, TaskIdentityAndCommandName)
{
	struct process *p = plat_process_create("scproc");
	ASSERT_NE(p, nullptr);
	int pid = 0, tid = 0, set = -1;
	char comm[TASK_COMM_LEN] = {};
	task_body body{[&] {
		pid = sys_getpid();
		tid = sys_gettid();
		set = sys_set_comm("a-rather-long-command-name");
		get_task_comm(comm, current);
	}};
	struct plat_thread *t = start_thread(p, &body);
	ASSERT_NE(t, nullptr);
	// Taken while the thread has not been joined yet; only this copy is used afterwards.
	int task_pid = plat_thread_task(t)->pid;
	plat_thread_join(t);
	EXPECT_EQ(pid, p->tgid);
	EXPECT_EQ(tid, task_pid);
	EXPECT_NE(tid, sys_gettid());
	EXPECT_EQ(set, 0);
	// The name is cut to TASK_COMM_LEN - 1 = 15 characters plus the terminator, and sys_set_comm
	// still returns 0.
	EXPECT_STREQ(comm, "a-rather-long-c");
	plat_process_destroy(p);
}

TEST_F(SyscallTest, SignalsReachAThreadUnlessIgnored)
{
	struct process *p = plat_process_create("scsig");
	ASSERT_NE(p, nullptr);
	for (int ignore : {0, 1}) {
		SCOPED_TRACE(ignore ? "ignored" : "default");
		std::atomic<int> tid{0};
		std::atomic<bool> sent{false};
		bool pending = false;
		unsigned long left = 0;
		task_body body{[&] {
			EXPECT_EQ(sys_signal_ignore(SIGUSR1, ignore), 0);
			// Stored after the ignore setting, so a nonzero tid also tells the sender that the
			// setting is in place.
			tid = sys_gettid();
			if (!ignore) {
				left = msleep_interruptible(60000);  // ended early by the signal
			} else {
				while (!sent)
					msleep_interruptible(10);
			}
			pending = signal_pending(current);
			flush_signals(current);
		}};
		struct plat_thread *t = start_thread(p, &body);
		ASSERT_NE(t, nullptr);
		ASSERT_TRUE(wait_until_true([&] { return tid.load() != 0; }));
		// The default round waits for the sleep so that the signal interrupts it in progress; the
		// time left is then above zero.
		if (!ignore) {
			ASSERT_TRUE(wait_task_state(plat_thread_task(t), TASK_INTERRUPTIBLE));
		}
		EXPECT_EQ(sys_tkill(tid, SIGUSR1), 0);
		// Set after the signal is sent, so the ignoring thread cannot leave its loop and sample
		// signal_pending too early.
		sent = true;
		plat_thread_join(t);
		EXPECT_EQ(pending, !ignore);
		if (!ignore) {
			EXPECT_GT(left, 0u);
		}
		EXPECT_EQ(sys_tkill(tid, SIGUSR1), -1);  // the thread is gone
		EXPECT_EQ(errno, ESRCH);
	}
	// 0 and KERNEL_NSIG + 1 lie outside the signal range; SIGKILL and SIGSTOP are valid numbers
	// that may not be ignored.
	struct {
		int sig, ignore;
	} bad[] = {{0, 1}, {KERNEL_NSIG + 1, 1}, {SIGKILL, 1}, {SIGSTOP, 1}};
	for (auto &b : bad) {
		EXPECT_EQ(sys_signal_ignore(b.sig, b.ignore), -1) << b.sig;
		EXPECT_EQ(errno, EINVAL);
	}
	// Signal 0 is refused even for a live thread, so it cannot serve as an existence probe.
	EXPECT_EQ(sys_tkill(sys_gettid(), 0), -1);
	EXPECT_EQ(errno, EINVAL);
	plat_process_destroy(p);
}

TEST_F(SyscallTest, UserMemoryBelongsToTheCallingProcess)
{
	char *u = (char *)sys_user_alloc(300);
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(std::string(u, 300), std::string(300, '\0'));
	EXPECT_TRUE(access_ok(VERIFY_WRITE, u, 300));
	EXPECT_FALSE(access_ok(VERIFY_WRITE, u, 301));
	struct process *p = plat_process_create("scmem");
	ASSERT_NE(p, nullptr);
	// Starts true, so the false expected below proves that the thread ran and was refused.
	bool other = true;
	task_body body{[&] { other = access_ok(VERIFY_READ, u, 1); }};
	struct plat_thread *t = start_thread(p, &body);
	ASSERT_NE(t, nullptr);
	plat_thread_join(t);
	EXPECT_FALSE(other);
	plat_process_destroy(p);
	sys_user_free(u);
	// The freed pointer serves only as an address here; nothing reads through it.
	EXPECT_FALSE(access_ok(VERIFY_READ, u, 1));
}

} // namespace
