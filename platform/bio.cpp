// Block requests: allocation, page segments, completion, splitting and
// submission with the per-task pending list.
#include <cstdlib>
#include <initializer_list>

#include "blk_internal.h"
#include "blkdev.h"
#include "hold.h"
#include "perturb.h"
#include "printk.h"
#include "sched.h"

// bi_plat of a request from bio_alloc (freed by its last bio_put) and of the
// halves of a pair (which live in their bio_pair).
static char bio_pool_tag;
static char bio_pair_tag;

// The bio and its segment array come from one zeroed allocation, the array starting right behind
// the struct, so a single free releases both. The caller gets the bio with one reference, and null
// when it asks for more than BIO_MAX_PAGES segments or memory runs out.
struct bio *bio_alloc(gfp_t gfp_mask, unsigned int nr_iovecs, const char *file, int line)
{
	if (gfp_mask & __GFP_WAIT)
		plat_might_sleep(file, line);
	if (nr_iovecs > BIO_MAX_PAGES)
		return NULL;
	if (plat_should_fail(PLAT_ALLOC_BIO))
		return NULL;
	auto *bio = (struct bio *)calloc(1, sizeof(struct bio) + nr_iovecs * sizeof(struct bio_vec));
	if (!bio)
		return NULL;
	// Set in advance because bio_endio only ever clears it: a bio whose bit is already clear
	// completes with -EIO even when 0 is passed.
	bio->bi_flags = 1UL << BIO_UPTODATE;
	bio->bi_max_vecs = nr_iovecs;
	bio->bi_io_vec = (struct bio_vec *)(bio + 1);
	atomic_set(&bio->bi_cnt, 1);
	bio->bi_plat = &bio_pool_tag;
	blk_count_bio(1);
	return bio;
}

void bio_put(struct bio *bio)
{
	if (!atomic_dec_and_test(&bio->bi_cnt))
		return;
	// The halves of a pair are freed with their bio_pair in bio_pair_release, so their last put
	// must free nothing here.
	if (bio->bi_plat == &bio_pool_tag) {
		free(bio);
		blk_count_bio(-1);
	}
}

// Takes all of len or nothing, returning len or 0. The limits are those of the device in bi_bdev
// at the time of the call, so it has to be set first.
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	struct queue_limits lim;
	if (!len)
		return 0;
	blk_device_limits(bio->bi_bdev, &lim);
	// With max_sectors 255, a bio of 31 pages (126976 bytes, 248 sectors) refuses another 4096
	// bytes, as that would make 256.
	if (((bio->bi_size + (u64)len) >> SECTOR_SHIFT) > lim.max_sectors)
		return 0;
	if (bio->bi_vcnt) {
		struct bio_vec *prev = &bio->bi_io_vec[bio->bi_vcnt - 1];
		// Data that continues the last segment in the same page extends it and uses no new slot,
		// so this can succeed even when bi_vcnt has reached bi_max_vecs.
		if (prev->bv_page == page && prev->bv_offset + prev->bv_len == offset &&
		    prev->bv_len + (u64)len <= lim.max_segment_size) {
			prev->bv_len += len;
			bio->bi_size += len;
			return (int)len;
		}
	}
	if (bio->bi_vcnt >= bio->bi_max_vecs || bio->bi_vcnt + 1U > lim.max_segments || len > lim.max_segment_size)
		return 0;
	struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt];
	bv->bv_page = page;
	bv->bv_len = len;
	bv->bv_offset = offset;
	bio->bi_vcnt++;
	bio->bi_phys_segments = bio->bi_vcnt;
	bio->bi_size += len;
	return (int)len;
}

void bio_endio(struct bio *bio, int error)
{
	plat_perturb_point(PERTURB_COMPLETE);
	if (error)
		clear_bit(BIO_UPTODATE, &bio->bi_flags);
	else if (!test_bit(BIO_UPTODATE, &bio->bi_flags))
		error = -EIO;
	if (bio->bi_end_io) {
		plat_enter_completion_context();
		// The bio is not touched after the callback, which may drop the last reference.
		bio->bi_end_io(bio, error);
		plat_exit_completion_context();
	}
}

// ---- split pairs ----

void bio_pair_release(struct bio_pair *bp)
{
	if (!atomic_dec_and_test(&bp->cnt))
		return;
	// The master completes only after both halves and the holder of the pair have let go. Its
	// error is read from bp, so the free must come later.
	bio_endio(bp->master, __atomic_load_n(&bp->error, __ATOMIC_SEQ_CST));
	free(bp);
	blk_count_bio(-1);
}

// Completion of either half: keeps the first error, drops the half's reference.
static void bio_pair_end(struct bio *bi, int err)
{
	auto *bp = (struct bio_pair *)bi->bi_private;
	if (err) {
		int none = 0;
		// Swaps only while the stored error is still 0, so when both halves fail, even at once,
		// the later one cannot overwrite the first.
		__atomic_compare_exchange_n(&bp->error, &none, err, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	}
	bio_pair_release(bp);
}

// Splits a single-segment bio without copying data: 4096 bytes split at 3 sectors give halves of
// 1536 and 2560 bytes, the second starting 3 sectors and 1536 page bytes further on. Null when
// either half would be empty.
struct bio_pair *bio_split(struct bio *bi, int first_sectors)
{
	if (bi->bi_vcnt != 1 || bi->bi_idx != 0 || first_sectors <= 0 ||
	    ((u64)first_sectors << SECTOR_SHIFT) >= bi->bi_size)
		return NULL;
	if (plat_should_fail(PLAT_ALLOC_BIO))
		return NULL;
	auto *bp = (struct bio_pair *)calloc(1, sizeof(struct bio_pair));
	if (!bp)
		return NULL;
	unsigned int first = (unsigned int)first_sectors << SECTOR_SHIFT;
	bp->bio1 = *bi;
	bp->bio2 = *bi;
	bp->bv1 = bi->bi_io_vec[0];
	bp->bv2 = bi->bi_io_vec[0];
	bp->bv1.bv_len = first;
	bp->bv2.bv_offset += first;
	bp->bv2.bv_len -= first;
	bp->bio1.bi_size = first;
	bp->bio2.bi_size = bi->bi_size - first;
	bp->bio2.bi_sector += first_sectors;
	bp->bio1.bi_io_vec = &bp->bv1;
	bp->bio2.bi_io_vec = &bp->bv2;
	// The struct copies still carry the master's link, callback and reference count, which must be
	// replaced so that each half reports to the pair.
	for (struct bio *half : {&bp->bio1, &bp->bio2}) {
		half->bi_next = NULL;
		half->bi_flags = 1UL << BIO_UPTODATE;
		half->bi_max_vecs = 1;
		half->bi_phys_segments = 1;
		atomic_set(&half->bi_cnt, 1);
		half->bi_end_io = bio_pair_end;
		half->bi_private = bp;
		half->bi_plat = &bio_pair_tag;
	}
	// One reference for each half and one for the caller, who drops it with bio_pair_release.
	atomic_set(&bp->cnt, 3);
	bp->master = bi;
	blk_count_bio(1);
	return bp;
}

// ---- submission ----

// Ends a request that cannot be submitted; true when it may go on. Remaps a
// partition request onto its disk.
static bool blk_submit_checks(struct bio *bio)
{
	struct block_device *bdev = bio->bi_bdev;
	struct blk_target t;
	if (!bdev || !blk_lookup_target(bdev, &t)) {
		bio_endio(bio, -EIO);
		return false;
	}
	sector_t nr = bio_sectors(bio);
	// Testing nr first keeps the subtraction from wrapping. On 1000 sectors, 8 sectors at 992 pass
	// and at 993 fail.
	if (nr > t.nr_sects || bio->bi_sector > t.nr_sects - nr) {
		printk(KERN_INFO "attempt to access beyond end of device\n");
		printk(KERN_INFO "%s: rw=%lu, want=%llu, limit=%llu\n", t.name, bio->bi_rw,
		       (unsigned long long)(bio->bi_sector + nr), (unsigned long long)t.nr_sects);
		bio_endio(bio, -EIO);
		return false;
	}
	// Sector 10 of a partition starting at 2048 becomes disk sector 2058. The bio then names the
	// whole disk, so a second pass shifts nothing.
	if (t.whole != bdev) {
		bio->bi_sector += t.start_sect;
		bio->bi_bdev = t.whole;
	}
	return true;
}

// Calls the request function of the request's queue in the calling task.
static void blk_dispatch(struct bio *bio)
{
	// The reference is held until the request function returns, which makes blk_cleanup_queue wait
	// for the call. The queue may have died since the submit checks, hence the second test.
	struct request_queue *q = blk_queue_enter(bio->bi_bdev);
	if (!q) {
		bio_endio(bio, -EIO);
		return;
	}
	// The driver swaps the entry function under the queue lock.
	spin_lock(q->queue_lock);
	::make_request_fn *fn = q->make_request_fn;
	spin_unlock(q->queue_lock);
	// Between reading the function and calling it: a driver that swaps it
	// back meanwhile still sees the call.
	hold_point("blk.dispatch.fn");
	if (fn)
		fn(q, bio);
	else
		bio_endio(bio, -EIO);
	blk_queue_exit(q);
}

void generic_make_request(struct bio *bio)
{
	plat_perturb_point(PERTURB_SUBMIT);
	if (!blk_submit_checks(bio))
		return;
	struct task_struct *tsk = current;
	// A request function is running in this task: the bio is only queued, and the outer loop below
	// dispatches it later, so stacked devices do not recurse.
	if (tsk->bio_list) {
		bio_list_add(tsk->bio_list, bio);
		return;
	}
	struct bio_list pending;
	bio_list_init(&pending);
	tsk->bio_list = &pending;
	do {
		blk_dispatch(bio);
		bio = bio_list_pop(&pending);
	} while (bio);
	// The list lives on this stack frame, so the task must not keep pointing to it.
	tsk->bio_list = NULL;
}

void submit_bio(int rw, struct bio *bio)
{
	bio->bi_rw |= (unsigned long)rw;
	generic_make_request(bio);
}

struct submit_wait {
	struct completion done;
	int error;
};

static void submit_wait_end_io(struct bio *bio, int error)
{
	auto *w = (struct submit_wait *)bio->bi_private;
	// The error is stored before complete, since the waiter's stack frame holding w may vanish
	// once it wakes.
	w->error = error;
	complete(&w->done);
}

// Replaces the bio's bi_private and bi_end_io and leaves its reference to the caller. Must not be
// called while current->bio_list is set: the bio would only be queued, and the task would wait for
// a request it has yet to dispatch itself.
int submit_bio_wait(int rw, struct bio *bio)
{
	struct submit_wait w;
	might_sleep();
	init_completion(&w.done);
	w.error = 0;
	bio->bi_private = &w;
	bio->bi_end_io = submit_wait_end_io;
	submit_bio(rw | (int)REQ_SYNC, bio);
	wait_for_completion(&w.done);
	return w.error;
}
