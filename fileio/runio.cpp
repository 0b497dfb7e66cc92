// I/O worker threads: the lend command and the service cycle.
#include "fileio/runio.h"

#include "control/trn.h"
#include "cow/cow_thread.h"
#include "cow/inflight.h"
#include "fileio/fc.h"
#include "fileio/fcio.h"
#include "intercept/routing.h"
#include "platform/hold.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/uaccess.h"
#include "session/registry.h"
#include "session/session.h"

int handel_RunIOThread(unsigned long arg)
{
	struct qx_thread_info ti;
	if (copy_from_user(&ti, (void __user *)arg, sizeof(ti))) {
		printk(KERN_ERR "%s: ERROR: Could not get session ID from user space.\n", TRN_TAG);
		return 1;
	}
	// The transfers copy whole segments into the buffer: a smaller one, or
	// one outside the lending process, would be overrun.
	if (ti.buffer_size < TRN_MIN_STAGING_BUFFER ||
	    !access_ok(VERIFY_WRITE, (void __user *)(unsigned long)ti.user_addr, (unsigned long)ti.buffer_size)) {
		printk(KERN_ERR "%s: ERROR: COW Thread (%d) refused: staging buffer %p + %d must be at least %d bytes of the lending process.\n",
		       TRN_TAG, ti.id, (void *)(unsigned long)ti.user_addr, ti.buffer_size, TRN_MIN_STAGING_BUFFER);
		return 1;
	}
	runIOThread(ti);
	return 0;
}

void adjust_thread_properites(int id, int thread_id)
{
	struct task_struct *t = current;
	struct sighand_struct *sh = t->sighand;
	char name[TASK_COMM_LEN];
	unsigned long flags;

	__atomic_or_fetch(&t->flags, PF_NOFREEZE | PF_LESS_THROTTLE, __ATOMIC_SEQ_CST);
	snprintf(name, sizeof(name), "trn_io/%d/%d", id, thread_id);
	set_task_comm(t, name);
	set_user_nice(t, 0);
	if (sh) {
		spin_lock_irqsave(&sh->siglock, flags);
		for (int i = 0; i < KERNEL_NSIG; i++)
			sh->action[i].k_handler = SIG_IGN;
		spin_unlock_irqrestore(&sh->siglock, flags);
	}
	flush_signals(t);
}

void do_ic_io(struct cow_session *cs, struct if_chunk *ic, struct user_buffer *ub, struct file *file)
{
	list_del_init(&ic->submit_list);
	down(&ic->virt_lock);
	trn_lock_signal();
	do_file_io(cs, ub, ic, file);
	// Still under virt_lock: the snapshot path then knows the data is in the file.
	atomic_inc(&ic->processed);
	up(&ic->virt_lock);
	put_and_dec_if(cs, ic);
}

// The thread's share of the chunk buffer. Does not sleep.
static unsigned long io_share(struct io_thread_info *tinfo)
{
	unsigned long started = (unsigned long)atomic_read(&tinfo->io_threads_started);
	return qx_max_chunk_buffer / (started ? started : 1);
}

static unsigned long max1(unsigned long v) { return v > 1 ? v : 1; }

// True when the thread has something to do now. Does not sleep.
static bool io_wake_cond(struct cow_session *cs, struct io_thread *iot)
{
	struct io_thread_info *tinfo = cs->thread_info;
	return (unsigned long)atomic_read(&iot->pending_io) > io_share(tinfo) / 2 ||
	       atomic_read(&iot->pending_anon_io) > 0 || atomic_read(&tinfo->io_threads_stop) > 0 || is_error(cs) ||
	       close_files(cs);
}

// Pass 1: the copy-on-write chunks of the private list, giving way to
// waiting snapshot-device transfers. It may sleep.
static void io_pass_cow(struct cow_session *cs, struct io_thread *iot, struct list_head *local,
			struct user_buffer *ub, struct file *file)
{
	struct if_chunk *ic, *next;
	unsigned long n = 0;
	list_for_each_entry_safe(ic, next, local, submit_list)
	{
		unsigned long s = io_share(cs->thread_info);
		long anon = atomic_read(&iot->pending_anon_io);
		if (ic->anon)
			continue;
		if (anon > 0 && n >= 1 && (unsigned long)atomic_read(&iot->pending_io) < s)
			break;
		if (anon > 100 && n >= max1(s / 10))
			break;
		do_ic_io(cs, ic, ub, file);
		atomic_dec(&iot->pending_io);
		n++;
	}
}

// Pass 2: the snapshot-device transfers, bounded while copies pile up.
// It may sleep.
static void io_pass_anon(struct cow_session *cs, struct io_thread *iot, struct list_head *local,
			 struct user_buffer *ub, struct file *file)
{
	struct if_chunk *ic, *next;
	unsigned long m = 0;
	list_for_each_entry_safe(ic, next, local, submit_list)
	{
		unsigned long s = io_share(cs->thread_info);
		unsigned long pending = (unsigned long)atomic_read(&iot->pending_io);
		if (!ic->anon)
			continue;
		if (pending > max1(s / 2) && m > 15)
			break;
		if (pending > max1(s) && m > 1)
			break;
		do_ic_io(cs, ic, ub, file);
		atomic_dec(&iot->pending_anon_io);
		m++;
	}
}

// The service cycle; returns once the session is stopping or failed and
// nothing of it is left to carry out. It may sleep.
static void io_serve(struct cow_session *cs, struct io_thread *iot, struct user_buffer *ub, struct file *file)
{
	struct io_thread_info *tinfo = cs->thread_info;
	struct kstatfs statbuf;
	unsigned long flags;
	bool leave;
	LIST_HEAD(local_copy_list);

	for (;;) {
		// The lending process ignores every signal, but a kill or a stop
		// still reaches this task and stays pending until the lend command
		// returns; an interruptible sleep would then end at once on every
		// cycle. The same sleep, uninterruptible, keeps the thread serving
		// at rest until its session stops.
		if (!io_wake_cond(cs, iot)) {
			if (signal_pending(current))
				wait_event_timeout(iot->io_wait, io_wake_cond(cs, iot),
						   msecs_to_jiffies(TRN_IO_THREAD_SLEEP_MS));
			else
				wait_event_interruptible_timeout(iot->io_wait, io_wake_cond(cs, iot),
								 msecs_to_jiffies(TRN_IO_THREAD_SLEEP_MS));
		}

		if ((u64)atomic_read(&iot->pending_io) > qx_max_chunk_buffer && file) {
			if (statfs(file, &statbuf) == 0 && statbuf.f_bavail < cs->bfree) {
				printk(KERN_ERR "%s: ERROR: user specified quota reached, tarnet session trn%d ending.\n",
				       TRN_TAG, cs->clone_id);
				invalidate_session(cs, "USER QUOTA REACHED");
			}
		}

		spin_lock_irqsave(&tinfo->io_threads_lock, flags);
		list_splice_tail_init(&iot->io_list, &local_copy_list);
		spin_unlock_irqrestore(&tinfo->io_threads_lock, flags);

		io_pass_cow(cs, iot, &local_copy_list, ub, file);
		io_pass_anon(cs, iot, &local_copy_list, ub, file);
		yield();

		if (atomic_read(&tinfo->io_threads_stop) == 0 && !is_error(cs))
			continue;
		hold_point("fileio.io.before_leave_test");
		// The request paths list chunks under session_work_lock, but make
		// and queue their file copies after releasing it. So the test and
		// the mark that the queue is gone are one step under
		// io_threads_lock: a submission either comes first and is counted
		// here, or finds the mark and fails its chunk itself.
		down(&session_work_lock);
		spin_lock_irqsave(&tinfo->io_threads_lock, flags);
		leave = atomic_read(&iot->pending_io) == 0 && atomic_read(&iot->pending_anon_io) == 0 &&
			atomic_read(&cs->fc_count) == 0;
		if (leave)
			iot->gone = 1;
		spin_unlock_irqrestore(&tinfo->io_threads_lock, flags);
		up(&session_work_lock);
		if (leave)
			return;
		yield();
	}
}

void runIOThread(struct qx_thread_info ti)
{
	struct cow_session *cs;
	struct io_thread_info *tinfo;
	struct io_thread *iot;
	struct user_buffer ub;
	struct file *file;
	unsigned long flags;
	int thread_id;

	if (add_cow_thread()) {
		printk(KERN_ERR "%s: ERROR: could not add threaad!\n", TRN_TAG);
		goto unregister;
	}
	down(&workLock);
	trn_lock_signal();
	cs = get_cow_session_by_id(ti.session_id);
	if (!cs) {
		up(&workLock);
		printk(KERN_ERR "%s: ERROR: started new thread without a session, thread exiting.\n", TRN_TAG);
		goto unregister;
	}
	inc_users(cs);
	up(&workLock);

	tinfo = cs->thread_info;
	spin_lock_irqsave(&tinfo->io_threads_lock, flags);
	if (atomic_read(&tinfo->io_threads_started) > IO_THREADS_MAX - 1) {
		spin_unlock_irqrestore(&tinfo->io_threads_lock, flags);
		complete(&tinfo->io_thread_done);
		dec_users(cs);
		goto unregister;
	}
	thread_id = atomic_inc_return(&tinfo->io_threads_started) - 1;
	iot = tinfo->io_threads[thread_id];
	atomic_inc(&iot->started);
	spin_unlock_irqrestore(&tinfo->io_threads_lock, flags);

	ub.addr = (unsigned long)ti.user_addr;
	ub.size = ti.buffer_size;
	ub.pos = 0;
	ub.used = 0;
	ub.dirty = 0;
	ub.file_pos = 0;

	file = fget((unsigned int)ti.file_fd);
	if (!file) {
		printk(KERN_ERR "%s: ERROR: COW Thread (%d) could not get file handel.\n", TRN_TAG, ti.id);
		printk(KERN_ERR "%s: ERROR: Didsabling trn session (%d) due to file error.\n", TRN_TAG, cs->clone_id);
		invalidate_session(cs, "FILE ERROR");
	}
	adjust_thread_properites(cs->clone_id, thread_id);
	complete(&tinfo->io_thread_done);
	printk(KERN_INFO "%s: INFO: trn_io: Thread(%d) with user space address %p + %d\n", TRN_TAG, thread_id,
	       (void *)(unsigned long)ti.user_addr, ti.buffer_size);

	io_serve(cs, iot, &ub, file);

	// The buffer is dropped unflushed: the session failed or stops, and no
	// request reads its backing files any more.
	if (file)
		kernel_close_file(file);
	dec_users(cs);
unregister:
	remove_cow_thread();
}
