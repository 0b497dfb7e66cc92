// File copies and I/O thread queues.
#include "fileio/fc.h"

#include "platform/mm.h"
#include "platform/printk.h"
#include "session/session.h"

// Sets up and tears down a session's I/O queues and keeps fc_count in step with its live file
// copies. A serving I/O thread leaves only when that count is zero, so a copy that is never put
// holds it back.
#define TRN_TAG "trn"

int new_io_threads(struct io_thread **io_threads)
{
	for (int i = 0; i < IO_THREADS_MAX; i++) {
		struct io_thread *t = (struct io_thread *)kzalloc(sizeof(*t), GFP_KERNEL);
		if (!t) {
			printk(KERN_ERR "%s: ERROR: Failed to alloc %dth iothread\n", TRN_TAG, i);
			// This walks all 64 slots, so the ones not yet filled must hold null on entry.
			free_io_threads(io_threads);
			return 0;
		}
		INIT_LIST_HEAD(&t->io_list);
		init_waitqueue_head(&t->io_wait);
		atomic_set(&t->started, 0);
		atomic_set(&t->pending_io, 0);
		atomic_set(&t->pending_anon_io, 0);
		t->thread_pos = 0;
		t->gone = 0;
		io_threads[i] = t;
	}
	return 1;
}

void free_io_threads(struct io_thread **io_threads)
{
	for (int i = 0; i < IO_THREADS_MAX; i++) {
		kfree(io_threads[i]);
		io_threads[i] = NULL;
	}
}

struct file_copy *alloc_file_copy(struct cow_session *cs)
{
	struct file_copy *fc = (struct file_copy *)alloc_common(fc_cache, FC_CACHE_SIZE);
	if (fc)
		atomic_inc(&cs->fc_count);
	return fc;
}

void put_file_copy(struct file_copy *fc, struct cow_session *cs)
{
	free_common(fc_cache, fc);
	atomic_dec(&cs->fc_count);
}

void fc_endio(struct file_copy *fc, int status)
{
	if (fc->end_io)
		fc->end_io(fc, status);
}

void cleanup_ic(struct if_chunk *ic, struct cow_session *cs)
{
	struct file_copy *fc, *n;
	list_for_each_entry_safe(fc, n, &ic->fc_list_head, fc_list)
	{
		// Unlinked and completed first, because put_file_copy releases the memory that the list
		// link and end_io still use.
		list_del(&fc->fc_list);
		fc_endio(fc, -EIO);
		put_file_copy(fc, cs);
	}
}
