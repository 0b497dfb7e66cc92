// General allocation, virtually contiguous allocation, object caches, memory
// pools, pages, page statistics, live-object accounting and fault injection.
//
// Every block handed out is registered in a sharded table keyed by its
// address, so a free of a pointer the allocator did not return (a double
// free, a pointer into the middle of a block, a block of another allocator)
// is caught before any memory is touched, and reported with an abort.

#include <atomic>
#include <bit>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include <sys/mman.h>
#include <unistd.h>

#include "platform/mm.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/sched_internal.h"
#include "platform/striped.h"
#include "platform/sync.h"

#if defined(__SANITIZE_ADDRESS__)
#define MM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MM_ASAN 1
#endif
#endif
#ifdef MM_ASAN
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace {

// ---- live counters ----
striped_counter nr_kmalloc_objects;
striped_counter nr_kmalloc_bytes;
striped_counter nr_vmalloc_objects;
std::atomic<long> nr_caches{0};
striped_counter nr_cache_objects;
std::atomic<long> nr_mempools{0};
striped_counter nr_pages;
// Not striped: the dirty-page throttle compares them with its limit while
// they change, and needs a value the counter really had.
std::atomic<long> zone_stats[NR_VM_ZONE_STAT_ITEMS];

// ---- fault injection ----
// fail_kind < 0: injection off. The setting is written while fail_kind is
// off, so an allocation never sees half of a new setting.
std::atomic<int> fail_kind{-1};
std::atomic<long> fail_nth{0};
std::atomic<long> fail_count{0};
std::atomic<long> fail_seen{0};   // allocations counted towards nth since the setting
std::atomic<long> fail_done{0};   // allocations failed since the setting
std::atomic<struct task_struct *> fail_task{nullptr};
striped_counter alloc_calls[PLAT_ALLOC_KINDS];
thread_local int tl_internal_depth;  // plat_internal_alloc brackets of this task

[[noreturn]] void mm_bug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void mm_bug(const char *fmt, ...)
{
	char msg[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	plat_bug(__FILE__, __LINE__, msg);
}

// ---- address registry ----
// A set of live addresses split over shards by address, each with its own
// lock, so concurrent allocations rarely meet on one lock. Never destroyed:
// frees may still run while the process exits.
//
// Each shard is an open-addressing table (linear probing, deletion by
// shifting the following entries back), so that neither an insert nor an
// erase allocates: this runs on every allocation and free.
template <typename V> struct addr_table {
	struct slot {
		uintptr_t key;  // 0: empty
		V val;
	};
	slot *slots = nullptr;
	size_t mask = 0;  // capacity - 1, capacity a power of two
	size_t used = 0;

	addr_table() = default;
	addr_table(const addr_table &) = delete;
	addr_table &operator=(const addr_table &) = delete;
	~addr_table() { free(slots); }

	static size_t hash(uintptr_t k)
	{
		k ^= k >> 33;
		k *= 0xff51afd7ed558ccdULL;
		k ^= k >> 33;
		return (size_t)k;
	}
	size_t home(uintptr_t k) const { return hash(k) & mask; }
	// The slot of k, or of the empty slot where it would go.
	size_t probe(uintptr_t k) const
	{
		size_t i = home(k);
		while (slots[i].key && slots[i].key != k)
			i = (i + 1) & mask;
		return i;
	}
	void grow()
	{
		size_t cap = slots ? (mask + 1) * 2 : 64;
		auto *old = slots;
		size_t old_cap = slots ? mask + 1 : 0;
		slots = (slot *)calloc(cap, sizeof(slot));
		if (!slots)
			abort();  // the platform's own bookkeeping: nothing sensible is left to do
		mask = cap - 1;
		for (size_t i = 0; i < old_cap; i++)
			if (old[i].key)
				slots[probe(old[i].key)] = old[i];
		free(old);
	}
	void insert(uintptr_t k, V v)
	{
		if (!slots || (used + 1) * 4 > (mask + 1) * 3)
			grow();
		size_t i = probe(k);
		if (!slots[i].key)
			used++;
		slots[i] = {k, v};
	}
	slot *find(uintptr_t k) const
	{
		if (!slots)
			return nullptr;
		size_t i = probe(k);
		return slots[i].key ? &slots[i] : nullptr;
	}
	void erase(slot *at)
	{
		size_t i = (size_t)(at - slots);
		// Moves back every following entry of the run whose home does not
		// lie cyclically in (i, j].
		for (size_t j = (i + 1) & mask; slots[j].key; j = (j + 1) & mask) {
			size_t h = home(slots[j].key);
			bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
			if (!stays) {
				slots[i] = slots[j];
				i = j;
			}
		}
		slots[i].key = 0;
		used--;
	}
};

template <typename V, unsigned SHARDS = 64> struct addr_registry {
	static_assert(SHARDS > 1 && (SHARDS & (SHARDS - 1)) == 0, "a power of two");
	struct alignas(64) shard {
		std::mutex lock;
		addr_table<V> table;
	};
	shard shards[SHARDS];

	shard &of(uintptr_t a) { return shards[(a >> 4) * 0x9E3779B97F4A7C15ULL >> (64 - std::countr_zero(SHARDS))]; }
	void insert(uintptr_t a, V v)
	{
		shard &s = of(a);
		std::lock_guard<std::mutex> g(s.lock);
		s.table.insert(a, v);
	}
	// Removes a when it maps to an entry accepted by ok(v); returns whether
	// it was found, and the value in *out.
	template <typename F> bool remove_if(uintptr_t a, F ok, V *out)
	{
		shard &s = of(a);
		std::lock_guard<std::mutex> g(s.lock);
		auto *e = s.table.find(a);
		if (!e)
			return false;
		*out = e->val;
		if (ok(e->val))
			s.table.erase(e);
		return true;
	}
	void erase(uintptr_t a)
	{
		shard &s = of(a);
		std::lock_guard<std::mutex> g(s.lock);
		if (auto *e = s.table.find(a))
			s.table.erase(e);
	}
	bool find(uintptr_t a, V *out)
	{
		shard &s = of(a);
		std::lock_guard<std::mutex> g(s.lock);
		auto *e = s.table.find(a);
		if (!e)
			return false;
		*out = e->val;
		return true;
	}
};

// kmalloc and vmalloc blocks: address -> kind. The hidden header sits right
// before the address; `offset` is the distance back to the host allocation.
constexpr u64 BLOCK_MAGIC = 0x6b6d616c6c6f6321ULL;
struct block_hdr {
	u64 magic;
	u64 size;     // bytes asked for
	u32 kind;     // PLAT_ALLOC_KMALLOC or PLAT_ALLOC_VMALLOC
	u32 offset;   // from the host allocation to the block
	u64 pad;
};
static_assert(sizeof(block_hdr) == 32, "the header keeps blocks 16-byte aligned");

// Freed host blocks of one size kept for the next allocation of that size,
// as a slab keeps its objects: a few lists, one per stripe of threads, each
// linked through the blocks' first word. Blocks are often allocated on one
// thread and freed on another (which the host's per-thread caches serve
// badly); a thread whose list is empty takes from the others. Under
// AddressSanitizer a kept block is poisoned, so a use after its free is
// still caught.
class block_stash {
	static constexpr unsigned LISTS = 8;
	static constexpr long KEEP = 256;  // blocks a list keeps at most
	struct alignas(64) list {
		std::mutex lock;  // guards head
		void *head = nullptr;
		std::atomic<long> n{0};  // blocks on the list; read without the lock
	};
	list lists_[LISTS];

	static unsigned home() { return plat_thread_stripe() % LISTS; }

public:
	// A kept block of `size` bytes, this thread's list first; null when none is kept.
	void *take(size_t size)
	{
		unsigned h = home();
		for (unsigned i = 0; i < LISTS; i++) {
			list &l = lists_[(h + i) % LISTS];
			if (l.n.load(std::memory_order_relaxed) == 0)
				continue;
			std::lock_guard<std::mutex> g(l.lock);
			void *b = l.head;
			if (!b)
				continue;
			ASAN_UNPOISON_MEMORY_REGION(b, size);
			l.head = *(void **)b;
			l.n.fetch_sub(1, std::memory_order_relaxed);
			return b;
		}
		return nullptr;
	}
	// Keeps a freed block of `size` bytes; false when this thread's list is full.
	bool give(void *b, size_t size)
	{
		list &l = lists_[home()];
		if (l.n.load(std::memory_order_relaxed) >= KEEP)
			return false;
		std::lock_guard<std::mutex> g(l.lock);
		*(void **)b = l.head;
		ASAN_POISON_MEMORY_REGION(b, size);
		l.head = b;
		l.n.fetch_add(1, std::memory_order_relaxed);
		return true;
	}
	// Gives every kept block back to the host.
	void drain(size_t size)
	{
		for (list &l : lists_) {
			std::lock_guard<std::mutex> g(l.lock);
			while (void *b = l.head) {
				ASAN_UNPOISON_MEMORY_REGION(b, size);
				l.head = *(void **)b;
				free(b);
			}
			l.n.store(0, std::memory_order_relaxed);
		}
	}
};

addr_registry<int> &blocks()
{
	static auto *r = new addr_registry<int>;
	return *r;
}

inline size_t round_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

// The host's malloc aligns every block this well, and serves small blocks
// from per-thread caches without a lock; aligned_alloc takes the heap's lock
// on every call, so it is used only for larger alignments.
constexpr size_t HOST_MALLOC_ALIGN = alignof(std::max_align_t);

void *host_alloc(size_t align, size_t size)
{
	return align <= HOST_MALLOC_ALIGN ? malloc(size) : aligned_alloc(align, size);
}

// Small kmalloc blocks (header included) come in power-of-two sizes from
// 64 to 4096 bytes, each size with its stash of freed blocks. Under
// AddressSanitizer every block has its exact size instead, so that an
// overrun past it is caught.
constexpr unsigned KM_CLASSES = 7;
constexpr size_t KM_CLASS_MIN = 64;

block_stash *km_stashes()
{
	static auto *s = new block_stash[KM_CLASSES];
	return s;
}

// Large vmalloc blocks (a session's chunk tables) of the few sizes first
// seen are kept too, enough of each for the tables of 16 sessions: a fresh
// host block of that size is new mappings whose every page faults when it
// is zeroed. The kept blocks are listed in the stash itself (not linked
// through their own bytes), so that the leak checker sees them held; under
// AddressSanitizer they are poisoned, so a use after the free is still
// caught.
constexpr size_t VM_STASH_MIN = 256 * 1024;
constexpr unsigned VM_STASH_SIZES = 4;
constexpr int VM_STASH_KEEP = 32;

struct vm_stash {
	std::atomic<size_t> size{0};  // 0 while the slot is free
	std::mutex lock;              // guards kept and n
	void *kept[VM_STASH_KEEP] = {};
	int n = 0;

	void *take()
	{
		std::lock_guard<std::mutex> g(lock);
		if (!n)
			return nullptr;
		void *b = kept[--n];
		ASAN_UNPOISON_MEMORY_REGION(b, size.load(std::memory_order_relaxed));
		return b;
	}
	bool give(void *b)
	{
		std::lock_guard<std::mutex> g(lock);
		if (n == VM_STASH_KEEP)
			return false;
		ASAN_POISON_MEMORY_REGION(b, size.load(std::memory_order_relaxed));
		kept[n++] = b;
		return true;
	}
};

// The stash of host blocks of `total` bytes, claiming a free slot when
// `claim` is set; null when there is none.
vm_stash *vm_stash_for(size_t total, bool claim)
{
	static auto *s = new vm_stash[VM_STASH_SIZES];
	if (total < VM_STASH_MIN)
		return nullptr;
	for (unsigned i = 0; i < VM_STASH_SIZES; i++) {
		size_t sz = s[i].size.load(std::memory_order_acquire);
		if (sz == 0 && claim && s[i].size.compare_exchange_strong(sz, total))
			return &s[i];
		if (sz == total)  // also when another thread just claimed it for this size
			return &s[i];
	}
	return nullptr;
}

// The size class of a host block of `total` bytes, or -1 for none.
int km_class(size_t total)
{
#ifdef MM_ASAN
	(void)total;
	return -1;
#else
	for (unsigned c = 0; c < KM_CLASSES; c++)
		if (total <= KM_CLASS_MIN << c)
			return (int)c;
	return -1;
#endif
}

// Host allocation of size bytes at alignment `align` (>= 32, a power of two)
// behind a header; null when the host has no memory.
void *block_alloc(size_t size, enum plat_alloc_kind kind, size_t align, bool zero)
{
	size_t total = align + round_up(size ? size : 1, align);
	if (total < size)
		return nullptr;
	int cls = kind == PLAT_ALLOC_KMALLOC && align == sizeof(block_hdr) ? km_class(total) : -1;
	char *raw = nullptr;
	if (cls >= 0) {
		total = KM_CLASS_MIN << cls;
		raw = (char *)km_stashes()[cls].take(total);
	} else if (kind == PLAT_ALLOC_VMALLOC) {
		if (vm_stash *st = vm_stash_for(total, false))
			raw = (char *)st->take();
	}
	if (!raw)
		raw = (char *)host_alloc(align == sizeof(block_hdr) ? HOST_MALLOC_ALIGN : align, total);
	if (!raw)
		return nullptr;
	char *p = raw + align;
	block_hdr *h = (block_hdr *)(p - sizeof(block_hdr));
	h->magic = BLOCK_MAGIC;
	h->size = size;
	h->kind = kind;
	h->offset = (u32)align;
	h->pad = 0;
	if (zero)
		memset(p, 0, size);
	blocks().insert((uintptr_t)p, kind);
	return p;
}

const char *kind_name(int kind)
{
	switch (kind) {
	case PLAT_ALLOC_KMALLOC: return "kmalloc";
	case PLAT_ALLOC_VMALLOC: return "vmalloc";
	default: return "unknown";
	}
}

// Unregisters and frees a block of `kind`; reports and aborts when p is not
// a live block of that kind. Returns the block's size.
size_t block_free(const void *p, enum plat_alloc_kind kind, const char *who)
{
	int found = 0;
	if (!blocks().remove_if((uintptr_t)p, [kind](int k) { return k == kind; }, &found))
		mm_bug("%s(%p): not a live %s block (double free or foreign pointer)", who, p, kind_name(kind));
	if (found != kind)
		mm_bug("%s(%p): block was allocated by %s", who, p, kind_name(found));
	block_hdr *h = (block_hdr *)((char *)p - sizeof(block_hdr));
	if (h->magic != BLOCK_MAGIC || h->kind != (u32)kind)
		mm_bug("%s(%p): block header overwritten", who, p);
	size_t size = h->size;
	char *raw = (char *)p - h->offset;
	h->magic = 0;
	int cls = kind == PLAT_ALLOC_KMALLOC && h->offset == sizeof(block_hdr)
			  ? km_class(h->offset + round_up(size ? size : 1, h->offset))
			  : -1;
	if (cls >= 0 && km_stashes()[cls].give(raw, KM_CLASS_MIN << cls))
		return size;
	if (kind == PLAT_ALLOC_VMALLOC) {
		vm_stash *st = vm_stash_for(h->offset + round_up(size ? size : 1, h->offset), true);
		if (st && st->give(raw))
			return size;
	}
	free(raw);
	return size;
}

} // namespace

// ---- fault injection ----

void plat_fail_nth_alloc(enum plat_alloc_kind kind, long nth, long count)
{
	fail_kind.store(-1);
	fail_nth.store(nth);
	fail_count.store(count < 1 ? 1 : count);
	fail_seen.store(0);
	fail_done.store(0);
	if (nth >= 1 && kind >= PLAT_ALLOC_ANY && kind < PLAT_ALLOC_KINDS)
		fail_kind.store(kind);
}

void plat_fail_only_task(struct task_struct *task) { fail_task.store(task); }

void plat_fail_clear(void)
{
	fail_kind.store(-1);
	fail_task.store(nullptr);
}

long plat_failed_allocs(void) { return fail_done.load(); }

long plat_alloc_calls(enum plat_alloc_kind kind)
{
	if (kind < PLAT_ALLOC_ANY || kind >= PLAT_ALLOC_KINDS)
		return 0;
	return alloc_calls[kind].load(std::memory_order_relaxed);
}

void plat_reset_alloc_calls(void)
{
	for (auto &c : alloc_calls)
		c.store(0);
}

void plat_internal_alloc_begin(void) { tl_internal_depth++; }

void plat_internal_alloc_end(void)
{
	if (WARN_ON(tl_internal_depth <= 0))
		return;
	tl_internal_depth--;
}

bool plat_should_fail(enum plat_alloc_kind kind)
{
	// Platform allocations are neither counted as injectable nor failed.
	if (tl_internal_depth > 0)
		return false;
	if (WARN_ON(kind < PLAT_ALLOC_ANY || kind >= PLAT_ALLOC_KINDS))
		return false;
	alloc_calls[kind].fetch_add(1, std::memory_order_relaxed);
	if (kind != PLAT_ALLOC_ANY)
		alloc_calls[PLAT_ALLOC_ANY].fetch_add(1, std::memory_order_relaxed);
	int fk = fail_kind.load();
	if (likely(fk < 0))
		return false;
	if (fk != PLAT_ALLOC_ANY && fk != kind)
		return false;
	struct task_struct *only = fail_task.load();
	if (only && only != get_current())
		return false;
	long n = fail_seen.fetch_add(1) + 1;
	long nth = fail_nth.load();
	if (n < nth || n - nth >= fail_count.load())
		return false;
	fail_done.fetch_add(1);
	return true;
}

// ---- kmalloc ----

void *kmalloc(size_t size, gfp_t flags, const char *file, int line)
{
	if (flags & __GFP_WAIT)
		plat_might_sleep(file, line);
	if (size > KMALLOC_MAX_SIZE) {
		if (!(flags & __GFP_NOWARN))
			printk(KERN_WARNING "WARNING: kmalloc of %zu bytes at %s:%d exceeds the limit of %lu bytes\n",
			       size, file, line, KMALLOC_MAX_SIZE);
		return nullptr;
	}
	if (plat_should_fail(PLAT_ALLOC_KMALLOC))
		return nullptr;
	void *p = block_alloc(size, PLAT_ALLOC_KMALLOC, sizeof(block_hdr), flags & __GFP_ZERO);
	if (!p)
		return nullptr;
	nr_kmalloc_objects.fetch_add(1, std::memory_order_relaxed);
	nr_kmalloc_bytes.fetch_add((long)size, std::memory_order_relaxed);
	return p;
}

void *kcalloc(size_t n, size_t size, gfp_t flags, const char *file, int line)
{
	if (size && n > SIZE_MAX / size) {
		if (flags & __GFP_WAIT)
			plat_might_sleep(file, line);
		return nullptr;
	}
	return kmalloc(n * size, flags | __GFP_ZERO, file, line);
}

void kfree(const void *p)
{
	if (!p)
		return;
	size_t size = block_free(p, PLAT_ALLOC_KMALLOC, "kfree");
	nr_kmalloc_objects.fetch_sub(1, std::memory_order_relaxed);
	nr_kmalloc_bytes.fetch_sub((long)size, std::memory_order_relaxed);
}

size_t ksize(const void *p)
{
	if (!p)
		return 0;
	int kind = 0;
	if (!blocks().find((uintptr_t)p, &kind) || kind != PLAT_ALLOC_KMALLOC)
		mm_bug("ksize(%p): not a live kmalloc block", p);
	return ((const block_hdr *)((const char *)p - sizeof(block_hdr)))->size;
}

// ---- vmalloc ----

static void *vmalloc_flags(unsigned long size, bool zero, const char *file, int line)
{
	plat_might_sleep(file, line);
	if (!size)
		return nullptr;
	if (plat_should_fail(PLAT_ALLOC_VMALLOC))
		return nullptr;
	void *p = block_alloc(round_up(size, PAGE_SIZE), PLAT_ALLOC_VMALLOC, PAGE_SIZE, zero);
	if (!p) {
		printk(KERN_WARNING "vmalloc: allocation failure: %lu bytes at %s:%d\n", size, file, line);
		return nullptr;
	}
	nr_vmalloc_objects.fetch_add(1, std::memory_order_relaxed);
	return p;
}

void *vmalloc(unsigned long size, const char *file, int line) { return vmalloc_flags(size, false, file, line); }
void *vzalloc(unsigned long size, const char *file, int line) { return vmalloc_flags(size, true, file, line); }

void vfree(const void *addr)
{
	if (!addr)
		return;
	block_free(addr, PLAT_ALLOC_VMALLOC, "vfree");
	nr_vmalloc_objects.fetch_sub(1, std::memory_order_relaxed);
}

// ---- object caches ----

constexpr u64 CACHE_MAGIC = 0x736c616263616368ULL;
constexpr size_t CACHE_LINE = 64;

// The live objects of a cache are kept in a registry of a few shards, so
// that threads allocating from one cache at once rarely meet on a lock.
// `refs` counts the live objects plus one for the cache itself until it is
// destroyed; whoever drops it to 0 frees the cache.
//
// Freed objects are kept for the next allocation in magazines (arrays of
// up to MAG_OBJS objects): each thread holds one magazine per cache it uses
// (its slot), takes from it and frees into it, so a thread's records stay
// on that thread and in its cache lines. A thread whose magazine is empty
// exchanges it whole for a full one at the cache's depot, and a thread
// whose magazine is full hands it whole to the depot, so records allocated
// on one thread and freed on another (a writer and an I/O thread) flow back
// a magazine at a time. An object in a magazine is free: it is not counted
// live, and under AddressSanitizer it is poisoned.
constexpr unsigned MAG_OBJS = 32;	 // objects a magazine holds
constexpr unsigned DEPOT_FULL_MAX = 64;	 // full magazines a depot keeps; beyond, objects go to the host
constexpr unsigned DEPOT_EMPTY_MAX = 16; // empty magazines a depot keeps
constexpr unsigned TL_SLOTS = 8;	 // caches a thread holds magazines of at once

struct kmem_magazine {
	unsigned n = 0;
	kmem_magazine *next = nullptr;
	void *objs[MAG_OBJS];
};

// One thread's hold on one cache. `busy` is taken by the owning thread for
// each operation on its magazine, and by whoever drains the slot (the
// cache's destroy, the thread's exit); `cache` becomes null when the cache
// drained it, and the owner then frees the slot.
struct kmem_slot {
	std::atomic<bool> busy{false};
	struct kmem_cache *cache;
	kmem_magazine *mag = nullptr;		    // the loaded magazine, or null
	kmem_slot *prev = nullptr, *next = nullptr; // in cache->slots (slot lock)
};

struct kmem_cache {
	u64 magic;
	u64 serial; // unique over the process's life: a slot names its cache by it
	std::string name;
	size_t size;     // object size asked for
	size_t align;    // object alignment
	size_t objsize;  // size rounded up to the alignment
	unsigned long flags;
	void (*ctor)(void *);
	addr_registry<char, 8> live; // objects allocated and not freed
	std::atomic<long> refs{1};
	std::atomic<bool> dead{false};  // destroyed with live objects left
	kmem_slot *slots = nullptr;	// the threads' slots of this cache (guarded by the slot lock)
	std::mutex depot_lock;		// guards the depot's lists
	kmem_magazine *depot_full = nullptr;  // magazines holding objects, chained by next
	kmem_magazine *depot_empty = nullptr; // magazines holding none
	unsigned depot_nfull = 0, depot_nempty = 0;
};

namespace {

// Names of caches not destroyed, and destroyed caches that still have
// objects (kept, reachable, until their last object is freed).
struct cache_registry {
	std::mutex lock;
	std::unordered_set<std::string> names;
	std::unordered_set<struct kmem_cache *> leaked;
};

std::atomic<u64> cache_serials{0};

cache_registry &caches()
{
	static auto *r = new cache_registry;
	return *r;
}

void check_cache(struct kmem_cache *c, const char *who)
{
	if (!c || c->magic != CACHE_MAGIC)
		mm_bug("%s(%p): not a cache", who, (void *)c);
}

} // namespace

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
				     void (*ctor)(void *))
{
	plat_might_sleep(__FILE__, __LINE__);
	if (!name || !*name || !size || size > KMALLOC_MAX_SIZE || (align & (align - 1)))
		return nullptr;
	// The cache record itself is an allocation of the cache kind.
	if (plat_should_fail(PLAT_ALLOC_CACHE))
		return nullptr;
	size_t a = align < sizeof(void *) ? sizeof(void *) : align;
	if (flags & SLAB_HWCACHE_ALIGN) {
		// Small objects share a line: halve while two still fit.
		size_t ralign = CACHE_LINE;
		while (size <= ralign / 2 && ralign > sizeof(void *))
			ralign /= 2;
		if (ralign > a)
			a = ralign;
	}
	auto *c = new (std::nothrow) kmem_cache;
	if (!c)
		return nullptr;
	c->magic = CACHE_MAGIC;
	c->serial = cache_serials.fetch_add(1) + 1;
	c->name = name;
	c->size = size;
	c->align = a;
	c->objsize = round_up(size, a);
	c->flags = flags;
	c->ctor = ctor;
	{
		cache_registry &r = caches();
		std::lock_guard<std::mutex> g(r.lock);
		if (!r.names.insert(c->name).second) {
			c->magic = 0;
			delete c;
			return nullptr;
		}
	}
	nr_caches.fetch_add(1);
	return c;
}

namespace {

// ---- magazines ----

// Guards every cache's slot list and the link between slot and cache;
// taken before any slot's busy flag. Held only to add, drain or drop a
// slot: a thread's first use of a cache, a destroy, a thread's exit.
std::mutex &slot_lock()
{
	static auto *m = new std::mutex;
	return *m;
}

void slot_enter(kmem_slot *s)
{
	while (s->busy.exchange(true, std::memory_order_acquire))
		plat_cpu_relax();
}

void slot_leave(kmem_slot *s)
{
	s->busy.store(false, std::memory_order_release);
}

void mag_put_obj(struct kmem_cache *c, kmem_magazine *m, void *obj)
{
	ASAN_POISON_MEMORY_REGION(obj, c->objsize);
	m->objs[m->n++] = obj;
}

void *mag_take_obj(struct kmem_cache *c, kmem_magazine *m)
{
	void *obj = m->objs[--m->n];
	ASAN_UNPOISON_MEMORY_REGION(obj, c->objsize);
	return obj;
}

// Gives a magazine's objects back to the host and frees it.
void mag_free(struct kmem_cache *c, kmem_magazine *m)
{
	while (m && m->n)
		free(mag_take_obj(c, m));
	delete m;
}

// Hands a magazine (with or without objects) to the cache's depot; one the
// depot has no room for is freed with its objects.
void depot_put(struct kmem_cache *c, kmem_magazine *m)
{
	{
		std::lock_guard<std::mutex> g(c->depot_lock);
		if (m->n && c->depot_nfull < DEPOT_FULL_MAX) {
			m->next = c->depot_full;
			c->depot_full = m;
			c->depot_nfull++;
			return;
		}
		if (!m->n && c->depot_nempty < DEPOT_EMPTY_MAX) {
			m->next = c->depot_empty;
			c->depot_empty = m;
			c->depot_nempty++;
			return;
		}
	}
	mag_free(c, m);
}

// A magazine from the depot, one with objects when `full`; null when the
// depot has none.
kmem_magazine *depot_get(struct kmem_cache *c, bool full)
{
	std::lock_guard<std::mutex> g(c->depot_lock);
	kmem_magazine *&head = full ? c->depot_full : c->depot_empty;
	kmem_magazine *m = head;
	if (m) {
		head = m->next;
		m->next = nullptr;
		(full ? c->depot_nfull : c->depot_nempty)--;
	}
	return m;
}

void depot_drain(struct kmem_cache *c)
{
	while (kmem_magazine *m = depot_get(c, true))
		mag_free(c, m);
	while (kmem_magazine *m = depot_get(c, false))
		mag_free(c, m);
}

// Detaches a slot from its cache: its magazine goes to the depot (kept
// for other threads) or, when the cache is being destroyed, to the host.
// Slot lock held; takes the slot's busy flag.
void slot_detach(kmem_slot *s, bool destroying)
{
	slot_enter(s);
	struct kmem_cache *c = s->cache;
	if (c) {
		if (s->mag) {
			if (destroying)
				mag_free(c, s->mag);
			else
				depot_put(c, s->mag);
			s->mag = nullptr;
		}
		if (s->prev)
			s->prev->next = s->next;
		else
			c->slots = s->next;
		if (s->next)
			s->next->prev = s->prev;
		s->prev = s->next = nullptr;
		s->cache = nullptr;
	}
	slot_leave(s);
}

// This thread's slots, by cache and serial. At the thread's exit the
// magazines go to their caches' depots; a cache used after that (by a later
// destructor) is served without a magazine.
struct tl_slots {
	struct entry {
		struct kmem_cache *cache = nullptr;
		u64 serial = 0;
		kmem_slot *slot = nullptr;
	};
	entry e[TL_SLOTS];
	~tl_slots();
};
thread_local tl_slots tl_kmem;
thread_local bool tl_kmem_gone;

tl_slots::~tl_slots()
{
	tl_kmem_gone = true;
	std::lock_guard<std::mutex> g(slot_lock());
	for (entry &x : e)
		if (x.slot) {
			slot_detach(x.slot, false);
			delete x.slot;
			x = entry{};
		}
}

// This thread's slot of c, made on first use; null when the thread holds
// no magazine of it (its slots are all taken, or it is exiting). The slot
// returned may have been drained since (its cache is then null).
kmem_slot *slot_of(struct kmem_cache *c)
{
	if (unlikely(tl_kmem_gone))
		return nullptr;
	tl_slots &t = tl_kmem;
	tl_slots::entry *room = nullptr;
	for (tl_slots::entry &x : t.e) {
		if (x.cache == c && x.serial == c->serial)
			return x.slot;
		if (!room && !x.slot)
			room = &x;
	}
	if (!room) {
		// Reuse an entry whose cache drained it.
		for (tl_slots::entry &x : t.e) {
			slot_enter(x.slot);
			bool drained = !x.slot->cache;
			slot_leave(x.slot);
			if (drained) {
				delete x.slot;
				x = tl_slots::entry{};
				room = &x;
				break;
			}
		}
		if (!room)
			return nullptr;
	}
	auto *s = new (std::nothrow) kmem_slot;
	if (!s)
		return nullptr;
	{
		std::lock_guard<std::mutex> g(slot_lock());
		if (c->dead.load()) {
			delete s;
			return nullptr;
		}
		s->cache = c;
		s->next = c->slots;
		if (c->slots)
			c->slots->prev = s;
		c->slots = s;
	}
	*room = tl_slots::entry{c, c->serial, s};
	return s;
}

// A kept object of c from this thread's magazine (refilled from the depot
// when empty); null when none is kept.
void *cache_take(struct kmem_cache *c)
{
	kmem_slot *s = slot_of(c);
	if (!s)
		return nullptr;
	void *obj = nullptr;
	slot_enter(s);
	if (s->cache) {
		if (!s->mag || !s->mag->n) {
			kmem_magazine *full = depot_get(c, true);
			if (full) {
				if (s->mag)
					depot_put(c, s->mag);
				s->mag = full;
			}
		}
		if (s->mag && s->mag->n)
			obj = mag_take_obj(c, s->mag);
	}
	slot_leave(s);
	return obj;
}

// Keeps a freed object of c in this thread's magazine (handing a full one
// to the depot first); false when it cannot be kept.
bool cache_keep(struct kmem_cache *c, void *obj)
{
	kmem_slot *s = slot_of(c);
	if (!s)
		return false;
	bool kept = false;
	slot_enter(s);
	if (s->cache) {
		if (s->mag && s->mag->n == MAG_OBJS) {
			depot_put(c, s->mag);
			s->mag = nullptr;
		}
		if (!s->mag && !(s->mag = depot_get(c, false)))
			s->mag = new (std::nothrow) kmem_magazine;
		if (s->mag) {
			mag_put_obj(c, s->mag, obj);
			kept = true;
		}
	}
	slot_leave(s);
	return kept;
}

// Gives back every object c keeps: the threads' magazines and the depot.
// After it no magazine of c holds an object and none can be filled.
void cache_drain(struct kmem_cache *c)
{
	std::lock_guard<std::mutex> g(slot_lock());
	while (kmem_slot *s = c->slots)
		slot_detach(s, true);
	depot_drain(c);
}

// Frees a cache whose last reference went (its magazines already drained).
void cache_delete(struct kmem_cache *c)
{
	depot_drain(c);
	c->magic = 0;
	delete c;
}

} // namespace

void *kmem_cache_alloc(struct kmem_cache *cachep, gfp_t flags, const char *file, int line)
{
	if (flags & __GFP_WAIT)
		plat_might_sleep(file, line);
	check_cache(cachep, "kmem_cache_alloc");
	if (plat_should_fail(PLAT_ALLOC_CACHE))
		return nullptr;
	if (cachep->dead.load(std::memory_order_relaxed))
		mm_bug("kmem_cache_alloc: cache %s was destroyed (%s:%d)", cachep->name.c_str(), file, line);
	void *obj = cache_take(cachep);
	if (!obj)
		obj = host_alloc(cachep->align, cachep->objsize);
	if (!obj)
		return nullptr;
	cachep->refs.fetch_add(1);
	cachep->live.insert((uintptr_t)obj, 1);
	nr_cache_objects.fetch_add(1, std::memory_order_relaxed);
	if (cachep->ctor)
		cachep->ctor(obj);
	if (flags & __GFP_ZERO)
		memset(obj, 0, cachep->size);
	return obj;
}

void kmem_cache_free(struct kmem_cache *cachep, void *objp)
{
	if (!objp)
		return;
	check_cache(cachep, "kmem_cache_free");
	char found;
	if (!cachep->live.remove_if((uintptr_t)objp, [](char) { return true; }, &found))
		mm_bug("kmem_cache_free(%s, %p): not a live object of this cache", cachep->name.c_str(), objp);
	// A destroyed cache keeps nothing: its slots are drained already.
	if (cachep->dead.load(std::memory_order_relaxed) || !cache_keep(cachep, objp))
		free(objp);
	nr_cache_objects.fetch_sub(1, std::memory_order_relaxed);
	// The last object of a destroyed cache takes the cache with it.
	if (cachep->refs.fetch_sub(1) == 1) {
		{
			cache_registry &r = caches();
			std::lock_guard<std::mutex> g(r.lock);
			r.leaked.erase(cachep);
		}
		cache_delete(cachep);
	}
}

void kmem_cache_destroy(struct kmem_cache *cachep)
{
	if (!cachep)
		return;
	plat_might_sleep(__FILE__, __LINE__);
	check_cache(cachep, "kmem_cache_destroy");
	{
		cache_registry &r = caches();
		std::lock_guard<std::mutex> g(r.lock);
		if (cachep->dead.exchange(true))
			mm_bug("kmem_cache_destroy(%s): destroyed twice", cachep->name.c_str());
		r.names.erase(cachep->name);
		// Listed before the cache's own reference goes: from then on the
		// last free may delete it, and unlists it first.
		r.leaked.insert(cachep);
	}
	nr_caches.fetch_sub(1);
	// Every thread's magazine and the depot give their objects back; a free
	// from now on goes straight to the host. Before the cache's own
	// reference goes, so the last free never deletes a cache still draining.
	cache_drain(cachep);
	std::string name = cachep->name;  // the last free may delete the cache now
	if (cachep->refs.fetch_sub(1) != 1) {
		// The objects stay valid (and counted) until freed; the name is free.
		printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects\n", name.c_str());
		return;
	}
	{
		cache_registry &r = caches();
		std::lock_guard<std::mutex> g(r.lock);
		r.leaked.erase(cachep);
	}
	cache_delete(cachep);
}

const char *kmem_cache_name(struct kmem_cache *cachep)
{
	check_cache(cachep, "kmem_cache_name");
	return cachep->name.c_str();
}

long kmem_cache_live_objects(struct kmem_cache *cachep)
{
	check_cache(cachep, "kmem_cache_live_objects");
	return cachep->refs.load() - (cachep->dead.load() ? 0 : 1);
}

// ---- memory pools ----

struct mempool_s {
	spinlock_t lock;  // guards curr_nr and elements
	int min_nr;
	int curr_nr;      // elements held in reserve
	void **elements;  // min_nr slots
	void *pool_data;
	mempool_alloc_t *alloc;
	mempool_free_t *free;
	wait_queue_head_t wait;  // tasks waiting for an element to come back
};

mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data)
{
	plat_might_sleep(__FILE__, __LINE__);
	if (min_nr < 0 || !alloc_fn || !free_fn)
		return nullptr;
	if (plat_should_fail(PLAT_ALLOC_MEMPOOL))
		return nullptr;
	auto *pool = new (std::nothrow) mempool_s{};
	if (!pool)
		return nullptr;
	pool->elements = new (std::nothrow) void *[min_nr ? min_nr : 1];
	if (!pool->elements) {
		delete pool;
		return nullptr;
	}
	spin_lock_init(&pool->lock);
	init_waitqueue_head(&pool->wait);
	pool->min_nr = min_nr;
	pool->pool_data = pool_data;
	pool->alloc = alloc_fn;
	pool->free = free_fn;
	while (pool->curr_nr < min_nr) {
		void *e = alloc_fn(GFP_KERNEL, pool_data);
		if (!e) {
			while (pool->curr_nr > 0)
				free_fn(pool->elements[--pool->curr_nr], pool_data);
			delete[] pool->elements;
			delete pool;
			return nullptr;
		}
		pool->elements[pool->curr_nr++] = e;
	}
	nr_mempools.fetch_add(1);
	return pool;
}

static void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data) { return kmalloc((size_t)pool_data, gfp_mask); }
static void mempool_kfree(void *element, void *pool_data) { kfree(element); }

mempool_t *mempool_create_kmalloc_pool(int min_nr, size_t size)
{
	return mempool_create(min_nr, mempool_kmalloc, mempool_kfree, (void *)size);
}

// Takes an element from the reserve; null when it is empty.
static void *mempool_take_reserved(mempool_t *pool)
{
	void *e = nullptr;
	spin_lock(&pool->lock);
	if (pool->curr_nr > 0)
		e = pool->elements[--pool->curr_nr];
	spin_unlock(&pool->lock);
	return e;
}

void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask, const char *file, int line)
{
	if (gfp_mask & __GFP_WAIT)
		plat_might_sleep(file, line);
	// The first try neither sleeps nor starts I/O: the reserve is there
	// for exactly that case.
	gfp_t gfp_temp = (gfp_mask & ~(__GFP_WAIT | __GFP_IO)) | __GFP_NOWARN | __GFP_NORETRY;
	for (;;) {
		void *e = plat_should_fail(PLAT_ALLOC_MEMPOOL) ? nullptr : pool->alloc(gfp_temp, pool->pool_data);
		if (e)
			return e;
		e = mempool_take_reserved(pool);
		if (e)
			return e;
		if (!(gfp_mask & __GFP_WAIT))
			return nullptr;
		// Wait for an element to be freed back, or retry the allocator
		// after a while: memory may have come back elsewhere.
		DEFINE_WAIT(wait);
		prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
		spin_lock(&pool->lock);
		bool empty = pool->curr_nr == 0;
		spin_unlock(&pool->lock);
		if (empty)
			schedule_timeout(5 * HZ, file, line);
		finish_wait(&pool->wait, &wait);
		gfp_temp = gfp_mask;
	}
}

void mempool_free(void *element, mempool_t *pool)
{
	if (!element)
		return;
	spin_lock(&pool->lock);
	if (pool->curr_nr < pool->min_nr) {
		pool->elements[pool->curr_nr++] = element;
		spin_unlock(&pool->lock);
		wake_up(&pool->wait);
		return;
	}
	spin_unlock(&pool->lock);
	pool->free(element, pool->pool_data);
}

void mempool_destroy(mempool_t *pool)
{
	if (!pool)
		return;
	while (pool->curr_nr > 0)
		pool->free(pool->elements[--pool->curr_nr], pool->pool_data);
	delete[] pool->elements;
	delete pool;
	nr_mempools.fetch_sub(1);
}

int mempool_reserved(mempool_t *pool)
{
	spin_lock(&pool->lock);
	int n = pool->curr_nr;
	spin_unlock(&pool->lock);
	return n;
}

// ---- pages ----

namespace {

constexpr unsigned MAX_ORDER = 11;  // blocks of up to 2^(MAX_ORDER-1) pages
constexpr u64 PAGE_BLOCK_MAGIC = 0x70616765626c6b21ULL;   // handed out
constexpr u64 PAGE_BLOCK_CACHED = 0x7061676566726565ULL;  // freed, on a free list

// One block of 2^order pages: its memory and one page record per page, the
// first being the head that carries the reference count. A freed block of a
// small order keeps its memory, its records and its frame entries while it
// waits on a free list; only `magic` tells it from a live block, so every
// lookup checks it.
struct page_block {
	std::atomic<u64> magic;
	unsigned int order;
	char *mem;
	struct page *pages;
	page_block *next;        // within a free list
	page_block *batch_next;  // the next batch on a shard (set on a batch's first block)
	long batch_pages;        // pages in the batch this block heads
	unsigned home;		 // free-list shard of the thread that took it last
};

// Page frame number (address >> PAGE_SHIFT) -> page record.
addr_registry<struct page *> &frames()
{
	static auto *r = new addr_registry<struct page *>;
	return *r;
}

// ---- page frames ----
// Blocks of orders up to PCP_MAX_ORDER are carved from large regions mapped
// from the host once, and never go back to it: like physical memory, a
// freed block waits on a free list for the next allocation of its order.
// Allocating them one by one from the host heap made every round of a
// first-write storm grow the heap anew, and heap growth changes mappings
// under a process-wide lock, which the writers then queued on. Larger
// blocks, which nothing hot uses, still come from the host heap and go back
// to it when freed.
//
// Under AddressSanitizer each block is followed by a poisoned guard page,
// so an overrun past a block's end is caught as it is with heap blocks.
constexpr unsigned PCP_MAX_ORDER = 3;
constexpr size_t FRAME_REGION_BYTES = 64UL << 20;
#ifdef MM_ASAN
constexpr size_t FRAME_GUARD_BYTES = PAGE_SIZE;
#else
constexpr size_t FRAME_GUARD_BYTES = 0;
#endif

// Each carved block's records are packed together: its block record, then
// its page records, contiguous, on lines of their own (an order-0 block's
// take one aligned pair of lines). Records are carved from mapped areas
// beside the frames and, like the frames, never go back to the host. A
// block taken on one thread and freed on another moves only these lines
// between the two, and a chunk copy's pages, carved or recycled together,
// have their records side by side.
constexpr size_t FRAME_RECORDS_BYTES = 4UL << 20;

struct frame_carver {
	std::mutex lock;
	char *next = nullptr;
	char *end = nullptr;
	char *rec_next = nullptr; // records
	char *rec_end = nullptr;
};

frame_carver &carver()
{
	static auto *c = new frame_carver;
	return *c;
}

// Makes sure [*next, *end) holds at least need bytes, mapping a fresh area
// of area_bytes when it does not (the tail of the previous one is left
// unused); false when the area cannot be mapped. Carver lock held.
bool carver_room(char **next, char **end, size_t area_bytes, size_t need)
{
	if (*next && (size_t)(*end - *next) >= need)
		return true;
	void *m = mmap(nullptr, area_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (m == MAP_FAILED)
		return false;
	*next = (char *)m;
	*end = *next + area_bytes;
	return true;
}

// Fresh memory for a block of `bytes`, with its block record and page
// records (built, not yet filled in); null when the host has no more.
page_block *frame_carve(size_t bytes)
{
	frame_carver &c = carver();
	std::lock_guard<std::mutex> g(c.lock);
	size_t need = bytes + FRAME_GUARD_BYTES;
	size_t frames = bytes / PAGE_SIZE;
	size_t rec = round_up(sizeof(page_block) + frames * sizeof(struct page), 2 * CACHE_LINE);
	if (!carver_room(&c.rec_next, &c.rec_end, FRAME_RECORDS_BYTES, rec) ||
	    !carver_room(&c.next, &c.end, FRAME_REGION_BYTES, need))
		return nullptr;
	char *mem = c.next;
	c.next += need;
	ASAN_POISON_MEMORY_REGION(mem + bytes, FRAME_GUARD_BYTES);
	auto *b = new (c.rec_next) page_block{};
	b->pages = (struct page *)(c.rec_next + sizeof(page_block));
	c.rec_next += rec;
	b->mem = mem;
	for (size_t i = 0; i < frames; i++)
		new (&b->pages[i]) struct page();
	return b;
}

// ---- free lists ----
// The driver allocates its copy pages on one thread and frees them on
// another, so the free lists are two-level, like the kernel's per-CPU lists
// in front of its buddy lists: each thread keeps a small list per order and
// takes from it and frees onto it without a lock; a thread whose list is
// full hands the whole list as one batch to a shard, and a thread whose list
// is empty takes a whole batch from a shard. Shards are few and take one
// lock per batch, so the threads that free and those that allocate meet on
// a lock once every PCP_BATCH blocks.
//
// The lists are not bounded: what the blocks take never exceeds the most
// pages that were ever live at once. Beyond PCP_RESIDENT_PAGES pages on the
// shards, a batch handed in gives its memory back to the host (the blocks
// stay on the lists and read as zeros when used again), so a storm's peak
// does not stay resident.
constexpr unsigned PCP_BATCH = 32;
constexpr unsigned PCP_SHARDS = 8;
constexpr long PCP_RESIDENT_PAGES = 65536;

struct alignas(64) pcp_shard {
	std::mutex lock;                            // guards batches
	page_block *batches[PCP_MAX_ORDER + 1] = {};  // chained by batch_next, last handed in first
	std::atomic<long> pages{0};                 // pages in this shard's batches; read without the lock
};

// Never destroyed, and the cached blocks stay reachable from it: a free may
// still run while the process exits, and a leak check at exit must not take
// them for leaks.
pcp_shard *pcp_shards()
{
	static auto *s = new pcp_shard[PCP_SHARDS];
	return s;
}

std::atomic<long> pcp_shard_pages{0};  // sum of the shards' pages

// This thread's home shard; threads are spread over the shards in turn.
unsigned pcp_home() { return plat_thread_stripe() % PCP_SHARDS; }

// Hands a list of `count` blocks of one order (linked by next) to shard `to`.
void pcp_put_batch(page_block *head, unsigned count, unsigned to)
{
	long n = (long)count << head->order;
	if (pcp_shard_pages.fetch_add(n, std::memory_order_relaxed) + n > PCP_RESIDENT_PAGES)
		for (page_block *b = head; b; b = b->next)
			madvise(b->mem, PAGE_SIZE << b->order, MADV_DONTNEED);
	pcp_shard &s = pcp_shards()[to];
	head->batch_pages = n;
	std::lock_guard<std::mutex> g(s.lock);
	head->batch_next = s.batches[head->order];
	s.batches[head->order] = head;
	s.pages.fetch_add(n, std::memory_order_relaxed);
}

// A batch of the order taken from a shard, home first; null when none has one.
page_block *pcp_get_batch(unsigned order)
{
	pcp_shard *shards = pcp_shards();
	unsigned home = pcp_home();
	for (unsigned i = 0; i < PCP_SHARDS; i++) {
		pcp_shard &s = shards[(home + i) % PCP_SHARDS];
		if (s.pages.load(std::memory_order_relaxed) == 0)
			continue;
		page_block *b;
		{
			std::lock_guard<std::mutex> g(s.lock);
			b = s.batches[order];
			if (!b)
				continue;
			s.batches[order] = b->batch_next;
			s.pages.fetch_sub(b->batch_pages, std::memory_order_relaxed);
		}
		pcp_shard_pages.fetch_sub(b->batch_pages, std::memory_order_relaxed);
		b->batch_next = nullptr;
		return b;
	}
	return nullptr;
}

// This thread's lists. Blocks this thread took last (their home is this
// thread's shard) go on its own lists; blocks another thread took go on a
// list per shard, handed to that shard a batch at a time, so pages a writer
// takes and an I/O thread frees come back to the writer's shard, where the
// writer takes its next batch. When the thread ends its lists go to the
// shards; a block freed by the thread after that (by a later destructor)
// goes straight to its shard as a batch of one.
struct pcp_local {
	page_block *head[PCP_MAX_ORDER + 1] = {};
	unsigned count[PCP_MAX_ORDER + 1] = {};
	page_block *away[PCP_SHARDS][PCP_MAX_ORDER + 1] = {};
	unsigned away_count[PCP_SHARDS][PCP_MAX_ORDER + 1] = {};
	~pcp_local();
};
thread_local pcp_local tl_pcp;
thread_local bool tl_pcp_gone;

pcp_local::~pcp_local()
{
	tl_pcp_gone = true;
	unsigned home = pcp_home();
	for (unsigned o = 0; o <= PCP_MAX_ORDER; o++) {
		if (head[o])
			pcp_put_batch(head[o], count[o], home);
		for (unsigned h = 0; h < PCP_SHARDS; h++)
			if (away[h][o])
				pcp_put_batch(away[h][o], away_count[h][o], h);
	}
}

// A cached block of the order, taken off a list; null when there is none.
page_block *pcp_take(unsigned order)
{
	if (tl_pcp_gone) {
		page_block *b = pcp_get_batch(order);
		if (b && b->next) {
			unsigned rest = 0;
			for (page_block *r = b->next; r; r = r->next)
				rest++;
			pcp_put_batch(b->next, rest, b->home);
		}
		if (b)
			b->next = nullptr;
		return b;
	}
	pcp_local &l = tl_pcp;
	if (!l.head[order]) {
		page_block *b = pcp_get_batch(order);
		if (!b)
			return nullptr;
		l.head[order] = b;
		l.count[order] = (unsigned)(b->batch_pages >> order);
	}
	page_block *b = l.head[order];
	l.head[order] = b->next;
	l.count[order]--;
	b->next = nullptr;
	return b;
}

// Puts a freed block of a small order on a list of this thread: its own
// when the block's home is this thread's shard, else the one of its home.
void pcp_give(page_block *b)
{
	unsigned o = b->order;
	if (tl_pcp_gone) {
		b->next = nullptr;
		pcp_put_batch(b, 1, b->home);
		return;
	}
	pcp_local &l = tl_pcp;
	unsigned home = pcp_home();
	page_block **head = &l.head[o];
	unsigned *count = &l.count[o];
	if (b->home != home) {
		head = &l.away[b->home][o];
		count = &l.away_count[b->home][o];
	}
	if (*count >= PCP_BATCH) {
		pcp_put_batch(*head, *count, head == &l.head[o] ? home : b->home);
		*head = nullptr;
		*count = 0;
	}
	b->next = *head;
	*head = b;
	(*count)++;
}

// The block of a registered page record; reports and aborts otherwise.
page_block *block_of(const struct page *page, const char *who)
{
	struct page *found = nullptr;
	if (!page || !frames().find((uintptr_t)page->virtual_ >> PAGE_SHIFT, &found) || found != page)
		mm_bug("%s(%p): not a live page", who, (const void *)page);
	page_block *b = (page_block *)page->plat;
	u64 magic = b ? b->magic.load(std::memory_order_acquire) : 0;
	if (magic == PAGE_BLOCK_CACHED)
		mm_bug("%s(%p): not a live page (it was freed)", who, (const void *)page);
	if (magic != PAGE_BLOCK_MAGIC)
		mm_bug("%s(%p): page record overwritten", who, (const void *)page);
	return b;
}

// A new block from the host, its frames registered, not yet live; null when
// the host has no memory.
page_block *page_block_new(unsigned int order)
{
	unsigned long n = 1UL << order;
	page_block *b;
	if (order <= PCP_MAX_ORDER) {
		if (!(b = frame_carve(n * PAGE_SIZE)))
			return nullptr;
	} else {
		if (!(b = new (std::nothrow) page_block{}))
			return nullptr;
		b->mem = (char *)aligned_alloc(PAGE_SIZE, n * PAGE_SIZE);
		b->pages = new (std::nothrow) struct page[n]();
		if (!b->mem || !b->pages) {
			free(b->mem);
			delete[] b->pages;
			delete b;
			return nullptr;
		}
	}
	b->order = order;
	for (unsigned long i = 0; i < n; i++) {
		struct page *pg = &b->pages[i];
		pg->virtual_ = b->mem + i * PAGE_SIZE;
		pg->plat = b;
		frames().insert((uintptr_t)pg->virtual_ >> PAGE_SHIFT, pg);
	}
	b->pages[0].order = order;
	atomic_set(&b->pages[0]._count, 1);
	return b;
}

// Makes a block taken off a free list look as a new one: memory usable again
// and the owner's fields of its records cleared. The records' addresses and
// block pointers never changed, and are left alone (lookups read them). The
// block is the caller's alone until the release of its magic publishes it,
// so the counts are stored plainly (an exchange per record stalled on each
// record's line coming back from the freeing thread).
void page_block_reuse(page_block *b)
{
	unsigned long n = 1UL << b->order;
	ASAN_UNPOISON_MEMORY_REGION(b->mem, n * PAGE_SIZE);
	for (unsigned long i = 0; i < n; i++) {
		struct page *pg = &b->pages[i];
		pg->private_ = 0;
		pg->flags = 0;
		pg->order = 0;
		__atomic_store_n(&pg->_count.counter, 0, __ATOMIC_RELAXED);
	}
	b->pages[0].order = b->order;
	__atomic_store_n(&b->pages[0]._count.counter, 1, __ATOMIC_RELAXED);
}

// Returns a block of a large order to the host.
void page_block_free(page_block *b)
{
	unsigned long n = 1UL << b->order;
	for (unsigned long i = 0; i < n; i++)
		frames().erase((uintptr_t)(b->mem + i * PAGE_SIZE) >> PAGE_SHIFT);
	b->magic.store(0, std::memory_order_relaxed);
	free(b->mem);
	delete[] b->pages;
	delete b;
}

// A block whose last reference is gone: a small one onto a free list, a
// large one back to the host. Under AddressSanitizer the memory of a cached
// block is poisoned, so a use after free is still caught.
void page_block_release(page_block *b)
{
	unsigned long n = 1UL << b->order;
	nr_pages.fetch_sub((long)n, std::memory_order_relaxed);
	if (b->order <= PCP_MAX_ORDER) {
		b->magic.store(PAGE_BLOCK_CACHED, std::memory_order_release);
		ASAN_POISON_MEMORY_REGION(b->mem, n * PAGE_SIZE);
		pcp_give(b);
		return;
	}
	page_block_free(b);
}

// Drops a reference on the head page of a block of the given order.
void page_put(struct page *page, unsigned int order, const char *who)
{
	page_block *b = block_of(page, who);
	if (page != &b->pages[0])
		mm_bug("%s(%p): not the first page of its block", who, (void *)page);
	if (order != b->order)
		mm_bug("%s(%p): order %u, but the block has order %u", who, (void *)page, order, b->order);
	int left = atomic_dec_return(&page->_count);
	if (left < 0)
		mm_bug("%s(%p): page freed twice", who, (void *)page);
	if (left == 0)
		page_block_release(b);
}

} // namespace

struct page *alloc_pages(gfp_t gfp_mask, unsigned int order, const char *file, int line)
{
	if (gfp_mask & __GFP_WAIT)
		plat_might_sleep(file, line);
	if (order >= MAX_ORDER) {
		if (!(gfp_mask & __GFP_NOWARN))
			printk(KERN_WARNING "WARNING: alloc_pages of order %u at %s:%d exceeds the largest order %u\n",
			       order, file, line, MAX_ORDER - 1);
		return nullptr;
	}
	if (plat_should_fail(PLAT_ALLOC_PAGE))
		return nullptr;
	unsigned long n = 1UL << order;
	page_block *b = order <= PCP_MAX_ORDER ? pcp_take(order) : nullptr;
	if (b)
		page_block_reuse(b);
	else if (!(b = page_block_new(order)))
		return nullptr;
	if (gfp_mask & __GFP_ZERO)
		memset(b->mem, 0, n * PAGE_SIZE);
	b->home = pcp_home();
	b->magic.store(PAGE_BLOCK_MAGIC, std::memory_order_release);
	nr_pages.fetch_add((long)n, std::memory_order_relaxed);
	return &b->pages[0];
}

void __free_pages(struct page *page, unsigned int order)
{
	if (!page)
		return;
	page_put(page, order, "__free_pages");
}

void put_page(struct page *page)
{
	page_block *b = block_of(page, "put_page");
	page_put(page, b->order, "put_page");
}

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order, const char *file, int line)
{
	struct page *page = alloc_pages(gfp_mask, order, file, line);
	return page ? (unsigned long)page_address(page) : 0;
}

unsigned long get_zeroed_page(gfp_t gfp_mask, const char *file, int line)
{
	return __get_free_pages(gfp_mask | __GFP_ZERO, 0, file, line);
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (!addr)
		return;
	struct page *page = virt_to_page((const void *)addr);
	if (!page || page_address(page) != (void *)addr)
		mm_bug("free_pages(%#lx): not the address of a live page block", addr);
	page_put(page, order, "free_pages");
}

struct page *virt_to_page(const void *addr)
{
	struct page *page = nullptr;
	if (!frames().find((uintptr_t)addr >> PAGE_SHIFT, &page))
		return nullptr;
	// A cached block keeps its frames registered, but is nobody's.
	const page_block *b = (const page_block *)page->plat;
	if (!b || b->magic.load(std::memory_order_acquire) != PAGE_BLOCK_MAGIC)
		return nullptr;
	return page;
}

// ---- page statistics and dirty-page throttling ----

namespace {

// Tasks sleeping on dirty_wait. A sleeper counts itself before it tests the
// count, and a decrease tests the sleepers after it changed the count (both
// sequentially consistent), so either the sleeper sees the new count or
// the decrease sees the sleeper and wakes it.
std::atomic<long> dirty_waiters{0};
std::atomic<long> dirty_throttled{0};
DECLARE_WAIT_QUEUE_HEAD(dirty_wait);

long dirty_default_limit()
{
	long pages = sysconf(_SC_PHYS_PAGES);
	return pages > 0 ? pages / 5 : 0;
}

std::atomic<long> &dirty_limit_pages()
{
	static std::atomic<long> limit{dirty_default_limit()};
	return limit;
}

long dirty_count() { return zone_stats[NR_FILE_DIRTY].load() + zone_stats[NR_WRITEBACK].load(); }

bool dirty_over()
{
	long limit = dirty_limit_pages().load();
	return limit > 0 && dirty_count() > limit;
}

// Wakes the throttled writers once the count is back at the limit. Does not
// sleep; runs wherever the count falls (under spin locks, in completion
// context).
void dirty_wake_check()
{
	if (dirty_waiters.load() > 0 && !dirty_over())
		wake_up_all(&dirty_wait);
}

} // namespace

void balance_dirty_pages(void)
{
	might_sleep();
	if (current->flags & (PF_KTHREAD | PF_LESS_THROTTLE | PF_MEMALLOC))
		return;
	if (!dirty_over())
		return;
	// Counted as throttled before it shows as waiting, so whoever sees it
	// waiting also sees it counted.
	dirty_throttled.fetch_add(1);
	dirty_waiters.fetch_add(1);
	DEFINE_WAIT(wait);
	for (;;) {
		prepare_to_wait(&dirty_wait, &wait, TASK_UNINTERRUPTIBLE);
		if (!dirty_over())
			break;
		schedule();
	}
	finish_wait(&dirty_wait, &wait);
	dirty_waiters.fetch_sub(1);
}

long plat_set_dirty_limit(long pages)
{
	long old = dirty_limit_pages().exchange(pages < 0 ? 0 : pages);
	dirty_wake_check();
	return old;
}

long plat_dirty_limit(void) { return dirty_limit_pages().load(); }

void plat_dirty_stats_read(struct plat_dirty_stats *out)
{
	out->waiting = dirty_waiters.load();
	out->throttled = dirty_throttled.load();
}

void inc_zone_page_state(struct page *page, enum zone_stat_item item) { mod_zone_page_state(item, 1); }
void dec_zone_page_state(struct page *page, enum zone_stat_item item) { mod_zone_page_state(item, -1); }

void mod_zone_page_state(enum zone_stat_item item, long delta)
{
	if (WARN_ON(item < 0 || item >= NR_VM_ZONE_STAT_ITEMS))
		return;
	zone_stats[item].fetch_add(delta);
	if (delta < 0 && (item == NR_FILE_DIRTY || item == NR_WRITEBACK))
		dirty_wake_check();
}

long global_page_state(enum zone_stat_item item)
{
	if (item < 0 || item >= NR_VM_ZONE_STAT_ITEMS)
		return 0;
	return zone_stats[item].load(std::memory_order_relaxed);
}

// ---- accounting ----

void plat_mem_counters(struct plat_mem_counters *out)
{
	memset(out, 0, sizeof(*out));
	out->kmalloc_objects = nr_kmalloc_objects.load();
	out->kmalloc_bytes = nr_kmalloc_bytes.load();
	out->vmalloc_objects = nr_vmalloc_objects.load();
	out->caches = nr_caches.load();
	out->cache_objects = nr_cache_objects.load();
	out->mempools = nr_mempools.load();
	out->pages = nr_pages.load();
}
