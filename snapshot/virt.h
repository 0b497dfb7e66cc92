// Requests of snapshot devices: the image as it was at the freeze, served
// per chunk from the origin, from a chunk's in-memory copy pages or from its
// backing file; writes change only the chunk's copy.
#pragma once

#include "platform/blkdev.h"
#include "platform/list.h"

struct blkdev_replica;
struct chunk_list;
struct cow_session;
struct file_copy;

// The most a simple page cache entry holds, and the entries of a session's
// cache before the least recently used one is reused.
#define VIRT_PAGE_BYTES 4096U
#define SPC_MAX_ENTRIES 2560

// What the entry point hands to the per-chunk handlers; one on the stack of
// each request.
struct handle_io {
	int submitted;            // 0; no handler reads it
	struct cow_session *cs;
	struct chunk_list *cl;    // the entry of the chunk being handled
	struct block_device *bdev;  // target of origin reads and copies: the origin's whole disk
	make_request_fn *mrf;     // the target disk's saved request function
	struct bio *bio;          // the piece of the request inside the current chunk
	struct blkdev_replica *clone;  // no handler reads it
	struct list_head *lf;     // an empty list of the entry point; no handler reads it
};

// Serves one request of a snapshot device, split at a chunk boundary, each
// piece from where the image's data lies. A request on a minor without a
// device, or on an invalid session, is refused (virt_refusal_status), except
// that other processes of an invalid session get a best-effort device: the
// simple page cache, else the origin for reads, and dropped writes. A piece
// a handler could not serve, and any piece after it, ends with -5 for every
// process. Always returns 0; the request completes now or later. It may
// sleep.
int __virt_request(struct request_queue *q, struct bio *bio);

// -5 for the companion agent's processes, 0 for any other. Does not sleep.
int virt_refusal_status(void);

// Fills cl's cc, ic (with one reference), new_ic and rbwl for direction rw
// (0 read, 1 write): a read of a chunk neither copied nor in flight counts
// on the chunk's write-lock record; a write to such a chunk makes its
// in-flight record with both semaphores taken (new_ic 1). Failures to make
// either are logged and leave the field null. Always 0. Needs
// session_work_lock. It may sleep (no-I/O allocations).
int prep_chunk_list(struct cow_session *cs, struct chunk_list *cl, int rw);

// Serves bio from cs's simple page cache (a write always lands there unless
// memory is short): 1 when served, else 0. Only single-segment requests of
// at most one page are cached. Takes the cache's lock. It may sleep.
int cached_io(struct cow_session *cs, struct bio *bio, int rw);

// For an entry whose in-flight record's creator had not finished its copy at
// preparation: waits for the creator (virt_lock), then finds the chunk's copy.
// 0 with cl->cc set; -1 when there is none, with the session failed ("NO
// CHUNK") and the entry's reference dropped. It may sleep.
int virt_wait_for_copy(struct cow_session *cs, struct chunk_list *cl);

// What virt_mem_io returns when the I/O thread has written the chunk's copy
// pages out: the piece is to be served from the backing file.
#define VIRT_WRITTEN_OUT (-2)

// The in-memory path of a piece whose chunk has an in-flight record
// (cl->ic): waits for the record's creator when the copy was not found yet
// (virt_wait_for_copy), then, under the record's virt_lock and while the I/O
// thread has not written the copy pages out, moves the piece between bio and
// the pages (dir 1 into them, 0 out of them). The entry's reference is
// dropped in every case. Returns the bytes moved, with the piece ended;
// VIRT_WRITTEN_OUT; or -1 when there is no copy or fewer bytes than the
// piece holds moved (the piece is not ended). hold names the hold point
// before virt_lock. It may sleep.
int virt_mem_io(struct cow_session *cs, struct chunk_list *cl, struct bio *bio, int dir, const char *hold);

// Serve the piece hio->bio of entry hio->cl. Return 0 or the bytes moved
// through in-memory copy pages once the piece has been ended or handed on;
// -1 on failure, which includes copy pages that moved fewer bytes than the
// piece holds: the piece is not ended, and what the entry still holds
// (write-lock count, in-flight reference) is left in it for the caller to
// release. They may sleep.
int handle_virt_read(struct handle_io *hio);
int handle_virt_write(struct handle_io *hio);

// Completion of a read sent on to the origin: ends its write-lock count,
// restores the request and ends it (an origin failure shows as -5), then
// frees the saved fields and drops the session's user count. Runs in
// completion context. Does not sleep.
void vrt_bio_endIO(struct bio *bio, int err);
// Completion of a snapshot-device file copy: ends its request with status.
// Does not sleep.
void virt_fc_end_io(struct file_copy *fc, int err);
// Hands bio to savedMRF with queue q.
void doMRF(struct request_queue *q, make_request_fn *savedMRF, struct bio *bio);

// Queues a transfer of piece bio between the image and cc's backing slot
// (rw 1 into the file, 0 out of it) to the chunk's I/O thread, as an
// anonymous in-flight record; the thread ends the piece. 0, or -1 with the
// session failed ("OUT OF MEMORY") and nothing queued. It may sleep
// (no-I/O allocation).
int virt_queue_file_io(struct cow_session *cs, struct cow_chunk *cc, struct bio *bio, unsigned long rw);
