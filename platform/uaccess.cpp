// User address spaces of in-process user processes, and the copies between
// kernel memory and the current process's user memory.
//
// A process's user memory is the set of ranges registered with it. A copy
// walks the ranges from the start of the user range and stops at the first
// byte that lies in none of them, so memory that was never registered is
// never read or written. The mm lock is held across the copy: a range cannot
// be unregistered (and its memory reused) while a copy runs in it.

#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <new>

#include "platform/mm.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/striped.h"
#include "platform/sync.h"
#include "platform/uaccess.h"

// The highest user address plus one (x86-64, 4-level page tables).
#define PLAT_TASK_SIZE 0x00007ffffffff000UL

struct user_range {
	size_t len;
	bool owned;    // allocated by plat_user_alloc, freed with the range
	bool readonly; // copy_to_user stops at it (plat_user_protect)
	int pins;      // transfers in flight into it (plat_user_pin_pages); atomic
};

struct plat_user_pin {
	int *pins; // of the pinned range, which stays registered until unpinned
};

struct user_mm {
	striped_rwlock lock;                      // guards ranges and acc; copies share it
	std::map<uintptr_t, user_range> ranges;  // start -> range; never overlapping
	const struct plat_user_accessor *acc;    // host accessor, or null
};

namespace {

struct user_mm *mm_of(struct process *p) { return p ? p->mm : nullptr; }

// Bytes from addr that are registered without a gap, at most n; with write
// set, read-only ranges end the span too. mm->lock held.
unsigned long registered_span(struct user_mm *mm, uintptr_t addr, unsigned long n, bool write = false)
{
	unsigned long done = 0;
	while (done < n) {
		uintptr_t pos = addr + done;
		if (pos < addr)
			break;  // wrapped around the address space
		auto it = mm->ranges.upper_bound(pos);
		if (it == mm->ranges.begin())
			break;
		--it;
		uintptr_t end = it->first + it->second.len;
		if (pos >= end || (write && it->second.readonly))
			break;
		unsigned long chunk = end - pos;
		done += chunk < n - done ? chunk : n - done;
	}
	return done;
}

// True when [addr, addr+len) meets a registered range. mm->lock held.
bool overlaps(struct user_mm *mm, uintptr_t addr, size_t len)
{
	auto it = mm->ranges.lower_bound(addr);
	if (it != mm->ranges.end() && it->first < addr + len)
		return true;
	if (it != mm->ranges.begin()) {
		--it;
		if (it->first + it->second.len > addr)
			return true;
	}
	return false;
}

int register_range(struct process *p, void *addr, size_t len, bool owned)
{
	struct user_mm *mm = mm_of(p);
	uintptr_t a = (uintptr_t)addr;
	if (!mm || !addr || !len || a + len < a)
		return -EINVAL;
	std::lock_guard<striped_rwlock> g(mm->lock);
	if (overlaps(mm, a, len))
		return -EINVAL;
	try {
		mm->ranges.emplace(a, user_range{len, owned, false, 0});
	} catch (const std::bad_alloc &) {
		return -ENOMEM;
	}
	return 0;
}

} // namespace

struct user_mm *plat_user_mm_create(void) { return new (std::nothrow) user_mm{}; }

void plat_user_mm_destroy(struct user_mm *mm)
{
	if (!mm)
		return;
	for (auto &r : mm->ranges)
		if (r.second.owned)
			free((void *)r.first);
	delete mm;
}

int plat_user_register(struct process *p, void *addr, size_t len) { return register_range(p, addr, len, false); }

namespace
{

// Waits until nothing is pinned in the range at addr; takes mm->lock for
// writing and returns with it held.
void lock_unpinned(struct user_mm *mm, void *addr)
{
	for (;;) {
		mm->lock.lock();
		auto it = mm->ranges.find((uintptr_t)addr);
		if (it == mm->ranges.end() || !__atomic_load_n(&it->second.pins, __ATOMIC_ACQUIRE))
			return;
		mm->lock.unlock();
		usleep(50);
	}
}

} // namespace

int plat_user_unregister(struct process *p, void *addr)
{
	struct user_mm *mm = mm_of(p);
	if (!mm)
		return -EINVAL;
	lock_unpinned(mm, addr);
	std::lock_guard<striped_rwlock> g(mm->lock, std::adopt_lock);
	auto it = mm->ranges.find((uintptr_t)addr);
	// Blocks of plat_user_alloc go back through plat_user_free.
	if (it == mm->ranges.end() || it->second.owned)
		return -EINVAL;
	mm->ranges.erase(it);
	return 0;
}

// Blocks of a page or more start on a page boundary, as a process's buffers
// of that size do (they come from mmap); smaller ones start on a cache line.
// Copies run at the speed the alignment of real user memory gives them.
constexpr size_t USER_SMALL_ALIGN = 64;

void *plat_user_alloc(struct process *p, size_t len)
{
	if (!mm_of(p) || !len)
		return nullptr;
	void *mem = nullptr;
	if (posix_memalign(&mem, len >= PAGE_SIZE ? PAGE_SIZE : USER_SMALL_ALIGN, len))
		return nullptr;
	memset(mem, 0, len);
	if (register_range(p, mem, len, true)) {
		free(mem);
		return nullptr;
	}
	return mem;
}

void plat_user_free(struct process *p, void *addr)
{
	struct user_mm *mm = mm_of(p);
	if (!addr || !mm)
		return;
	{
		lock_unpinned(mm, addr);
		std::lock_guard<striped_rwlock> g(mm->lock, std::adopt_lock);
		auto it = mm->ranges.find((uintptr_t)addr);
		if (it != mm->ranges.end() && it->second.owned) {
			mm->ranges.erase(it);
			free(addr);
			return;
		}
	}
	printk(KERN_WARNING "WARNING: plat_user_free(%p): not a block of plat_user_alloc\n", addr);
}

int plat_user_protect(struct process *p, void *addr, bool readonly)
{
	struct user_mm *mm = mm_of(p);
	if (!mm)
		return -EINVAL;
	std::lock_guard<striped_rwlock> g(mm->lock);
	auto it = mm->ranges.find((uintptr_t)addr);
	if (it == mm->ranges.end())
		return -EINVAL;
	it->second.readonly = readonly;
	return 0;
}

void plat_user_set_accessor(struct process *p, const struct plat_user_accessor *acc)
{
	struct user_mm *mm = mm_of(p);
	if (!mm)
		return;
	std::lock_guard<striped_rwlock> g(mm->lock);
	mm->acc = acc;
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n, const char *file, int line)
{
	plat_might_sleep(file, line);
	if (!n)
		return 0;
	struct process *p = current->proc;
	struct user_mm *mm = mm_of(p);
	unsigned long left = n;
	if (mm) {
		std::shared_lock<striped_rwlock> g(mm->lock);
		const struct plat_user_accessor *acc = mm->acc;
		if (acc) {
			g.unlock();
			left = acc->read(p, to, from, n);
			if (left > n)
				left = n;
		} else {
			unsigned long done = registered_span(mm, (uintptr_t)from, n);
			if (done)
				memcpy(to, from, done);
			left = n - done;
		}
	}
	// As the kernel does: what could not be copied reads as zeroes, so no
	// stale kernel data is taken for user data.
	if (left)
		memset((char *)to + (n - left), 0, left);
	return left;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n, const char *file, int line)
{
	plat_might_sleep(file, line);
	if (!n)
		return 0;
	struct process *p = current->proc;
	struct user_mm *mm = mm_of(p);
	if (!mm)
		return n;
	std::shared_lock<striped_rwlock> g(mm->lock);
	const struct plat_user_accessor *acc = mm->acc;
	if (acc) {
		g.unlock();
		unsigned long left = acc->write(p, to, from, n);
		return left > n ? n : left;
	}
	unsigned long done = registered_span(mm, (uintptr_t)to, n, true);
	if (done)
		memcpy(to, from, done);
	return n - done;
}

struct plat_user_pin *plat_user_pin_pages(void __user *addr, unsigned long len, struct page *recs)
{
	plat_might_sleep(__FILE__, __LINE__);
	uintptr_t a = (uintptr_t)addr;
	struct user_mm *mm = mm_of(current->proc);
	if (!mm || !len || len % PAGE_SIZE || a + len < a)
		return nullptr;
	auto *pin = new (std::nothrow) plat_user_pin{};
	if (!pin)
		return nullptr;
	{
		std::shared_lock<striped_rwlock> g(mm->lock);
		auto it = mm->ranges.upper_bound(a);
		if (!mm->acc && it != mm->ranges.begin()) {
			--it;
			if (!it->second.readonly && a + len <= it->first + it->second.len) {
				__atomic_fetch_add(&it->second.pins, 1, __ATOMIC_RELAXED);
				pin->pins = &it->second.pins;
			}
		}
	}
	if (!pin->pins) {
		delete pin;
		return nullptr;
	}
	for (unsigned long i = 0; i < len / PAGE_SIZE; i++) {
		memset(&recs[i], 0, sizeof(recs[i]));
		recs[i].virtual_ = (char *)addr + i * PAGE_SIZE;
	}
	return pin;
}

void plat_user_unpin(struct plat_user_pin *pin)
{
	if (!pin)
		return;
	__atomic_fetch_sub(pin->pins, 1, __ATOMIC_RELEASE);
	delete pin;
}

bool access_ok(int type, const void __user *addr, unsigned long size)
{
	uintptr_t a = (uintptr_t)addr;
	if (a + size < a)
		return false;
	struct user_mm *mm = mm_of(current->proc);
	if (!mm)
		return false;
	std::shared_lock<striped_rwlock> g(mm->lock);
	// A host accessor reaches a real process: only the address limit is known.
	if (mm->acc)
		return a + size <= PLAT_TASK_SIZE;
	return registered_span(mm, a, size) == size;
}
