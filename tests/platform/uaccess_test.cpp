// Copies between kernel memory and the registered memory of a user process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/mm.h"
#include "platform/sched.h"
#include "platform/sync.h"
#include "platform/uaccess.h"
#include "tests/platform/user_process.h"
#include "tests/support/fixture.h"
#include "tests/support/task_util.h"

namespace {

// Checks which user addresses a copy may reach and what it leaves behind when it stops early.
// Tests arrange the ranges of proc_ from the host side, then make the copies inside an as_user
// callback that stores its results in captured locals for checking afterwards. The copy functions
// return the number of bytes not copied, so 0 means success, while put_user and get_user return 0
// or -EFAULT. Later tests vary what lies under the copies: alignment, pins, a replacement accessor
// and a held spin lock.
class UaccessTest : public UserProcessTest {
protected:
	UaccessTest() : UserProcessTest("uatest") {}
};

// True for n == 0, which callers rely on when a copy moved nothing or left no tail.
bool all_bytes(const unsigned char *p, size_t n, unsigned char v)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != v)
			return false;
	return true;
}

TEST_F(UaccessTest, CopiesStopAtTheFirstUnregisteredByte)
{
	// Host memory of which only parts are the process's: [0,100) and
	// [100,150) registered (adjacent), [150,200) not, [200,300) registered.
	static unsigned char mem[300];
	ASSERT_EQ(plat_user_register(proc_, mem, 100), 0);
	ASSERT_EQ(plat_user_register(proc_, mem + 100, 50), 0);
	ASSERT_EQ(plat_user_register(proc_, mem + 200, 100), 0);
	// A copy crosses the seam at 100 but stops for good at the hole. {140, 20} moves bytes 140 to
	// 149 and leaves 10; {190, 20} starts in the hole and moves nothing, although 200 onwards is
	// registered; {0, 300} moves 150 and does not resume at 200.
	struct {
		size_t off, len;
		unsigned long not_copied;
	} cases[] = {
		{0, 100, 0},   {0, 150, 0},     {90, 20, 0},   {140, 20, 10},  {150, 10, 10},
		{190, 20, 20}, {200, 100, 0},   {250, 60, 10}, {0, 300, 150},  {299, 1, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.off);
		SCOPED_TRACE(c.len);
		// dst starts as 0xee, so a tail of zeroes can only come from copy_from_user clearing it.
		std::vector<unsigned char> src(c.len, 0xa5), dst(c.len, 0xee);
		unsigned long to_left = 1, from_left = 1;
		bool ok_range = false;
		// Each row needs a fresh background, since earlier rows left 0xa5 in the ranges they
		// wrote.
		memset(mem, 0x11, sizeof(mem));
		as_user([&] {
			to_left = copy_to_user(mem + c.off, src.data(), c.len);
			from_left = copy_from_user(dst.data(), mem + c.off, c.len);
			ok_range = access_ok(VERIFY_WRITE, mem + c.off, c.len);
		});
		EXPECT_EQ(to_left, c.not_copied);
		EXPECT_EQ(from_left, c.not_copied);
		// access_ok answers for the whole range: one unregistered byte makes it false, even where
		// a copy would move a prefix.
		EXPECT_EQ(ok_range, c.not_copied == 0);
		size_t done = c.len - c.not_copied;
		// The prefix moved; nothing past it was touched; the kernel buffer's
		// uncopied tail reads as zeroes.
		EXPECT_TRUE(all_bytes(mem + c.off, done, 0xa5));
		EXPECT_TRUE(all_bytes(mem + c.off + done, sizeof(mem) - c.off - done, 0x11))
			<< "memory after the prefix unchanged";
		EXPECT_TRUE(all_bytes(mem + 150, 50, 0x11)) << "the unregistered hole is never written";
		EXPECT_TRUE(all_bytes(dst.data(), done, 0xa5));
		EXPECT_TRUE(all_bytes(dst.data() + done, c.not_copied, 0));
	}
	EXPECT_EQ(plat_user_unregister(proc_, mem), 0);
	EXPECT_EQ(plat_user_unregister(proc_, mem + 100), 0);
	EXPECT_EQ(plat_user_unregister(proc_, mem + 200), 0);
}

TEST_F(UaccessTest, ReadOnlyRangeIsReadButNeverWritten)
{
	// [0,64) writable, [64,128) read-only, adjacent.
	static unsigned char mem[128];
	memset(mem, 0x3c, sizeof(mem));
	ASSERT_EQ(plat_user_register(proc_, mem, 64), 0);
	ASSERT_EQ(plat_user_register(proc_, mem + 64, 64), 0);
	// Protection applies to a whole registered range, named by its start address; an address
	// inside a range is refused, as the next check shows.
	ASSERT_EQ(plat_user_protect(proc_, mem + 64, true), 0);
	EXPECT_EQ(plat_user_protect(proc_, mem + 1, true), -EINVAL) << "not the start of a range";
	unsigned char src[128], dst[128];
	memset(src, 0xa5, sizeof(src));
	unsigned long to_left = 0, from_left = 1, to_again = 1;
	bool ok = false;
	as_user([&] {
		// Of 128 bytes the first 64 go through and 64 are left. The read that follows therefore
		// finds 0xa5 in the first half and the old 0x3c in the second.
		to_left = copy_to_user(mem, src, sizeof(src));
		from_left = copy_from_user(dst, mem, sizeof(dst));
		ok = access_ok(VERIFY_WRITE, mem, sizeof(mem));
	});
	EXPECT_EQ(to_left, 64u) << "the write stops at the read-only range";
	EXPECT_EQ(from_left, 0u) << "a read-only range reads";
	EXPECT_TRUE(ok) << "access_ok checks the range only, as the kernel's";
	EXPECT_TRUE(all_bytes(mem, 64, 0xa5));
	EXPECT_TRUE(all_bytes(mem + 64, 64, 0x3c));
	EXPECT_TRUE(all_bytes(dst + 64, 64, 0x3c));
	// With the protection lifted the identical copy goes through completely, so the read-only flag
	// alone stopped it before.
	ASSERT_EQ(plat_user_protect(proc_, mem + 64, false), 0);
	as_user([&] { to_again = copy_to_user(mem, src, sizeof(src)); });
	EXPECT_EQ(to_again, 0u);
	EXPECT_TRUE(all_bytes(mem, 128, 0xa5));
	EXPECT_EQ(plat_user_unregister(proc_, mem), 0);
	EXPECT_EQ(plat_user_unregister(proc_, mem + 64), 0);
}

TEST_F(UaccessTest, BadAddressFaultsWithoutTouchingMemory)
{
	// Ordinary stack memory that is valid for the host but never registered with the process, so
	// the refusal comes from the registration check and not from a hardware fault.
	unsigned char outside[64];
	memset(outside, 0x5c, sizeof(outside));
	unsigned char kbuf[64];
	memset(kbuf, 0x77, sizeof(kbuf));
	unsigned long to_left = 0, from_left = 0;
	int get_res = 0, put_res = 0;
	bool ok = true;
	int word = 42;
	as_user([&] {
		// This must come before the copy in the other direction, which clears kbuf when it fails.
		// The distinct fill patterns would show a stray write either way.
		to_left = copy_to_user(outside, kbuf, sizeof(kbuf));
		from_left = copy_from_user(kbuf, outside, sizeof(kbuf));
		put_res = put_user(7, (int *)outside);
		get_res = get_user(word, (int *)outside);
		ok = access_ok(VERIFY_READ, outside, 1);
	});
	EXPECT_EQ(to_left, sizeof(kbuf));
	EXPECT_EQ(from_left, sizeof(kbuf));
	EXPECT_EQ(put_res, -EFAULT);
	EXPECT_EQ(get_res, -EFAULT);
	EXPECT_FALSE(ok);
	EXPECT_TRUE(all_bytes(outside, sizeof(outside), 0x5c));
	EXPECT_TRUE(all_bytes(kbuf, sizeof(kbuf), 0)) << "a failed copy_from_user leaves zeroes, not stale data";
	// A failed get_user clears its destination too: word was 42 before the call.
	EXPECT_EQ(word, 0);

	// Another process's memory is not this process's.
	struct process *other = plat_process_create("other");
	void *theirs = plat_user_alloc(other, 32);
	ASSERT_NE(theirs, nullptr);
	as_user([&] { to_left = copy_to_user(theirs, kbuf, 32); });
	EXPECT_EQ(to_left, 32u);
	plat_process_destroy(other);  // frees its user memory
}

TEST_F(UaccessTest, UserAllocRegisterAndUnregister)
{
	int *u = (int *)plat_user_alloc(proc_, 4 * sizeof(int));
	ASSERT_NE(u, nullptr);
	EXPECT_TRUE(all_bytes((unsigned char *)u, 4 * sizeof(int), 0));
	int got = 0, res_put = 1, res_get = 1;
	as_user([&] {
		// u + 3 is the last int of the block, so both accesses end exactly at its limit.
		res_put = put_user(1234, u + 3);
		res_get = get_user(got, u + 3);
	});
	EXPECT_EQ(res_put, 0);
	EXPECT_EQ(res_get, 0);
	EXPECT_EQ(got, 1234);
	// User memory here is plain host memory, so the test can look at it directly outside as_user.
	EXPECT_EQ(u[3], 1234);
	EXPECT_EQ(plat_user_unregister(proc_, u), -EINVAL) << "allocated blocks go back through plat_user_free";

	static char buf[64];
	// Rows build on each other. The first takes [0,32); [16,48) and the single byte 31 overlap it
	// and are refused, while [32,64) only touches it and is accepted. Empty and null ranges are
	// refused.
	struct {
		void *addr;
		size_t len;
		int res;
	} regs[] = {
		{buf, 32, 0}, {buf + 16, 32, -EINVAL}, {buf + 31, 1, -EINVAL}, {buf + 32, 32, 0}, {buf, 0, -EINVAL},
		{nullptr, 8, -EINVAL},
	};
	for (auto &r : regs)
		EXPECT_EQ(plat_user_register(proc_, r.addr, r.len), r.res) << (char *)r.addr - buf;
	EXPECT_EQ(plat_user_unregister(proc_, buf + 1), -EINVAL);
	EXPECT_EQ(plat_user_unregister(proc_, buf + 32), 0);
	unsigned long left = 0;
	// The target is [24,40): bytes 24 to 31 are still registered and take 8 characters, the other
	// 8 fall in the range just removed.
	as_user([&] { left = copy_to_user(buf + 24, "0123456789abcdef", 16); });
	EXPECT_EQ(left, 8u) << "the unregistered half faults";
	EXPECT_EQ(plat_user_unregister(proc_, buf), 0);
	plat_user_free(proc_, u);
	// Freeing null is accepted and must not add to the log checked next.
	plat_user_free(proc_, nullptr);
	EXPECT_EQ(klog_count(), 0) << klog_dump();
}

// User memory sits where a process's would: a block of a page or more starts
// on a page boundary (buffers that large come from mmap), a smaller one at
// least on a cache line; it is zeroed and copies reach all of it.
TEST_F(UaccessTest, UserAllocIsAlignedAsMappedMemory)
{
	// Sizes sit on both sides of the cache line and page limits, and some are not multiples of
	// either, so rounding cannot hide a wrong length.
	const size_t sizes[] = {1,    16,   63,		64,    100,	  4095,
				4096, 4097, 12288 + 16, 65536, 256 << 10, (1 << 20) + 17};
	// Blocks are kept until the end so that every size gets memory of its own and not one just
	// freed.
	std::vector<void *> blocks;
	for (size_t len : sizes) {
		unsigned char *u = (unsigned char *)plat_user_alloc(proc_, len);
		ASSERT_NE(u, nullptr) << len;
		blocks.push_back(u);
		uintptr_t a = (uintptr_t)u;
		if (len >= PAGE_SIZE)
			EXPECT_EQ(a % PAGE_SIZE, 0u) << len << " bytes at page offset " << a % PAGE_SIZE;
		else
			EXPECT_EQ(a % 64, 0u) << len << " bytes at offset " << a % 64 << " in a line";
		EXPECT_TRUE(all_bytes(u, len, 0)) << len;
		// back has one byte more than the block and starts as 0xff, so the cleared last byte can
		// be told from an untouched one.
		std::vector<unsigned char> src(len, 0x5a), back(len + 1, 0xff);
		unsigned long to_left = 1, from_left = 1;
		as_user([&] {
			to_left = copy_to_user(u, src.data(), len);
			from_left = copy_from_user(back.data(), u, len + 1); // one byte past the block faults
		});
		EXPECT_EQ(to_left, 0u) << len;
		EXPECT_EQ(from_left, 1u) << len;
		EXPECT_TRUE(all_bytes(back.data(), len, 0x5a)) << len;
		EXPECT_EQ(back[len], 0) << "the byte it could not copy reads as zero";
	}
	for (void *b : blocks)
		plat_user_free(proc_, b);
	EXPECT_EQ(klog_count(), 0) << klog_dump();
}

// Pinned user memory: records over exactly the memory asked for, only within
// one writable range, and the range stays registered (its free waits) until
// the pin ends.
TEST_F(UaccessTest, PinnedUserPagesStayRegisteredUntilUnpinned)
{
	char *u = (char *)plat_user_alloc(proc_, 3 * PAGE_SIZE);
	char *ro = (char *)plat_user_alloc(proc_, 2 * PAGE_SIZE);
	ASSERT_NE(u, nullptr);
	ASSERT_NE(ro, nullptr);
	ASSERT_EQ(plat_user_protect(proc_, ro, true), 0);
	struct page recs[2];
	// The start may be unaligned, but the length must be a nonzero multiple of PAGE_SIZE. u + 8
	// with three pages runs 8 bytes past the block, and the last row starts right at its end. The
	// ro row is refused for its protection alone.
	struct {
		char *addr;
		unsigned long len;
		bool ok;
	} cases[] = {
	    {u + 8, 2 * PAGE_SIZE, true},
	    {u, 3 * PAGE_SIZE, true},
	    {u + 8, 3 * PAGE_SIZE, false},
	    {u, PAGE_SIZE + 1, false},
	    {u, 0, false},
	    {ro, PAGE_SIZE, false},
	    {u + 3 * PAGE_SIZE, PAGE_SIZE, false},
	};
	for (auto &c : cases) {
		struct page many[3];
		struct plat_user_pin *pin = nullptr;
		as_user([&] { pin = plat_user_pin_pages(c.addr, c.len, many); });
		EXPECT_EQ(pin != nullptr, c.ok) << (c.addr - u) << "+" << c.len;
		// Records keep the offset of the start: pinned at u + 8, record 1 gives u + 8 + PAGE_SIZE,
		// not a page boundary.
		for (unsigned long i = 0; pin && i < c.len / PAGE_SIZE; i++)
			EXPECT_EQ(page_address(&many[i]), c.addr + i * PAGE_SIZE);
		// Also reached for refused rows, so plat_user_unpin has to accept null.
		plat_user_unpin(pin);
	}
	struct plat_user_pin *pin = nullptr;
	as_user([&] { pin = plat_user_pin_pages(u + 100, 2 * PAGE_SIZE, recs); });
	ASSERT_NE(pin, nullptr);
	memset(page_address(&recs[1]), 0x7e, PAGE_SIZE); // as a device would
	std::atomic<bool> freed{false};
	// The free blocks while the pin exists, so it needs its own thread; called from the test
	// thread it would never get to the unpin below.
	task_body body{[&] {
		plat_user_free(proc_, u);
		freed = true;
	}};
	struct plat_thread *t = start_thread(proc_, &body);
	ASSERT_NE(t, nullptr);
	// Gives the other thread time to enter plat_user_free, so that the flag is checked while the
	// free should be waiting.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(freed.load()) << "a pinned block was freed";
	EXPECT_TRUE(all_bytes((unsigned char *)u + 100 + PAGE_SIZE, PAGE_SIZE, 0x7e));
	// Has to come before the join, because the thread cannot finish until the pin ends.
	plat_user_unpin(pin);
	EXPECT_TRUE(wait_until_true([&] { return freed.load(); }));
	plat_thread_join(t);
	plat_user_free(proc_, ro);
	EXPECT_EQ(klog_count(), 0) << klog_dump();
}

// A host accessor that serves reads and writes from its own buffer.
unsigned char acc_mem[32];
std::atomic<int> acc_calls{0};
// The user address is taken as an offset into acc_mem and is not dereferenced. The count is
// clamped before the copy: offset 28 with n = 8 leaves room for 4, so 4 bytes move and 4 is
// returned, following the bytes-not-copied rule.
unsigned long acc_read(struct process *p, void *to, const void *from, unsigned long n)
{
	acc_calls++;
	unsigned long off = (uintptr_t)from, done = off < sizeof(acc_mem) ? std::min(n, sizeof(acc_mem) - off) : 0;
	memcpy(to, acc_mem + off, done);
	return n - done;
}
// Mirror of acc_read with the offset in the destination. Offset 4 with n = 8 fits in the 32 bytes,
// so all 8 move and 0 is returned.
unsigned long acc_write(struct process *p, void *to, const void *from, unsigned long n)
{
	acc_calls++;
	unsigned long off = (uintptr_t)to, done = off < sizeof(acc_mem) ? std::min(n, sizeof(acc_mem) - off) : 0;
	memcpy(acc_mem + off, from, done);
	return n - done;
}

TEST_F(UaccessTest, HostAccessorReplacesTheRegisteredRanges)
{
	static const struct plat_user_accessor acc = {acc_read, acc_write};
	acc_calls = 0;
	memset(acc_mem, 0, sizeof(acc_mem));
	plat_user_set_accessor(proc_, &acc);
	char out[8] = {};
	unsigned long w = 1, r = 1, r_short = 0;
	as_user([&] {
		// Addresses are offsets into the accessor's buffer here.
		w = copy_to_user((void *)4, "abcdefg", 8);
		r = copy_from_user(out, (void *)4, 8);
		r_short = copy_from_user(out, (void *)28, 8);
	});
	EXPECT_EQ(w, 0u);
	EXPECT_EQ(r, 0u);
	EXPECT_EQ(r_short, 4u);
	// One accessor call for each copy, the short one included.
	EXPECT_EQ(acc_calls.load(), 3);
	// The 8 bytes copied included the terminator, so the buffer can be compared as a string.
	EXPECT_STREQ((char *)acc_mem + 4, "abcdefg");
	// Null removes the accessor. Address 4 is then an ordinary unregistered address: the byte is
	// not copied and the call count stays at 3.
	plat_user_set_accessor(proc_, nullptr);
	as_user([&] { w = copy_to_user((void *)4, "x", 1); });
	EXPECT_EQ(w, 1u) << "back to the registered-range model";
	EXPECT_EQ(acc_calls.load(), 3);
}

TEST_F(UaccessTest, CopyUnderSpinLockIsReported)
{
	char *u = (char *)plat_user_alloc(proc_, 16);
	ASSERT_NE(u, nullptr);
	unsigned long left = 1;
	// Copying to user memory may sleep on a fault, which is not allowed under a spin lock. The
	// check reports the call but does not block it, so all 3 bytes still arrive.
	as_user([&] {
		DEFINE_SPINLOCK(lock);
		spin_lock(&lock);
		left = copy_to_user(u, "hi", 3);
		spin_unlock(&lock);
	});
	EXPECT_EQ(left, 0u);
	EXPECT_EQ(plat_debug_violations(), 1);
	EXPECT_GT(klog_find("uaccess_test.cpp", -1), 0) << "reported at the caller's site: " << klog_dump();
	// The report was expected, so the count and the log are cleared before the test ends.
	plat_reset_debug_violations();
	klog_clear();
	plat_user_free(proc_, u);
}

} // namespace
