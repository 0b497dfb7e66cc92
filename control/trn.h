// Module-wide state of the trn driver and its entry points.
#pragma once

#include "platform/fs.h"
#include "platform/list.h"
#include "platform/mm.h"
#include "platform/sync.h"
#include "platform/types.h"

#define TRN_TAG "trn"

// ---- module state (set up by trn_init) ----
extern atomic_t global_shutdown;     // 1 while loading or exiting
extern atomic_t shutdown_requested;  // 1 once trn_unload ran; never cleared
extern atomic_t users;               // open handles of the control device

// Serialises the commands that create, remove, look up or attach to sessions.
extern struct semaphore workLock;
// Guards registry changes against the request paths and the watchdog.
// Taken after workLock, never before it.
extern struct semaphore session_list_lock;
// Held while the request paths collect chunks; never with the two above.
extern struct semaphore session_work_lock;

extern struct list_head session_list_head;  // registry of live snapshot sessions
extern struct list_head cow_pids_list;      // pids of lent I/O threads, under cow_thread_lock
extern spinlock_t cow_thread_lock;
extern atomic_t total_cow_pages;            // pages held for chunk copies
extern u64 qx_max_chunk_buffer;             // I/O-thread queue bound, in chunks
extern int session_count;                   // started sessions; changed under workLock, read without it (READ_ONCE)
extern mempool_t *orb_bp_cache;             // 256 buffers of 520 bytes; nothing draws from it
extern struct file_operations cow_file_opts;

#define TRN_CTL_CHR_MAJOR 120
#define ORB_BP_MIN_NR 256
#define ORB_BP_SIZE 520

// ---- entry points ----
// Loads the module: 0, or -1 with everything undone. It may sleep.
int trn_init(void);
// Removes the module: stops the watchdog, shuts down, unregisters. It may sleep.
void trn_exit(void);
// Stops every session and change-tracking session, discards the change
// records and frees the saved-request table; 0, or 1 when a session stayed
// open. Takes workLock. It may sleep.
int trn_unload(void);

// The lock-activity signal, given right after an uninterruptible take of a
// driver semaphore whose holder may sleep or hold it for long (workLock, an
// I/O thread's virt_lock over its file I/O): counts the signal and wakes a
// sleeping watchdog at once, inside the caller's critical section. Does not
// sleep.
void trn_lock_signal(void);
// Takes sem uninterruptibly and gives the lock-activity signal right after
// the take: the count is raised at once, but the wake-up of a sleeping
// watchdog that it may owe is left to the thread's trn_up, after the
// release, so that its system call is not made inside the critical
// section. For holds that end on the taking thread without sleeping for
// long. It may sleep.
void trn_down(struct semaphore *sem, const char *file = __builtin_FILE(), int line = __builtin_LINE());
// Releases sem, then gives the watchdog the wake-up that this thread's
// signals owe, if any. Does not sleep.
void trn_up(struct semaphore *sem);

// ---- control device ----
int cow_open(struct inode *inode, struct file *file);
int cow_release(struct inode *inode, struct file *file);
ssize_t cow_read(struct file *file, char __user *buf, size_t len, loff_t *pos);
ssize_t cow_write(struct file *file, const char __user *buf, size_t len, loff_t *pos);
unsigned int cow_poll(struct file *file, struct poll_table_struct *wait);
int cow_mmap(struct file *file, struct vm_area_struct *vma);
long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg);
// The dispatcher: runs the handler of cmd (compared in full) with arg and
// returns its result; -255 for the old start code, -1 for an unknown code.
// Takes no lock of its own. It may sleep.
int cow_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);

// ---- module-level commands ----
int handle_ioctlStartTN(unsigned long arg);  // always -255
int handle_ioctlUnload(unsigned long arg);   // trn_unload: 0, or -1
