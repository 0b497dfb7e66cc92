// The lock watchdog: a kernel thread that reports driver locks held for long.
#pragma once

#include "platform/sched.h"
#include "platform/sync.h"

extern struct task_struct *lock_debug_thread_task; // null when not created
extern wait_queue_head_t lock_wait;		   // the watchdog sleeps here
extern atomic_t lock_wait_count;		   // lock-activity signals not yet consumed
extern atomic_t lock_print_count;		   // pending listing requests
extern struct completion lock_wait_done;	   // completed once the thread has started

#define LOCK_DEBUG_TRIES 600
#define LOCK_DEBUG_SLEEP_MS 10
#define LOCK_DEBUG_PERIOD_MS 60000

// Bounded tries: 0 when the lock was got (the caller must release it at
// once: spin_unlock or up), 1 after LOCK_DEBUG_TRIES failed tries
// LOCK_DEBUG_SLEEP_MS apart. They may sleep (between tries, never while
// holding the lock). Neither gives the lock-activity signal.
int lock_debug_lock(spinlock_t *lock);
int lock_debug_sem_lock(struct semaphore *sem);
// The body of "trn_watchdog"; ignores data, returns 0 when told to stop.
// Walks every driver lock after a quiet minute and once per listing
// request; holds at most one driver lock at a time and never waits on one.
int lock_debug_thread(void *data);
// Asks the watchdog for a listing; returns 0. Does not sleep.
int ioctl_list_locks(void);
// IOCTL_LIST_LOCKS; ignores arg, returns 0.
int handle_ioctlListLokcs(unsigned long arg);
