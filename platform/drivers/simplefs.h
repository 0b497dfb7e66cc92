// simplefs: a small mountable, freezable file system on a block device.
//
// Layout (4096-byte blocks): block 0 the super block, then the inode table
// (SIMPLEFS_MAX_FILES inodes of one flat directory), then the block bitmap,
// then data. A file is a list of up to SIMPLEFS_MAX_EXTENTS extents.
//
// Files are opened through the platform name space below the mount point
// (sys_open("/mnt/a/file", O_CREAT | O_RDWR)). Writes go to a page cache;
// a write-back thread ("sfs_wb/<dev>") writes dirty pages (and dirty
// metadata) to the device with ordinary requests every writeback interval of
// platform time; fsync writes the file and metadata out, then sends a flush.
// A read of whole blocks that lie contiguous on the device and are not
// cached goes from the device straight into the reader's memory, in
// requests as large as the queue takes; the rest is copied from the cache
// or a block read.
//
// Freeze (freeze_bdev): new writes wait, writes in progress finish, every
// dirty page and metadata is written and flushed, then the freeze returns.
// At that moment simplefs records the image of the whole device it is
// mounted on (read through the block layer), the oracle a snapshot taken at
// this freeze must equal, and how long that read took: writers wait for it
// as for the rest of the freeze. Thaw lets the waiting writes go on.
#pragma once

#include "../blkdev.h"

#define SIMPLEFS_MAGIC 0x53494d50u
#define SIMPLEFS_BLOCK_SIZE 4096
#define SIMPLEFS_MAX_FILES 128
#define SIMPLEFS_MAX_EXTENTS 32
#define SIMPLEFS_NAME_LEN 64

struct simplefs_options {
	unsigned int writeback_ms;  // platform milliseconds between write-back runs (0: 50)
	bool record_oracle;         // record the device image at each completed freeze
};

// Writes an empty file system onto the device; 0 or a negative error
// (-ENODEV: no such device, -EBUSY: mounted, -ENOSPC: too small). It may sleep.
int simplefs_format(dev_t dev);
// Mounts the file system on dev at mountpoint (a platform path such as
// "/mnt/sfs"); returns the super block or ERR_PTR (-EINVAL: not simplefs,
// -EBUSY: already mounted or the mount point is taken, -ENODEV: no such
// device). It may sleep.
struct super_block *simplefs_mount(dev_t dev, const char *mountpoint, const struct simplefs_options *opts);
// Writes everything out and unmounts. -EBUSY while files are open or the
// file system is frozen: nothing is done. Any other error is the final
// write-out's; the file system is unmounted all the same. It may sleep.
int simplefs_umount(struct super_block *sb);

// The image recorded at the most recent completed freeze: its bytes (the
// device's size) and the freeze's number (1 for the first). Null when none
// was recorded. Valid until the next freeze or unmount.
const unsigned char *simplefs_oracle(struct super_block *sb, size_t *len, unsigned int *freeze_seq);
// Nanoseconds the freeze that recorded the current oracle spent reading it:
// part of freeze_fs, so part of the freeze call and of the time writers were
// held, but the oracle's and not the freezer's. Measured on the wall clock
// (current_kernel_time), the clock a freezer times its freeze with, so it
// nests inside such a figure. 0 when no oracle was recorded.
unsigned long long simplefs_oracle_capture_ns(struct super_block *sb);
// Number of completed freezes.
unsigned int simplefs_freeze_count(struct super_block *sb);
// Dirty pages waiting for write-back.
long simplefs_dirty_pages(struct super_block *sb);

// Test aid: hook(arg) runs in every write to a file of sb after the write
// has entered its freeze bracket (sb_start_write) and before it changes
// anything, with no lock held; it may sleep. Null removes it.
void simplefs_set_write_hook(struct super_block *sb, void (*hook)(void *arg), void *arg);
