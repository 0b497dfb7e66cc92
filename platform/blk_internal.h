// Block-layer internals shared by bio.cpp, blkdev.cpp and super.cpp. Not
// part of the kernel-facing interface.
#pragma once

#include "blkdev.h"

// What submission needs to know about a device, read under the registry lock.
struct blk_target {
	struct block_device *whole;  // bd_contains (the disk device)
	sector_t start_sect;         // first sector of the device on its disk
	sector_t nr_sects;           // length of the device
	char name[BDEVNAME_SIZE];
};

// Fills *t for bdev; false when the device has no disk (withdrawn) or its
// disk has no live queue. Does not sleep.
bool blk_lookup_target(struct block_device *bdev, struct blk_target *t);

// True while bdev's disk is announced and has a live queue. Does not sleep.
bool blk_device_live(struct block_device *bdev);

// The queue of bdev's disk with one in-flight reference, or null when the
// device has no disk, the disk no queue, or the queue is dead. Does not sleep.
struct request_queue *blk_queue_enter(struct block_device *bdev);
// Drops a reference taken by blk_queue_enter. Does not sleep.
void blk_queue_exit(struct request_queue *q);

// Copies the limits of bdev's queue into *lim; the defaults when the device
// has no reachable queue. Does not sleep.
void blk_device_limits(struct block_device *bdev, struct queue_limits *lim);

// Live-object accounting of bio.cpp.
void blk_count_bio(long delta);

// The file system freeze_bdev froze on bdev (null when not frozen); guarded
// by bd_fsfreeze_mutex.
struct super_block **blk_frozen_sb(struct block_device *bdev);
