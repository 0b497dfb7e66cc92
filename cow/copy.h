// Copying a chunk's old contents into memory before a write changes them,
// the request-local cache of origin pages shared by the copies of several
// sessions, and moving data between a request and a chunk's copy pages.
#pragma once

#include "cow/chunk.h"
#include "fileio/fc.h"
#include "platform/blkdev.h"
#include "platform/rbtree.h"

struct cow_session;

// Copy request and copy-page geometry.
#define COW_COPY_BIO_PAGES 16
#define COW_PAGE_CHARGES 3      // NR_FILE_DIRTY charges per copy page
#define COW_PAGE_TRIES 2        // attempts of alloc_one_page

// Under pos_lock: cc->old_chunk = chunk, cc->new_chunk = the session's copy
// count (a provisional slot), and the count goes up. Does not sleep.
void set_chunk_pos(struct cow_session *cs, struct cow_chunk *cc, u64 chunk);

// Reads chunk ic->chunk of the origin (through mrf on bdev's queue, or from
// tree when it holds the pages) into fresh copy pages on file copies linked
// to ic, lays a snapshot write req over them when given (adding the bytes
// moved to *counter), and queues ic to its I/O thread with one more
// reference for it. Returns the new cow_chunk (also in ic->cc), which the
// caller links into the chunk table before it releases ic's semaphores.
// On failure returns null with the session invalidated, ic->cc null and
// every file copy, page and request of the attempt released. The caller
// holds a reference on ic and its semaphores, and no spin lock. It may sleep.
struct cow_chunk *copy_chunk(struct cow_session *cs, struct if_chunk *ic, struct block_device *bdev,
			     make_request_fn *mrf, struct rb_root *tree, struct bio *req, u32 *counter);

// A request with room for nr page slots (no I/O started), one retry; null
// when both attempts fail. It may sleep.
struct bio *alloc_bio(unsigned int nr);
// One page (no file-system entry), then a second attempt that may use the
// emergency reserves; null when both fail. It may sleep.
struct page *alloc_one_page(void);
// Completion of a copy read: signals the event of the request's file copy.
// Runs in completion context. Does not sleep.
void cow_bio_endIO(struct bio *bio, int err);
// Completion of a copy-on-write file copy: detaches its request and frees
// the request and its copy pages (discharging marked ones), lowering
// total_cow_pages. Does not sleep.
void fc_copy_end_io(struct file_copy *fc, int status);

// Fills every slot of req from tree and completes req; 1 then (also for a
// request without slots). 0 when tree is null or a page is missing. Does
// not sleep.
int read_from_page_cache(struct rb_root *tree, struct bio *req);
// Caches a copy of every slot page of req not yet in tree, keyed by the
// request's first sector + 8 per slot, that lies wholly before sector end:
// the slots past it were not read from the device (the zeroes past a
// partition's end) and are no other session's origin. Stops at the first
// allocation failure (logged). Nothing when tree is null. It may sleep.
void cache_pages(struct rb_root *tree, struct bio *req, sector_t end);

// Moves data where req's slots and ic's copy pages overlap: dir 1 from req
// into the copy, 0 from the copy into req. req's sectors count from the
// start of the image. Returns the bytes moved. Does not sleep.
u32 io_on_if_chunk(struct cow_session *cs, struct if_chunk *ic, struct cow_chunk *cc, struct bio *req, int dir);
// The per-slot step: slot at image byte p against every copy slot of ic.
u32 bvec_to_if_chunk(struct cow_session *cs, struct if_chunk *ic, struct bio_vec *slot, u64 p, int dir);
// Copies the overlap of slot a (at byte p) and copy slot b (at byte q).
u32 bvec_to_if_bvec(struct bio_vec *a, u64 p, struct bio_vec *b, u64 q, int dir);
