// Snapshot device writes: they change the chunk's copy (made first, with the
// write laid over it, when the chunk has none), never the origin.
#include "control/trn.h"
#include "cow/copy.h"
#include "cow/cow.h"
#include "cow/inflight.h"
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
		int r = virt_mem_io(cs, cl, bio, 1, "virt.write.before_mem_copy");
		if (r != VIRT_WRITTEN_OUT)
			return r;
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
