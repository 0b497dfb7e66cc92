// Module load, unload and the module-wide state.
#include "control/trn.h"

#include "control/session_ctl.h"
#include "control/trndriver.h"
#include "control/watchdog.h"
#include "cow/alloc.h"
#include "cow/changes.h"
#include "intercept/mrf.h"
#include "platform/chrdev.h"
#include "platform/module.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "session/cts.h"

// Brings the driver up and takes it down again. trn_init resets the shared state, builds the
// request table, the object caches and the buffer pool, then registers the control device and
// starts the watchdog last; a failure before that point goes through trn_init_undo. trn_exit stops
// the watchdog first, runs trn_unload under workLock, and only then drops the device and the
// caches. trn_unload can also run alone, as the unload command, which leaves the device registered
// and the caches in place.
DEFINE_THIS_MODULE("trn");
MODULE_VERSION("4.6.0 build 270");
MODULE_DESCRIPTION("Linux Tarnet Driver");

atomic_t global_shutdown = ATOMIC_INIT(1);
atomic_t shutdown_requested;
atomic_t users;
struct semaphore workLock = __SEMAPHORE_INITIALIZER(workLock, 1);
struct semaphore session_list_lock = __SEMAPHORE_INITIALIZER(session_list_lock, 1);
struct semaphore session_work_lock = __SEMAPHORE_INITIALIZER(session_work_lock, 1);
LIST_HEAD(session_list_head);
LIST_HEAD(cow_pids_list);
DEFINE_SPINLOCK(cow_thread_lock);
atomic_t total_cow_pages;
u64 qx_max_chunk_buffer = 160;
int session_count;
mempool_t *orb_bp_cache;

struct file_operations cow_file_opts = {
	.owner = NULL,
	.read = cow_read,
	.write = cow_write,
	.poll = cow_poll,
	.unlocked_ioctl = cow_ioctl_unlocked,
	.mmap = cow_mmap,
	.open = cow_open,
	.release = cow_release,
};

// Creates one object cache; a failure is logged with msg and leaves *cache
// null, so that its objects come from the general allocator. It may sleep.
static void trn_create_cache(struct kmem_cache **cache, const char *name, size_t size, const char *msg)
{
	*cache = kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, NULL);
	if (!*cache)
		printk(msg, TRN_TAG);
}

// Destroys the caches that exist and the pool if it exists, in that order.
static void trn_destroy_caches(void)
{
	// Holds the addresses of the global pointers, so that the loop clears the globals themselves
	// and a later call skips what is already gone.
	struct kmem_cache **caches[] = {&record_cache, &saved_cache, &cl_cache, &fc_cache, &rb_cache};
	for (size_t i = 0; i < ARRAY_SIZE(caches); i++) {
		if (*caches[i]) {
			kmem_cache_destroy(*caches[i]);
			*caches[i] = NULL;
		}
	}
	if (orb_bp_cache) {
		mempool_destroy(orb_bp_cache);
		orb_bp_cache = NULL;
	}
}

// Undoes a failed load; the control device is not registered and no
// watchdog runs yet. Returns -1.
static int trn_init_undo(void)
{
	trn_destroy_caches();
	free_mrf_hash();
	return -1;
}

int trn_init(void)
{
	struct task_struct *t;

	// The static initialisers hold only for a first load. State is set again here because an
	// earlier trn_unload leaves shutdown_requested at 1.
	atomic_set(&global_shutdown, 1);
	atomic_set(&shutdown_requested, 0);
	atomic_set(&users, 0);

	sema_init(&session_list_lock, 1);
	sema_init(&session_work_lock, 1);
	sema_init(&workLock, 1);
	INIT_LIST_HEAD(&session_list_head);
	INIT_LIST_HEAD(&ct_list_head);
	INIT_LIST_HEAD(&cow_pids_list);
	session_count = 0;
	qx_max_chunk_buffer = 160;

	spin_lock_init(&cow_thread_lock);
	spin_lock_init(&record_list_lock);
	INIT_LIST_HEAD(&record_list);
	atomic_set(&total_cow_pages, 0);
	atomic_set(&record_list_lenght, 0);
	atomic_set(&record_list_unblock, 0);
	record_list_waiting = 0;
	init_waitqueue_head(&record_list_wait_queue);

	if (!init_mrf_hash()) {
		printk(KERN_ERR "%s: ERROR: Could not init mrf hash!\n", TRN_TAG);
		return trn_init_undo();
	}

	trn_create_cache(&record_cache, "orb_record_cache", RECORD_CACHE_SIZE,
			 KERN_ERR "%s: ERROR: Could not create orb record cache.\n");
	trn_create_cache(&saved_cache, "orb_saved_cache", SAVED_CACHE_SIZE,
			 KERN_ERR "%s: ERROR: Could not create orb saved cache.\n");
	trn_create_cache(&cl_cache, "orb_chunk_list_cache", CL_CACHE_SIZE,
			 KERN_ERR "%s: ERROR: Could not create orb cunk list cache.\n");
	trn_create_cache(&fc_cache, "orb_fc_cache", FC_CACHE_SIZE, KERN_ERR "%s: ERROR: Could not create obr fc cache.\n");
	trn_create_cache(&rb_cache, "orb_rb_cache", RB_CACHE_SIZE, KERN_ERR "%s: ERROR: Could not create orb rb cache.\n");

	// Reserves all its buffers up front, 256 * 520 = 133120 bytes. Unlike a missing cache, a
	// missing pool fails the load.
	orb_bp_cache = mempool_create_kmalloc_pool(ORB_BP_MIN_NR, ORB_BP_SIZE);
	if (!orb_bp_cache) {
		printk(KERN_ERR "%s: ERROR: Could not create orb bp cache.\n", TRN_TAG);
		return trn_init_undo();
	}

	// Must precede the registration: the owner is what keeps the module loaded while a handle is
	// open.
	cow_file_opts.owner = THIS_MODULE;
	// With a fixed major number, success is 0 and failure is negative. This is the last step that
	// can fail the load, so trn_init_undo never has to unregister the device.
	if (register_chrdev(TRN_CTL_CHR_MAJOR, TRN_CTL_NAME, &cow_file_opts) < 0) {
		printk(KERN_ERR "%s: ERROR: Could not register char device.\n", TRN_TAG);
		return trn_init_undo();
	}

	printk(KERN_INFO "%s: INFO: trn driver loaded: %d.%d.%d %d, NR_CPUS: %d\n", TRN_TAG, TRN_VERSION_MAJOR,
	       TRN_VERSION_MINOR, TRN_VERSION_MAINT, TRN_VERSION_BUILD, NR_CPUS);

	// Must be 0 before the watchdog starts: its wait condition includes global_shutdown, so with 1
	// it would loop without sleeping.
	atomic_set(&global_shutdown, 0);
	atomic_set(&lock_wait_count, 0);
	atomic_set(&lock_print_count, 0);
	init_waitqueue_head(&lock_wait);
	init_completion(&lock_wait_done);

	t = kthread_create_on_node(lock_debug_thread, NULL, NUMA_NO_NODE, "trn_watchdog");
	// Failure comes back as an encoded error, not null. The load still succeeds without a
	// watchdog, and the null task tells trn_exit that there is no thread to stop.
	if (IS_ERR(t)) {
		printk(KERN_ERR "%s: ERROR: trn watchdog failed to start!\n", TRN_TAG);
		lock_debug_thread_task = NULL;
	} else {
		lock_debug_thread_task = t;
		wake_up_process(t);
		// The watchdog completes this once it runs, so trn_init does not return before the thread
		// has entered its function.
		wait_for_completion(&lock_wait_done);
	}
	return 0;
}

int trn_unload(void)
{
	int ret = 0;

	down(&workLock);
	trn_lock_signal();
	// Raised before the sessions are stopped, and it stays 1 even when one of them could not be.
	atomic_set(&shutdown_requested, 1);
	if (stop_all_trn_sessions()) {
		printk(KERN_ERR "%s: ERROR: could not stop all trn sessions!\n", TRN_TAG);
		ret = 1;
	} else {
		// Reached only with every session stopped. After a failed stop, change tracking, its
		// records and the request table are left as they are, since the remaining sessions keep
		// running.
		stop_all_cts();
		shutdown_flush_changed_recores();
		free_mrf_hash();
		printk(KERN_INFO "%s: INFO: trn driver has been shutdown.\n", TRN_TAG);
	}
	up(&workLock);
	return ret;
}

void trn_exit(void)
{
	// Makes the watchdog's wait condition true, so it cannot go back to sleep; kthread_stop then
	// waits until it has ended, before the sessions it walks are stopped.
	atomic_set(&global_shutdown, 1);
	if (lock_debug_thread_task) {
		kthread_stop(lock_debug_thread_task);
		lock_debug_thread_task = NULL;
	}
	// After an earlier unload command this goes through the same steps a second time, so each of
	// them has to cope with state that is already emptied.
	trn_unload();
	unregister_chrdev(TRN_CTL_CHR_MAJOR, TRN_CTL_NAME);
	trn_destroy_caches();
	printk(KERN_INFO "%s: INFO: driver unloaded.\n", TRN_TAG);
}

module_init(trn_init);
module_exit(trn_exit);
