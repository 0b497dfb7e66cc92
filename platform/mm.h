// Memory: general allocation with gfp classes, virtually contiguous
// allocation, object caches, memory pools, pages and the dirty-page count.
//
// Every allocator counts what is live (plat_mem_counters), so a test can
// assert that nothing leaked. Fault injection (plat_fail_nth_alloc) makes the
// Nth allocation of a kind, or of any kind, fail. Allocations made by the
// platform itself (its drivers, the syscall layer) while plat_internal_alloc
// is in force are counted but never failed by injection.
//
// A class containing __GFP_WAIT may sleep: it is reported (sync.h debug
// checks) when used under a spin lock or in completion context.
#pragma once

#include "types.h"

// gfp flags (the values are this platform's own).
#define __GFP_WAIT 0x10u
#define __GFP_HIGH 0x20u  // may use emergency reserves
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_COLD 0x100u
#define __GFP_NOWARN 0x200u
#define __GFP_REPEAT 0x400u
#define __GFP_NOFAIL 0x800u
#define __GFP_NORETRY 0x1000u
#define __GFP_ZERO 0x8000u

#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_NOWAIT 0u
#define GFP_NOIO (__GFP_WAIT)
#define GFP_NOFS (__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_USER GFP_KERNEL

// Largest kmalloc: 4 MiB. Larger requests fail (and warn unless __GFP_NOWARN).
#define KMALLOC_MAX_SIZE (4UL << 20)

// Returns size bytes aligned to 16, or null. Zeroed with __GFP_ZERO.
void *kmalloc(size_t size, gfp_t flags, const char *file = __builtin_FILE(), int line = __builtin_LINE());
static inline void *kzalloc(size_t size, gfp_t flags, const char *file = __builtin_FILE(),
			    int line = __builtin_LINE())
{
	return kmalloc(size, flags | __GFP_ZERO, file, line);
}
void *kcalloc(size_t n, size_t size, gfp_t flags, const char *file = __builtin_FILE(), int line = __builtin_LINE());
// Frees a kmalloc'ed block; null does nothing. A pointer kmalloc did not
// return is reported and aborts.
void kfree(const void *p);
// Usable size of a kmalloc'ed block.
size_t ksize(const void *p);

// Virtually contiguous, page-rounded; may sleep. vzalloc zero-fills.
void *vmalloc(unsigned long size, const char *file = __builtin_FILE(), int line = __builtin_LINE());
void *vzalloc(unsigned long size, const char *file = __builtin_FILE(), int line = __builtin_LINE());
void vfree(const void *addr);

// ---- object caches ----
#define SLAB_HWCACHE_ALIGN 0x00002000UL
struct kmem_cache;
// Creates a named cache of size-byte objects; null on failure (also when a
// cache of that name exists). It may sleep.
struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
				     void (*ctor)(void *));
void *kmem_cache_alloc(struct kmem_cache *cachep, gfp_t flags, const char *file = __builtin_FILE(),
		       int line = __builtin_LINE());
static inline void *kmem_cache_zalloc(struct kmem_cache *k, gfp_t flags, const char *file = __builtin_FILE(),
				      int line = __builtin_LINE())
{
	return kmem_cache_alloc(k, flags | __GFP_ZERO, file, line);
}
void kmem_cache_free(struct kmem_cache *cachep, void *objp);
// Destroys the cache; objects still live are reported ("Slab cache still has
// objects") and leaked deliberately. Null does nothing.
void kmem_cache_destroy(struct kmem_cache *cachep);
const char *kmem_cache_name(struct kmem_cache *cachep);
long kmem_cache_live_objects(struct kmem_cache *cachep);

// ---- memory pools ----
typedef void *(mempool_alloc_t)(gfp_t gfp_mask, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);
typedef struct mempool_s mempool_t;
// Creates a pool holding min_nr preallocated elements; null on failure.
mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data);
mempool_t *mempool_create_kmalloc_pool(int min_nr, size_t size);
// Takes an element: a fresh one from the allocator, else a reserved one; with
// __GFP_WAIT it waits for a freed element rather than fail.
void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask, const char *file = __builtin_FILE(), int line = __builtin_LINE());
void mempool_free(void *element, mempool_t *pool);
void mempool_destroy(mempool_t *pool);
int mempool_reserved(mempool_t *pool);  // elements currently held in reserve

// ---- pages ----
struct page {
	void *virtual_;         // the page's 4096 bytes (times 2^order for a block head)
	unsigned long private_; // owner's word
	unsigned long flags;
	atomic_t _count;
	unsigned int order;
	void *plat;             // platform internals
};

struct page *alloc_pages(gfp_t gfp_mask, unsigned int order, const char *file = __builtin_FILE(),
			 int line = __builtin_LINE());
static inline struct page *alloc_page(gfp_t gfp_mask, const char *file = __builtin_FILE(), int line = __builtin_LINE())
{
	return alloc_pages(gfp_mask, 0, file, line);
}
void __free_pages(struct page *page, unsigned int order);
#define __free_page(page) __free_pages((page), 0)
// Address of a block of 2^order pages, or 0.
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order, const char *file = __builtin_FILE(),
			       int line = __builtin_LINE());
#define __get_free_page(gfp) __get_free_pages((gfp), 0)
unsigned long get_zeroed_page(gfp_t gfp_mask, const char *file = __builtin_FILE(), int line = __builtin_LINE());
void free_pages(unsigned long addr, unsigned int order);
#define free_page(addr) free_pages((addr), 0)
// The page record of an address inside a block from __get_free_pages, or null.
struct page *virt_to_page(const void *addr);

static inline void *page_address(const struct page *page) { return page->virtual_; }
static inline void *kmap(struct page *page) { return page->virtual_; }
static inline void kunmap(struct page *page) { (void)page; }
static inline void *kmap_atomic(struct page *page) { return page->virtual_; }
static inline void kunmap_atomic(void *addr) { (void)addr; }
static inline unsigned long page_private(const struct page *page) { return page->private_; }
static inline void set_page_private(struct page *page, unsigned long v) { page->private_ = v; }
static inline void get_page(struct page *page) { atomic_inc(&page->_count); }
// Drops a reference; the last one frees the page.
void put_page(struct page *page);

// ---- page statistics ----
enum zone_stat_item { NR_FILE_DIRTY, NR_WRITEBACK, NR_FILE_PAGES, NR_VM_ZONE_STAT_ITEMS };
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);
void mod_zone_page_state(enum zone_stat_item item, long delta);
long global_page_state(enum zone_stat_item item);

// ---- dirty-page throttling ----
// Writers of file data (simplefs files, block-device nodes) call
// balance_dirty_pages() after each write, with no lock held. While the
// dirty count (NR_FILE_DIRTY + NR_WRITEBACK) exceeds the dirty limit, the
// caller sleeps uninterruptibly; every decrease of either item that brings
// the count back to the limit, and every raise of the limit, wakes the
// sleepers. Kernel threads (PF_KTHREAD) and tasks carrying PF_LESS_THROTTLE
// or PF_MEMALLOC never wait: they are the write-back threads and the lent
// I/O threads, whose progress is what lowers the count, so they must not
// be held by it. It may sleep.
void balance_dirty_pages(void);
// Sets the dirty limit in pages (0: no throttling) and returns the old one.
// At start it is a fifth of the host's physical pages, as the kernel's
// default dirty ratio.
long plat_set_dirty_limit(long pages);
long plat_dirty_limit(void);
// Throttling statistics: tasks sleeping in balance_dirty_pages now, and
// sleeps begun since start (one per call that had to wait).
struct plat_dirty_stats {
	long waiting;
	long throttled;
};
void plat_dirty_stats_read(struct plat_dirty_stats *out);

// ---- accounting and fault injection (tests and hosts) ----
enum plat_alloc_kind {
	PLAT_ALLOC_ANY = 0,
	PLAT_ALLOC_KMALLOC,
	PLAT_ALLOC_VMALLOC,
	PLAT_ALLOC_CACHE,  // kmem_cache_create, and kmem_cache_alloc of any cache
	PLAT_ALLOC_MEMPOOL,  // mempool_create; in mempool_alloc, the pool's fresh allocation (the reserve is then used)
	PLAT_ALLOC_PAGE,   // alloc_pages and __get_free_pages
	PLAT_ALLOC_BIO,    // bio_alloc and bio_split
	PLAT_ALLOC_DISK,   // alloc_disk
	PLAT_ALLOC_QUEUE,  // blk_alloc_queue
	PLAT_ALLOC_KINDS
};

struct plat_mem_counters {
	long kmalloc_objects;
	long kmalloc_bytes;
	long vmalloc_objects;
	long caches;         // caches not destroyed
	long cache_objects;  // objects of all caches
	long mempools;
	long pages;          // pages (order-0 units) allocated and not freed
	long bios;           // set by the block layer
	long disks;
	long queues;
};
// plat_mem_counters(&c) fills c; the function has its own name behind the
// macro so that the record's name stays usable as a type in C++.
void plat_mem_counters_read(struct plat_mem_counters *out);
#define plat_mem_counters(out) plat_mem_counters_read(out)

// From now on, the nth allocation (1 = the next) of `kind` fails; when
// `count` > 1 the following count-1 ones of that kind fail too. kind
// PLAT_ALLOC_ANY counts every kind. Replaces any earlier setting.
void plat_fail_nth_alloc(enum plat_alloc_kind kind, long nth, long count = 1);
// Only allocations by the given task count towards injection (null: any task).
void plat_fail_only_task(struct task_struct *task);
// Ends injection.
void plat_fail_clear(void);
// Number of allocations failed by injection since the last setting.
long plat_failed_allocs(void);
// Number of injectable allocations of kind made since start (or reset), by
// any task; allocations inside plat_internal_alloc brackets are not counted.
long plat_alloc_calls(enum plat_alloc_kind kind);
void plat_reset_alloc_calls(void);

// Platform code brackets its own allocations with these (nests, per task).
// Inside a bracket, allocations are accounted as live but neither fail by
// injection nor advance its count.
void plat_internal_alloc_begin(void);
void plat_internal_alloc_end(void);
// Called by every allocator: true when this allocation must fail.
bool plat_should_fail(enum plat_alloc_kind kind);
