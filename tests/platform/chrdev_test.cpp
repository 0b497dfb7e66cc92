// Character devices: registration, nodes, opens in the caller's task, the
// last close, and the owner module's references.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

#include "platform/chrdev.h"
#include "platform/module.h"
#include "platform/syscalls.h"
#include "tests/support/fixture.h"
#include "tests/support/task_util.h"

namespace {

// Exercises character devices through a small module that registers one, with operations that
// record who called them and how often. The fixture loads the module before each test and unloads
// it afterwards, then checks that the number of registered ranges is back where it began.
// Operations and module exit reach the running test's record through the global seen, which must
// therefore be set before the module loads and stay valid until it is unloaded. Tests open the
// node with system calls and compare that record and the module's reference count with what they
// expect.
#define CHRTEST_MAJOR 200
#define CHRTEST_NODE "/dev/chrtest"

// What the device's operations saw.
struct chr_seen {
	std::atomic<int> open_pid{0}, ioctl_pid{0}, release_pid{0};
	std::atomic<int> opens{0}, releases{0};
	std::atomic<int> open_result{0};
	// Starts at 1, which can't be mistaken for the negative error a refused open stores, so a test
	// can tell that the exit function ran.
	std::atomic<int> open_during_exit{1};
};
chr_seen *seen;

// Counts the call before returning the chosen result, so an open made to fail through open_result
// still shows up in opens.
int chrtest_open(struct inode *inode, struct file *file)
{
	seen->open_pid = current->pid;
	seen->opens++;
	return seen->open_result.load();
}

int chrtest_release(struct inode *inode, struct file *file)
{
	seen->release_pid = current->pid;
	seen->releases++;
	return 0;
}

// Adds the node's minor to cmd, letting a test see from the result which minor was reached: minor
// 7 with cmd 0 gives 7.
long chrtest_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	seen->ioctl_pid = current->pid;
	return (long)MINOR(file_inode(file)->i_rdev) + cmd;
}

// Declared ahead because the definitions form a circle: the module names these functions, the
// operations name the module as owner, and init registers the operations.
int chrtest_init(void);
void chrtest_exit(void);
struct module chrtest_module = {"chrtest", chrtest_init, chrtest_exit, nullptr, nullptr, nullptr, nullptr, 0, 0};

struct file_operations chrtest_fops = {
	.owner = &chrtest_module,
	.unlocked_ioctl = chrtest_ioctl,
	.open = chrtest_open,
	.release = chrtest_release,
};

// register_chrdev claims minors 0 to 255 of the major, the range the overlap test collides with.
int chrtest_init(void) { return register_chrdev(CHRTEST_MAJOR, "chrtest", &chrtest_fops); }

void chrtest_exit(void)
{
	// The module is going: its own device must not open now.
	int fd = sys_open(CHRTEST_NODE, O_RDWR);
	// Keeps either the negative error or the descriptor. The open comes before unregistering,
	// while the node still exists; afterwards it would fail for lack of a path instead.
	seen->open_during_exit = fd < 0 ? -errno : fd;
	if (fd >= 0)
		sys_close(fd);
	unregister_chrdev(CHRTEST_MAJOR, "chrtest");
}

bool node_exists(const char *path)
{
	umode_t mode;
	dev_t dev;
	return plat_lookup_node(path, &mode, &dev) == 0;
}

class ChrdevTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		seen = &seen_;
		// Taken before loading, so it leaves out the module's own range and can be compared once
		// the module is gone.
		ranges_ = plat_chrdev_ranges();
		ASSERT_EQ(plat_module_load(&chrtest_module), 0);
	}
	void TearDown() override
	{
		// A test may have unloaded the module itself. Otherwise the unload must succeed, which
		// requires that the test closed all its handles.
		if (plat_module_loaded(&chrtest_module)) {
			EXPECT_EQ(plat_module_unload(&chrtest_module), 0);
		}
		EXPECT_EQ(plat_chrdev_ranges(), ranges_);
		PlatformTest::TearDown();
	}
	chr_seen seen_;
	long ranges_ = 0;
};

// Filled in by the started thread and read after the join. The initial values differ from the
// expected ones, so a step that never ran fails its check.
struct caller_result {
	int tid = 0;
	int fd = -1;
	long ioctl = 0;
	int close = -1;
};

TEST_F(ChrdevTest, OpenIoctlAndReleaseRunInTheCallersTask)
{
	struct process *p = plat_process_create("chruser");
	ASSERT_NE(p, nullptr);
	caller_result r;
	// The body and the result it captures by reference live on this stack frame, so the thread
	// must be joined before the function goes on to use or leave them.
	task_body body{[&] {
		r.tid = sys_gettid();
		r.fd = sys_open(CHRTEST_NODE, O_RDWR);
		r.ioctl = sys_ioctl(r.fd, 5, 0);
		r.close = sys_close(r.fd);
	}};
	struct plat_thread *t = start_thread(p, &body, "chruser");
	ASSERT_NE(t, nullptr);
	plat_thread_join(t);
	plat_process_destroy(p);

	EXPECT_GE(r.fd, 0);
	EXPECT_EQ(r.ioctl, 5);  // minor 0 + cmd
	EXPECT_EQ(r.close, 0);
	EXPECT_NE(r.tid, 0);
	// Without this the pid checks below would prove little, since the test's own task could have
	// run the operations.
	EXPECT_NE(r.tid, current->pid);
	EXPECT_EQ(seen_.open_pid, r.tid);
	EXPECT_EQ(seen_.ioctl_pid, r.tid);
	EXPECT_EQ(seen_.release_pid, r.tid);
	EXPECT_EQ(seen_.opens, 1);
	EXPECT_EQ(seen_.releases, 1);
	EXPECT_EQ(module_refcount(&chrtest_module), 0);
}

TEST_F(ChrdevTest, ReleaseRunsOnceAtTheLastReference)
{
	int fd = sys_open(CHRTEST_NODE, O_RDWR);
	ASSERT_GE(fd, 0);
	// Takes a second reference to the open file. Closing the descriptor then drops just one of the
	// two, so release waits for fput and the module stays referenced until then.
	struct file *file = fget(fd);
	ASSERT_NE(file, nullptr);
	EXPECT_EQ(sys_close(fd), 0);
	EXPECT_EQ(seen_.releases, 0);
	EXPECT_EQ(module_refcount(&chrtest_module), 1);
	fput(file);
	EXPECT_EQ(seen_.releases, 1);
	EXPECT_EQ(seen_.release_pid, current->pid);
	EXPECT_EQ(module_refcount(&chrtest_module), 0);
	// The descriptor was already gone after the first close, so this one fails and must not
	// trigger a second release.
	EXPECT_EQ(sys_close(fd), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(seen_.releases, 1);
}

TEST_F(ChrdevTest, ModuleCannotBeRemovedWhileAHandleIsOpen)
{
	int fd = sys_open(CHRTEST_NODE, O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(module_refcount(&chrtest_module), 1);
	// A refused unload has to leave everything working: module loaded, node present and ioctl
	// still answered on the open handle.
	EXPECT_EQ(plat_module_unload(&chrtest_module), -EBUSY);
	EXPECT_TRUE(plat_module_loaded(&chrtest_module));
	EXPECT_TRUE(node_exists(CHRTEST_NODE));
	EXPECT_EQ(sys_ioctl(fd, 1, 0), 1);

	EXPECT_EQ(sys_close(fd), 0);
	EXPECT_EQ(plat_module_unload(&chrtest_module), 0);
	// Its exit ran while the module was going: the open was refused.
	EXPECT_EQ(seen_.open_during_exit, -ENODEV);
	// Still the one open from the start of the test; the attempt made during exit was turned away
	// before reaching chrtest_open.
	EXPECT_EQ(seen_.opens, 1);
	EXPECT_FALSE(node_exists(CHRTEST_NODE));
	EXPECT_EQ(sys_open(CHRTEST_NODE, O_RDWR), -1);
	EXPECT_EQ(errno, ENOENT);
}

// When the open operation returns an error, the caller sees it in errno. Release is not called for
// a file that never opened, and the module reference taken for the attempt is given back.
TEST_F(ChrdevTest, FailedOpenIsUndone)
{
	seen_.open_result = -EACCES;
	EXPECT_EQ(sys_open(CHRTEST_NODE, O_RDWR), -1);
	EXPECT_EQ(errno, EACCES);
	EXPECT_EQ(seen_.opens, 1);
	EXPECT_EQ(seen_.releases, 0);
	EXPECT_EQ(module_refcount(&chrtest_module), 0);
}

TEST_F(ChrdevTest, OverlappingRangesAreBusyAndNodesFollowRegistration)
{
	// Has no owner and no operations: opening such a device still works, while ioctl fails with
	// ENOTTY.
	static struct file_operations plain_fops = {};
	EXPECT_TRUE(node_exists(CHRTEST_NODE));
	umode_t mode = 0;
	dev_t dev = 0;
	ASSERT_EQ(plat_lookup_node(CHRTEST_NODE, &mode, &dev), 0);
	EXPECT_TRUE(S_ISCHR(mode));
	EXPECT_EQ(dev, MKDEV(CHRTEST_MAJOR, 0));

	struct {
		unsigned int base, count;
		int result;
	} cases[] = {
		{0, 256, -EBUSY}, {255, 1, -EBUSY}, {100, 300, -EBUSY}, {256, 10, 0}, {0, 0, -EINVAL},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "minors " << c.base << "+" << c.count);
		long before = plat_chrdev_ranges();
		EXPECT_EQ(__register_chrdev(CHRTEST_MAJOR, c.base, c.count, "chrextra", &plain_fops), c.result);
		if (c.result == 0) {
			EXPECT_EQ(plat_chrdev_ranges(), before + 1);
			EXPECT_TRUE(node_exists("/dev/chrextra"));
			EXPECT_EQ(plat_lookup_node("/dev/chrextra", &mode, &dev), 0);
			// The node carries the first minor of the range, not always 0.
			EXPECT_EQ(dev, MKDEV(CHRTEST_MAJOR, c.base));
			__unregister_chrdev(CHRTEST_MAJOR, c.base, c.count, "chrextra");
		}
		// Holds for refused registrations as well: they must leave neither a range nor a node
		// behind.
		EXPECT_EQ(plat_chrdev_ranges(), before);
		EXPECT_FALSE(node_exists("/dev/chrextra"));
	}

	// Major 0 asks for a free major to be picked, which is returned and is needed again to
	// unregister.
	int major = register_chrdev(0, "chrdyn", &plain_fops);
	ASSERT_GT(major, 0);
	EXPECT_NE(major, CHRTEST_MAJOR);
	EXPECT_EQ(plat_lookup_node("/dev/chrdyn", &mode, &dev), 0);
	EXPECT_EQ(MAJOR(dev), (unsigned)major);
	int fd = sys_open("/dev/chrdyn", O_RDONLY);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(sys_ioctl(fd, 1, 0), -1);  // no ioctl operation
	EXPECT_EQ(errno, ENOTTY);
	EXPECT_EQ(sys_close(fd), 0);
	unregister_chrdev(major, "chrdyn");
	EXPECT_FALSE(node_exists("/dev/chrdyn"));
}

TEST_F(ChrdevTest, NodeWithoutADeviceOpensWithENXIO)
{
	// Nothing is registered under the major after the module's, so the node exists but leads
	// nowhere. Making the same path twice is refused with -EEXIST.
	ASSERT_EQ(plat_mknod("/dev/chrstale", S_IFCHR | 0600, MKDEV(CHRTEST_MAJOR + 1, 3)), 0);
	EXPECT_EQ(plat_mknod("/dev/chrstale", S_IFCHR | 0600, MKDEV(CHRTEST_MAJOR + 1, 3)), -EEXIST);
	EXPECT_EQ(sys_open("/dev/chrstale", O_RDWR), -1);
	EXPECT_EQ(errno, ENXIO);
	// A node of a registered range reaches the device whatever its name.
	ASSERT_EQ(plat_mknod("/dev/chrtest7", S_IFCHR | 0600, MKDEV(CHRTEST_MAJOR, 7)), 0);
	int fd = sys_open("/dev/chrtest7", O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(sys_ioctl(fd, 0, 0), 7);
	EXPECT_EQ(sys_close(fd), 0);
	EXPECT_EQ(plat_unlink_node("/dev/chrtest7"), 0);
	EXPECT_EQ(plat_unlink_node("/dev/chrstale"), 0);
	EXPECT_EQ(plat_unlink_node("/dev/chrstale"), -ENOENT);
}

} // namespace
