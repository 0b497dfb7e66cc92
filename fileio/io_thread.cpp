// I/O worker threads.
#include "fileio/io_thread.h"

#include "control/trn.h"
#include "cow/inflight.h"
#include "fileio/fc.h"
#include "session/session.h"

void runIOCleanup(struct cow_session *cs)
{
	struct io_thread_info *ti = cs->thread_info;
	struct if_chunk *ic, *n;
	unsigned long flags;
	LIST_HEAD(detached);

	// Taking virt_lock may sleep: detach under the lock, fail afterwards.
	spin_lock_irqsave(&ti->io_threads_lock, flags);
	for (int i = 0; i < IO_THREADS_MAX; i++) {
		if (ti->io_threads[i])
			list_splice_tail_init(&ti->io_threads[i]->io_list, &detached);
	}
	spin_unlock_irqrestore(&ti->io_threads_lock, flags);

	list_for_each_entry_safe(ic, n, &detached, submit_list)
	{
		// Every queued chunk is bound (its queue is cc->thread) and counted
		// there; the count falls with the chunk, as when a thread carries it
		// out, so that a thread that takes the queue later can leave.
		struct io_thread *t = ti->io_threads[ic->cc->thread];
		list_del_init(&ic->submit_list);
		down(&ic->virt_lock);
		trn_lock_signal();
		cleanup_ic(ic, cs);
		up(&ic->virt_lock);
		atomic_dec(ic->anon ? &t->pending_anon_io : &t->pending_io);
		put_and_dec_if(cs, ic);
	}
}
