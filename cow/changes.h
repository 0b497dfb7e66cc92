// Change records: one per write seen by a change-tracking session, queued
// module-wide until the agent fetches them.
#pragma once

#include "control/trndriver.h"
#include "platform/blkdev.h"
#include "platform/list.h"
#include "platform/sync.h"

struct ct_session;

struct change_record {
	u64 major;
	u64 minor;
	sector_t start_sector;
	sector_t num_sectors;
	struct ct_session *cts; // the session the record was made for
	struct list_head list;	// link in record_list
};

extern struct list_head record_list; // oldest first, guarded by record_list_lock
extern spinlock_t record_list_lock;  // a leaf lock
extern atomic_t record_list_lenght;  // records queued
extern atomic_t record_list_unblock; // pending unblock requests of fetchers
extern wait_queue_head_t record_list_wait_queue;
extern int record_list_waiting; // set at load; nothing uses it

// A record from record_cache through the allocation layer; null when out of
// memory. Does not sleep.
struct change_record *alloc_change_record(void);
void put_change_record(struct change_record *cr);

// Queues one record of bio for cts: origin form (flag 0: cts's device, and
// the part of the request inside cts's region, which the request meets,
// counted from the region's start) or snapshot-device form (non-zero: the
// bio's disk and sector). Nothing when cts is null or marked; a failed
// allocation marks cts. Does not sleep.
void record_change(struct ct_session *cts, struct bio *bio, int snap_form);

// Takes up to req->size records (waiting interruptibly for that many, an
// unblock or a signal) into the kernel array out; fills tracking and inqueue.
// Returns the number taken. It may sleep.
int ioctl_get_changed_records(struct change_recrod_request *req, struct change_record_usr *out);
int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *req, struct change_record_usr_v2 *out);

// IOCTL_GET_CHANGED_RECORDS(_V2): records delivered, or -1. A size whose
// array cannot be allocated fails before any record is taken; a failed copy
// back to the agent loses the records taken and marks every started
// change-tracking session broken. It may sleep.
int handle_ioctlGetChangedRecords(unsigned long arg);
int handle_ioctlGetChangedRecordsV2(unsigned long arg);
// IOCTL_UNBLOCK_CHANGE_RECORDS: wakes every fetcher; returns 0.
int handle_ioctlUnblockChangeRecords(unsigned long arg);

// Discards the queue after the last close: marks each record's session,
// wakes the fetchers, frees the records. Does not sleep.
void safe_flush_changed_records(void);
// Discards the queue at unload (the sessions are gone): wakes the fetchers,
// frees the records. Does not sleep.
void shutdown_flush_changed_recores(void);
// Frees every queued record made for cts, which the unload is about to free:
// no fetch or discard may reach it through a record afterwards. The caller
// makes sure that no new record is made for it. Does not sleep.
void discard_cts_records(struct ct_session *cts);
