// Basic kernel types, error numbers, atomics and small helpers.
//
// Everything here is header-only. Atomics are plain integers driven through
// the compiler's __atomic builtins so that records holding them may be
// zero-filled by kzalloc and copied like the kernel's C records.
#pragma once

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef u64 sector_t;
typedef unsigned int gfp_t;
typedef unsigned int fmode_t;
typedef unsigned short umode_t;
// dev_t, pid_t and loff_t are the host's types. Device numbers are always
// encoded the kernel's way (MKDEV below: 12-bit major, 20-bit minor), so
// every value fits the kernel's 32 bits.

#define __user
#define __force
#define __iomem
// No __init/__exit: those names are identifiers inside the C and C++ library
// headers (stdlib.h, <memory>), which a macro would break.
#define __must_check

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define SECTOR_SHIFT 9
#define SECTOR_SIZE 512

// The configured processor limit of the kernel line this driver targets.
#define NR_CPUS 5120

// Error numbers are the host's (identical to the kernel's on Linux); this one
// is kernel-internal and never reaches user space as such.
#define ERESTARTSYS 512

#define MAX_ERRNO 4095
#define IS_ERR_VALUE(x) unlikely((unsigned long)(x) >= (unsigned long)-MAX_ERRNO)
static inline void *ERR_PTR(long error) { return (void *)error; }
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
static inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
static inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#define container_of(ptr, type, member) \
	((type *)((char *)(ptr) - offsetof(type, member)))

#define min_t(type, a, b) ((type)(a) < (type)(b) ? (type)(a) : (type)(b))
#define max_t(type, a, b) ((type)(a) > (type)(b) ? (type)(a) : (type)(b))

// ---- device numbers: 12-bit major, 20-bit minor ----
#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) ((dev_t)(((ma) << MINORBITS) | (mi)))

// ---- atomics ----
typedef struct {
	int counter;
} atomic_t;
typedef struct {
	long counter;
} atomic64_t;
typedef atomic64_t atomic_long_t;

#define ATOMIC_INIT(i) {(i)}
#define ATOMIC64_INIT(i) {(i)}

static inline int atomic_read(const atomic_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST); }
static inline void atomic_set(atomic_t *v, int i) { __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_add(int i, atomic_t *v) { __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_sub(int i, atomic_t *v) { __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_inc(atomic_t *v) { atomic_add(1, v); }
static inline void atomic_dec(atomic_t *v) { atomic_sub(1, v); }
static inline int atomic_add_return(int i, atomic_t *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline int atomic_sub_return(int i, atomic_t *v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
static inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
static inline bool atomic_dec_and_test(atomic_t *v) { return atomic_sub_return(1, v) == 0; }
static inline bool atomic_inc_and_test(atomic_t *v) { return atomic_add_return(1, v) == 0; }
static inline bool atomic_sub_and_test(int i, atomic_t *v) { return atomic_sub_return(i, v) == 0; }
static inline int atomic_xchg(atomic_t *v, int n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST); }
// Returns the value found; stores n only when it equalled o.
static inline int atomic_cmpxchg(atomic_t *v, int o, int n)
{
	__atomic_compare_exchange_n(&v->counter, &o, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return o;
}

static inline long atomic64_read(const atomic64_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST); }
static inline void atomic64_set(atomic64_t *v, long i) { __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic64_add(long i, atomic64_t *v) { __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic64_sub(long i, atomic64_t *v) { __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic64_inc(atomic64_t *v) { atomic64_add(1, v); }
static inline void atomic64_dec(atomic64_t *v) { atomic64_sub(1, v); }
static inline long atomic64_add_return(long i, atomic64_t *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline long atomic64_inc_return(atomic64_t *v) { return atomic64_add_return(1, v); }
static inline long atomic64_dec_return(atomic64_t *v) { return __atomic_sub_fetch(&v->counter, 1, __ATOMIC_SEQ_CST); }

// Bit operations on an unsigned long word (atomic).
static inline void set_bit(int nr, volatile unsigned long *addr) { __atomic_fetch_or((unsigned long *)addr, 1UL << nr, __ATOMIC_SEQ_CST); }
static inline void clear_bit(int nr, volatile unsigned long *addr) { __atomic_fetch_and((unsigned long *)addr, ~(1UL << nr), __ATOMIC_SEQ_CST); }
static inline bool test_bit(int nr, const volatile unsigned long *addr) { return (__atomic_load_n((const unsigned long *)addr, __ATOMIC_SEQ_CST) >> nr) & 1UL; }
static inline bool test_and_set_bit(int nr, volatile unsigned long *addr) { return (__atomic_fetch_or((unsigned long *)addr, 1UL << nr, __ATOMIC_SEQ_CST) >> nr) & 1UL; }
static inline bool test_and_clear_bit(int nr, volatile unsigned long *addr) { return (__atomic_fetch_and((unsigned long *)addr, ~(1UL << nr), __ATOMIC_SEQ_CST) >> nr) & 1UL; }

#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)
#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define smp_wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
#define barrier() __asm__ __volatile__("" ::: "memory")

// ---- hashing ----
#define GOLDEN_RATIO_PRIME_64 0x9e37fffffffc0001ULL

// The top `bits` bits of val * GOLDEN_RATIO_PRIME_64 (mod 2^64). Does not sleep.
static inline u64 hash_64(u64 val, unsigned int bits)
{
	u64 hash = val * GOLDEN_RATIO_PRIME_64;
	return bits == 0 ? 0 : hash >> (64 - bits);
}

// ---- fatal assertions ----
// Reports the site through the kernel log and stderr, then aborts.
[[noreturn]] void plat_bug(const char *file, int line, const char *cond);
// Reports the site once per call through the kernel log; returns.
void plat_warn(const char *file, int line, const char *cond);

#define BUG() plat_bug(__FILE__, __LINE__, "BUG()")
#define BUG_ON(c) \
	do { \
		if (unlikely(c)) \
			plat_bug(__FILE__, __LINE__, #c); \
	} while (0)
#define WARN_ON(c) \
	({ \
		bool __w = !!(c); \
		if (unlikely(__w)) \
			plat_warn(__FILE__, __LINE__, #c); \
		__w; \
	})
