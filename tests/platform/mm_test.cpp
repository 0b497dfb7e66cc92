// General allocation, caches, pools, pages, accounting and fault injection.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/mm.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/sync.h"
#include "tests/support/fixture.h"
#include "tests/support/task_util.h"

namespace {

// The fixture base supplies baseline_, the counter snapshot that tests compare with when they
// expect everything to have been given back.
class MmTest : public PlatformTest {};

bool all_bytes(const void *p, size_t n, unsigned char v)
{
	// Compares byte by byte and stops at the first mismatch; a length of 0 yields true.
	for (size_t i = 0; i < n; i++)
		if (((const unsigned char *)p)[i] != v)
			return false;
	return true;
}

// Runs fn in a new user thread of the host process and waits for it.
void run_in_thread(std::function<void()> fn, const char *name = "mmtest")
{
	// The body lives on this stack frame and the thread gets only its address, so the join below
	// must come before the return. A failed ASSERT here leaves only this helper, not the test that
	// called it.
	task_body body{std::move(fn)};
	struct plat_thread *t = start_thread(plat_host_process(), &body, name);
	ASSERT_NE(t, nullptr);
	plat_thread_join(t);
}

TEST_F(MmTest, LeakCheckSeesALeakedBlockAndPage)
{
	// Takes its own starting snapshot, so the differences found below come from this test's two
	// allocations alone.
	plat_snapshot before = plat_take_snapshot();
	void *p = kmalloc(100, GFP_KERNEL);
	struct page *pg = alloc_page(GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	ASSERT_NE(pg, nullptr);
	// The second snapshot is taken while both allocations are still held, so the report must name
	// each kind. After the frees the same comparison has to give an empty string.
	std::string leaks = plat_leaks_between(before, plat_take_snapshot());
	EXPECT_NE(leaks.find("kmalloc objects"), std::string::npos) << leaks;
	EXPECT_NE(leaks.find("pages"), std::string::npos) << leaks;
	kfree(p);
	__free_page(pg);
	EXPECT_EQ(plat_leaks_between(before, plat_take_snapshot()), "");
}

TEST_F(MmTest, KmallocSizesAlignmentAndCeiling)
{
	// Each row gives a request, whether it must succeed and whether it must log a warning. A zero
	// size succeeds with a real pointer, the exact ceiling still passes, and one byte more is
	// refused; __GFP_NOWARN silences the log but does not change the refusal.
	struct {
		size_t size;
		gfp_t gfp;
		bool ok;
		bool warns;
	} cases[] = {
		{0, GFP_KERNEL, true, false},
		{1, GFP_ATOMIC, true, false},
		{4097, GFP_NOIO, true, false},
		{KMALLOC_MAX_SIZE, GFP_KERNEL, true, false},
		{KMALLOC_MAX_SIZE + 1, GFP_KERNEL, false, true},
		{KMALLOC_MAX_SIZE + 1, GFP_KERNEL | __GFP_NOWARN, false, false},
		{SIZE_MAX / 2, GFP_ATOMIC, false, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.size);
		klog_clear();
		// The two readings enclose only the kmalloc call, so their difference is exactly what that
		// one call accounted.
		struct plat_mem_counters m0, m1;
		plat_mem_counters(&m0);
		void *p = kmalloc(c.size, c.gfp);
		plat_mem_counters(&m1);
		EXPECT_EQ(p != nullptr, c.ok);
		EXPECT_EQ(klog_find("exceeds the limit", LOGLEVEL_WARNING) > 0, c.warns) << klog_dump();
		if (c.warns) {
			EXPECT_GT(klog_find("mm_test.cpp", -1), 0) << "the warning names the caller: " << klog_dump();
		}
		if (p) {
			EXPECT_EQ((uintptr_t)p % 16, 0u);
			// ksize returns the size asked for, not a rounded-up one: 4097 must come back as 4097,
			// and the zero-sized block must report 0. The byte counter moves by the same figure.
			EXPECT_EQ(ksize(p), c.size);
			EXPECT_EQ(m1.kmalloc_objects, m0.kmalloc_objects + 1);
			EXPECT_EQ(m1.kmalloc_bytes, m0.kmalloc_bytes + (long)c.size);
			if (c.size)
				memset(p, 0x5a, c.size);  // the whole size is usable
		} else {
			EXPECT_EQ(m1.kmalloc_objects, m0.kmalloc_objects);
		}
		// In the refused rows p is null, so this also exercises kfree on a null pointer.
		kfree(p);
	}
	klog_clear();
}

// Blocks freed in a scattered order leave every other block findable: the
// allocator's address table keeps its entries reachable as others go.
TEST_F(MmTest, ScatteredFreesKeepTheOtherBlocksFindable)
{
	constexpr int N = 20000;
	std::vector<std::pair<void *, size_t>> blocks;
	for (int i = 0; i < N; i++) {
		// Sizes run from 8 to 507: i = 1 gives 8 + 37 = 45, and i = 14 gives 8 + 518 % 500 = 26.
		// Neighbouring blocks therefore differ in size, and a lookup that lands on the wrong entry
		// is likely to show up as a wrong ksize.
		size_t size = 8 + (size_t)(i * 37 % 500);
		void *p = kmalloc(size, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		blocks.push_back({p, size});
	}
	// Fixed start value of a xorshift generator, so the frees come in the same scattered order on
	// every run. It must not be zero, because shifts and xors would then keep it zero.
	u64 x = 88172645463325252ULL;
	for (int round = 0; round < 3; round++) {
		for (size_t i = 0; i < blocks.size();) {
			x ^= x << 13;
			x ^= x >> 7;
			x ^= x << 17;
			if (x % 3 == 0) {
				kfree(blocks[i].first);
				// The last block moves into the gap and i stays put, so the moved block gets its
				// own draw in this pass. About a third of the blocks go each round, which leaves
				// roughly 8/27 of the 20000, near 5900, after three rounds.
				blocks[i] = blocks.back();
				blocks.pop_back();
			} else {
				i++;
			}
		}
		// Looks up every survivor after each round, not just at the end, so an entry lost by the
		// frees is noticed in the round that lost it.
		for (auto &b : blocks)
			ASSERT_EQ(ksize(b.first), b.second);
	}
	for (auto &b : blocks)
		kfree(b.first);
	struct plat_mem_counters m;
	plat_mem_counters(&m);
	EXPECT_EQ(m.kmalloc_objects, baseline_.mem.kmalloc_objects);
}

TEST_F(MmTest, ZeroingForms)
{
	// A freed dirty block is the likeliest to come back: the zeroing forms
	// must clear it.
	for (int round = 0; round < 4; round++) {
		// Dirties a block of the very size requested next. The kcalloc form asks for 16 * 16 = 256
		// bytes, so both forms compete for the same freed block.
		void *dirty = kmalloc(256, GFP_KERNEL);
		memset(dirty, 0xab, 256);
		kfree(dirty);
		// Even rounds use kzalloc and odd rounds kcalloc, giving each form two tries at a dirty
		// block.
		void *z = round % 2 ? kcalloc(16, 16, GFP_KERNEL) : kzalloc(256, GFP_KERNEL);
		ASSERT_NE(z, nullptr);
		EXPECT_TRUE(all_bytes(z, 256, 0));
		kfree(z);
	}
	// One byte more than three pages takes up four. This dirty area is freed first so that vzalloc
	// might receive the same memory.
	void *v = vmalloc(3 * PAGE_SIZE + 1);
	memset(v, 0xcd, 3 * PAGE_SIZE + 1);
	vfree(v);
	void *vz = vzalloc(3 * PAGE_SIZE + 1);
	ASSERT_NE(vz, nullptr);
	EXPECT_EQ((uintptr_t)vz % PAGE_SIZE, 0u);
	// Checks all four pages, well past the 3 * PAGE_SIZE + 1 bytes requested, so the tail of the
	// last page has to be zeroed as well.
	EXPECT_TRUE(all_bytes(vz, 4 * PAGE_SIZE, 0)) << "vmalloc rounds up to whole pages";
	vfree(vz);
	EXPECT_EQ(kcalloc(SIZE_MAX / 8, 16, GFP_KERNEL), nullptr) << "n * size overflows";
	EXPECT_EQ(vmalloc(0), nullptr);
}

TEST_F(MmTest, SleepingClassUnderSpinLockIsReported)
{
	// The violations column is per allocation. GFP_ATOMIC and GFP_NOWAIT never sleep and are
	// allowed under a spinlock; GFP_NOIO only rules out starting I/O and may still sleep, so it is
	// reported just like GFP_KERNEL.
	struct {
		gfp_t gfp;
		long violations;
	} cases[] = {{GFP_ATOMIC, 0}, {GFP_NOWAIT, 0}, {GFP_NOIO, 1}, {GFP_KERNEL, 1}};
	DEFINE_SPINLOCK(lock);
	for (auto &c : cases) {
		SCOPED_TRACE(c.gfp);
		plat_reset_debug_violations();
		spin_lock(&lock);
		// Both allocators are called with the lock held, because the kmalloc and page paths must
		// each make the check.
		void *p = kmalloc(32, c.gfp);
		struct page *pg = alloc_page(c.gfp);
		spin_unlock(&lock);
		// Two allocations are made per row, so a sleeping class must give 2 * 1 = 2 violations and
		// the others 0.
		EXPECT_EQ(plat_debug_violations(), 2 * c.violations);
		if (c.violations) {
			EXPECT_GT(klog_find("mm_test.cpp", -1), 0) << "reported at the caller's site: " << klog_dump();
		}
		kfree(p);
		__free_page(pg);
	}
	// The violations were provoked on purpose; the count and the log are emptied so that they do
	// not outlive the test.
	plat_reset_debug_violations();
	klog_clear();
}

// ---- fault injection ----

TEST_F(MmTest, NthAllocationOfAKindFails)
{
	// Failures start at the nth allocation and last for count of them: nth 2 with count 3 fails
	// allocations 2, 3 and 4, then the fifth succeeds again.
	struct {
		long nth, count;
		std::vector<bool> fails;  // outcome of 6 kmallocs
	} cases[] = {
		{1, 1, {true, false, false, false, false, false}},
		{3, 1, {false, false, true, false, false, false}},
		{2, 3, {false, true, true, true, false, false}},
		{5, 0, {false, false, false, false, true, false}},  // count < 1 means one
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.nth);
		// Arming a setting restarts both the numbering and the failure count, which is why each
		// row can begin at allocation 1 and compare plat_failed_allocs with its own total.
		plat_fail_nth_alloc(PLAT_ALLOC_KMALLOC, c.nth, c.count);
		long expected = 0;
		for (size_t i = 0; i < c.fails.size(); i++) {
			// Other kinds do not count towards a kmalloc setting.
			struct page *pg = alloc_page(GFP_KERNEL);
			EXPECT_NE(pg, nullptr);
			__free_page(pg);
			void *p = kmalloc(8, GFP_KERNEL);
			EXPECT_EQ(p == nullptr, (bool)c.fails[i]) << "allocation " << i + 1;
			// Adds up the row's true entries, which gives the number of failures the platform must
			// report at the end of the row.
			expected += c.fails[i];
			kfree(p);
		}
		EXPECT_EQ(plat_failed_allocs(), expected);
	}
	plat_fail_clear();
	void *p = kmalloc(8, GFP_KERNEL);
	EXPECT_NE(p, nullptr);
	kfree(p);
}

TEST_F(MmTest, AnyKindCountsEveryAllocator)
{
	// Created before any setting is armed, so that nothing done by the creation can count as one
	// of the five allocations below.
	struct kmem_cache *c = kmem_cache_create("mm_test_any", 40, 0, 0, nullptr);
	ASSERT_NE(c, nullptr);
	for (long nth = 1; nth <= 5; nth++) {
		SCOPED_TRACE(nth);
		// Without a count argument a single allocation fails, which the check for exactly one
		// failure confirms.
		plat_fail_nth_alloc(PLAT_ALLOC_ANY, nth);
		// Five allocations through different entry points share one numbering. With nth = 3, for
		// example, only kmem_cache_alloc returns null and its four neighbours succeed.
		void *results[5];
		results[0] = kmalloc(16, GFP_KERNEL);
		results[1] = vmalloc(PAGE_SIZE);
		results[2] = kmem_cache_alloc(c, GFP_KERNEL);
		struct page *pg = alloc_page(GFP_KERNEL);
		results[3] = pg;
		// This form returns an address as an integer, with 0 for failure; the cast turns that 0
		// into a null pointer so that one loop can check all five results.
		results[4] = (void *)__get_free_page(GFP_KERNEL);
		for (long i = 0; i < 5; i++)
			EXPECT_EQ(results[i] == nullptr, i + 1 == nth) << "allocation " << i + 1;
		EXPECT_EQ(plat_failed_allocs(), 1);
		// One of the five is null in each round, so over the whole loop every free function here
		// is also called once with nothing to free.
		kfree(results[0]);
		vfree(results[1]);
		kmem_cache_free(c, results[2]);
		__free_page(pg);
		free_page((unsigned long)results[4]);
	}
	plat_fail_clear();
	kmem_cache_destroy(c);
}

TEST_F(MmTest, InternalAllocationsNeverFailNorCount)
{
	// Starts the call counts from zero, so that the later check for 0 calls speaks only of the
	// bracketed allocations.
	plat_reset_alloc_calls();
	plat_fail_nth_alloc(PLAT_ALLOC_ANY, 1);
	plat_internal_alloc_begin();
	plat_internal_alloc_begin();  // nests
	void *a = kmalloc(16, GFP_KERNEL);
	// Closes only the inner bracket. The page allocation that follows is still internal, and would
	// be the one to fail if a single end cancelled both begins.
	plat_internal_alloc_end();
	struct page *pg = alloc_page(GFP_KERNEL);
	plat_internal_alloc_end();
	EXPECT_NE(a, nullptr);
	EXPECT_NE(pg, nullptr);
	EXPECT_EQ(plat_alloc_calls(PLAT_ALLOC_ANY), 0);
	struct plat_mem_counters m;
	plat_mem_counters(&m);
	EXPECT_GE(m.kmalloc_objects, baseline_.mem.kmalloc_objects + 1) << "still accounted as live";
	// The setting was not used up: the next ordinary allocation is the first.
	void *b = kmalloc(16, GFP_KERNEL);
	EXPECT_EQ(b, nullptr);
	EXPECT_EQ(plat_failed_allocs(), 1);
	// The call that was made to fail is counted too, whereas the two internal allocations do not
	// appear in the count.
	EXPECT_EQ(plat_alloc_calls(PLAT_ALLOC_KMALLOC), 1);
	kfree(a);
	__free_page(pg);
}

TEST_F(MmTest, OnlyTheChosenTaskCounts)
{
	// Restricts the setting to the thread running the test. Allocations made by the helper thread
	// below must neither fail nor advance the numbering.
	plat_fail_only_task(current);
	plat_fail_nth_alloc(PLAT_ALLOC_KMALLOC, 1);
	// A plain int is enough, because run_in_thread joins the thread before the value is read here.
	int other_failures = 0;
	run_in_thread([&] {
		for (int i = 0; i < 3; i++) {
			void *p = kmalloc(16, GFP_KERNEL);
			other_failures += !p;
			kfree(p);
		}
	});
	EXPECT_EQ(other_failures, 0);
	void *p = kmalloc(16, GFP_KERNEL);
	EXPECT_EQ(p, nullptr) << "the other task's allocations did not use up the setting";
	plat_fail_clear();
	p = kmalloc(16, GFP_KERNEL);
	EXPECT_NE(p, nullptr);
	kfree(p);
}

TEST_F(MmTest, AllocationCallsPerKind)
{
	plat_reset_alloc_calls();
	void *a = kmalloc(1, GFP_KERNEL);
	void *b = kzalloc(2, GFP_ATOMIC);
	void *v = vmalloc(10);
	// An order of 2 means four pages, yet it counts as one allocation call: the counters follow
	// calls, not pages.
	struct page *pg = alloc_pages(GFP_KERNEL, 2);
	// Asks the question an allocator of this kind would ask. The asking itself is what gets
	// counted, so one BIO call appears below although nothing was allocated.
	EXPECT_EQ(plat_should_fail(PLAT_ALLOC_BIO), false);
	EXPECT_EQ(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL | __GFP_NOWARN), nullptr);  // refused before counting
	EXPECT_EQ(plat_alloc_calls(PLAT_ALLOC_KMALLOC), 2);
	EXPECT_EQ(plat_alloc_calls(PLAT_ALLOC_VMALLOC), 1);
	EXPECT_EQ(plat_alloc_calls(PLAT_ALLOC_PAGE), 1);
	EXPECT_EQ(plat_alloc_calls(PLAT_ALLOC_BIO), 1);
	// The sum over the kinds: 2 kmalloc, 1 vmalloc, 1 page and 1 BIO make 5, with the oversized
	// request left out.
	EXPECT_EQ(plat_alloc_calls(PLAT_ALLOC_ANY), 5);
	kfree(a);
	kfree(b);
	vfree(v);
	__free_pages(pg, 2);
}

// ---- object caches ----

std::atomic<int> ctor_runs{0};
// Counts its runs and stamps the first 8 bytes, so a cache that uses it needs objects of at least
// 8 bytes.
void count_ctor(void *obj)
{
	ctor_runs++;
	memset(obj, 0x11, 8);
}

TEST_F(MmTest, CacheNamesAndSizes)
{
	struct kmem_cache *c = kmem_cache_create("mm_test_cache", 64, 0, 0, nullptr);
	ASSERT_NE(c, nullptr);
	EXPECT_STREQ(kmem_cache_name(c), "mm_test_cache");
	// The name is taken although the size differs: uniqueness goes by the name alone, for as long
	// as the first cache exists.
	EXPECT_EQ(kmem_cache_create("mm_test_cache", 32, 0, 0, nullptr), nullptr) << "duplicate name";
	EXPECT_EQ(kmem_cache_create("mm_test_zero", 0, 0, 0, nullptr), nullptr);
	EXPECT_EQ(kmem_cache_create("mm_test_huge", KMALLOC_MAX_SIZE + 1, 0, 0, nullptr), nullptr);
	EXPECT_EQ(kmem_cache_create("mm_test_align", 64, 24, 0, nullptr), nullptr) << "alignment not a power of two";
	EXPECT_EQ(kmem_cache_create(nullptr, 64, 0, 0, nullptr), nullptr);
	struct plat_mem_counters m;
	plat_mem_counters(&m);
	// The five refused creations must leave no trace, so only the first cache is added to the
	// count.
	EXPECT_EQ(m.caches, baseline_.mem.caches + 1);
	kmem_cache_destroy(c);
	// The name is free again once the cache is gone.
	c = kmem_cache_create("mm_test_cache", 32, 0, 0, nullptr);
	ASSERT_NE(c, nullptr);
	kmem_cache_destroy(c);
	kmem_cache_destroy(nullptr);
	// Refused creations and destroying a null cache are all silent.
	EXPECT_EQ(klog_count(), 0) << klog_dump();
}

TEST_F(MmTest, CacheAlignmentAndConstructor)
{
	// With SLAB_HWCACHE_ALIGN small objects get a fraction of a 64-byte line that still holds
	// them: 24 bytes need 32, 8 bytes need 8, while 100 and 200 take the full 64. An explicit
	// alignment of 128 is kept, and with neither the objects are aligned to 8.
	struct {
		size_t size, align;
		unsigned long flags;
		size_t expect_align;
	} cases[] = {
		{100, 0, SLAB_HWCACHE_ALIGN, 64}, {24, 0, SLAB_HWCACHE_ALIGN, 32}, {200, 0, SLAB_HWCACHE_ALIGN, 64},
		{8, 0, SLAB_HWCACHE_ALIGN, 8},     {100, 128, 0, 128},              {100, 0, 0, 8},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.size);
		ctor_runs = 0;
		struct kmem_cache *k = kmem_cache_create("mm_test_align", c.size, c.align, c.flags, count_ctor);
		ASSERT_NE(k, nullptr);
		void *objs[16];
		// All sixteen objects are held at once, so none can be a recycled one whose constructed
		// bytes were overwritten by the memset.
		for (auto &o : objs) {
			o = kmem_cache_alloc(k, GFP_KERNEL);
			ASSERT_NE(o, nullptr);
			EXPECT_EQ((uintptr_t)o % c.expect_align, 0u);
			EXPECT_TRUE(all_bytes(o, 8, 0x11)) << "constructed";
			memset(o, 0x22, c.size);
		}
		// The constructor must have run once per object handed out, not in advance for objects
		// nobody has asked for yet.
		EXPECT_EQ(ctor_runs, 16);
		EXPECT_EQ(kmem_cache_live_objects(k), 16);
		void *z = kmem_cache_zalloc(k, GFP_ATOMIC);
		// Zeroing takes precedence over the constructor: the first 8 bytes must read 0, not 0x11.
		EXPECT_TRUE(all_bytes(z, c.size, 0));
		kmem_cache_free(k, z);
		for (auto &o : objs)
			kmem_cache_free(k, o);
		EXPECT_EQ(kmem_cache_live_objects(k), 0);
		kmem_cache_destroy(k);
	}
}

TEST_F(MmTest, DestroyWithLiveObjectsReportsAndLeaksThem)
{
	struct kmem_cache *c = kmem_cache_create("mm_test_leaky", 48, 0, SLAB_HWCACHE_ALIGN, nullptr);
	ASSERT_NE(c, nullptr);
	void *a = kmem_cache_alloc(c, GFP_KERNEL);
	void *b = kmem_cache_alloc(c, GFP_KERNEL);
	// Only a is still live at the destroy, so the report below must speak of one leaked object,
	// not two.
	kmem_cache_free(c, b);
	memset(a, 0x33, 48);
	kmem_cache_destroy(c);
	EXPECT_EQ(klog_find("Slab cache still has objects", LOGLEVEL_ERR), 1) << klog_dump();
	EXPECT_EQ(klog_find("mm_test_leaky", LOGLEVEL_ERR), 1) << klog_dump();
	// The whole string is compared, which also shows what is absent: the destroyed cache no longer
	// counts as a cache, and only its one object remains as a difference.
	std::string leaks = plat_leaks_between(baseline_, plat_take_snapshot());
	EXPECT_EQ(leaks, "cache objects: " + std::to_string(baseline_.mem.cache_objects) + " -> " +
				 std::to_string(baseline_.mem.cache_objects + 1) + "; ");
	// The leaked object stays valid memory, and its name is free again.
	EXPECT_TRUE(all_bytes(a, 48, 0x33));
	struct kmem_cache *again = kmem_cache_create("mm_test_leaky", 48, 0, 0, nullptr);
	EXPECT_NE(again, nullptr);
	kmem_cache_destroy(again);
	// Cleaning up after the report: the last object takes the dead cache along.
	kmem_cache_free(c, a);
	klog_clear();
}

// Threads allocating and freeing from one cache at once, then freeing the
// objects left after the cache was destroyed: every object is accounted,
// and the last free takes the dead cache along exactly once (the sanitizer
// builds catch a second delete or a use after it).
TEST_F(MmTest, CacheSharedByThreadsAndDestroyedUnderTheirFrees)
{
	// ROUNDS / KEPT is 2000 / 64 = 31 in integers, so each thread keeps the objects of rounds 0,
	// 31, ... 1984. That makes 65 each and 390 in all, hence the check below for at least 6 * 64 =
	// 384.
	constexpr int THREADS = 6, ROUNDS = 2000, KEPT = 64;
	struct kmem_cache *c = kmem_cache_create("mm_test_shared", 40, 0, 0, nullptr);
	ASSERT_NE(c, nullptr);
	// One list per thread, sized before the threads start, so each thread appends only to its own
	// and no lock is needed.
	std::vector<std::vector<void *>> kept(THREADS);
	std::atomic<int> bad{0};
	// The vector is filled completely before the first thread starts: threads receive pointers to
	// its elements, and a later push_back could move them.
	std::vector<task_body> bodies;
	for (int t = 0; t < THREADS; t++)
		bodies.push_back(task_body{[&, t] {
			for (int r = 0; r < ROUNDS; r++) {
				void *o = kmem_cache_alloc(c, GFP_KERNEL);
				if (!o) {
					bad++;
					continue;
				}
				memset(o, t, 40);
				if (r % (ROUNDS / KEPT) == 0)
					kept[t].push_back(o);
				else
					kmem_cache_free(c, o);
			}
		}});
	std::vector<struct plat_thread *> ts;
	for (auto &b : bodies)
		ts.push_back(start_thread(plat_host_process(), &b, "cache_user"));
	for (auto *t : ts)
		plat_thread_join(t);
	EXPECT_EQ(bad.load(), 0);
	long kept_total = 0;
	for (auto &k : kept)
		kept_total += (long)k.size();
	EXPECT_GE(kept_total, THREADS * KEPT);
	EXPECT_EQ(kmem_cache_live_objects(c), kept_total);
	// Destroys the cache with several hundred objects still out. It must report this once, not
	// once per object, and leave c usable for the frees that follow.
	kmem_cache_destroy(c);
	EXPECT_EQ(klog_find("Slab cache still has objects", LOGLEVEL_ERR), 1) << klog_dump();

	std::vector<task_body> freers;
	for (int t = 0; t < THREADS; t++)
		freers.push_back(task_body{[&, t] {
			// These frees go through an already destroyed cache from six threads at once, and
			// whichever thread frees the last object has to dispose of the cache.
			for (void *o : kept[t])
				kmem_cache_free(c, o);
		}});
	ts.clear();
	for (auto &b : freers)
		ts.push_back(start_thread(plat_host_process(), &b, "cache_freer"));
	for (auto *t : ts)
		plat_thread_join(t);
	struct plat_mem_counters m;
	plat_mem_counters(&m);
	EXPECT_EQ(m.cache_objects, baseline_.mem.cache_objects);
	EXPECT_EQ(m.caches, baseline_.mem.caches);
	klog_clear();
}

// Freed objects wait in per-thread magazines: the object a thread freed last
// is the next it gets, however many it freed; objects kept are free (not
// live, not counted); injection still fails an allocation with objects at
// hand; a thread's exit hands its magazine on to the other threads; a
// destroy gives back the objects in every thread's magazine, also of a
// thread that is still running and uses a new cache afterwards.
TEST_F(MmTest, CacheMagazinesKeepFreedObjectsPerThread)
{
	constexpr int MANY = 300;
	struct kmem_cache *c = kmem_cache_create("mm_test_mag", 72, 0, 0, nullptr);
	ASSERT_NE(c, nullptr);
	// Filled inside the thread and read only after run_in_thread has joined it, so it needs no
	// lock.
	std::vector<void *> exited;
	run_in_thread([&] {
		std::vector<void *> objs;
		for (int i = 0; i < MANY; i++)
			objs.push_back(kmem_cache_alloc(c, GFP_KERNEL));
		for (void *o : objs)
			kmem_cache_free(c, o);
		EXPECT_EQ(kmem_cache_live_objects(c), 0);
		void *again = kmem_cache_alloc(c, GFP_KERNEL);
		EXPECT_EQ(again, objs.back()) << "the object freed last comes back first";
		kmem_cache_free(c, again);
		// Armed while 300 freed objects are available, so a fast path that takes one of them
		// without asking the injection first would wrongly succeed.
		plat_fail_nth_alloc(PLAT_ALLOC_CACHE, 1);
		EXPECT_EQ(kmem_cache_alloc(c, GFP_KERNEL), nullptr) << "injection with freed objects at hand";
		plat_fail_clear();
		// What this thread keeps when it exits.
		for (int i = 0; i < 20; i++)
			exited.push_back(kmem_cache_alloc(c, GFP_KERNEL));
		// Gives back the same twenty objects last, just before the thread ends, so these are the
		// ones its magazine should hand on.
		for (void *o : exited)
			kmem_cache_free(c, o);
	});
	struct plat_mem_counters m;
	plat_mem_counters(&m);
	EXPECT_EQ(m.cache_objects, baseline_.mem.cache_objects) << "kept objects are not live";
	std::unordered_set<void *> from_exited(exited.begin(), exited.end());
	std::vector<void *> got;
	// Twenty allocations on this thread must give exactly the twenty objects the finished thread
	// freed last. Had they been stranded with that thread, other addresses would come back.
	for (int i = 0; i < 20; i++)
		got.push_back(kmem_cache_alloc(c, GFP_KERNEL));
	int reused = 0;
	for (void *o : got)
		reused += from_exited.count(o) ? 1 : 0;
	EXPECT_EQ(reused, 20) << "the exited thread's magazine went to the other threads";
	for (void *o : got)
		kmem_cache_free(c, o);

	// A thread that keeps objects of c while c is destroyed, then goes on
	// with a new cache of the same name.
	std::atomic<int> step{0};
	// Takes and frees one object ten times, which leaves this thread with a kept object of c. It
	// then reports step 1 and touches c no more.
	task_body holder{[&] {
		for (int i = 0; i < 10; i++)
			kmem_cache_free(c, kmem_cache_alloc(c, GFP_KERNEL));
		step = 1;
		while (step.load() != 2)
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		// Runs only after step 2, when c has been destroyed. Creating a cache of the same name
		// needs that name to be free, even though this thread held objects of the old one.
		struct kmem_cache *d = kmem_cache_create("mm_test_mag", 72, 0, 0, nullptr);
		ASSERT_NE(d, nullptr);
		void *o = kmem_cache_alloc(d, GFP_KERNEL);
		// Exactly 1: nothing kept from the old cache may be served or counted as belonging to the
		// new one.
		EXPECT_EQ(kmem_cache_live_objects(d), 1);
		kmem_cache_free(d, o);
		EXPECT_EQ(kmem_cache_live_objects(d), 0);
		kmem_cache_destroy(d);
	}};
	struct plat_thread *t = start_thread(plat_host_process(), &holder, "mag_holder");
	ASSERT_NE(t, nullptr);
	// The destroy must wait for step 1; otherwise the holder could still be allocating from c
	// while it goes away.
	ASSERT_TRUE(wait_until_true([&] { return step.load() == 1; }));
	kmem_cache_destroy(c);
	step = 2;
	plat_thread_join(t);
	// Objects in magazines are free, so destroying c while another thread keeps some must not be
	// reported as a leak.
	EXPECT_EQ(klog_find("Slab cache still has objects", LOGLEVEL_ERR), 0) << klog_dump();
	plat_mem_counters(&m);
	EXPECT_EQ(m.caches, baseline_.mem.caches);
	EXPECT_EQ(m.cache_objects, baseline_.mem.cache_objects);
}

// ---- memory pools ----

TEST_F(MmTest, MempoolUsesItsReserveWhenTheAllocatorFails)
{
	mempool_t *pool = mempool_create_kmalloc_pool(2, 520);
	ASSERT_NE(pool, nullptr);
	EXPECT_EQ(mempool_reserved(pool), 2);
	struct plat_mem_counters m0, m1;
	// Read after the creation, so m0 already includes the blocks of the reserve; the final
	// comparison with it expects those blocks and nothing more.
	plat_mem_counters(&m0);
	EXPECT_EQ(m0.mempools, baseline_.mem.mempools + 1);

	// With the allocator working, elements are fresh and the reserve stays.
	void *fresh = mempool_alloc(pool, GFP_NOIO);
	ASSERT_NE(fresh, nullptr);
	EXPECT_EQ(mempool_reserved(pool), 2);

	// Every kmalloc from here on fails, far beyond the few this test makes, so elements can only
	// come from the reserve.
	plat_fail_nth_alloc(PLAT_ALLOC_KMALLOC, 1, 1000);
	void *r1 = mempool_alloc(pool, GFP_ATOMIC);
	void *r2 = mempool_alloc(pool, GFP_NOWAIT);
	EXPECT_NE(r1, nullptr);
	EXPECT_NE(r2, nullptr);
	EXPECT_EQ(mempool_reserved(pool), 0);
	EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), nullptr) << "reserve empty and no waiting allowed";
	// Each of the three calls under injection tried the allocator before turning to the reserve,
	// which makes at least three failures.
	EXPECT_GE(plat_failed_allocs(), 3);
	// Fills both reserve elements to their full 520 bytes, since the reserve must hold elements of
	// the size the pool was created for.
	memset(r1, 1, 520);
	memset(r2, 2, 520);

	// A freed element refills the reserve first, then goes to the allocator.
	mempool_free(r1, pool);
	EXPECT_EQ(mempool_reserved(pool), 1);
	mempool_free(r2, pool);
	EXPECT_EQ(mempool_reserved(pool), 2);
	plat_fail_clear();
	// The reserve is already full with 2 elements, so this third one goes back to kmalloc and the
	// object count returns to m0.
	mempool_free(fresh, pool);
	EXPECT_EQ(mempool_reserved(pool), 2);
	plat_mem_counters(&m1);
	EXPECT_EQ(m1.kmalloc_objects, m0.kmalloc_objects);
	mempool_destroy(pool);
}

TEST_F(MmTest, MempoolInjectionOfItsOwnKind)
{
	plat_fail_nth_alloc(PLAT_ALLOC_MEMPOOL, 1);
	EXPECT_EQ(mempool_create_kmalloc_pool(1, 16), nullptr);
	// The single failure was used up by the refused creation above, so an identical request now
	// succeeds.
	mempool_t *pool = mempool_create_kmalloc_pool(1, 16);
	ASSERT_NE(pool, nullptr);
	// The pool's fresh allocation fails: the reserve serves.
	plat_fail_nth_alloc(PLAT_ALLOC_MEMPOOL, 1);
	void *e = mempool_alloc(pool, GFP_KERNEL);
	EXPECT_NE(e, nullptr);
	EXPECT_EQ(mempool_reserved(pool), 0);
	mempool_free(e, pool);
	mempool_destroy(pool);
	// A pool whose preallocation fails is not created and leaves nothing.
	plat_fail_nth_alloc(PLAT_ALLOC_KMALLOC, 3);
	EXPECT_EQ(mempool_create_kmalloc_pool(4, 16), nullptr);
}

TEST_F(MmTest, MempoolWaitsForAFreedElement)
{
	mempool_t *pool = mempool_create_kmalloc_pool(1, 64);
	ASSERT_NE(pool, nullptr);
	// The failures must last for the whole test. If the allocator recovered, the waiter could be
	// served a fresh block and the pointer comparison would fail.
	plat_fail_nth_alloc(PLAT_ALLOC_KMALLOC, 1, LONG_MAX);
	void *held = mempool_alloc(pool, GFP_NOIO);
	ASSERT_NE(held, nullptr);
	std::atomic<void *> got{nullptr};
	task_body body{[&] { got = mempool_alloc(pool, GFP_KERNEL); }};
	struct plat_thread *t = start_thread(plat_host_process(), &body, "poolwait");
	// Waits until the thread is really asleep inside mempool_alloc. Without this the element could
	// come back before anyone waits, and the wake-up would go untested.
	ASSERT_TRUE(wait_task_state(plat_thread_task(t), TASK_UNINTERRUPTIBLE));
	EXPECT_EQ(got.load(), nullptr);
	mempool_free(held, pool);
	plat_thread_join(t);
	EXPECT_EQ(got.load(), held) << "the waiter got the element that came back";
	plat_fail_clear();
	mempool_free(got.load(), pool);
	mempool_destroy(pool);
}

// ---- pages ----

TEST_F(MmTest, PageBlocksAndAddresses)
{
	// Orders 0 to 3 give blocks of 1, 2, 4 and 8 pages, and the page counter must move by that
	// number rather than by one per block.
	for (unsigned order = 0; order <= 3; order++) {
		SCOPED_TRACE(order);
		unsigned long n = 1UL << order;
		struct page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, order);
		ASSERT_NE(pg, nullptr);
		char *addr = (char *)page_address(pg);
		EXPECT_EQ((uintptr_t)addr % PAGE_SIZE, 0u);
		EXPECT_TRUE(all_bytes(addr, n * PAGE_SIZE, 0));
		struct plat_mem_counters m;
		plat_mem_counters(&m);
		EXPECT_EQ(m.pages, baseline_.mem.pages + (long)n);
		for (unsigned long i = 0; i < n; i++) {
			// An address inside a page, here 123 bytes in, leads to the record of that page, and
			// the records of one block lie next to each other in page order.
			EXPECT_EQ(virt_to_page(addr + i * PAGE_SIZE + 123), pg + i);
			EXPECT_EQ(page_address(pg + i), addr + i * PAGE_SIZE);
		}
		set_page_private(pg, (unsigned long)pg);
		EXPECT_EQ(page_private(pg), (unsigned long)pg);
		__free_pages(pg, order);
		plat_mem_counters(&m);
		EXPECT_EQ(m.pages, baseline_.mem.pages);
	}
	int local;
	// An address that belongs to no page block yields null, so virt_to_page can also be used to
	// ask whether an address is a live page.
	EXPECT_EQ(virt_to_page(&local), nullptr);
	// Order 20 would be 1048576 pages in one block and is refused; __GFP_NOWARN keeps the log
	// empty for the check that follows.
	EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 20), nullptr);
	EXPECT_EQ(klog_count(), 0);
}

TEST_F(MmTest, FreePagesByAddressAndReferences)
{
	unsigned long a = __get_free_pages(GFP_KERNEL, 1);
	ASSERT_NE(a, 0u);
	memset((void *)a, 0x77, 2 * PAGE_SIZE);
	unsigned long z = get_zeroed_page(GFP_KERNEL);
	ASSERT_NE(z, 0u);
	EXPECT_TRUE(all_bytes((void *)z, PAGE_SIZE, 0));
	EXPECT_EQ(page_address(virt_to_page((void *)z)), (void *)z);
	free_pages(a, 1);
	free_page(z);
	// Address 0 is what a failed allocation returns, and freeing it does nothing.
	free_pages(0, 0);

	struct page *pg = alloc_page(GFP_KERNEL);
	get_page(pg);
	__free_page(pg);  // drops one of two references
	struct plat_mem_counters m;
	plat_mem_counters(&m);
	// The block stays live, counted and writable until the last reference is dropped, whichever of
	// the two functions drops it.
	EXPECT_EQ(m.pages, baseline_.mem.pages + 1);
	memset(page_address(pg), 1, PAGE_SIZE);
	put_page(pg);
	plat_mem_counters(&m);
	EXPECT_EQ(m.pages, baseline_.mem.pages);
}

// A freed block comes back from the free lists as a new one would: counted
// again, its records cleared, zeroed when asked for, and not live while it
// waits.
TEST_F(MmTest, FreedPagesComeBackCountedAndCleared)
{
	for (unsigned order = 0; order <= 3; order++) {
		SCOPED_TRACE(order);
		unsigned long n = 1UL << order;
		struct page *pg = alloc_pages(GFP_KERNEL, order);
		ASSERT_NE(pg, nullptr);
		char *addr = (char *)page_address(pg);
		memset(addr, 0x5a, n * PAGE_SIZE);
		// Leaves non-zero values in the record, so that the checks on the next block can tell a
		// cleared record from one that was merely reused.
		set_page_private(pg, 42);
		pg->flags = 7;
		// With the extra reference, __free_pages does not release the block yet; put_page does. It
		// is given no order, so all n pages must be released from the order kept in the record.
		get_page(pg);
		__free_pages(pg, order);
		put_page(pg);
		struct plat_mem_counters m;
		plat_mem_counters(&m);
		EXPECT_EQ(m.pages, baseline_.mem.pages);
		for (unsigned long i = 0; i < n; i++)
			EXPECT_EQ(virt_to_page(addr + i * PAGE_SIZE), nullptr) << "page " << i << " of a freed block";

		// This block may or may not be the one just freed. The checks hold in both cases, so
		// nothing here depends on getting the same address.
		struct page *again = alloc_pages(GFP_KERNEL | __GFP_ZERO, order);
		ASSERT_NE(again, nullptr);
		char *a2 = (char *)page_address(again);
		EXPECT_TRUE(all_bytes(a2, n * PAGE_SIZE, 0));
		EXPECT_EQ(page_private(again), 0u);
		EXPECT_EQ(again->flags, 0u);
		EXPECT_EQ(again->order, order);
		// A reused block starts with exactly one reference, so that a single free releases it
		// again.
		EXPECT_EQ(atomic_read(&again->_count), 1);
		for (unsigned long i = 0; i < n; i++) {
			EXPECT_EQ(virt_to_page(a2 + i * PAGE_SIZE + 99), again + i);
			EXPECT_EQ(page_address(again + i), a2 + i * PAGE_SIZE);
		}
		plat_mem_counters(&m);
		EXPECT_EQ(m.pages, baseline_.mem.pages + (long)n);
		__free_pages(again, order);
	}

	// Many pages freed and taken again without zeroing: all distinct, live
	// and usable; get_zeroed_page still zeroes what was written before.
	std::vector<struct page *> v;
	for (int i = 0; i < 64; i++) {
		v.push_back(alloc_page(GFP_KERNEL));
		ASSERT_NE(v.back(), nullptr);
		memset(page_address(v.back()), 0xc3, PAGE_SIZE);
	}
	for (struct page *pg : v)
		__free_page(pg);
	v.clear();
	// A failed insert would mean the same page was handed out twice while still held.
	std::unordered_set<void *> seen;
	for (int i = 0; i < 64; i++) {
		struct page *pg = alloc_page(GFP_KERNEL);
		ASSERT_NE(pg, nullptr);
		EXPECT_TRUE(seen.insert(page_address(pg)).second);
		EXPECT_EQ(virt_to_page(page_address(pg)), pg);
		memset(page_address(pg), i, PAGE_SIZE);
		v.push_back(pg);
	}
	// Checked only after all 64 pages were filled with their own index. If two pages shared
	// memory, the later fill would show up in the earlier page.
	for (int i = 0; i < 64; i++)
		EXPECT_TRUE(all_bytes(page_address(v[i]), PAGE_SIZE, (unsigned char)i));
	struct plat_mem_counters m;
	plat_mem_counters(&m);
	EXPECT_EQ(m.pages, baseline_.mem.pages + 64);
	for (struct page *pg : v)
		__free_page(pg);
	unsigned long z = get_zeroed_page(GFP_KERNEL);
	ASSERT_NE(z, 0u);
	EXPECT_TRUE(all_bytes((void *)z, PAGE_SIZE, 0));
	free_page(z);
}

TEST_F(MmTest, InjectionFailsEvenWhenAFreedPageIsAtHand)
{
	// Puts a page on the free lists, so that the next request could be met without creating
	// anything new. The injection has to be asked even then.
	__free_page(alloc_page(GFP_KERNEL));
	plat_fail_nth_alloc(PLAT_ALLOC_PAGE, 1);
	EXPECT_EQ(alloc_page(GFP_KERNEL), nullptr);
	unsigned long a = __get_free_page(GFP_KERNEL);
	EXPECT_NE(a, 0u) << "only the first was to fail";
	EXPECT_EQ(plat_failed_allocs(), 1);
	plat_fail_clear();
	free_page(a);
	struct plat_mem_counters m;
	plat_mem_counters(&m);
	EXPECT_EQ(m.pages, baseline_.mem.pages);
}

// Pages one thread takes and another frees (a writer's copy pages, freed by
// an I/O thread) come back to the side of the thread that took them: its
// next pages are the same ones, and each page's records are on lines of
// their own.
TEST_F(MmTest, PagesFreedElsewhereComeBackToTheirTaker)
{
	constexpr int N = 128;
	run_in_thread(
	    [&] {
		    std::vector<struct page *> mine;
		    for (int i = 0; i < N; i++)
			    mine.push_back(alloc_page(GFP_KERNEL));
		    // Each block's records are on lines of their own: a page
		    // moving between threads moves no other page's record.
		    std::unordered_set<uintptr_t> lines;
		    for (struct page *pg : mine) {
			    uintptr_t first = (uintptr_t)pg / 64, last = ((uintptr_t)(pg + 1) - 1) / 64;
			    for (uintptr_t l = first; l <= last; l++)
				    EXPECT_TRUE(lines.insert(l).second)
					<< "records of two pages share a line";
		    }
		    // The freeing thread has been joined, and so has ended, before pages are taken again.
		    // They must not have stayed behind with it.
		    run_in_thread(
			[&] {
				for (struct page *pg : mine)
					__free_page(pg);
			},
			"mm_freer");
		    std::unordered_set<struct page *> before(mine.begin(), mine.end());
		    int back = 0;
		    std::vector<struct page *> again;
		    for (int i = 0; i < N; i++) {
			    again.push_back(alloc_page(GFP_KERNEL));
			    back += before.count(again.back()) ? 1 : 0;
		    }
		    // All 128 are required: even one page from elsewhere would mean that a freed page did
		    // not return to its taker.
		    EXPECT_EQ(back, N) << "pages freed by the other thread came back to this one";
		    for (struct page *pg : again)
			    __free_page(pg);
	    },
	    "mm_taker");
	struct plat_mem_counters m;
	plat_mem_counters(&m);
	EXPECT_EQ(m.pages, baseline_.mem.pages);
}

// Producers allocate and fill pages, consumers on other threads check and
// free them, as the driver's copy pages go. No page is ever handed out
// twice at a time, and every one holds what its producer wrote.
TEST_F(MmTest, PagesFreedOnOtherThreadsAreReused)
{
	constexpr int PRODUCERS = 2, CONSUMERS = 2, PER_PRODUCER = 4000;
	std::mutex lock;
	std::vector<struct page *> queue;   // guarded by lock
	std::unordered_set<void *> live;    // guarded by lock
	std::atomic<int> producing{PRODUCERS};
	std::atomic<int> bad{0};
	// Producer in the upper half, sequence number in the lower: producer 1, page 5 gives
	// 0x8000000100000005. The top bit keeps every tag non-zero, so a page that was zeroed or never
	// written cannot pass for a tagged one.
	auto tag_of = [](int who, int seq) { return ((u64)who << 32) | (u64)seq | 0x8000000000000000ULL; };

	std::vector<task_body> producers, consumers;
	for (int p = 0; p < PRODUCERS; p++)
		producers.push_back(task_body{[&, p] {
			for (int i = 0; i < PER_PRODUCER; i++) {
				struct page *pg = alloc_page(i % 5 ? GFP_KERNEL : GFP_KERNEL | __GFP_ZERO);
				if (!pg) {
					bad++;
					continue;
				}
				u64 *w = (u64 *)page_address(pg);
				u64 tag = tag_of(p, i);
				w[0] = tag;
				// Marks the first and the last word, so that an overwrite at either end of the
				// page is noticed by the consumer.
				w[PAGE_SIZE / sizeof(u64) - 1] = tag;
				set_page_private(pg, tag);
				// Retries until there is room among the 256 queue places. The lock is released
				// before yielding, since consumers need it to make that room.
				for (bool queued = false; !queued;) {
					{
						std::lock_guard<std::mutex> g(lock);
						if (queue.size() < 256) {
							// Recorded under the same lock as the queue entry. A failed insert
							// means the page was handed out again while an earlier holder still
							// had it queued.
							if (!live.insert(w).second)
								bad++;
							queue.push_back(pg);
							queued = true;
						}
					}
					if (!queued)
						std::this_thread::yield();
				}
			}
			// Comes after this producer's last push, so once the count reaches 0 nothing more can
			// enter the queue.
			producing--;
		}});
	for (int c = 0; c < CONSUMERS; c++)
		consumers.push_back(task_body{[&] {
			for (;;) {
				struct page *pg = nullptr;
				{
					std::lock_guard<std::mutex> g(lock);
					if (!queue.empty()) {
						pg = queue.back();
						queue.pop_back();
						// Must happen before the page is freed below. Otherwise a producer could
						// get the page again and find it still listed, which would count as a
						// false duplicate.
						live.erase(page_address(pg));
					}
				}
				if (!pg) {
					// The queue was seen empty before this count was read, and the last page may
					// have been pushed in between. The queue is therefore looked at again under
					// the lock before the thread leaves.
					if (producing.load() == 0) {
						std::lock_guard<std::mutex> g(lock);
						if (queue.empty())
							return;
					}
					std::this_thread::yield();
					continue;
				}
				u64 *w = (u64 *)page_address(pg);
				u64 tag = page_private(pg);
				// Compares both marked words with the tag in the page's record and checks that the
				// address still leads to that record, all before the free gives up the page.
				if (w[0] != tag || w[PAGE_SIZE / sizeof(u64) - 1] != tag ||
				    virt_to_page(w) != pg)
					bad++;
				__free_page(pg);
			}
		}});
	std::vector<struct plat_thread *> ts;
	// Starting consumers first is fine: the producing count is set up front, so an empty queue
	// does not make them leave.
	for (auto &b : consumers)
		ts.push_back(start_thread(plat_host_process(), &b, "pcp_consumer"));
	for (auto &b : producers)
		ts.push_back(start_thread(plat_host_process(), &b, "pcp_producer"));
	for (auto *t : ts) {
		ASSERT_NE(t, nullptr);
		plat_thread_join(t);
	}
	EXPECT_EQ(bad.load(), 0);
	EXPECT_TRUE(queue.empty());
	struct plat_mem_counters m;
	plat_mem_counters(&m);
	EXPECT_EQ(m.pages, baseline_.mem.pages);
}

TEST_F(MmTest, ZonePageState)
{
	// Changes are measured against the value found here, so the test does not depend on the
	// counter starting at zero.
	long before = global_page_state(NR_FILE_DIRTY);
	struct page *pg = alloc_page(GFP_KERNEL);
	for (int i = 0; i < 3; i++)
		inc_zone_page_state(pg, NR_FILE_DIRTY);
	mod_zone_page_state(NR_WRITEBACK, 5);
	EXPECT_EQ(global_page_state(NR_FILE_DIRTY), before + 3);
	std::vector<struct plat_thread *> ts;
	// All four threads run this one body. Each pairs every increment with a decrement, so the
	// total must end where it began, and a lost update would leave a difference.
	task_body body{[&] {
		for (int i = 0; i < 1000; i++) {
			inc_zone_page_state(pg, NR_FILE_DIRTY);
			dec_zone_page_state(pg, NR_FILE_DIRTY);
		}
	}};
	for (int i = 0; i < 4; i++)
		ts.push_back(start_thread(plat_host_process(), &body, "zone"));
	for (auto *t : ts)
		plat_thread_join(t);
	for (int i = 0; i < 3; i++)
		dec_zone_page_state(pg, NR_FILE_DIRTY);
	// Takes back the 5 added above, so the writeback counter is left as it was found.
	mod_zone_page_state(NR_WRITEBACK, -5);
	EXPECT_EQ(global_page_state(NR_FILE_DIRTY), before);
	__free_page(pg);
}

TEST_F(MmTest, ConcurrentAllocationIsAccounted)
{
	// The vector is local to each run, so four threads share the body but not their blocks. Sizes
	// run from 0 to 299, and every third block is freed at once: 667 of the 2000 go early and 1333
	// are held until the end.
	task_body body{[] {
		std::vector<void *> v;
		for (int i = 0; i < 2000; i++) {
			v.push_back(kmalloc(i % 300, GFP_KERNEL));
			if (i % 3 == 0) {
				kfree(v.back());
				v.pop_back();
			}
		}
		for (void *p : v)
			kfree(p);
	}};
	std::vector<struct plat_thread *> ts;
	for (int i = 0; i < 4; i++)
		ts.push_back(start_thread(plat_host_process(), &body, "alloc"));
	for (auto *t : ts)
		plat_thread_join(t);
	// The fixture checks that every counter is back.
}

// ---- misuse is fatal ----

using MmDeathTest = MmTest;

TEST_F(MmDeathTest, BadFreesAbort)
{
	// In this style the child process runs the test binary afresh instead of continuing from a
	// bare fork, which matters when the parent may have other threads.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	int on_stack = 0;
	// The statement runs in a child process that dies, so blocks allocated in these cases never
	// reach the parent's counters.
	EXPECT_DEATH(
		{
			void *p = kmalloc(10, GFP_KERNEL);
			kfree(p);
			kfree(p);
		},
		"not a live kmalloc block");
	EXPECT_DEATH(kfree(&on_stack), "not a live kmalloc block");
	// An address 16 bytes into a live block is well aligned and belongs to the allocator, yet only
	// the exact start of a block may be freed.
	EXPECT_DEATH(kfree((char *)kmalloc(64, GFP_KERNEL) + 16), "not a live kmalloc block");
	// The message names the allocator the block really came from; the next case checks the
	// opposite mix-up.
	EXPECT_DEATH(kfree(vmalloc(10)), "allocated by vmalloc");
	EXPECT_DEATH(vfree(kmalloc(10, GFP_KERNEL)), "allocated by kmalloc");
	EXPECT_DEATH(
		{
			struct kmem_cache *c = kmem_cache_create("mm_death", 16, 0, 0, nullptr);
			kmem_cache_free(c, kmalloc(16, GFP_KERNEL));
		},
		"not a live object of this cache");
	// The order given at the free must match that of the allocation; freeing a two-page block as a
	// single page aborts instead of releasing half of it.
	EXPECT_DEATH(
		{
			struct page *pg = alloc_pages(GFP_KERNEL, 1);
			__free_pages(pg, 0);
		},
		"order 0, but the block has order 1");
	// References belong to the whole block and are dropped through its first page, so the record
	// of the second page is refused.
	EXPECT_DEATH(
		{
			struct page *pg = alloc_pages(GFP_KERNEL, 1);
			put_page(pg + 1);
		},
		"not the first page of its block");
	EXPECT_DEATH(free_page((unsigned long)&on_stack), "not the address of a live page block");
	klog_clear();
}

TEST_F(MmDeathTest, FreedPageMisuseAborts)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The pattern starts with the name of the function called, so the message must say which call
	// was misused as well as why.
	EXPECT_DEATH(
		{
			struct page *pg = alloc_page(GFP_KERNEL);
			__free_page(pg);
			__free_page(pg);
		},
		"__free_pages.*not a live page");
	// The same rule for a block of four pages reached through put_page: the record must still be
	// recognised as dead after the whole block was freed.
	EXPECT_DEATH(
		{
			struct page *pg = alloc_pages(GFP_KERNEL, 2);
			__free_pages(pg, 2);
			put_page(pg);
		},
		"put_page.*not a live page");
	EXPECT_DEATH(
		{
			unsigned long a = __get_free_page(GFP_KERNEL);
			free_page(a);
			free_page(a);
		},
		"not the address of a live page block");
	klog_clear();
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro, while Clang is asked through __has_feature. That
// query sits in a nested #if because a preprocessor without __has_feature could not parse it in
// the same condition.
#define MM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MM_TEST_ASAN 1
#endif
#endif

// A write past the end of a block runs into a guard, not into the next block.
TEST_F(MmDeathTest, WritePastABlockIsCaughtByAddressSanitizer)
{
#ifndef MM_TEST_ASAN
	GTEST_SKIP() << "needs AddressSanitizer";
#else
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Tries the smallest block and one of eight pages, writing 8 bytes past the end each time, so
	// the guard has to follow the real block size rather than the first page. The volatile pointer
	// keeps the otherwise useless store from being dropped.
	for (unsigned order : {0u, 3u})
		EXPECT_DEATH(
			{
				struct page *pg = alloc_pages(GFP_KERNEL, order);
				volatile char *p = (volatile char *)page_address(pg);
				p[(PAGE_SIZE << order) + 8] = 1;
			},
			"use-after-poison");
#endif
}

// So is a freed cache object kept for the cache's next allocation.
TEST_F(MmDeathTest, WriteToAFreedCacheObjectIsCaughtByAddressSanitizer)
{
#ifndef MM_TEST_ASAN
	GTEST_SKIP() << "needs AddressSanitizer";
#else
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The write lands at byte 40 of a 96-byte object that was just freed. The expected report is
	// about poisoned memory, because the cache keeps the object instead of returning it to the
	// system heap.
	EXPECT_DEATH(
		{
			struct kmem_cache *c = kmem_cache_create("mm_test_uaf", 96, 0, SLAB_HWCACHE_ALIGN, nullptr);
			volatile char *p = (volatile char *)kmem_cache_alloc(c, GFP_KERNEL);
			kmem_cache_free(c, (void *)p);
			p[40] = 1;
		},
		"use-after-poison");
#endif
}

// A freed page kept for reuse is still off limits to its former owner.
TEST_F(MmDeathTest, WriteToAFreedPageIsCaughtByAddressSanitizer)
{
#ifndef MM_TEST_ASAN
	GTEST_SKIP() << "needs AddressSanitizer";
#else
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The page was valid when p was taken from it, and the free alone makes the write at byte 100
	// an error. Taking the page again has to lift the poison, or the reuse tests above would fail
	// in such a build.
	EXPECT_DEATH(
		{
			struct page *pg = alloc_page(GFP_KERNEL);
			volatile char *p = (volatile char *)page_address(pg);
			__free_page(pg);
			p[100] = 1;
		},
		"use-after-poison");
#endif
}

} // namespace
