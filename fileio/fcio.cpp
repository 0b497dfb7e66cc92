// File copies: building, binding, submission and transfer.
#include "fileio/fcio.h"

#include "cow/inflight.h"
#include "platform/printk.h"
#include "session/session.h"

// Takes a file copy from its request to the backing file. init_fc and fc_add_page fill it,
// submit_ic_file_io fixes the chunk's queue and slot, and do_file_io later moves the data in that
// queue's thread. The file offset depends on the slot, so it is computed last.
#define TRN_TAG "trn"
// The direction bits a transfer keeps: write and read-ahead.
#define FC_RW_MASK 0x2001UL

void init_fc(struct file_copy *fc, struct cow_chunk *cc, struct bio *bio, sector_t chunk_size,
	     sector_t sector_offset, sector_t sector_shift, file_copy_end_io *end_io, unsigned long rw)
{
	fc->bio = bio;
	fc->cc = cc;
	fc->end_io = end_io;
	fc->rw = rw;
	init_completion(&fc->event);
	// With sector_offset 2048 and a shift of 9, sector 2056 gives 8 << 9 = 4096.
	fc->disk_start = (loff_t)((bio->bi_sector - sector_offset) << sector_shift);
}

int fc_add_page(struct file_copy *fc, struct page *page)
{
	int added = bio_add_page(fc->bio, page, PAGE_SIZE, 0);
	fc->size = fc->bio->bi_size;
	return added;
}

void calc_fc_file_start(struct file_copy *fc, sector_t chunk_size)
{
	// With 65536-byte chunks, old_chunk 10, new_chunk 3 and disk_start 659456, this is 196608 +
	// 659456 - 655360 = 200704, which is 4096 bytes into slot 3.
	fc->file_start = (loff_t)(chunk_size * fc->cc->new_chunk + fc->disk_start - chunk_size * fc->cc->old_chunk);
}

void submit_ic_file_io(struct if_chunk *ic, struct cow_session *cs)
{
	struct io_thread_info *ti = cs->thread_info;
	struct cow_chunk *cc = ic->cc;
	struct io_thread *t;
	unsigned long flags;

	spin_lock_irqsave(&ti->io_threads_lock, flags);
	// A bound chunk keeps its queue and slot even if more threads start later. With 4 started,
	// old_chunk 10 goes to queue 2; with none, mod gives queue 0.
	if (cc->thread < 0) {
		cc->thread = (int)mod(cc->old_chunk, (u64)atomic_read(&ti->io_threads_started));
		t = ti->io_threads[cc->thread];
		cc->new_chunk = t->thread_pos++;
	}
	if (cc->thread < 0) {
		printk(KERN_ERR "%s: ERROR: chunk without thread!\n", TRN_TAG);
		BUG();
	}
	t = ti->io_threads[cc->thread];
	if (t->gone) {
		// The thread's leave test saw no copy and marked the queue under
		// this lock: queued now, ic would wait for ever and keep every
		// other thread of the session from leaving.
		spin_unlock_irqrestore(&ti->io_threads_lock, flags);
		cleanup_ic(ic, cs);
		put_and_dec_if(cs, ic);
		return;
	}
	list_add_tail(&ic->submit_list, &t->io_list);
	// Counted under the same lock as the append and before the wake, since the thread sleeps and
	// leaves by these counts.
	if (ic->anon)
		atomic_inc(&t->pending_anon_io);
	else
		atomic_inc(&t->pending_io);
	wake_up(&t->io_wait);
	spin_unlock_irqrestore(&ti->io_threads_lock, flags);
}

void io_on_chunk(struct cow_session *cs, struct user_buffer *ub, struct file_copy *fc, struct file *file)
{
	struct bio *bio = fc->bio;
	loff_t off = fc->file_start;

	for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
		struct bio_vec *bv = &bio->bi_io_vec[i];
		ssize_t r;
		// Tested before each segment, so a session failure elsewhere stops a long request midway.
		if (is_error(cs)) {
			fc_endio(fc, -EIO);
			return;
		}
		r = bvec_to_file_f_op((int)(fc->rw & FC_RW_MASK), file, ub, bv, off);
		if (r < (ssize_t)bv->bv_len) {
			printk(KERN_ERR "%s: ERROR: Error while doing IO on file!\n", TRN_TAG);
			invalidate_session(cs, "FILE IO ERROR");
			fc_endio(fc, -EIO);
			return;
		}
		off += r;
	}
	fc_endio(fc, 0);
}

void do_file_io(struct cow_session *cs, struct user_buffer *ub, struct if_chunk *ic, struct file *file)
{
	struct file_copy *fc, *n;
	list_for_each_entry_safe(fc, n, &ic->fc_list_head, fc_list)
	{
		list_del(&fc->fc_list);
		calc_fc_file_start(fc, cs->chunk_size);
		io_on_chunk(cs, ub, fc, file);
		put_file_copy(fc, cs);
	}
}
