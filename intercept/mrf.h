// Saved request functions: per intercepted disk, the request-entry function
// its queue had before the driver installed its own, and the references that
// decide when the queue gets it back and when the entry may be freed.
#pragma once

#include "platform/blkdev.h"
#include "platform/list.h"
#include "platform/sync.h"

// One per intercepted disk; allocated zero-filled.
struct saved_mrf {
	atomic_t users;   // requests inside the interception (get_smrf_user); stays linked while > 0
	atomic_t mapped;  // mappings in force (started snapshot sessions, started change tracking)
	atomic_t count;   // holders of the entry (sessions, change-tracking sessions)
	int major;        // disk major
	int minor;        // disk first minor
	make_request_fn *mrf;   // the queue's function before interception; null until installed
	make_request_fn *omrf;  // the function this entry installed
	struct list_head list;  // link in its mrf_hash bucket, guarded by mrf_mapping_lock
};

#define MRF_HASH_BITS 12
#define MRF_HASH_SIZE (1 << MRF_HASH_BITS)

// The bucket array (MRF_HASH_SIZE list heads), from module load to unload.
extern struct list_head *mrf_hash;
// Guards every bucket of mrf_hash. A leaf lock.
extern spinlock_t mrf_mapping_lock;

// The table key of a disk: (major << 20) | first minor.
static inline u64 mrf_key(int major, int minor) { return (u64)(u32)(((u32)major << MINORBITS) | (u32)minor); }
// The bucket index of a disk: hash_64 of its key to MRF_HASH_BITS bits.
static inline unsigned int mrf_bucket(int major, int minor) { return (unsigned int)hash_64(mrf_key(major, minor), MRF_HASH_BITS); }

// The whole-disk device of bdev: bd_contains when set and different, else bdev.
static inline struct block_device *mrf_disk_bdev(struct block_device *bdev)
{
	return (bdev->bd_contains && bdev->bd_contains != bdev) ? bdev->bd_contains : bdev;
}

// Allocates and empties the bucket array; 1 on success, 0 when out of memory
// (mrf_hash stays null). It may sleep.
int init_mrf_hash(void);
// Frees the bucket array if there is one and sets mrf_hash to null; a lookup
// running meanwhile finds no entry. Entries still linked are not freed (see
// retire note in mrf.cpp). It may sleep.
void free_mrf_hash(void);

// The table entry of bdev's disk, or null. Takes no reference: the entry
// stays alive while the table links it, and it leaves the table only in
// unset_mrf, which control commands serialise; a request path must not
// dereference it (it has get_smrf_user and find_smrf_fn). Does not sleep.
struct saved_mrf *find_smrf(struct block_device *bdev);
// Copies the saved function of bdev's disk to *mrf, read under
// mrf_mapping_lock; false (logged as by find_smrf) when the table has no
// entry for the disk. Does not sleep.
bool find_smrf_fn(struct block_device *bdev, make_request_fn **mrf);
// The table entry of bdev's disk with one users reference, or null (not
// logged). Taken by a request on entering the interception: while it is held
// the entry stays in the table with its saved function, because the unset_mrf
// that ends the interception waits for the lookups in progress and then for
// the users before unlinking it. The saved function, read in the same hold
// of the table lock, goes to *mrf (untouched when null is returned), so the
// request needs no second lookup. Does not sleep.
struct saved_mrf *get_smrf_user(struct block_device *bdev, make_request_fn **mrf);
// Drops a reference of get_smrf_user; null does nothing. smrf is not touched
// after the drop. Does not sleep.
void put_smrf_user(struct saved_mrf *smrf);
// The entry of bdev's disk (new and not yet in the table when none is found)
// with one count reference; null when allocation fails. It may sleep.
struct saved_mrf *get_smrf(struct block_device *bdev);
// One more count reference on smrf. Does not sleep.
void grab_smrf(struct saved_mrf *smrf);
// Drops one count reference; the last frees the entry unless it is still
// mapped, used or linked in the table. Does not sleep.
void put_smrf(struct saved_mrf *smrf);
// One more mapped reference; null does nothing. Does not sleep.
void inc_mapped(struct saved_mrf *smrf);
// Installs newMRF on bdev's disk queue, takes one mapped reference and links
// the entry into the table; 0, or 1 with nothing changed. Does not sleep.
int set_mrf(struct saved_mrf *smrf, struct block_device *bdev, make_request_fn *newMRF);
// Drops one mapped reference; the last gives the queue its saved function
// back, flushes every partition of the disk, waits until no request is left
// inside the interception through the entry and unlinks it. 0, or 1 when the
// disk is offline or has no queue. It may sleep; the caller must not hold a
// lock that a request inside the interception may wait for
// (session_list_lock, session_work_lock).
int unset_mrf(struct saved_mrf *smrf);
