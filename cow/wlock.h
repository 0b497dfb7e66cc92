// Write locks: a write to the origin must not overtake a snapshot read that
// is reading the same chunk from the origin. Readers register on an rb_wl
// in the session's write_locks tree; writers that meet such a record count
// themselves on it and wait until its reads are done before they pass.
//
// Both trees of a session (write_locks: reads in progress; write_locked:
// reads over, writers still holding) and the reads and writes counters of
// their records are guarded by the session's write_list_lock, a leaf spin
// lock taken with interrupts saved, also from completion context.
#pragma once

#include "platform/rbtree.h"
#include "platform/sync.h"
#include "platform/types.h"

struct cow_session;

// One chunk on which snapshot reads are in progress on the origin.
struct rb_wl {
	struct rb_node node;  // in write_locks or write_locked
	sector_t n;           // chunk index (the key)
	sector_t reads;       // snapshot reads of the chunk in progress on the origin
	sector_t writes;      // origin writes holding the record
	atomic_t done;        // non-zero once reads dropped to zero
	wait_queue_head_t wait;  // writers waiting for done
};

// The first record of chunk met from the root, or null. Needs
// write_list_lock. Does not sleep.
struct rb_wl *rb_serach_wl(struct rb_root *root, sector_t chunk);
// Links rec as a leaf (equal keys go right) and rebalances. Needs
// write_list_lock. Does not sleep.
void rb_instert_wl(struct rb_root *root, struct rb_wl *rec);
// Marks rec done and wakes every waiting writer; makes no wake-up when no
// writer is counted on rec (none waits). Needs write_list_lock. Does not
// sleep.
void finish_read(struct rb_wl *rec);
// Returns once rec is done, sleeping uninterruptibly until then. It may sleep.
void wait_for_read(struct rb_wl *rec);
// A record from the general allocator (no I/O), one retry; its fields are
// the caller's to set. Null when both attempts fail. It may sleep.
struct rb_wl *alloc_rb_wl(void);
void put_rbwl(struct rb_wl *rec);

// Reader registration of the snapshot-device path: counts a read of chunk
// on its record in write_locks, making the record when there is none.
// Returns the record, or null (logged) when none can be made. Needs
// session_work_lock. It may sleep.
struct rb_wl *wl_reader_register(struct cow_session *cs, sector_t chunk);
// Reader completion: the last read of rec marks it done (waking the
// writers) and moves it to write_locked while writers hold it, else frees
// it. Callable from completion context. Does not sleep.
void wl_reader_complete(struct cow_session *cs, struct rb_wl *rec);
// Writer registration: counts an origin write on chunk's record in
// write_locks and returns it, or null when no read is in progress there.
// Needs session_work_lock (as reader registration does): while the session
// has no record in write_locks it returns at once, without write_list_lock.
// Does not sleep.
struct rb_wl *wl_writer_register(struct cow_session *cs, sector_t chunk);
// Writer release: waits until rec's reads are over, then drops the write;
// the last holder frees the record. No lock may be held. It may sleep.
void wl_writer_release(struct cow_session *cs, struct rb_wl *rec);
// Drops a write without waiting, for a write that gave up the ordering (its
// session failed while its chunks were being listed); the last holder frees
// the record. Does not sleep.
void wl_writer_drop(struct cow_session *cs, struct rb_wl *rec);
