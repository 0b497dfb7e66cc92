// Snapshot block devices "trn%d" on block major 121 ("clone"): the table of
// devices, their creation and destruction, opener accounting and the
// shutdown request a stop makes before it destroys a device.
#pragma once

#include "platform/blkdev.h"
#include "platform/sync.h"

struct cow_session;

#define CLONE_MAJOR 121
#define CLONE_NAME "clone"
#define CLONE_TABLE_SIZE 255  // slot 0 unused: ids 1..254
#define CLONE_MAX_SECTORS 8   // one 4096-byte segment per request
#define CLONE_MAX_SEGMENT_SIZE 4096
#define DEVICE_USER_COMM_LEN 256

// One snapshot device; allocated zero-filled, owned by the table.
struct blkdev_replica {
	struct gendisk *disk;     // null once a shutdown request removed it
	struct request_queue *q;
	struct cow_session *cs;   // not owned
	dev_t dev;                // the origin's number
	struct mutex open_mutex;  // open accounting against the shutdown decision
	atomic_t sd;              // shutdown requests made
	atomic_t users;           // opens not closed, other than the companion agent's
	atomic_t users_orb;       // opens not closed by the companion agent
	struct block_device *bdev;  // the origin; one reference from creation to destruction
	sector_t nr_sects;
	// Counted opens not yet closed. Their handles reach the record through
	// the disk's private_data, so a destruction that finds handles leaves the
	// record to the last close.
	atomic_t handles;
};

// One (device, process) pair with opens not yet closed; newest first. A
// close finds the record of its device and process and lowers the counter
// the record's opens raised: the closing thread need not be the opener
// (any thread of the process may close a descriptor).
struct device_users {
	dev_t dev;                  // the origin's number, as listed
	struct blkdev_replica *r;   // the device opened; not a reference
	pid_t pid;                  // the opening process (thread group)
	char comm[DEVICE_USER_COMM_LEN];
	u64 count;                  // opens not closed
	u64 count_orb;              // of them, opens by the companion agent
	struct device_users *next;
};

// Guards replicas: creation and destruction write; open (until it is
// counted), close and the locked lookups read. Taken before open_mutex.
extern struct rw_semaphore rw_mutex;
extern struct blkdev_replica *replicas[CLONE_TABLE_SIZE];
extern atomic_t clone_count;  // existing devices; major 121 is registered while > 0
extern struct block_device_operations clone_bd_op;
extern struct device_users *device_users_head;  // under device_users_lock
extern spinlock_t device_users_lock;
extern atomic_t device_users_count;  // opens minus closes over all devices

// Creates the snapshot device of cs for the origin dev, served by mrf;
// returns its id (>= 1), or -1 / -12 after logging. Takes rw_mutex for
// writing; needs workLock. It may sleep.
int blkdev_clone(dev_t dev, struct cow_session *cs, make_request_fn *mrf);
// Destroys the device of clone_id, if any, and frees its slot; returns 0.
// Handles still open keep the record until their last close. Takes rw_mutex
// for writing. It may sleep.
int blkdev_unclone(int clone_id);
// 0 when the device may go (none, or no ordinary opener: its disk is then
// removed), -16 while ordinary openers hold it (they are listed). It may sleep.
int blkdev_shutdown(int clone_id);
// The lowest free id, or 0 when every id is taken. Needs workLock so that
// the next creation gets it. Does not sleep.
int next_replica(void);
// The table entry of clone_id, or null; no lock (the entry lives until
// blkdev_unclone, which the control commands serialise). Does not sleep.
struct blkdev_replica *get_blkdev_replica(int clone_id);
// Capacity (or 0) and queue (or null) of clone_id, read under rw_mutex.
sector_t get_sects(int clone_id);
struct request_queue *get_clone_queue(int clone_id);

// The block-device operations of every snapshot disk. An open fails with
// -19 once a shutdown request removed the disk; a close accounts to the
// record its handle was opened on, or to none once that was destroyed.
int clone_open_blkdev(struct block_device *blkdev, fmode_t fmt);
void clone_close_blkdev_void(struct gendisk *disk, fmode_t fmnt);
int clone_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg);

// Opener accounting of the current process on r, whose open is by the
// companion agent when orb is set. It may sleep (allocation); the list
// itself is changed under device_users_lock. Needs r's open_mutex.
void inc_device_users(struct blkdev_replica *r, bool orb);
// Uncounts one close of r by the current process: 1 when it lowered an
// opening of the companion agent, 0 an ordinary one, -1 when the process
// has no record of r (its record could not be made). Where the record holds
// both kinds and the closing thread cannot tell which descriptor it closed,
// the agent's count goes first: an ordinary opener must never be thought
// gone while it may still hold the device. Needs rw_mutex for reading.
// Does not sleep.
int dec_device_users(struct blkdev_replica *r);
// Logs every opener record, oldest first. It may sleep.
void kprint_device_users(dev_t dev);

// Register and unregister block major 121 "clone"; clone_init also empties
// the table. 0 or the registration error. They may sleep.
int clone_init(void);
void clone_exit(void);
