// Copying between kernel memory and the memory of the calling user process.
//
// In-process, each process's user address space is the set of ranges
// registered with it (plat_user_register, or allocated with plat_user_alloc).
// A copy whose user range is not wholly registered copies the valid prefix
// and returns the bytes not copied; it never touches memory outside the
// registered ranges. A host may install its own accessor (trnd reaches a real
// process's memory).
//
// Copies may sleep (a user page may fault); they are reported under a spin
// lock or in completion context.
#pragma once

#include "types.h"

struct process;

// Copy to/from the current process; return the number of bytes NOT copied.
// copy_from_user zero-fills the part of `to` it could not copy.
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n,
			     const char *file = __builtin_FILE(), int line = __builtin_LINE());
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n,
			   const char *file = __builtin_FILE(), int line = __builtin_LINE());
#define _copy_from_user copy_from_user
#define _copy_to_user copy_to_user
#define __copy_from_user copy_from_user
#define __copy_to_user copy_to_user
// Returns -EFAULT when the word cannot be read or written, else 0.
#define get_user(x, ptr) (copy_from_user(&(x), (ptr), sizeof(*(ptr))) ? -EFAULT : 0)
#define put_user(x, ptr) \
	({ \
		__typeof__(*(ptr)) __pu = (x); \
		copy_to_user((ptr), &__pu, sizeof(*(ptr))) ? -EFAULT : 0; \
	})
// True when [addr, addr+size) lies in the current process's user memory.
bool access_ok(int type, const void __user *addr, unsigned long size);
#define VERIFY_READ 0
#define VERIFY_WRITE 1

// The user address space of a process.
struct user_mm;

// Registers [addr, addr+len) as user memory of p; returns 0, -ENOMEM, or
// -EINVAL when len is 0 or the range overlaps one already registered.
int plat_user_register(struct process *p, void *addr, size_t len);
// Removes a registration that began at addr; returns 0 or -EINVAL (also for
// a block of plat_user_alloc: plat_user_free returns those).
int plat_user_unregister(struct process *p, void *addr);
// Makes the range that begins at addr read-only (copy_to_user stops at it,
// as at a page it may not write; access_ok, as the kernel's, checks only the
// range) or writable again; 0 or -EINVAL.
int plat_user_protect(struct process *p, void *addr, bool readonly);
// Allocates and registers len zeroed bytes of user memory of p: a block of a
// page or more starts on a page boundary, a smaller one on a 64-byte line.
// Null on failure.
void *plat_user_alloc(struct process *p, size_t len);
// Unregisters and frees a block from plat_user_alloc.
void plat_user_free(struct process *p, void *addr);

// Direct transfers into user memory, as the kernel's get_user_pages gives a
// device the user's own pages: pins [addr, addr+len) of the current
// process's user memory (len a multiple of PAGE_SIZE) for a device to write
// into, and fills recs[0 .. len / PAGE_SIZE) with page records over it,
// record i for the PAGE_SIZE bytes at addr + i * PAGE_SIZE (addr need not
// be page-aligned). The records are for a request's pages only: they carry
// no reference and are never freed. While pinned the range stays
// registered (plat_user_free and plat_user_unregister of it wait). Null
// when the memory is not within one writable registered range, or a host
// accessor serves the process: the caller then copies instead. It may sleep.
struct plat_user_pin;
struct page;
struct plat_user_pin *plat_user_pin_pages(void __user *addr, unsigned long len, struct page *recs);
// Ends a pin once the transfers into it have completed; null does nothing.
void plat_user_unpin(struct plat_user_pin *pin);

// A host accessor: reads or writes n bytes at a user address of p; returns
// the bytes not copied. Null restores the registered-range model.
struct plat_user_accessor {
	unsigned long (*read)(struct process *p, void *to, const void *from, unsigned long n);
	unsigned long (*write)(struct process *p, void *to, const void *from, unsigned long n);
};
void plat_user_set_accessor(struct process *p, const struct plat_user_accessor *acc);

// Internal: creates and frees the address-space record of a process.
struct user_mm *plat_user_mm_create(void);
void plat_user_mm_destroy(struct user_mm *mm);
