// The name space: device nodes, mounts matched on path components, opens and
// unlinks routed to the mounted file system, and unmount against calls in
// progress.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/syscalls.h"
#include "tests/support/fixture.h"
#include "tests/support/task_util.h"

namespace {

// A file system that records what reaches it.
struct fake_fs {
	const char *id;
	// Held while either vector is appended to, because opens can arrive from the opener thread and
	// the probing main thread at once.
	std::mutex m;
	std::vector<std::string> opened, unlinked;
	// The three flags form a handshake: the test sets block_open, the next open answers with
	// in_open and then waits for release_open.
	std::atomic<bool> block_open{false};
	std::atomic<bool> in_open{false};
	std::atomic<bool> release_open{false};
};

int fake_release(struct inode *inode, struct file *file) { return 0; }
const struct file_operations fake_fops = {.release = fake_release};

struct file *fake_open(void *fs, const char *relpath, int flags, umode_t mode)
{
	auto *f = (fake_fs *)fs;
	{
		// The lock ends with this block, before the wait below, so that other opens can still be
		// recorded while one is parked.
		std::lock_guard<std::mutex> g(f->m);
		f->opened.push_back(relpath);
	}
	// The exchange clears the flag, so a single open parks and later ones, such as the probes of
	// the unmount test, pass straight through.
	if (f->block_open.exchange(false)) {
		f->in_open = true;
		wait_until_true([&] { return f->release_open.load(); });
	}
	if (!strcmp(relpath, "missing"))
		return (struct file *)ERR_PTR(-ENOENT);
	struct file *file = plat_alloc_file(&fake_fops, relpath, S_IFREG | 0600, 0, f);
	return file ? file : (struct file *)ERR_PTR(-ENOMEM);
}

int fake_unlink(void *fs, const char *relpath)
{
	auto *f = (fake_fs *)fs;
	std::lock_guard<std::mutex> g(f->m);
	f->unlinked.push_back(relpath);
	return 0;
}

const struct plat_fs_ops fake_ops = {fake_open, fake_unlink};

class NamespaceTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		ASSERT_EQ(plat_mount("/nstest/a", &fake_ops, &a_), 0);
		// Mounted with a trailing slash but unmounted without one, so both spellings have to name
		// the same mount.
		ASSERT_EQ(plat_mount("/nstest/a/b/", &fake_ops, &ab_), 0);
	}
	void TearDown() override
	{
		// Results are ignored because a test may have unmounted already. Both mounts must go
		// before a_ and ab_ are destroyed, as the mounts point at them.
		plat_umount("/nstest/a");
		plat_umount("/nstest/a/b");
		PlatformTest::TearDown();
	}
	fake_fs a_{"a"}, ab_{"ab"};
};

TEST_F(NamespaceTest, OpensGoToTheLongestMountOnAComponentBoundary)
{
	// Paths are cleaned before they are matched: "/nstest/a/./x/../bc" becomes "/nstest/a/bc",
	// which belongs to the outer mount because "bc" is a different component from "b".
	// "/nstest/a//b/c" lies below both mounts, and the longer one receives "c".
	struct {
		const char *path;
		fake_fs *fs;
		const char *rel;
		int err;
	} cases[] = {
		{"/nstest/a/file", &a_, "file", 0},
		{"/nstest/a//b/c", &ab_, "c", 0},
		{"/nstest/a/b", &ab_, "", 0},
		{"/nstest/a/./x/../bc", &a_, "bc", 0},
		{"/nstest/a/missing", &a_, "missing", ENOENT},
		{"/nstest/ab", nullptr, nullptr, ENOENT},  // not below /nstest/a: a host path
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.path);
		// The comparisons below add 0 or 1 to these sizes, so a row fails if the wrong file system
		// was called, or the right one twice. The "missing" row still adds one to a_, since the
		// error comes from fake_open itself.
		size_t before_a = a_.opened.size(), before_ab = ab_.opened.size();
		int fd = sys_open(c.path, O_RDWR);
		if (c.err) {
			EXPECT_EQ(fd, -1);
			EXPECT_EQ(errno, c.err);
		} else {
			EXPECT_GE(fd, 0);
			EXPECT_EQ(sys_close(fd), 0);
		}
		EXPECT_EQ(a_.opened.size(), before_a + (c.fs == &a_));
		EXPECT_EQ(ab_.opened.size(), before_ab + (c.fs == &ab_));
		if (c.fs) {
			EXPECT_EQ(c.fs->opened.back(), c.rel);
		}
	}
}

TEST_F(NamespaceTest, UnlinkReachesTheMountOrTheNode)
{
	EXPECT_EQ(sys_unlink("/nstest/a/b/gone"), 0);
	ASSERT_EQ(ab_.unlinked.size(), 1u);
	EXPECT_EQ(ab_.unlinked[0], "gone");
	EXPECT_EQ(sys_unlink("/nstest/a/b"), -1);  // a mount point
	EXPECT_EQ(errno, EBUSY);

	ASSERT_EQ(plat_mknod("/dev/nsnode", S_IFBLK | 0660, MKDEV(250, 1)), 0);
	// A regular file is no device node, so the mode is refused.
	EXPECT_EQ(plat_mknod("/dev/nsbad", S_IFREG | 0600, 0), -EINVAL);
	umode_t mode;
	dev_t dev;
	ASSERT_EQ(plat_lookup_node("//dev/./nsnode", &mode, &dev), 0);
	EXPECT_TRUE(S_ISBLK(mode));
	EXPECT_EQ(dev, MKDEV(250, 1));
	// O_CREAT with O_EXCL has to fail on a node that exists, just as on an ordinary file.
	EXPECT_EQ(sys_open("/dev/nsnode", O_RDWR | O_CREAT | O_EXCL, 0600), -1);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(sys_unlink("/dev/nsnode"), 0);
	EXPECT_EQ(plat_lookup_node("/dev/nsnode", &mode, &dev), -ENOENT);
}

TEST_F(NamespaceTest, MountPointsAreUniqueAndUnmountOnce)
{
	fake_fs other{"other"};
	EXPECT_EQ(plat_mount("/nstest/a", &fake_ops, &other), -EBUSY);
	EXPECT_EQ(plat_mount("relative", &fake_ops, &other), -EINVAL);
	EXPECT_EQ(plat_umount("/nstest/a/b"), 0);
	EXPECT_EQ(plat_umount("/nstest/a/b"), -EINVAL);
	// With the inner mount gone, the same path falls to the outer one, which now sees "b/c"
	// instead of "c".
	int fd = sys_open("/nstest/a/b/c", O_RDWR);  // now the outer mount
	EXPECT_GE(fd, 0);
	EXPECT_EQ(sys_close(fd), 0);
	EXPECT_EQ(a_.opened.back(), "b/c");
}

TEST_F(NamespaceTest, UnmountWaitsForOpensInProgress)
{
	// Set before the opener starts, so that its open is the one that parks.
	a_.block_open = true;
	struct process *p = plat_process_create("nsopen");
	ASSERT_NE(p, nullptr);
	int fd = -1;
	task_body opener{[&] {
		fd = sys_open("/nstest/a/slow", O_RDWR);
		if (fd >= 0)
			sys_close(fd);
	}};
	struct plat_thread *t = start_thread(p, &opener);
	ASSERT_NE(t, nullptr);
	// From here the opener is inside fake_open, which makes it a call in progress on the mount.
	ASSERT_TRUE(wait_until_true([&] { return a_.in_open.load(); }));

	std::atomic<bool> umounted{false};
	task_body unmounter{[&] {
		EXPECT_EQ(plat_umount("/nstest/a"), 0);
		umounted = true;
	}};
	struct plat_thread *u = start_thread(p, &unmounter);
	ASSERT_NE(u, nullptr);
	// Once the mount no longer resolves, the unmount has begun.
	ASSERT_TRUE(wait_until_true([&] {
		// Probes succeed as long as the mount resolves, and each file is put again. The first
		// error shows that the path no longer leads to the mount, although the parked open has not
		// returned.
		struct file *f = plat_open_path("/nstest/a/probe", O_RDONLY, 0);
		if (!IS_ERR(f)) {
			fput(f);
			return false;
		}
		return true;
	}));
	// The unmount cannot have finished, because the opener stays parked until release_open is set
	// on the next line.
	EXPECT_FALSE(umounted.load());
	a_.release_open = true;
	plat_thread_join(t);
	plat_thread_join(u);
	EXPECT_TRUE(umounted.load());
	// Read after the join, so the opener's write to fd is complete. The open that was under way
	// still succeeded despite the unmount.
	EXPECT_GE(fd, 0);
	plat_process_destroy(p);
}

} // namespace
