// File records, references and descriptor tables.
#include <atomic>
#include <functional>
#include <vector>

#include "platform/fs.h"
#include "platform/module.h"
#include "platform/sched.h"
#include "tests/support/fixture.h"
#include "tests/support/task_util.h"

namespace {

// What release saw: how often it ran, in which task, on which file.
struct release_log {
	// Atomic because release may run in a thread of the process while the test's own thread reads
	// the results.
	std::atomic<int> calls{0};
	std::atomic<pid_t> pid{0};
	std::atomic<struct file *> file{nullptr};
	// The reference count as release itself finds it. 0 means the last reference was gone before
	// the callback ran.
	std::atomic<long> count_seen{-1};
};
release_log rlog;

// Runs in whichever task dropped the last reference, so current->pid tells the tests who that was.
int record_release(struct inode *inode, struct file *file)
{
	rlog.calls++;
	rlog.pid = current->pid;
	rlog.file = file;
	rlog.count_seen = atomic64_read(&file->f_count);
	EXPECT_EQ(inode, file->f_inode);
	return 0;
}

struct module file_test_mod = {"file_test_mod", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0};
const struct file_operations plain_fops = {.owner = nullptr, .release = record_release};
// Differs from plain_fops only in its owner, which gives the last fput a module reference to drop.
const struct file_operations owned_fops = {.owner = &file_test_mod, .release = record_release};

class FileTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		// rlog is a global that outlives each fixture, so calls of an earlier test would otherwise
		// be counted here.
		rlog.calls = 0;
		rlog.pid = 0;
		rlog.file = nullptr;
		proc_ = plat_process_create("filetest");
		ASSERT_NE(proc_, nullptr);
	}
	void TearDown() override
	{
		// Tests that destroy the process themselves set proc_ to null, so this may be called with
		// null.
		plat_process_destroy(proc_);
		PlatformTest::TearDown();
	}
	// Runs fn in a thread of proc_ and returns that thread's pid.
	pid_t as_user(std::function<void()> fn)
	{
		// The body captures this local and fn by reference. That holds only because the thread is
		// joined before the method returns.
		pid_t task = 0;
		task_body body{[&] {
			task = current->pid;
			fn();
		}};
		struct plat_thread *t = start_thread(proc_, &body);
		plat_thread_join(t);
		return task;
	}
	struct process *proc_ = nullptr;
};

TEST_F(FileTest, NewFileRecord)
{
	struct file *f = plat_alloc_file(&plain_fops, "node0", S_IFCHR | 0600, MKDEV(120, 3), &rlog);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(atomic64_read(&f->f_count), 1);
	EXPECT_EQ(plat_live_files(), baseline_.files + 1);
	EXPECT_EQ(f->f_op, &plain_fops);
	// The address of rlog serves merely as a recognisable pointer; it must come back unchanged.
	EXPECT_EQ(f->private_data, &rlog);
	ASSERT_NE(f->f_dentry, nullptr);
	EXPECT_STREQ(f->f_dentry->d_name, "node0");
	EXPECT_EQ(f->f_dentry->d_inode, file_inode(f));
	EXPECT_EQ(file_inode(f)->i_mode, S_IFCHR | 0600);
	EXPECT_EQ(file_inode(f)->i_rdev, MKDEV(120, 3));
	plat_free_file(f);
	EXPECT_EQ(rlog.calls, 0) << "a file never installed is freed without release";
	EXPECT_EQ(plat_live_files(), baseline_.files);
}

TEST_F(FileTest, LastReferenceReleasesInTheClosingTaskOnce)
{
	struct file *f = plat_alloc_file(&plain_fops, "f", S_IFREG | 0644, 0, nullptr);
	ASSERT_NE(f, nullptr);
	int fd = plat_fd_install(proc_, f);
	ASSERT_GE(fd, 0);

	// The host thread holds a reference of its own; the process closes its
	// descriptor: nothing is released yet.
	struct file *mine = plat_fd_get(proc_, fd);
	ASSERT_EQ(mine, f);
	struct file *seen = nullptr;
	int close_res = 1;
	pid_t user = as_user([&] {
		// The count goes 1 at allocation, 2 with mine, 3 with g, back to 2 at fput(g) and to 1 at
		// the close. The descriptor took over the first reference, so only mine is left.
		struct file *g = fget(fd);
		seen = g;
		fput(g);
		close_res = plat_fd_close(proc_, fd);
		// The descriptor is dead at once, although the file itself lives on through mine.
		EXPECT_EQ(fget(fd), nullptr);
	});
	EXPECT_EQ(seen, f);
	EXPECT_EQ(close_res, 0);
	EXPECT_EQ(rlog.calls, 0);
	EXPECT_EQ(plat_live_files(), baseline_.files + 1);

	fput(mine);
	EXPECT_EQ(rlog.calls, 1);
	EXPECT_EQ(rlog.pid.load(), current->pid) << "released by the task that dropped the last reference";
	EXPECT_NE(rlog.pid.load(), user);
	// Only the pointer value is compared; f must not be dereferenced after its last reference is
	// gone.
	EXPECT_EQ(rlog.file.load(), f);
	EXPECT_EQ(plat_live_files(), baseline_.files);
	// Null is accepted and does nothing, so callers may pass on the result of a failed lookup.
	fput(nullptr);
}

TEST_F(FileTest, CloseInAUserThreadReleasesThere)
{
	struct file *f = plat_alloc_file(&plain_fops, "f", S_IFREG | 0644, 0, nullptr);
	int fd = plat_fd_install(proc_, f);
	pid_t user = as_user([&] { EXPECT_EQ(plat_fd_close(proc_, fd), 0); });
	EXPECT_EQ(rlog.calls, 1);
	EXPECT_EQ(rlog.pid.load(), user);
	EXPECT_EQ(rlog.count_seen.load(), 0);
}

TEST_F(FileTest, DescriptorsAndBadHandles)
{
	// Descriptors 0 to 2 are installed below. 3 is the first free one, 1023 the last the table can
	// hold, and -1 and 5000 lie outside it.
	struct {
		int fd;
		bool valid;
	} lookups[] = {{0, true}, {1, true}, {2, true}, {3, false}, {-1, false}, {1023, false}, {5000, false}};
	struct file *files[3];
	for (int i = 0; i < 3; i++) {
		files[i] = plat_alloc_file(&plain_fops, "f", S_IFREG, 0, nullptr);
		EXPECT_EQ(plat_fd_install(proc_, files[i]), i) << "lowest free descriptor";
	}
	for (auto &l : lookups) {
		struct file *g = plat_fd_get(proc_, l.fd);
		EXPECT_EQ(g != nullptr, l.valid) << l.fd;
		if (g) {
			EXPECT_EQ(g, files[l.fd]);
			// Each successful lookup holds a reference. Left undropped, it would keep the file
			// alive past its close and spoil the release counts below.
			fput(g);
		}
	}
	struct file *from_host = fget(0);
	EXPECT_EQ(from_host, nullptr) << "fget looks in the current process only";
	fput(from_host);
	// As unsigned, -1 becomes the largest possible number, which has to fail the range check
	// rather than index the table.
	as_user([&] { EXPECT_EQ(fget((unsigned)-1), nullptr); });
	EXPECT_EQ(plat_fd_close(proc_, 1), 0);
	EXPECT_EQ(plat_fd_close(proc_, 1), -EBADF);
	EXPECT_EQ(plat_fd_close(proc_, -3), -EBADF);
	EXPECT_EQ(plat_fd_close(proc_, 77), -EBADF);
	struct file *again = plat_alloc_file(&plain_fops, "again", S_IFREG, 0, nullptr);
	EXPECT_EQ(plat_fd_install(proc_, again), 1) << "the freed descriptor is reused first";
	EXPECT_EQ(rlog.calls, 1);
	// Destroying the process closes what is left.
	plat_process_destroy(proc_);
	proc_ = nullptr;
	// One release from closing descriptor 1, plus the three files still open at 0, 1 and 2.
	EXPECT_EQ(rlog.calls, 4);
}

TEST_F(FileTest, TableGrowsTo1024Descriptors)
{
	for (int i = 0; i < 1024; i++) {
		struct file *f = plat_alloc_file(&plain_fops, "many", S_IFREG, 0, nullptr);
		ASSERT_EQ(plat_fd_install(proc_, f), i);
	}
	struct file *extra = plat_alloc_file(&plain_fops, "extra", S_IFREG, 0, nullptr);
	// A failed install leaves the file with the caller, who must free it. That goes without
	// release, so the total below stays 1024.
	EXPECT_EQ(plat_fd_install(proc_, extra), -EMFILE);
	plat_free_file(extra);
	struct file *last = plat_fd_get(proc_, 1023);
	EXPECT_NE(last, nullptr);
	fput(last);
	plat_process_destroy(proc_);
	proc_ = nullptr;
	EXPECT_EQ(rlog.calls, 1024);
}

TEST_F(FileTest, LastReferenceDropsTheOwnerModule)
{
	ASSERT_EQ(plat_module_load(&file_test_mod), 0);
	// An opener takes the module reference; the file's last fput drops it.
	ASSERT_TRUE(try_module_get(&file_test_mod));
	struct file *f = plat_alloc_file(&owned_fops, "dev", S_IFCHR, 0, nullptr);
	ASSERT_NE(f, nullptr);
	int fd = plat_fd_install(proc_, f);
	// The reference taken above pins the module for as long as the file is open, even though
	// nothing else uses it.
	EXPECT_EQ(plat_module_unload(&file_test_mod), -EBUSY);
	EXPECT_EQ(plat_fd_close(proc_, fd), 0);
	EXPECT_EQ(rlog.calls, 1);
	// try_module_get raised the count to 1 and the final fput took it back to 0, so the unload
	// below succeeds.
	EXPECT_EQ(module_refcount(&file_test_mod), 0);
	EXPECT_EQ(plat_module_unload(&file_test_mod), 0);
}

TEST_F(FileTest, ConcurrentGetAndClose)
{
	// Readers take and drop references while the descriptor is closed; the
	// file is released exactly once, after the last of them.
	for (int round = 0; round < 20; round++) {
		// SetUp runs once per test, not per round, so each round clears the count itself.
		rlog.calls = 0;
		struct file *f = plat_alloc_file(&plain_fops, "race", S_IFREG, 0, nullptr);
		int fd = plat_fd_install(proc_, f);
		// Holds the readers back until all three threads have been created, so that their lookups
		// overlap with the close.
		std::atomic<bool> go{false};
		task_body reader{[&] {
			while (!go.load())
				;
			for (int i = 0; i < 200; i++) {
				struct file *g = fget(fd);
				if (!g)
					break;
				// While g is held the release must not have run, whatever the closing thread has
				// done meanwhile.
				EXPECT_EQ(rlog.calls.load(), 0);
				fput(g);
			}
		}};
		std::vector<struct plat_thread *> ts;
		for (int i = 0; i < 3; i++)
			ts.push_back(start_thread(proc_, &reader));
		go = true;
		plat_fd_close(proc_, fd);
		for (auto *t : ts)
			plat_thread_join(t);
		// Checked only after the joins, since a reader may be the one that drops the last
		// reference.
		EXPECT_EQ(rlog.calls.load(), 1);
	}
}

using FileDeathTest = FileTest;

// GoogleTest runs suites whose names end in DeathTest before the others, which is why the fixture
// has this second name.
TEST_F(FileDeathTest, SecondFinalPutIsCaught)
{
	// The threadsafe style starts the child by running the test binary afresh, instead of
	// continuing from a fork of a process that may have other threads.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			struct file *f = plat_alloc_file(&plain_fops, "twice", S_IFREG, 0, nullptr);
			fput(f);
			fput(f);
		},
		"fput of a file that was already released");
	EXPECT_EQ(rlog.calls, 0) << "the death happened in a child process";
	klog_clear();
}

} // namespace
