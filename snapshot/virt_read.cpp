// Snapshot device reads: from the origin under the write-lock protocol, from
// in-memory copy pages, or from the backing file of the chunk's I/O thread.
#include "control/trn.h"
#include "cow/alloc.h"
#include "cow/copy.h"
#include "cow/cow.h"
#include "cow/inflight.h"
#include "cow/wlock.h"
#include "fileio/fcio.h"
#include "platform/hold.h"
#include "platform/printk.h"
#include "session/registry.h"
#include "session/session.h"
#include "snapshot/virt.h"

void vrt_bio_endIO(struct bio *bio, int err)
{
	struct saved_info *si = (struct saved_info *)bio->bi_private;
	struct cow_session *cs = si->cs;

	if (si->rbwl)
		wl_reader_complete(cs, si->rbwl);
	bio->bi_bdev = si->bi_bdev;
	bio->bi_end_io = si->bi_end_io;
	bio->bi_private = si->bi_private;
	bio->bi_size = si->bi_size;
	bio->bi_sector = si->bi_sector;
	bio->bi_idx = si->bi_idx;
	// A request the origin failed has lost BIO_UPTODATE: it ends with -5.
	bio_endio(bio, 0);
	put_saved_info(si);
	dec_users(cs);
}

void virt_fc_end_io(struct file_copy *fc, int err) { bio_endio(fc->bio, err); }

int virt_queue_file_io(struct cow_session *cs, struct cow_chunk *cc, struct bio *bio, unsigned long rw)
{
	struct if_chunk *aic = alloc_anon_if_chunk(cc);
	struct file_copy *fc = alloc_file_copy(cs);

	if (!aic || !fc) {
		if (fc)
			put_file_copy(fc, cs);
		if (aic)
			free_if_chunk(aic);
		invalidate_session(cs, "OUT OF MEMORY");
		return -1;
	}
	init_fc(fc, cc, bio, cs->chunk_size, 0, cs->sector_shift, virt_fc_end_io, rw);
	list_add_tail(&fc->fc_list, &aic->fc_list_head);
	// The queue takes the record's one reference.
	submit_ic_file_io(aic, cs);
	return 0;
}

// The origin path: the piece goes to the target disk's saved function at the
// partition's sectors, its write-lock count (if any) and a user count on
// the session held until it completes. It may sleep (the device's function).
static int virt_read_origin(struct handle_io *hio)
{
	struct chunk_list *cl = hio->cl;
	struct cow_session *cs = hio->cs;
	struct bio *bio = hio->bio;
	struct request_queue *q;
	struct saved_info *si;

	if (cl->ic) {
		put_and_dec_if(cs, cl->ic);
		cl->ic = NULL;
	}
	q = bdev_get_queue(hio->bdev);
	if (!q) {
		printk(KERN_ERR "%s: ERROR: could not get target queue for read.\n", TRN_TAG);
		invalidate_session(cs, "GET QUEUE ERROR");
		return -1;
	}
	si = alloc_saved_info();
	if (!si) {
		invalidate_session(cs, "OUT OF MEMORY");
		return -1;
	}
	si->bi_bdev = bio->bi_bdev;
	si->bi_end_io = bio->bi_end_io;
	si->bi_private = bio->bi_private;
	si->bi_size = bio->bi_size;
	si->bi_sector = bio->bi_sector;
	si->bi_idx = bio->bi_idx;
	inc_users(cs);
	si->cs = cs;
	si->rbwl = cl->rbwl;
	cl->rbwl = NULL;  // the completion ends the count now

	bio->bi_end_io = vrt_bio_endIO;
	bio->bi_private = si;
	bio->bi_bdev = hio->bdev;
	bio->bi_sector += cs->part.start_sect;
	// Registered as a reader, not yet reading: writes of the chunk must wait.
	hold_point("virt.read.before_origin");
	doMRF(q, hio->mrf, bio);
	return 0;
}

int virt_wait_for_copy(struct cow_session *cs, struct chunk_list *cl)
{
	struct if_chunk *ic = cl->ic;
	unsigned long flags;

	// The creator holds virt_lock until its copy is queued.
	trn_down(&ic->virt_lock);
	trn_up(&ic->virt_lock);
	spin_lock_irqsave(&cs->chunk_lock, flags);
	cl->cc = get_cow_chunk(&cs->chunk_table, cl->chunk);
	spin_unlock_irqrestore(&cs->chunk_lock, flags);
	if (cl->cc)
		return 0;
	invalidate_session(cs, "NO CHUNK");
	put_and_dec_if(cs, ic);
	cl->ic = NULL;
	return -1;
}

int virt_mem_io(struct cow_session *cs, struct chunk_list *cl, struct bio *bio, int dir, const char *hold)
{
	struct if_chunk *ic = cl->ic;

	if (!cl->cc && virt_wait_for_copy(cs, cl))
		return -1;
	hold_point(hold);
	trn_down(&ic->virt_lock);
	if (atomic_read(&ic->processed) < 1) {
		// A write changes the pages: the I/O thread writes them out later.
		u32 n = io_on_if_chunk(cs, ic, cl->cc, bio, dir);
		trn_up(&ic->virt_lock);
		put_and_dec_if(cs, ic);
		cl->ic = NULL;
		// Pages that a clean-up failed and freed (processed stays 0)
		// move less than the piece: it has not been read, or the write
		// is lost.
		if (n < bio->bi_size)
			return -1;
		bio_endio(bio, 0);
		return (int)n;
	}
	trn_up(&ic->virt_lock);
	put_and_dec_if(cs, ic);
	cl->ic = NULL;
	return VIRT_WRITTEN_OUT;
}

int handle_virt_read(struct handle_io *hio)
{
	struct chunk_list *cl = hio->cl;
	struct cow_session *cs = hio->cs;
	struct bio *bio = hio->bio;

	if (cl->rbwl || !is_valid_session(cs))
		return virt_read_origin(hio);

	if (cl->ic) {
		int r = virt_mem_io(cs, cl, bio, 0, "virt.read.before_mem_copy");
		if (r != VIRT_WRITTEN_OUT)
			return r;
	}

	// Without a copy and without a write-lock count (its record could not
	// be made) the chunk can be read from nowhere safely.
	if (!cl->cc)
		return -1;
	return virt_queue_file_io(cs, cl->cc, bio, 0);
}
