// File copies and the I/O thread queues of a session: each copied or
// snapshot-device chunk (if_chunk) carries its file copies and is queued to
// one of the session's 64 I/O threads.
#pragma once

#include "cow/alloc.h"
#include "cow/chunk.h"
#include "platform/blkdev.h"
#include "platform/list.h"
#include "platform/sync.h"

struct cow_session;
struct file_copy;

#define IO_THREADS_MAX 64

// Called once per file copy with its status: 0, or -5 (I/O error).
typedef void(file_copy_end_io)(struct file_copy *fc, int status);

// One request's worth of data between pages and a backing file.
struct file_copy {
	unsigned long rw;        // 1 into the backing file, 0 out of it
	struct bio *bio;         // the request whose segments are moved
	struct cow_chunk *cc;    // old_chunk, new_chunk and thread of the chunk
	struct completion event; // done once the origin read filling the pages ended
	u32 saved_size;
	loff_t file_start;       // backing-file offset of the first byte
	loff_t disk_start;       // offset of the first byte from the start of the origin
	sector_t size;           // the request's bytes after the last page was added
	file_copy_end_io *end_io;
	struct list_head fc_list;  // link in its if_chunk's fc_list_head
};
static_assert(sizeof(struct file_copy) <= FC_CACHE_SIZE, "file_copy must fit an orb_fc_cache object");

// One I/O thread queue.
struct io_thread {
	struct list_head io_list;  // if_chunks by submit_list, oldest first; under io_threads_lock
	wait_queue_head_t io_wait; // the queue's I/O thread sleeps here
	atomic_t started;          // > 0 once an I/O thread took the queue
	atomic_t pending_io;       // copy-on-write chunks queued and not carried out
	atomic_t pending_anon_io;  // snapshot-device chunks queued and not carried out
	sector_t thread_pos;       // next free slot of the queue's backing file
	int gone;                  // 1 once its I/O thread left; under io_threads_lock
};

// A session's 64 queues. Owned by the session.
struct io_thread_info {
	struct io_thread *io_threads[IO_THREADS_MAX];
	atomic_t io_threads_started;  // queues handed to I/O threads, 0..64
	atomic_t io_threads_stop;     // raised when the session stops
	spinlock_t io_threads_lock;   // guards every io_list, chunk binding and queue hand-out
	struct completion io_thread_done;  // completed once by every I/O thread that comes
};

// x modulo y, or 0 when y is 0. Does not sleep.
static inline u64 mod(u64 x, u64 y) { return y ? x % y : 0; }

// Creates the 64 queues into io_threads; 1, or 0 after logging (every
// pointer then null). It may sleep.
int new_io_threads(struct io_thread **io_threads);
// Frees every queue whose pointer is not null and clears the pointers.
// Does not sleep.
void free_io_threads(struct io_thread **io_threads);

// A file copy from the orb_fc_cache (one immediate retry, never sleeps),
// counted in cs's fc_count; null when out of memory. Does not sleep.
struct file_copy *alloc_file_copy(struct cow_session *cs);
// Frees fc and uncounts it from cs's fc_count. Does not sleep.
void put_file_copy(struct file_copy *fc, struct cow_session *cs);
// Calls fc's end_io with status when it is set.
void fc_endio(struct file_copy *fc, int status);
// Completes every file copy of ic with -5 without I/O and releases it; the
// list is empty afterwards. The caller holds ic's virt_lock.
void cleanup_ic(struct if_chunk *ic, struct cow_session *cs);
