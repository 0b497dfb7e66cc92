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
// (the request is ended with that error, moving no data), the nth request
// failed the same way, and a delay before each request is served.
#pragma once

#include "../blkdev.h"

#define MEMDISK_COMPLETE_INLINE 0
#define MEMDISK_COMPLETE_THREAD 1

#define MEMDISK_MAX_PARTS 15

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
};

struct memdisk_stats {
	long reads, writes, flushes, discards;  // requests ended
	long read_sectors, write_sectors;
	long errors;  // requests ended with an error
};

struct memdisk;

// Creates and announces the disk; null with a kernel log line on failure.
struct memdisk *memdisk_create(const struct memdisk_config *cfg);
// Withdraws and frees the disk (waits for requests being served).
void memdisk_destroy(struct memdisk *md);
struct gendisk *memdisk_disk(struct memdisk *md);
// Device number of partition partno (0 = whole disk).
dev_t memdisk_devt(struct memdisk *md, int partno);

// Fails requests overlapping [start, start+nr) (disk sectors): rw_mask bit 0
// reads, bit 1 writes. memdisk_clear_faults removes every range.
void memdisk_fail_range(struct memdisk *md, sector_t start, sector_t nr, int rw_mask);
void memdisk_clear_faults(struct memdisk *md);
// From now on the nth read or write request with data (1 = the next) whose
// direction is in rw_mask (as above) fails with -EIO; requests that fail by a
// range count too. nth 0, or memdisk_clear_faults, ends it.
void memdisk_fail_nth(struct memdisk *md, long nth, int rw_mask);
// Sleeps delay_us microseconds (real time) before serving each request.
void memdisk_set_delay(struct memdisk *md, unsigned int delay_us);
void memdisk_get_stats(struct memdisk *md, struct memdisk_stats *out);
void memdisk_reset_stats(struct memdisk *md);

// Direct access to the contents, bypassing the block layer (oracles, set-up).
void memdisk_read_direct(struct memdisk *md, sector_t sector, void *buf, size_t bytes);
void memdisk_write_direct(struct memdisk *md, sector_t sector, const void *buf, size_t bytes);
