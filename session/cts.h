// Change-tracking sessions: one per tracked origin region, outliving the
// snapshot sessions that start it.
#pragma once

#include "intercept/mrf.h"
#include "platform/blkdev.h"
#include "platform/list.h"
#include "platform/sync.h"

struct cow_session;

struct ct_session {
	dev_t dev;          // the origin as the agent named it
	int major;          // the origin's disk
	int first_minor;
	sector_t start_sect;  // the region on its disk
	sector_t nr_sects;
	atomic_t missed_write;  // 1 once a change may have been missed; a start clears it
	// 1 from a break until a fetch reports tracking 0: a start that clears
	// missed_write keeps it, so that a break just before the start is still
	// reported by the fetch that closes the old period.
	atomic_t unreported;
	atomic_t started;       // 1 once started and listed
	atomic_t reset;         // never changed; while 0, starting lists the session
	atomic_t mapped;        // 1 once it holds its own mapping of smrf
	struct saved_mrf *smrf;  // one count reference (and one mapped once mapped)
	struct list_head list;	 // link in ct_list_head, under ct_list_lock
	atomic_t users;		 // uses handed out by get_cts_sessions_bio
};

// Started change-tracking sessions, oldest first. Changed only under
// workLock and ct_list_lock, with each entry fully linked before it becomes
// reachable; walked under one of them. Origin writes test it for emptiness
// without a lock, so the head's forward link is only ever stored atomically.
// A listed session is freed only by the unload, which unlinks it first and
// then waits until its users are gone: a walker under the lock and a holder
// of a use can rely on it.
extern struct list_head ct_list_head;
// Guards ct_list_head for the walks of writers, fetches and commands that
// do not hold workLock. A leaf spin lock.
extern spinlock_t ct_list_lock;
// The unload sleeps here until a session it unlinked has no user left;
// put_cts wakes it.
extern wait_queue_head_t cts_users_wait;

// A zero-filled record, or null. It may sleep.
struct ct_session *alloc_cts_session(void);
// Takes a use on every listed, started, unmarked session of the request's
// disk whose region the request meets (bio_in_range) and that is not the
// cts of a session of covered (session_node list; that session keeps its
// cts alive), and stores the first max of them in found; returns how many
// it stored. A match beyond max is marked (cts_set_error): the caller
// cannot record for it, and tracking must not be reported intact. The
// caller drops each use with put_cts once it no longer touches the session.
// Takes ct_list_lock, and no lock while nothing is listed. Does not sleep.
int get_cts_sessions_bio(struct bio *bio, struct list_head *covered, struct ct_session **found, int max);
// Drops a use taken by get_cts_sessions_bio; null does nothing. Does not
// sleep.
void put_cts(struct ct_session *cts);
// The first listed change-tracking session of cs's region (disk major and
// first minor, start sector and length), marked or not; null when none.
// Needs workLock. Does not sleep.
struct ct_session *get_cts_session_cs(struct cow_session *cs);
// Clears the missed-write mark: a new tracking period begins. A break no
// fetch has reported stays to be reported. Does not sleep.
void cts_clear_error(struct ct_session *cts);
// Lists cts on its first start. Needs workLock; takes ct_list_lock. Does
// not sleep.
void start_cts(struct ct_session *cts);
// Marks cts as having missed writes, with its log line; null does nothing.
// Does not sleep.
void cts_set_error(struct ct_session *cts);
// The same without the line: every path that breaks tracking goes through
// one of the two. Does not sleep.
void cts_mark_broken(struct ct_session *cts);
// 1 when some listed started session has missed writes or a break no fetch
// has reported, else 0. Takes ct_list_lock. Does not sleep.
int any_cts_has_error(void);
// What a fetch reports: 0 (broken) when any_cts_has_error would say 1, and
// the unreported breaks count as reported from then on; else 1. Takes
// ct_list_lock. Does not sleep.
int cts_fetch_tracking(void);
// A fetch that reported tracking 0 did not reach the agent: every listed
// started session's break is to be reported again. Takes ct_list_lock.
// Does not sleep.
void cts_report_lost(void);
// cts_set_error on every listed started session. Takes ct_list_lock. Does
// not sleep.
void error_all_cts(void);
// Marks the change-tracking session of every registered snapshot session as
// having missed writes, without a message. Takes session_list_lock. It may
// sleep.
void clear_all_cts(void);
// Unlinks every listed session, waits until no writer holds a use of it,
// discards the change records made for it, releases its mapping and
// reference and frees it. Needs workLock. It may sleep.
void stop_all_cts(void);

// IOCTL_ERROR_CTS: error_all_cts; returns 0.
int handle_ioctlErrorCTS(unsigned long arg);
