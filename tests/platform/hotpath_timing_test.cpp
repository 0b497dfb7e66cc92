// Micro-timings of the platform's hot paths: copies into user memory,
// uncontended semaphores, object caches, page frames passed between threads
// and simplefs reads. Disabled by default (they assert nothing about speed);
// run them by name with --gtest_also_run_disabled_tests, e.g.
//   ./build/platform_hotpath_timing_test --gtest_also_run_disabled_tests
// Each prints the minimum, median and maximum of its repetitions.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "platform/drivers/memdisk.h"
#include "platform/drivers/simplefs.h"
#include "platform/syscalls.h"
#include "platform/uaccess.h"
#include "tests/platform/blk_util.h"
#include "tests/platform/user_process.h"
#include "tests/support/fixture.h"
#include "tests/support/task_util.h"

namespace
{

class HotpathTiming : public UserProcessTest
{
      protected:
	HotpathTiming() : UserProcessTest("hottime") {}
	// Runs a(r) and b(r) for r = 0..rounds-1 in two threads of the process,
	// strictly in turn: a(0), b(0), a(1), ... The two run on two different
	// CPUs, so what one leaves the other finds in another core's cache.
	void in_turn(int rounds, std::function<void(int)> a, std::function<void(int)> b)
	{
		std::atomic<int> turn{0};
		int cpus = (int)std::thread::hardware_concurrency(), cpu_a = cpus > 4 ? 3 : 0;
		int cpu_b = cpus > 1 ? (cpu_a + 1) % cpus : cpu_a;
		task_body ba{[&] {
			pin(cpu_a);
			for (int r = 0; r < rounds; r++) {
				while (turn.load(std::memory_order_acquire) != 2 * r)
					std::this_thread::yield();
				a(r);
				turn.store(2 * r + 1, std::memory_order_release);
			}
		}};
		task_body bb{[&] {
			pin(cpu_b);
			for (int r = 0; r < rounds; r++) {
				while (turn.load(std::memory_order_acquire) != 2 * r + 1)
					std::this_thread::yield();
				b(r);
				turn.store(2 * r + 2, std::memory_order_release);
			}
		}};
		struct plat_thread *ta = start_thread(proc_, &ba, "hot_a");
		struct plat_thread *tb = start_thread(proc_, &bb, "hot_b");
		ASSERT_NE(ta, nullptr);
		ASSERT_NE(tb, nullptr);
		plat_thread_join(ta);
		plat_thread_join(tb);
	}
	static void pin(int cpu)
	{
		cpu_set_t set;
		CPU_ZERO(&set);
		CPU_SET(cpu, &set);
		pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
	}
	void sfs_read_timing(int mode);
};

double now_ns()
{
	return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
		   std::chrono::steady_clock::now().time_since_epoch())
	    .count();
}

void report(const char *what, const char *unit, std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	printf("TIMING %-44s %s min %10.3f  median %10.3f  max %10.3f  (n=%zu)\n", what, unit, v.front(),
	       v[v.size() / 2], v.back(), v.size());
	fflush(stdout);
}

// A 256 KiB piece copied into and out of user memory from sys_user_alloc.
TEST_F(HotpathTiming, DISABLED_UserCopy256K)
{
	constexpr size_t PIECE = 256 << 10;
	constexpr int REPS = 400;
	as_user([&] {
		char *k = (char *)vmalloc(PIECE);
		char *u = (char *)sys_user_alloc(PIECE);
		ASSERT_NE(k, nullptr);
		ASSERT_NE(u, nullptr);
		memset(k, 0x5a, PIECE);
		printf("user block at page offset %lu\n", (unsigned long)((uintptr_t)u % PAGE_SIZE));
		std::vector<double> to, from;
		for (int r = 0; r < REPS; r++) {
			double t0 = now_ns();
			EXPECT_EQ(copy_to_user(u, k, PIECE), 0u);
			double t1 = now_ns();
			EXPECT_EQ(copy_from_user(k, u, PIECE), 0u);
			double t2 = now_ns();
			to.push_back((t1 - t0) / 1000);
			from.push_back((t2 - t1) / 1000);
		}
		report("copy_to_user 256 KiB", "us", to);
		report("copy_from_user 256 KiB", "us", from);
		sys_user_free(u);
		vfree(k);
	});
}

// Uncontended semaphore and mutex take/release pairs.
TEST_F(HotpathTiming, DISABLED_UncontendedSemaphore)
{
	constexpr int PAIRS = 100000, REPS = 40;
	as_user([&] {
		struct semaphore sem;
		sema_init(&sem, 1);
		struct mutex m;
		mutex_init(&m);
		std::vector<double> s, mx;
		for (int r = 0; r < REPS; r++) {
			double t0 = now_ns();
			for (int i = 0; i < PAIRS; i++) {
				down(&sem);
				up(&sem);
			}
			double t1 = now_ns();
			for (int i = 0; i < PAIRS; i++) {
				mutex_lock(&m);
				mutex_unlock(&m);
			}
			double t2 = now_ns();
			s.push_back((t1 - t0) / PAIRS);
			mx.push_back((t2 - t1) / PAIRS);
		}
		report("down+up, uncontended", "ns", s);
		report("mutex_lock+unlock, uncontended", "ns", mx);
	});
}

// Object cache: allocate and free on one thread, and records allocated on
// one thread and freed on another (a writer and an I/O thread).
TEST_F(HotpathTiming, DISABLED_ObjectCache)
{
	constexpr int PAIRS = 100000, REPS = 30, BATCH = 256, ROUNDS = 2000;
	struct kmem_cache *c = kmem_cache_create("hot_rec", 96, 0, 0, NULL);
	ASSERT_NE(c, nullptr);
	as_user([&] {
		std::vector<double> v;
		for (int r = 0; r < REPS; r++) {
			double t0 = now_ns();
			for (int i = 0; i < PAIRS; i++) {
				void *o = kmem_cache_alloc(c, GFP_NOIO);
				*(volatile char *)o = 1;
				kmem_cache_free(c, o);
			}
			v.push_back((now_ns() - t0) / PAIRS);
		}
		report("kmem_cache alloc+free, one thread", "ns", v);
	});
	std::vector<void *> objs(BATCH);
	std::vector<double> va, vf;
	in_turn(
	    ROUNDS,
	    [&](int) {
		    double t0 = now_ns();
		    for (auto &o : objs) {
			    o = kmem_cache_alloc(c, GFP_NOIO);
			    memset(o, 1, 96);
		    }
		    va.push_back((now_ns() - t0) / BATCH);
	    },
	    [&](int) {
		    double t0 = now_ns();
		    for (void *o : objs)
			    kmem_cache_free(c, o);
		    vf.push_back((now_ns() - t0) / BATCH);
	    });
	report("kmem_cache alloc on A (freed on B), per obj", "ns", va);
	report("kmem_cache free on B (allocated on A), per obj", "ns", vf);
	kmem_cache_destroy(c);
}

// Sixteen page frames (a 64 KiB chunk copy) allocated and filled on A, freed on B.
TEST_F(HotpathTiming, DISABLED_PagesAllocatedOnAFreedOnB)
{
	constexpr int N = 16, ROUNDS = 20000;
	struct page *pages[N];
	std::vector<double> va, vf;
	in_turn(
	    ROUNDS,
	    [&](int) {
		    double t0 = now_ns();
		    for (auto &p : pages) {
			    p = alloc_page(GFP_NOIO);
			    ASSERT_NE(p, nullptr);
			    set_page_private(p, 1);
		    }
		    va.push_back((now_ns() - t0) / 1000);
	    },
	    [&](int) {
		    double t0 = now_ns();
		    for (auto *p : pages)
			    __free_page(p);
		    vf.push_back((now_ns() - t0) / 1000);
	    });
	report("16 x alloc_page on A (freed on B)", "us", va);
	report("16 x __free_page on B (allocated on A)", "us", vf);
}

// Reads of a file whose data is on the device (not cached), 1 MiB at a time
// into page-aligned user memory.
void HotpathTiming::sfs_read_timing(int mode)
{
	constexpr size_t FILE_BYTES = 32 << 20, IO = 1 << 20;
	constexpr int REPS = 30;
	struct memdisk_config cfg = test_memdisk_config("hotd", (128 << 20) >> SECTOR_SHIFT, mode);
	struct memdisk *md = memdisk_create(&cfg);
	ASSERT_NE(md, nullptr);
	dev_t dev = memdisk_devt(md, 0);
	ASSERT_EQ(simplefs_format(dev), 0);
	struct simplefs_options o = {600000, false};
	struct super_block *sb = simplefs_mount(dev, "/mnt/hot", &o);
	ASSERT_FALSE(IS_ERR_OR_NULL(sb));
	as_user([&] {
		char *buf = (char *)sys_user_alloc(IO);
		int fd = sys_open("/mnt/hot/f", O_CREAT | O_RDWR, 0644);
		ASSERT_GE(fd, 0);
		for (size_t off = 0; off < FILE_BYTES; off += IO) {
			memset(buf, (int)(off / IO), IO);
			ASSERT_EQ(sys_pwrite(fd, buf, IO, (off_t)off), (ssize_t)IO);
		}
		ASSERT_EQ(sys_fsync(fd), 0);
		sys_close(fd);
		sys_user_free(buf);
	});
	ASSERT_EQ(simplefs_umount(sb), 0);
	sb = simplefs_mount(dev, "/mnt/hot", &o);
	ASSERT_FALSE(IS_ERR_OR_NULL(sb));
	as_user([&] {
		char *buf = (char *)sys_user_alloc(IO);
		int fd = sys_open("/mnt/hot/f", O_RDONLY, 0);
		ASSERT_GE(fd, 0);
		std::vector<double> v;
		for (int r = 0; r < REPS; r++) {
			double t0 = now_ns();
			for (size_t off = 0; off < FILE_BYTES; off += IO)
				ASSERT_EQ(sys_pread(fd, buf, IO, (off_t)off), (ssize_t)IO);
			v.push_back(FILE_BYTES / (now_ns() - t0));
			ASSERT_EQ((unsigned char)buf[IO - 1], (unsigned char)(FILE_BYTES / IO - 1));
		}
		report(mode == MEMDISK_COMPLETE_INLINE ? "simplefs pread 1 MiB, uncached, inline disk"
						       : "simplefs pread 1 MiB, uncached, thread disk",
		       "GB/s", v);
		sys_close(fd);
		sys_user_free(buf);
	});
	ASSERT_EQ(simplefs_umount(sb), 0);
	memdisk_destroy(md);
}

TEST_F(HotpathTiming, DISABLED_SimplefsRead)
{
	for (int mode : {MEMDISK_COMPLETE_INLINE, MEMDISK_COMPLETE_THREAD})
		ASSERT_NO_FATAL_FAILURE(sfs_read_timing(mode));
}

} // namespace
