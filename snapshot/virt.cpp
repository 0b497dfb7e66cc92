// Snapshot device requests: the entry point, the split at a chunk boundary
// and the preparation of each chunk's entry.
#include "snapshot/virt.h"

#include "control/trn.h"
#include "cow/changes.h"
#include "cow/chunk.h"
#include "cow/cow.h"
#include "cow/inflight.h"
#include "cow/inflight_ref.h"
#include "cow/wlock.h"
#include "intercept/routing.h"
#include "platform/printk.h"
#include "session/cts.h"
#include "session/session.h"
#include "snapshot/clone.h"

int virt_refusal_status(void) { return is_orb_process() ? -EIO : 0; }

void doMRF(struct request_queue *q, make_request_fn *savedMRF, struct bio *bio) { savedMRF(q, bio); }

int prep_chunk_list(struct cow_session *cs, struct chunk_list *cl, int rw)
{
	unsigned long flags;

	// In-flight first: a record leaves the in-flight table only after its
	// copied-chunk record entered the chunk table, and none is made without
	// session_work_lock, so the chunk cannot slip between the two lookups.
	cl->ic = get_and_inc_if(cs, cl->chunk);
	if (cl->ic)
		cl->new_ic = 0;
	spin_lock_irqsave(&cs->chunk_lock, flags);
	cl->cc = get_cow_chunk(&cs->chunk_table, cl->chunk);
	spin_unlock_irqrestore(&cs->chunk_lock, flags);

	if (!rw) {
		if (is_error(cs)) {
			// After a failure every read is served from the origin.
			if (cl->ic) {
				put_and_dec_if(cs, cl->ic);
				cl->ic = NULL;
			}
			cl->cc = NULL;
		} else if (cl->cc || cl->ic) {
			return 0;
		}
		cl->rbwl = wl_reader_register(cs, cl->chunk);
		return 0;
	}

	if (!cl->cc && !cl->ic) {
		struct if_chunk *ic = alloc_if_chunk(cl->chunk);
		if (!ic) {
			printk(KERN_ERR "%s: ERROR: could not allocate new ic for chunk: %llu.\n", TRN_TAG,
			       (unsigned long long)cl->chunk);
			return 0;
		}
		ic->created = 2;
		add_and_inc_if(cs, ic);
		cl->ic = ic;
		cl->new_ic = 1;
	}
	return 0;
}

// Gives back what an entry that will not be served still holds: its count
// on a write-lock record, the semaphores of a record it made without a copy
// (the chunk then has none: the session cannot be trusted any more) and its
// in-flight reference. Does not sleep.
static void virt_release_entry(struct chunk_list *cl)
{
	struct cow_session *cs = cl->cs;

	if (cl->rbwl) {
		wl_reader_complete(cs, cl->rbwl);
		cl->rbwl = NULL;
	}
	if (cl->ic) {
		if (cl->new_ic) {
			invalidate_session(cs, "NO COPY");
			up(&cl->ic->real_lock);
			up(&cl->ic->virt_lock);
			cl->new_ic = 0;
		}
		put_and_dec_if(cs, cl->ic);
		cl->ic = NULL;
	}
}

int __virt_request(struct request_queue *q, struct bio *bio)
{
	int rw = cow_bio_is_write(bio) ? 1 : 0;
	struct chunk_list chunk_listA = {}, chunk_listB = {};
	struct chunk_list *cl, *failed = NULL;
	struct blkdev_replica *clone;
	struct block_device *target;
	struct cow_session *cs;
	struct handle_io hio = {};
	make_request_fn *mrf;
	u64 a, b;
	LIST_HEAD(chunk_list_head);
	LIST_HEAD(lf);

	clone = get_blkdev_replica((int)MINOR(bio->bi_bdev->bd_dev));
	if (!clone) {
		printk(KERN_ERR "%s: ERROR: IO on virtual device without clone!\n", TRN_TAG);
		bio_endio(bio, virt_refusal_status());
		return 0;
	}
	cs = clone->cs;

	if (!is_valid_session(cs)) {
		if (is_orb_process()) {
			bio_endio(bio, -EIO);
			return 0;
		}
		if (cached_io(cs, bio, rw)) {
			bio_endio(bio, 0);
			return 0;
		}
		if (rw) {
			bio_endio(bio, 0);  // dropped: the image is no longer kept
			return 0;
		}
	} else if (rw && cs->cts && !atomic_read(&cs->cts->missed_write)) {
		record_change(cs->cts, bio, 1);
	}

	target = clone->bdev;
	if (!target) {
		bio_endio(bio, virt_refusal_status());
		return 0;
	}
	if (target->bd_contains && target->bd_contains != target)
		target = target->bd_contains;
	mrf = get_mrf_fn(target);
	if (!mrf) {
		bio_endio(bio, virt_refusal_status());
		return 0;
	}

	if (bio->bi_size > VIRT_PAGE_BYTES)
		printk(KERN_ERR "%s: ERROR: bio larger than page, this is bad.\n", TRN_TAG);

	a = get_chunk((u32)cs->sector_shift, cs->chunk_mask, (u32)cs->chunk_shift, bio->bi_sector);
	chunk_listA.chunk = a;
	chunk_listA.cs = cs;
	chunk_listA.bio = bio;
	list_add_tail(&chunk_listA.list, &chunk_list_head);
	b = (u64)bio->bi_sector << cs->sector_shift;
	if (b + bio->bi_size > (a + 1) * cs->chunk_size) {
		struct bio_pair *bp;
		// Only a single-page request can be split; a larger one crossing
		// the boundary would be served wrongly from the first chunk alone.
		if (bio->bi_size > VIRT_PAGE_BYTES || bio->bi_vcnt != 1) {
			bio_endio(bio, -EIO);
			return 0;
		}
		bp = bio_split(bio, (int)((((a + 1) * cs->chunk_size) - b) >> cs->sector_shift));
		if (!bp) {
			bio_endio(bio, -EIO);
			return 0;
		}
		chunk_listA.bio = &bp->bio1;
		chunk_listB.chunk = a + 1;
		chunk_listB.cs = cs;
		chunk_listB.bio = &bp->bio2;
		list_add_tail(&chunk_listB.list, &chunk_list_head);
		// Each half holds the pair until it ends; the request as submitted
		// ends with the second.
		bio_pair_release(bp);
	}

	trn_down(&session_work_lock);
	hio.submitted = 0;
	hio.cs = cs;
	hio.bdev = target;
	hio.mrf = mrf;
	hio.clone = clone;
	hio.lf = &lf;
	list_for_each_entry(cl, &chunk_list_head, list)
		prep_chunk_list(cs, cl, rw);
	trn_up(&session_work_lock);

	list_for_each_entry(cl, &chunk_list_head, list)
	{
		int r;
		// A piece that did not move its data ends with -5 whoever asked:
		// status 0 would hand a reader bytes the image never held.
		if (failed) {
			// Not served after a failure: release it and end its piece.
			virt_release_entry(cl);
			bio_endio(cl->bio, -EIO);
			continue;
		}
		hio.cl = cl;
		hio.bio = cl->bio;
		r = rw ? handle_virt_write(&hio) : handle_virt_read(&hio);
		if (r < 0) {
			failed = cl;
			virt_release_entry(cl);
			bio_endio(cl->bio, -EIO);
		}
	}
	return 0;
}
