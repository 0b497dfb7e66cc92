// Chunk copy and the request-local page cache.
#include "cow/copy.h"

#include "control/trn.h"
#include "cow/alloc.h"
#include "cow/pagetree.h"
#include "fileio/fcio.h"
#include "platform/hold.h"
#include "platform/mm.h"
#include "platform/printk.h"
#include "session/session.h"

// Reads a chunk's old contents from the origin into fresh pages and queues them for the backing
// file. copy_chunk drives this: it reserves a slot, builds read requests paired with file copies
// on the in-flight record, issues them, waits, merges a request's data if given one, and submits.
// An optional page tree answers reads without the device and is filled from finished ones. While
// the pages hang on the in-flight record, data can be copied between them and a request in either
// direction.
#define COW_PAGE_SECTORS (PAGE_SIZE >> COW_SECTOR_SHIFT)

void set_chunk_pos(struct cow_session *cs, struct cow_chunk *cc, u64 chunk)
{
	unsigned long flags;
	// Reading and advancing pos under one lock keeps two parallel copies from getting the same
	// slot. A copy that fails later does not give its slot back.
	spin_lock_irqsave(&cs->pos_lock, flags);
	cc->old_chunk = chunk;
	cc->new_chunk = cs->pos;
	cs->pos++;
	spin_unlock_irqrestore(&cs->pos_lock, flags);
}

struct bio *alloc_bio(unsigned int nr)
{
	struct bio *bio = bio_alloc(GFP_NOIO, nr);
	if (!bio)
		bio = bio_alloc(GFP_NOIO, nr);
	return bio;
}

struct page *alloc_one_page(void)
{
	struct page *page = alloc_page(GFP_NOFS | __GFP_NOWARN | __GFP_REPEAT);
	// The second try adds __GFP_HIGH, which lets it dip into the emergency reserves.
	if (!page)
		page = alloc_page(GFP_NOFS | __GFP_NOWARN | __GFP_REPEAT | __GFP_HIGH);
	return page;
}

// Counts, marks and charges a fresh copy page. Does not sleep.
static void charge_copy_page(struct page *page)
{
	atomic_inc(&total_cow_pages);
	// The page's own address marks it as charged; free_copy_page discharges only marked pages, so
	// the dirty count stays balanced.
	set_page_private(page, (unsigned long)page);
	for (int i = 0; i < COW_PAGE_CHARGES; i++)
		inc_zone_page_state(page, NR_FILE_DIRTY);
}

// Discharges (when marked), frees and uncounts a copy page. Does not sleep.
static void free_copy_page(struct page *page)
{
	if (page_private(page) == (unsigned long)page) {
		for (int i = 0; i < COW_PAGE_CHARGES; i++)
			dec_zone_page_state(page, NR_FILE_DIRTY);
		set_page_private(page, 0);
	}
	__free_page(page);
	atomic_dec(&total_cow_pages);
}

void cow_bio_endIO(struct bio *bio, int err)
{
	struct file_copy *fc = (struct file_copy *)bio->bi_private;
	// err is not looked at here; the waiter in copy_chunk learns of a failure from the request's
	// BIO_UPTODATE flag.
	complete(&fc->event);
}

void fc_copy_end_io(struct file_copy *fc, int status)
{
	struct bio *bio = fc->bio;
	if (!bio)
		return;
	// Cleared before the pages are freed, so a second call for the same file copy returns early
	// instead of freeing them again.
	fc->bio = NULL;
	for (unsigned int i = 0; i < bio->bi_vcnt; i++)
		free_copy_page(bio->bi_io_vec[i].bv_page);
	bio_put(bio);
}

int read_from_page_cache(struct rb_root *tree, struct bio *req)
{
	if (!tree)
		return 0;
	for (unsigned int i = 0; i < req->bi_vcnt; i++) {
		struct bio_vec *bv = &req->bi_io_vec[i];
		struct page *cached = rb_search(tree, req->bi_sector + COW_PAGE_SECTORS * i);
		// All or nothing: pages already filled before a miss are simply overwritten by the device
		// read that follows.
		if (!cached)
			return 0;
		memcpy((char *)page_address(bv->bv_page) + bv->bv_offset, page_address(cached), PAGE_SIZE);
	}
	bio_endio(req, 0);
	return 1;
}

void cache_pages(struct rb_root *tree, struct bio *req, sector_t end)
{
	if (!tree)
		return;
	for (unsigned int i = 0; i < req->bi_vcnt; i++) {
		struct bio_vec *bv = &req->bi_io_vec[i];
		sector_t key = req->bi_sector + COW_PAGE_SECTORS * i;
		struct rb_cache *node;
		struct page *page;
		// Only pages wholly inside the partition are cached. With 8-sector pages and end 1004, key
		// 1000 is refused because it would reach 1008.
		if (key + COW_PAGE_SECTORS > end)
			return;
		if (rb_search(tree, key))
			continue;
		node = alloc_rb_cache();
		if (!node) {
			printk(KERN_ERR "%s: ERROR: Could not allocate rb page cache for chunk cache.\n", TRN_TAG);
			// Running out of memory only ends the caching; the chunk copy itself goes on.
			return;
		}
		page = alloc_one_page();
		if (!page) {
			printk(KERN_ERR "%s: ERROR: Could not allocate rb page for chunk cache.\n", TRN_TAG);
			put_rb_cache(node);
			return;
		}
		memcpy(page_address(page), (char *)page_address(bv->bv_page) + bv->bv_offset, PAGE_SIZE);
		node->n = key;
		node->p = page;
		rb_insert(tree, node);
	}
}

u32 bvec_to_if_bvec(struct bio_vec *a, u64 p, struct bio_vec *b, u64 q, int dir)
{
	// Finds the common part of two buffers starting at bytes p and q. For p = 4096, q = 6144 and
	// both 4096 long, off_a is 2048, off_b is 0 and n is 2048. Buffers that do not meet give n =
	// 0.
	u64 off_a = p < q ? q - p : 0;
	u64 off_b = p > q ? p - q : 0;
	u64 left_a = a->bv_len > off_a ? a->bv_len - off_a : 0;
	u64 left_b = b->bv_len > off_b ? b->bv_len - off_b : 0;
	u64 n = left_a < left_b ? left_a : left_b;
	char *addr_a = (char *)page_address(a->bv_page) + a->bv_offset + off_a;
	char *addr_b = (char *)page_address(b->bv_page) + b->bv_offset + off_b;
	if (dir == 1)
		memcpy(addr_b, addr_a, n);
	else
		memcpy(addr_a, addr_b, n);
	return (u32)n;
}

u32 bvec_to_if_chunk(struct cow_session *cs, struct if_chunk *ic, struct bio_vec *slot, u64 p, int dir)
{
	struct file_copy *fc;
	u32 total = 0;
	list_for_each_entry(fc, &ic->fc_list_head, fc_list)
	{
		u64 q = (u64)fc->disk_start;
		for (unsigned int j = 0; j < fc->bio->bi_vcnt; j++) {
			struct bio_vec *b = &fc->bio->bi_io_vec[j];
			// Tests for at least one shared byte; ranges that merely touch, such as p + bv_len
			// equal to q, do not count.
			bool overlap = (p < q && p + slot->bv_len > q) || p == q || (p > q && p < q + b->bv_len);
			if (overlap)
				total += bvec_to_if_bvec(slot, p, b, q, dir);
			q += b->bv_len;
		}
	}
	return total;
}

u32 io_on_if_chunk(struct cow_session *cs, struct if_chunk *ic, struct cow_chunk *cc, struct bio *req, int dir)
{
	// No start_sect is subtracted, while the file copies are placed by bytes from the partition
	// start, so req must carry partition-relative sectors.
	u64 p = req->bi_sector << cs->sector_shift;
	u32 total = 0;
	for (unsigned int i = 0; i < req->bi_vcnt; i++) {
		struct bio_vec *slot = &req->bi_io_vec[i];
		total += bvec_to_if_chunk(cs, ic, slot, p, dir);
		p += slot->bv_len;
	}
	return total;
}

// Completes and releases every file copy of ic (their pages and requests go
// with them). Does not sleep.
static void release_copies(struct cow_session *cs, struct if_chunk *ic)
{
	struct file_copy *fc, *n;
	list_for_each_entry_safe(fc, n, &ic->fc_list_head, fc_list)
	{
		list_del(&fc->fc_list);
		fc_endio(fc, -EIO);
		put_file_copy(fc, cs);
	}
}

// Zeroes bytes [from, to) of req's pages: the part past the partition end
// that no read fills. Does not sleep.
static void zero_tail(struct bio *req, unsigned int from, unsigned int to)
{
	unsigned int at = 0;
	for (unsigned int i = 0; i < req->bi_vcnt && at < to; i++) {
		struct bio_vec *bv = &req->bi_io_vec[i];
		unsigned int s = at, e = at + bv->bv_len;
		if (e > from) {
			// For two 4096-byte pages and the range 6144 to 8192, the first page is skipped and
			// the second is cleared from its offset 2048 on.
			unsigned int lo = s > from ? s : from;
			unsigned int hi = e < to ? e : to;
			memset((char *)page_address(bv->bv_page) + bv->bv_offset + (lo - s), 0, hi - lo);
		}
		at = e;
	}
}

// Issues the read of one copy request: from the cache, or clipped to the partition
// end and read through mrf (a request wholly past the end completes at once
// with zero pages). It may sleep.
static void issue_copy_read(struct cow_session *cs, struct file_copy *fc, struct request_queue *q,
			    make_request_fn *mrf, struct rb_root *tree)
{
	struct bio *bio = fc->bio;
	sector_t end = cs->part.start_sect + cs->part.nr_sects;
	sector_t s = bio->bi_sector;

	// Saved before clipping, because copy_chunk restores the full size once the read has
	// completed.
	fc->saved_size = bio->bi_size;
	if (read_from_page_cache(tree, bio))
		return;
	if (s >= end) {
		bio->bi_size = 0;
	} else if (s + bio->bi_size / 512 > end) {
		// Cuts off the sectors past the end: a 65536-byte read at sector 1000 with end 1100 is 28
		// sectors too long and shrinks to 51200 bytes.
		bio->bi_size -= (unsigned int)((s + bio->bi_size / 512 - end) * 512);
		if (bio->bi_size > fc->saved_size)
			bio->bi_size = 0;
	}
	if (bio->bi_size < fc->saved_size)
		zero_tail(bio, bio->bi_size, fc->saved_size);
	// An empty request does not go to the device, so it must be completed here or copy_chunk would
	// wait for its event forever.
	if (bio->bi_size == 0)
		bio_endio(bio, 0);
	else
		mrf(q, bio);
}

// Returns the new record with the chunk's data submitted for file I/O, or null after undoing the
// copies and invalidating the session. req and counter are optional, but the merge needs both. It
// sleeps while the reads run.
struct cow_chunk *copy_chunk(struct cow_session *cs, struct if_chunk *ic, struct block_device *bdev,
			     make_request_fn *mrf, struct rb_root *tree, struct bio *req, u32 *counter)
{
	u64 c = ic->chunk;
	struct request_queue *q = NULL;
	struct cow_chunk *cc = NULL;
	struct bio *bio = NULL;
	struct file_copy *fc = NULL;
	struct page *page = NULL;
	sector_t done = 0;
	bool read_failed = false;

	// The in-flight record is made, session_work_lock is free, no file copy exists yet.
	hold_point("cow.copy.before_copies");
	if (!bdev) {
		printk(KERN_ERR "%s: ERROR: Can not copy chunk without block device!\n", TRN_TAG);
		invalidate_session(cs, "COPY CHUNK ERROR");
		goto fail;
	}
	q = bdev_get_queue(bdev);
	if (!q) {
		printk(KERN_ERR "%s: ERROR: Can not copy chunk without request queue!\n", TRN_TAG);
		invalidate_session(cs, "COPY CHUNK ERROR");
		goto fail;
	}
	cc = alloc_cow_chunk();
	if (!cc) {
		printk(KERN_ERR "%s: ERROR: Could not allocate cow chunk!\n", TRN_TAG);
		goto fail;
	}
	set_chunk_pos(cs, cc, c);
	ic->cc = cc;

	while (done < cs->chunk_size) {
		if (!bio) {
			bio = alloc_bio(COW_COPY_BIO_PAGES);
			if (!bio) {
				printk(KERN_ERR "%s: ERROR: Could not allocate copy bio!\n", TRN_TAG);
				goto fail;
			}
			fc = alloc_file_copy(cs);
			if (!fc) {
				printk(KERN_ERR "%s: ERROR: Could not allocate file copy!\n", TRN_TAG);
				// The request is not yet tied to a file copy on the list, so release_copies cannot
				// reach it and it must be dropped here.
				bio_put(bio);
				goto fail;
			}
			bio->bi_rw = READ;
			bio->bi_end_io = cow_bio_endIO;
			bio->bi_bdev = bdev;
			// Chunk 2 with done 0 and start_sect 2048 is byte 131072, thus sector 256 in the
			// partition and 2304 on the device.
			bio->bi_sector = ((cs->chunk_size * c + done) >> cs->sector_shift) + cs->part.start_sect;
			bio->bi_private = fc;
			init_fc(fc, cc, bio, cs->chunk_size, cs->part.start_sect, cs->sector_shift, fc_copy_end_io, 1);
			// Adding at the tail keeps device order, and from here on the failure path releases
			// the request through this list.
			list_add_tail(&fc->fc_list, &ic->fc_list_head);
		}
		if (!page) {
			page = alloc_one_page();
			if (!page) {
				printk(KERN_ERR "%s: ERROR: failed to allocate page after %d tries.  currently have %d pages allocated.\n",
				       TRN_TAG, COW_PAGE_TRIES, atomic_read(&total_cow_pages));
				goto fail;
			}
			charge_copy_page(page);
		}
		if (!fc_add_page(fc, page)) {
			// A request that takes not even one page would never end the loop.
			if (bio->bi_vcnt == 0) {
				printk(KERN_ERR "%s: ERROR: Can not copy chunk: the device takes no page per request!\n",
				       TRN_TAG);
				invalidate_session(cs, "COPY CHUNK ERROR");
				goto fail;
			}
			// The request is full but stays on the list. page is kept, so the next pass puts the
			// refused page into a new request and done does not skip it.
			bio = NULL;
			fc = NULL;
			continue;
		}
		done += PAGE_SIZE;
		page = NULL;
	}

	// Every read is issued before the first wait, so they run in parallel.
	list_for_each_entry(fc, &ic->fc_list_head, fc_list)
		issue_copy_read(cs, fc, q, mrf, tree);
	list_for_each_entry(fc, &ic->fc_list_head, fc_list)
	{
		struct bio *b = fc->bio;
		// Waits for each read even after one has failed, since the failure path frees pages the
		// device could still be writing to.
		wait_for_completion(&fc->event);
		// The device consumed the request; the whole chunk goes to the file.
		b->bi_sector = (sector_t)(fc->disk_start >> cs->sector_shift) + cs->part.start_sect;
		b->bi_idx = 0;
		b->bi_size = fc->saved_size;
		if (!bio_flagged(b, BIO_UPTODATE))
			read_failed = true;
		else
			cache_pages(tree, b, cs->part.start_sect + cs->part.nr_sects);
	}
	if (read_failed) {
		printk(KERN_ERR "%s: ERROR: could not read chunk %llu from the origin device.\n", TRN_TAG,
		       (unsigned long long)c);
		invalidate_session(cs, "COPY CHUNK ERROR");
		goto fail;
	}

	// The request's data goes over the old contents before the submit, so the file I/O starts with
	// the merged chunk.
	if (req && counter)
		*counter += io_on_if_chunk(cs, ic, cc, req, 1);

	// This reference is taken before the record is handed over, so the count already covers the
	// file I/O when that begins.
	atomic_inc(&ic->count);
	submit_ic_file_io(ic, cs);
	return cc;

fail:
	// page is still set only if no request took it; attached pages go with their file copies, so
	// none is freed twice.
	if (page)
		free_copy_page(page);
	release_copies(cs, ic);
	if (cc) {
		// The in-flight record outlives this failure, so its pointer is cleared before the chunk
		// record is freed.
		ic->cc = NULL;
		free_cow_chunk(cc);
	}
	printk(KERN_ERR "%s: ERROR: could not copy chunk %llu.\n", TRN_TAG, (unsigned long long)c);
	invalidate_session(cs, "OUT OF MEMORY");
	return NULL;
}
