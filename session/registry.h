// The registry of started snapshot sessions (session_list_head, oldest
// first) and the user references that keep a session from being freed
// while a request or an I/O thread still uses it.
//
// The registry changes only with both workLock and session_list_lock held,
// so a walker holds one of them: control commands and I/O-thread attach hold
// workLock, the request paths and the watchdog session_list_lock. No lookup
// takes a lock itself.
#pragma once

#include "platform/blkdev.h"
#include "platform/list.h"
#include "session/session.h"

// One session handed out by a multi-session lookup; holds one user reference.
struct session_node {
	struct cow_session *cs;
	struct list_head list;  // link in the caller's private list
};

// The first listed session with that clone_id, or null. Takes no reference;
// the caller holds workLock and inc_users before releasing it to keep the
// session. Does not sleep.
struct cow_session *get_cow_session_by_id(int id);
// Appends a referenced node for every listed session bio concerns that is
// neither in error nor stopping; returns how many. A session whose node
// cannot be made is logged, left out and invalidated ("OUT OF MEMORY"): the
// request would change its image without a copy. Needs session_list_lock.
// It may sleep (no-I/O allocations).
sector_t get_cow_sessions(struct bio *bio, struct list_head *list);
// Appends a referenced node for every listed session; returns how many.
// Needs session_list_lock. It may sleep (no-I/O allocations).
int get_all_sessions(struct list_head *list);
// Unlinks, unreferences and frees every node of the caller's list. Needs no
// lock. Does not sleep.
void put_cow_sessions(struct list_head *list);
// A node for cs holding one user reference, or null. It may sleep (no I/O).
struct session_node *get_session_node(struct cow_session *cs);
// Drops an unlinked node's reference and frees it. Does not sleep.
void put_session_node(struct session_node *sn);
// The first listed session bio concerns that is not in error (stopping
// ones included), or null; no reference. Needs session_list_lock. Does not
// sleep.
struct cow_session *get_cow_session(struct bio *bio);
// Number of listed sessions. Needs workLock or session_list_lock.
int get_cow_session_count(void);

// User references, under users_lock; dec_users never goes below 0, and the
// release of the last one wakes the stop waiting on users_wait. Callable
// from completion context. Do not sleep.
void inc_users(struct cow_session *cs);
void dec_users(struct cow_session *cs);
u64 get_users(struct cow_session *cs);

// The part of bio's sectors that lies in [start, start + nr): 1 with it in
// [*s, *e) when the request meets the range, else 0. The request covers
// [bi_sector, bi_sector + its size in sectors rounded up); the end sector
// is not part of it. A request without data meets the range when its sector
// lies in it, with *s = *e = that sector. Does not sleep.
int bio_in_range(struct bio *bio, sector_t start, sector_t nr, sector_t *s, sector_t *e);

// Logs the first missing link of bio (request, device, disk) and returns 1;
// returns 0 when they exist (a disk major of 0 is logged too). Does not sleep.
int check_bio(struct bio *bio);

// Appends cs at the tail of the registry and unlinks it again; both take
// session_list_lock (with the lock-activity signal) and need workLock.
// They may sleep.
void registry_add_session(struct cow_session *cs);
void registry_del_session(struct cow_session *cs);
