// Write interception on origin disks.
#pragma once

#include "cow/alloc.h"
#include "cow/chunk.h"
#include "platform/blkdev.h"
#include "platform/list.h"

struct cow_session;
struct rb_wl;

// One affected chunk of one session, while a request is examined; the
// entries of a request form a private list and never outlive it.
struct chunk_list {
	sector_t chunk;
	struct cow_session *cs;
	struct cow_chunk *cc;  // the copied-chunk record found at examination, or null
	struct if_chunk *ic;   // the in-flight record; the entry holds one reference
	struct rb_wl *rbwl;    // the write-lock record the entry counts on, or null
	struct bio *bio;       // the request (snapshot-device path)
	int new_ic;            // 1 when this request made ic and must copy the chunk
	struct list_head list;
};
static_assert(sizeof(struct chunk_list) <= CL_CACHE_SIZE, "chunk_list must fit an orb_chunk_list_cache object");

// The interception step of every request reaching an intercepted disk:
// copies what the snapshot sessions covering the request still need, records
// the write for change tracking, waits for snapshot reads of its chunks that
// read the origin, and passes the request, unchanged, to the disk's saved
// function; without one the request is ended with -EIO.
// Always returns 0. It may sleep.
int __cow_request(struct request_queue *q, struct bio *bio);

// Appends to list one entry per chunk of bio that cs still has to copy (a
// write) or whose copy is under way (a read or a write), each holding a
// reference on the chunk's in-flight record; a record this request makes is
// linked with its semaphores taken and the entry's new_ic set. Returns the
// entries appended. When an allocation fails the session is invalidated
// ("OUT OF MEMORY"), the entries this call appended are released at once
// (references dropped, semaphores of records it made released) and 0 is
// returned. Needs session_work_lock. It may sleep (no-I/O allocation of an
// in-flight record), and never starts I/O.
int get_affected_chunks(struct cow_session *cs, struct bio *bio, struct list_head *list);

// True when the request may change data: discard, write or write-same.
static inline bool cow_bio_is_write(const struct bio *bio)
{
	return (bio->bi_rw & (REQ_DISCARD | REQ_WRITE | REQ_WRITE_SAME)) != 0;
}
