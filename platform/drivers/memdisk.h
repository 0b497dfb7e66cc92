// memdisk: an origin disk driver, in RAM or over an image file.
//
// A memdisk is a gendisk with its own request queue and an optional
// partition table given at creation. Requests are served either in the
// submitting task (MEMDISK_COMPLETE_INLINE) or by a completion thread that
// moves the data and ends the request in completion context
// (MEMDISK_COMPLETE_THREAD). Serving a request consumes it as a hardware
// driver does: at completion bi_size is 0, bi_sector has advanced past the
// data and bi_idx equals bi_vcnt.
//
// Fault injection: sector ranges that fail reads and/or writes with -EIO
// (the request is ended with that error, moving no data), and a delay
// before each request is served.
//
// Device model: a disk can be given the timing of a storage device. Every
// request (read, write, discard, flush) is then accepted from the submitter
// without waiting, whatever the completion mode, and completed later by a
// model thread of the disk:
// - up to queue_depth requests are in service at once; further ones wait in
//   arrival order for a slot (a depth of 0 counts as 1);
// - a request's service starts at its arrival, or when a slot frees (at the
//   due time of the request that held it), whichever is later; it takes the
//   latency of its direction (discards and flushes count as writes), plus
//   the delay of memdisk_set_delay;
// - reads and writes each have one transfer channel: after its latency a
//   request moves bi_size bytes at the direction's bandwidth once the
//   channel is free, so the disk never moves more than mb_s in total however
//   deep the queue (discards and flushes without data transfer nothing):
//   due = max(start + latency, channel free) + bytes / bandwidth;
//   a flush is due no earlier than every request accepted before it;
// - at its due time the model thread moves the data and ends the request
//   (fault ranges apply then), in completion context; requests end in
//   due-time order, ties in arrival order.
// A request's timing is fixed when its service starts, from the model in
// effect then (the last one set, when the model was removed meanwhile).
// Times are real time (CLOCK_MONOTONIC), not the platform's time scale.
#pragma once

#include "../blkdev.h"

#define MEMDISK_COMPLETE_INLINE 0
#define MEMDISK_COMPLETE_THREAD 1

#define MEMDISK_MAX_PARTS 15

struct memdisk_model {
	unsigned int read_latency_us;   // per-request latency of a read (time to first byte)
	unsigned int write_latency_us;  // per-request latency of a write
	unsigned int read_mb_s;         // transfer bandwidth of reads, MB/s (10^6 bytes); 0: unlimited
	unsigned int write_mb_s;        // transfer bandwidth of writes; 0: unlimited
	unsigned int queue_depth;       // requests served concurrently; further ones wait in order
};

// An NVMe-class device: 80 us read, 20 us write, 3000/2000 MB/s, depth 64.
extern const struct memdisk_model memdisk_model_nvme;

struct memdisk_part {
	sector_t start;
	sector_t nr_sects;
};

struct memdisk_config {
	const char *name;          // disk name, e.g. "sda"
	unsigned int major;        // 0: the memdisk major (registered on first use as "memdisk")
	int first_minor;           // first minor; the disk takes 16 minors
	sector_t nr_sects;         // capacity in 512-byte sectors
	const char *image_path;    // null: RAM; else a host file used as the disk's contents
	int completion;            // MEMDISK_COMPLETE_*
	int nr_parts;              // partitions 1..nr_parts
	struct memdisk_part parts[MEMDISK_MAX_PARTS];
	unsigned int physical_block_size;  // 0: 512
	unsigned int logical_block_size;   // 0: 512
	unsigned int max_sectors;          // 0: default (255)
	unsigned int max_hw_sectors;       // 0: default (255)
	unsigned short max_segments;       // 0: default (128)
	unsigned int max_segment_size;     // 0: default (65536)
	const struct memdisk_model *model;  // null: RAM disk speed (as today); else copied
};

struct memdisk_stats {
	long reads, writes, flushes, discards;  // requests ended
	long read_sectors, write_sectors;
	long errors;  // requests ended with an error
	// Device model, now (not reset): requests in service and waiting for a slot.
	long in_service, waiting;
};

struct memdisk;

// Creates and announces the disk; null with a kernel log line on failure.
struct memdisk *memdisk_create(const struct memdisk_config *cfg);
// Withdraws and frees the disk (waits for requests being served, also those
// in service or waiting in the device model).
void memdisk_destroy(struct memdisk *md);
struct gendisk *memdisk_disk(struct memdisk *md);
// Device number of partition partno (0 = whole disk).
dev_t memdisk_devt(struct memdisk *md, int partno);

// Fails requests overlapping [start, start+nr) (disk sectors): rw_mask bit 0
// reads, bit 1 writes. memdisk_clear_faults removes every range.
void memdisk_fail_range(struct memdisk *md, sector_t start, sector_t nr, int rw_mask);
void memdisk_clear_faults(struct memdisk *md);
// Sleeps delay_us microseconds (real time) before serving each request;
// with a device model the delay adds to every request's latency instead.
void memdisk_set_delay(struct memdisk *md, unsigned int delay_us);
// Gives the disk a device model (copied), or with null its RAM speed back.
// Requests submitted from now on take the new timing; waits until every
// request accepted under the earlier model has ended. With no model thread
// yet, starts one; if that fails the disk keeps its speed and a kernel log
// line says so. It may sleep; one call at a time per disk.
void memdisk_set_model(struct memdisk *md, const struct memdisk_model *model);
void memdisk_get_stats(struct memdisk *md, struct memdisk_stats *out);
void memdisk_reset_stats(struct memdisk *md);

// Direct access to the contents, bypassing the block layer (oracles, set-up).
void memdisk_read_direct(struct memdisk *md, sector_t sector, void *buf, size_t bytes);
void memdisk_write_direct(struct memdisk *md, sector_t sector, const void *buf, size_t bytes);
