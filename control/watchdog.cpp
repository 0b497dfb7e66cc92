// The lock watchdog thread.
#include "control/watchdog.h"

#include "control/trn.h"
#include "platform/printk.h"

struct task_struct *lock_debug_thread_task;
DECLARE_WAIT_QUEUE_HEAD(lock_wait);
atomic_t lock_wait_count;
atomic_t lock_print_count;
DECLARE_COMPLETION(lock_wait_done);

void trn_lock_signal(void)
{
	atomic_inc(&lock_wait_count);
	wake_up(&lock_wait);
}

int lock_debug_lock(spinlock_t *lock)
{
	for (int i = 0; i < LOCK_DEBUG_TRIES; i++) {
		if (spin_trylock(lock))
			return 0;
		msleep(LOCK_DEBUG_SLEEP_MS);
	}
	return 1;
}

int lock_debug_sem_lock(struct semaphore *sem)
{
	for (int i = 0; i < LOCK_DEBUG_TRIES; i++) {
		if (down_trylock(sem) == 0)
			return 0;
		msleep(LOCK_DEBUG_SLEEP_MS);
	}
	return 1;
}

// One walk over the driver's locks. The registry of snapshot sessions holds
// no session yet, so a walk ends once it has tried session_list_lock.
// It may sleep.
static void lock_debug_walk(bool listing)
{
	if (lock_debug_sem_lock(&session_list_lock)) {
		printk(KERN_ERR "%s: ERROR: trn_watchdog: could not get session_list_lock!\n", TRN_TAG);
		return;
	}
	up(&session_list_lock);
}

int lock_debug_thread(void *data)
{
	current->flags |= PF_NOFREEZE;
	set_user_nice(current, -20);
	printk(KERN_INFO "%s: INFO: trn_watchdog: started.\n", TRN_TAG);
	complete(&lock_wait_done);

	while (!kthread_should_stop()) {
		long ret = wait_event_interruptible_timeout(
			lock_wait,
			atomic_read(&lock_wait_count) || atomic_read(&lock_print_count) || atomic_read(&global_shutdown),
			msecs_to_jiffies(LOCK_DEBUG_PERIOD_MS));
		bool listing = false;
		if (kthread_should_stop())
			break;
		if (ret != 0 && !atomic_read(&lock_print_count)) {
			atomic_dec(&lock_wait_count);
			continue;
		}
		if (atomic_read(&lock_print_count)) {
			printk(KERN_ERR "%s: ERROR: -- listing trn debug info --\n", TRN_TAG);
			printk(KERN_ERR "%s: ERROR: trn_watchdog: total_cow_pages: %d\n", TRN_TAG,
			       atomic_read(&total_cow_pages));
			atomic_dec(&lock_print_count);
			listing = true;
		}
		lock_debug_walk(listing);
	}
	printk(KERN_INFO "%s: INFO: trn_watchdog: stopped.\n", TRN_TAG);
	return 0;
}

int ioctl_list_locks(void)
{
	atomic_inc(&lock_print_count);
	wake_up(&lock_wait);
	return 0;
}

int handle_ioctlListLokcs(unsigned long arg) { return ioctl_list_locks(); }
