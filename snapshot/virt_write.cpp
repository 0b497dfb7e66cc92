// Snapshot device writes: they change the chunk's copy (made first, with the
// write laid over it, when the chunk has none), never the origin.
#include "control/trn.h"
#include "cow/copy.h"
#include "cow/cow.h"
#include "cow/inflight.h"
#include "platform/hold.h"
#include "platform/printk.h"
#include "session/session.h"
#include "snapshot/virt.h"

int handle_virt_write(struct handle_io *hio)
{
	struct chunk_list *cl = hio->cl;
	struct cow_session *cs = hio->cs;
	struct bio *bio = hio->bio;
	struct if_chunk *ic = cl->ic;
	unsigned long flags;
	u32 counter = 0;

	if (ic && cl->new_ic) {
		int status = 0;
		cl->cc = copy_chunk(cs, ic, hio->bdev, hio->mrf, NULL, bio, &counter);
		if (cl->cc) {
			// Linked before the semaphores go up: whoever passes them finds it.
			spin_lock_irqsave(&cs->chunk_lock, flags);
			add_cow_chunk(&cs->chunk_table, cl->cc);
			spin_unlock_irqrestore(&cs->chunk_lock, flags);
		} else {
			invalidate_session(cs, "NO COPY");
			status = -EIO;
		}
		up(&ic->real_lock);
		up(&ic->virt_lock);
		cl->new_ic = 0;
		put_and_dec_if(cs, ic);
		cl->ic = NULL;
		bio_endio(bio, status);
		return (int)counter;
	}

	if (ic) {
		if (!cl->cc && virt_wait_for_copy(cs, cl))
			return -1;
		hold_point("virt.write.before_mem_copy");
		down(&ic->virt_lock);
		trn_lock_signal();
		if (atomic_read(&ic->processed) < 1) {
			// The I/O thread writes the changed pages out later.
			u32 n = io_on_if_chunk(cs, ic, cl->cc, bio, 1);
			up(&ic->virt_lock);
			put_and_dec_if(cs, ic);
			cl->ic = NULL;
			// Pages that a clean-up failed and freed (processed stays 0)
			// take less than the piece: the write is lost.
			if (n < bio->bi_size)
				return -1;
			counter += n;
			bio_endio(bio, 0);
			return (int)counter;
		}
		up(&ic->virt_lock);
		put_and_dec_if(cs, ic);
		cl->ic = NULL;
	}

	if (!cl->cc) {
		// Its in-flight record could not be made: there is no copy to
		// change, and the origin must not be written.
		bio_endio(bio, -EIO);
		return 0;
	}
	if (virt_queue_file_io(cs, cl->cc, bio, 1))
		return -1;
	return (int)counter;
}
