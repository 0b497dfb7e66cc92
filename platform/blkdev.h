// The block layer: block devices, disks and partitions, request queues,
// block requests (bio), submission with the per-task pending list, flush,
// freeze and thaw.
//
// Model. A disk (gendisk) announced with add_disk gets one block_device for
// the whole disk (minor first_minor, partition record part0) and one per
// partition added with disk_add_partition (minor first_minor + partno), plus a
// device node "/dev/<name>" for each ("/dev/<name><n>", or "<name>p<n>" when
// the name ends in a digit). bdget finds a device by number while its disk is
// announced and returns a counted reference (bdput drops it); the record
// stays valid while referenced, also after del_gendisk, when its bd_disk
// becomes null.
//
// Submission. generic_make_request checks the request, remaps a partition
// request onto its disk (bi_bdev = the disk device, bi_sector absolute) and
// calls the disk queue's make_request_fn in the submitting task. While a
// request function runs, the task's bio_list is set: a request submitted then
// is queued on it and dispatched, in order, after that function returns.
//
// Completion. bio_endio(bio, error) clears BIO_UPTODATE when error is
// non-zero, turns a 0 into -EIO when BIO_UPTODATE is clear, and calls
// bi_end_io in completion context (no sleeping; see sync.h).
#pragma once

#include "list.h"
#include "mm.h"
#include "sync.h"
#include "types.h"

struct block_device;
struct gendisk;
struct request_queue;
struct super_block;
struct bio;
struct module;

// ---- request flags (bi_rw) ----
#define REQ_WRITE 0x1UL
#define REQ_SYNC 0x10UL
#define REQ_META 0x20UL
#define REQ_DISCARD 0x80UL
#define REQ_WRITE_SAME 0x200UL
#define REQ_FUA 0x800UL
#define REQ_FLUSH 0x1000UL
#define REQ_RAHEAD 0x2000UL
#define READ 0
#define WRITE 1
#define READA 2
#define WRITE_FLUSH (REQ_WRITE | REQ_SYNC | REQ_FLUSH)
#define RW_MASK REQ_WRITE

// ---- bio flags (bit numbers in bi_flags) ----
#define BIO_UPTODATE 0
#define BIO_CLONED 4

#define BIO_MAX_PAGES 256

struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};

typedef void(bio_end_io_t)(struct bio *, int);

struct bio {
	sector_t bi_sector;  // first sector (512 bytes)
	struct bio *bi_next; // pending-list link
	struct block_device *bi_bdev;
	unsigned long bi_flags;  // BIO_* bits
	unsigned long bi_rw;     // REQ_* bits
	unsigned short bi_vcnt;  // segments in use
	unsigned short bi_idx;   // current segment
	unsigned int bi_phys_segments;
	unsigned int bi_size;  // bytes left to transfer
	unsigned int bi_max_vecs;
	atomic_t bi_cnt;  // references; the last bio_put frees
	struct bio_vec *bi_io_vec;
	bio_end_io_t *bi_end_io;
	void *bi_private;
	void *bi_plat;  // platform internals
};

#define bio_iovec_idx(bio, idx) (&((bio)->bi_io_vec[(idx)]))
#define bio_iovec(bio) bio_iovec_idx((bio), (bio)->bi_idx)
#define bio_page(bio) bio_iovec((bio))->bv_page
#define bio_offset(bio) bio_iovec((bio))->bv_offset
#define bio_segments(bio) ((bio)->bi_vcnt - (bio)->bi_idx)
#define bio_sectors(bio) ((bio)->bi_size >> 9)
#define bio_data_dir(bio) ((bio)->bi_rw & 1)
#define bio_has_data(bio) ((bio) && (bio)->bi_vcnt)
#define bio_flagged(bio, flag) (((bio)->bi_flags & (1UL << (flag))) != 0)
#define bio_end_sector(bio) ((bio)->bi_sector + bio_sectors((bio)))
#define __bio_for_each_segment(bvl, bio, i, start_idx) \
	for (bvl = bio_iovec_idx((bio), (start_idx)), i = (start_idx); i < (bio)->bi_vcnt; bvl++, i++)
#define bio_for_each_segment(bvl, bio, i) __bio_for_each_segment(bvl, bio, i, (bio)->bi_idx)
#define bio_for_each_segment_all(bvl, bio, i) \
	for (i = 0, bvl = (bio)->bi_io_vec; i < (bio)->bi_vcnt; i++, bvl++)

// Allocates a request with room for nr_iovecs segments from the shared pool:
// zeroed, one reference, BIO_UPTODATE set. With a sleeping class it may sleep.
// Null on failure (or nr_iovecs > BIO_MAX_PAGES).
struct bio *bio_alloc(gfp_t gfp_mask, unsigned int nr_iovecs, const char *file = __builtin_FILE(),
		      int line = __builtin_LINE());
static inline void bio_get(struct bio *bio) { atomic_inc(&bio->bi_cnt); }
// Drops a reference; the last frees the request (not its pages).
void bio_put(struct bio *bio);
// Adds len bytes of page at offset as a segment; merges with the previous
// segment when it continues it on the same page. Returns len, or 0 when the
// request is full or the queue of bi_bdev would refuse it (max_sectors,
// max_segments, max_segment_size). bi_bdev must be set.
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
// Ends the request (see the header comment). Does not sleep.
void bio_endio(struct bio *bio, int error);

// The halves of a split single-segment request.
struct bio_pair {
	struct bio bio1, bio2;
	struct bio_vec bv1, bv2;
	atomic_t cnt;  // 3: each half and the caller
	int error;
	struct bio *master;
};
// Splits a request of exactly one segment after first_sectors sectors. Each
// half completes into the pair; the original completes (with the first error
// of a half) when both halves and the caller's reference are released.
// Null when the request has more than one segment or allocation fails.
struct bio_pair *bio_split(struct bio *bi, int first_sectors);
// Drops one reference on the pair (the caller's, or a half's).
void bio_pair_release(struct bio_pair *bp);

// ---- the per-task pending list ----
struct bio_list {
	struct bio *head;
	struct bio *tail;
};
static inline void bio_list_init(struct bio_list *bl) { bl->head = bl->tail = NULL; }
static inline bool bio_list_empty(const struct bio_list *bl) { return bl->head == NULL; }
static inline void bio_list_add(struct bio_list *bl, struct bio *bio)
{
	bio->bi_next = NULL;
	if (bl->tail)
		bl->tail->bi_next = bio;
	else
		bl->head = bio;
	bl->tail = bio;
}
static inline struct bio *bio_list_pop(struct bio_list *bl)
{
	struct bio *bio = bl->head;
	if (bio) {
		bl->head = bl->head->bi_next;
		if (!bl->head)
			bl->tail = NULL;
		bio->bi_next = NULL;
	}
	return bio;
}

// Submits a request (see the header comment). A request beyond the end of its
// device, or to a device without disk or queue, is ended with -EIO.
void generic_make_request(struct bio *bio);
// Sets rw in bi_rw and submits.
void submit_bio(int rw, struct bio *bio);
// Submits and waits for completion; returns the completion status. It may sleep.
int submit_bio_wait(int rw, struct bio *bio);

// ---- request queues ----
typedef void(make_request_fn)(struct request_queue *q, struct bio *bio);

struct queue_limits {
	unsigned int max_hw_sectors;
	unsigned int max_sectors;
	unsigned int max_segment_size;
	unsigned short max_segments;
	unsigned short logical_block_size;
	unsigned int physical_block_size;
	unsigned int max_discard_sectors;
};

struct request_queue {
	::make_request_fn *make_request_fn;
	spinlock_t *queue_lock;  // null until set; the queue's own lock below may be used
	spinlock_t __queue_lock;
	void *queuedata;
	struct queue_limits limits;
	unsigned long queue_flags;
	atomic_t refcnt;
	void *plat;
};
#define QUEUE_FLAG_DEAD 1

// Allocates a queue with default limits and its lock pointing at __queue_lock;
// null on failure. With a sleeping class it may sleep.
struct request_queue *blk_alloc_queue(gfp_t gfp_mask, const char *file = __builtin_FILE(),
				      int line = __builtin_LINE());
// Sets the entry function and the default limits.
void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn);
// Marks the queue dead (new requests end with -EIO), waits for the request
// function calls in progress on it to return, and drops the owner's
// reference. It may sleep; not from the queue's own request function.
void blk_cleanup_queue(struct request_queue *q);
// Defaults: 512-byte logical and physical blocks, 128 segments of at most
// 65536 bytes, max_sectors = max_hw_sectors = 255.
void blk_set_default_limits(struct queue_limits *lim);
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors);
void blk_queue_max_sectors(struct request_queue *q, unsigned int max_sectors);
void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_logical_block_size(struct request_queue *q, unsigned short size);
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size);
static inline unsigned int queue_max_sectors(const struct request_queue *q) { return q->limits.max_sectors; }

// ---- disks and partitions ----
struct hd_struct {
	sector_t start_sect;
	sector_t nr_sects;
	int partno;
};

struct block_device_operations {
	int (*open)(struct block_device *bdev, fmode_t mode);
	void (*release)(struct gendisk *disk, fmode_t mode);
	int (*ioctl)(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg);
	struct module *owner;
};

#define DISK_NAME_LEN 32
#define DISK_MAX_PARTS 256

struct gendisk {
	int major;
	int first_minor;
	int minors;  // 1 for a disk without partitions
	char disk_name[DISK_NAME_LEN];
	const struct block_device_operations *fops;
	struct request_queue *queue;
	void *private_data;
	struct hd_struct part0;
	struct hd_struct *part[DISK_MAX_PARTS];  // part[n] for partition n >= 1, or null
	int flags;
	void *plat;
};

// Allocates a disk record for `minors` minors; null on failure.
struct gendisk *alloc_disk(int minors, const char *file = __builtin_FILE(), int line = __builtin_LINE());
// Records partition partno (1 .. minors-1) before add_disk; returns 0 or -EINVAL.
int disk_add_partition(struct gendisk *disk, int partno, sector_t start, sector_t nr_sects);
// Announces the disk: its devices become reachable by number and by node.
void add_disk(struct gendisk *disk);
// Withdraws the disk: its devices are no longer found by number, its nodes
// are removed, and bd_disk of every device still referenced becomes null.
// Handles still open stay open; their requests end with -EIO.
void del_gendisk(struct gendisk *disk);
void put_disk(struct gendisk *disk);
void set_capacity(struct gendisk *disk, sector_t size);
static inline sector_t get_capacity(const struct gendisk *disk) { return disk->part0.nr_sects; }

// ---- block devices ----
struct block_device {
	dev_t bd_dev;
	struct block_device *bd_contains;  // the whole-disk device (itself for a disk)
	struct gendisk *bd_disk;           // null once the disk is gone
	struct hd_struct *bd_part;         // partition record (part0 for the disk)
	struct super_block *bd_super;      // mounted file system, or null
	struct mutex bd_fsfreeze_mutex;
	int bd_fsfreeze_count;
	int bd_openers;
	atomic_t bd_count;  // references (bdget)
	void *plat;
};

// A counted reference to the device with that number, or null when no
// announced disk provides it.
struct block_device *bdget(dev_t dev);
// The device of partition partno of a disk (0 = whole disk), counted, or null.
struct block_device *bdget_disk(struct gendisk *disk, int partno);
void bdput(struct block_device *bdev);
static inline struct request_queue *bdev_get_queue(struct block_device *bdev)
{
	return bdev->bd_disk ? bdev->bd_disk->queue : NULL;
}
unsigned int bdev_physical_block_size(struct block_device *bdev);
unsigned int bdev_logical_block_size(struct block_device *bdev);
// Size of the device in sectors (the partition's, or the disk's).
sector_t bdev_nr_sects(struct block_device *bdev);
// "name" of the device, e.g. "sda1"; buf holds BDEVNAME_SIZE bytes.
#define BDEVNAME_SIZE 32
const char *bdevname(struct block_device *bdev, char *buf);

// Opens/closes the device as its disk's users do (runs fops->open/release in
// the calling task, holds the fops owner module and the disk record while
// open); used by device-node opens. blkdev_get: 0, -ENXIO when the disk is
// gone, -ENODEV when the owner module is not live, -EBUSY when another holder
// has it open with FMODE_EXCL, or fops->open's error. An open holds its own
// reference on bdev: the caller's bdget reference is neither taken nor
// dropped. The disk is looked at once, before fops->open: del_gendisk does
// not wait for opens in progress, so fops->open may run, and succeed, after
// the disk was withdrawn (the handle then stays open as any other does). A
// driver that refuses such opens decides it in fops->open, under a lock that
// its own del_gendisk call also holds. The disk record stays valid for
// fops->open, and for fops->release while the handle is open, also after
// put_disk. They may sleep.
int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder);
void blkdev_put(struct block_device *bdev, fmode_t mode);
#define FMODE_READ 0x1u
#define FMODE_WRITE 0x2u
#define FMODE_EXCL 0x80u

// Registers a block major (0: choose a free one, returned); -EBUSY when taken.
int register_blkdev(unsigned int major, const char *name);
void unregister_blkdev(unsigned int major, const char *name);

// ---- flush, freeze, mounted file systems ----
// Writes out the file system mounted on bdev (if any) and the device's own
// buffered data; returns 0 or an error. It may sleep.
int fsync_bdev(struct block_device *bdev);
// Writes out the device's buffered data; returns 0 or an error. It may sleep.
int sync_blockdev(struct block_device *bdev);
// Sends an empty flush request to the device and waits. It may sleep.
int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector);
// Freezes the file system on bdev: returns it (frozen; counted freezes nest),
// null when none is mounted, or ERR_PTR on failure. Takes bd_fsfreeze_mutex.
struct super_block *freeze_bdev(struct block_device *bdev);
// Thaws what freeze_bdev froze; returns 0, or -EINVAL when it was not frozen.
int thaw_bdev(struct block_device *bdev, struct super_block *sb);
// The file system mounted on bdev with a reference, or null.
struct super_block *get_super(struct block_device *bdev);
void drop_super(struct super_block *sb);

// ---- counters (tests) ----
struct plat_blk_counters {
	long bios;         // allocated and not freed
	long bdev_refs;    // bdget references held beyond the disks' own
	long disks;        // allocated and not put
	long queues;       // allocated and not cleaned up
	long majors;       // registered block majors
};
// plat_blk_counters(&c) fills c. The function has its own name behind the
// macro so that the record's name stays usable as a type in C++.
void plat_blk_counters_read(struct plat_blk_counters *out);
#define plat_blk_counters(out) plat_blk_counters_read(out)
