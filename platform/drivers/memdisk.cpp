// memdisk: an origin disk in RAM or over a host image file.
//
// Each memdisk owns a disk of 16 minors, its queue and, in thread mode, a
// completion kernel thread. Requests are served whole: checked against the
// capacity and the fault ranges, optionally delayed, then their data moved
// segment by segment and the request consumed before it is ended.
//
// RAM contents live in 4096-byte pages reached through a two-level table:
// a top array sized from the capacity, holding leaves of page pointers.
// Leaves and pages are allocated on the first write that needs them and
// published with a compare-and-swap, so lookups take no lock; a page never
// written reads as zeros. Each page copy holds one of a set of striped locks
// chosen by page index, so a request sees every page either wholly before
// or wholly after a concurrent write to it, and requests on different pages
// do not wait for each other.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../hold.h"
#include "../perturb.h"
#include "../printk.h"
#include "../sched.h"
#include "memdisk.h"

#define MEMDISK_MINORS 16
#define MEMDISK_DEFAULT_MAJOR 8
#define MEMDISK_PAGE 4096UL
#define MEMDISK_PAGE_SHIFT 12
#define MEMDISK_LEAF_SHIFT 10  // 1024 pages (4 MiB of disk) per leaf
#define MEMDISK_LEAF_PAGES (1UL << MEMDISK_LEAF_SHIFT)
#define MEMDISK_STRIPES 256

struct memdisk_fault {
	sector_t start, nr;
	int rw_mask;
};

struct memdisk_leaf {
	std::atomic<u8 *> pages[MEMDISK_LEAF_PAGES];
};

// One page-copy lock, alone on its cache line.
struct alignas(64) memdisk_stripe {
	std::mutex lock;
};

// Request counters, bumped without a lock; on their own cache line, away
// from the fields every request reads.
struct alignas(64) memdisk_counters {
	std::atomic<long> reads, writes, flushes, discards;
	std::atomic<long> read_sectors, write_sectors;
	std::atomic<long> errors;
};

struct memdisk {
	std::string name;
	unsigned int major;
	int first_minor;
	sector_t nr_sects;
	int completion;
	int fd;  // image file, or -1 for RAM
	struct gendisk *disk;
	struct request_queue *queue;

	// RAM contents: nr_leaves slots, each null until a page under it is
	// written. Pages are freed only with the disk.
	std::atomic<memdisk_leaf *> *leaves;
	u64 nr_leaves;
	memdisk_stripe stripes[MEMDISK_STRIPES];

	// Read by every request without a lock. nr_faults mirrors
	// faults.size(), so a disk without fault ranges never takes the lock.
	std::atomic<unsigned int> delay_us;
	std::atomic<unsigned int> nr_faults;
	memdisk_counters stats;

	std::mutex lock;  // guards everything below
	struct bio_list pending;      // requests waiting for the completion thread
	struct task_struct *thread;   // completion thread; null once it is being stopped
	std::vector<memdisk_fault> faults;
	long fail_nth; // requests of fail_nth_mask left to the one that fails (0: none)
	int fail_nth_mask;
	wait_queue_head_t wq;  // the completion thread waits here for requests
	struct completion thread_started;
};

// Memdisks alive, and the block majors they registered (major -> users).
static std::mutex memdisk_global_lock;
static std::vector<struct memdisk *> memdisks;
static std::map<unsigned int, int> memdisk_majors;
static unsigned int memdisk_default_major;

static const struct block_device_operations memdisk_fops = {};

// ---- contents ----

// Sizes the page table from the capacity; false if it cannot be allocated.
static bool memdisk_alloc_ram(struct memdisk *md)
{
	u64 pages = (md->nr_sects >> (MEMDISK_PAGE_SHIFT - SECTOR_SHIFT)) +
		    !!(md->nr_sects & ((MEMDISK_PAGE >> SECTOR_SHIFT) - 1));
	u64 n = (pages >> MEMDISK_LEAF_SHIFT) + !!(pages & (MEMDISK_LEAF_PAGES - 1));
	if (n > PTRDIFF_MAX / sizeof(*md->leaves))
		return false;
	md->leaves = new (std::nothrow) std::atomic<memdisk_leaf *>[n]();
	if (!md->leaves)
		return false;
	md->nr_leaves = n;
	return true;
}

// Called with no request left that could reach the pages.
static void memdisk_free_ram(struct memdisk *md)
{
	for (u64 i = 0; i < md->nr_leaves; i++) {
		memdisk_leaf *leaf = md->leaves[i].load(std::memory_order_acquire);
		if (!leaf)
			continue;
		for (std::atomic<u8 *> &slot : leaf->pages)
			delete[] slot.load(std::memory_order_acquire);
		delete leaf;
	}
	delete[] md->leaves;
	md->leaves = NULL;
	md->nr_leaves = 0;
}

// The slot of page idx; null beyond the table, if its leaf is absent and
// create is false, or if the leaf cannot be allocated.
static std::atomic<u8 *> *memdisk_slot(struct memdisk *md, u64 idx, bool create)
{
	u64 l = idx >> MEMDISK_LEAF_SHIFT;
	if (l >= md->nr_leaves)
		return NULL;
	memdisk_leaf *leaf = md->leaves[l].load(std::memory_order_acquire);
	if (!leaf && create) {
		memdisk_leaf *fresh = new (std::nothrow) memdisk_leaf();
		if (!fresh)
			return NULL;
		if (md->leaves[l].compare_exchange_strong(leaf, fresh, std::memory_order_acq_rel,
							  std::memory_order_acquire))
			leaf = fresh;
		else
			delete fresh;  // another writer's leaf is in place; leaf holds it
	}
	return leaf ? &leaf->pages[idx & (MEMDISK_LEAF_PAGES - 1)] : NULL;
}

static std::mutex &memdisk_stripe_lock(struct memdisk *md, u64 idx)
{
	return md->stripes[idx % MEMDISK_STRIPES].lock;
}

// First write of n bytes at off of the page in slot: the page is filled
// before it is published, so it needs no lock. Null if it went in, else the
// page another writer published first, for the caller to write into as to
// any page. -EIO through *err if memory runs out.
static u8 *memdisk_first_write(std::atomic<u8 *> *slot, size_t off, const u8 *p, size_t n, int *err)
{
	u8 *fresh = new (std::nothrow) u8[MEMDISK_PAGE];
	if (!fresh) {
		*err = -EIO;
		return NULL;
	}
	memset(fresh, 0, off);
	memcpy(fresh + off, p, n);
	memset(fresh + off + n, 0, MEMDISK_PAGE - off - n);
	u8 *pg = NULL;
	if (slot->compare_exchange_strong(pg, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
		return NULL;
	delete[] fresh;
	return pg;
}

static int memdisk_ram_io(struct memdisk *md, u64 pos, void *buf, size_t len, bool write)
{
	u8 *p = (u8 *)buf;
	while (len) {
		u64 idx = pos >> MEMDISK_PAGE_SHIFT;
		size_t off = pos & (MEMDISK_PAGE - 1);
		size_t n = MEMDISK_PAGE - off < len ? MEMDISK_PAGE - off : len;
		// Zeros need no page: a page never written already reads as zeros.
		std::atomic<u8 *> *slot = memdisk_slot(md, idx, write && p);
		if (!slot && write && p)
			return -EIO;  // no memory for the leaf
		u8 *pg = slot ? slot->load(std::memory_order_acquire) : NULL;
		if (!pg && write && p) {
			int err = 0;
			pg = memdisk_first_write(slot, off, p, n, &err);
			if (err)
				return err;
		}
		if (pg) {
			std::lock_guard<std::mutex> g(memdisk_stripe_lock(md, idx));
			if (!write)
				memcpy(p, pg + off, n);
			else if (p)
				memcpy(pg + off, p, n);
			else
				memset(pg + off, 0, n);
		} else if (!write) {
			memset(p, 0, n);
		}
		pos += n;
		len -= n;
		if (p)
			p += n;
	}
	return 0;
}

static int memdisk_file_io(struct memdisk *md, u64 pos, void *buf, size_t len, bool write)
{
	static const u8 zeros[MEMDISK_PAGE] = {};
	u8 *p = (u8 *)buf;
	while (len) {
		size_t n = len;
		if (!p && n > sizeof(zeros))
			n = sizeof(zeros);
		ssize_t r = write ? pwrite(md->fd, p ? p : zeros, n, (off_t)pos) : pread(md->fd, p, n, (off_t)pos);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			return -EIO;
		if (r == 0) {
			if (write)
				return -EIO;
			memset(p, 0, len);  // past the end of a short image
			return 0;
		}
		pos += (u64)r;
		len -= (size_t)r;
		if (p)
			p += r;
	}
	return 0;
}

// Moves len bytes at byte position pos; buf null writes zeros. 0 or -EIO.
static int memdisk_io(struct memdisk *md, u64 pos, void *buf, size_t len, bool write)
{
	return md->fd >= 0 ? memdisk_file_io(md, pos, buf, len, write) : memdisk_ram_io(md, pos, buf, len, write);
}

// ---- serving requests ----

static void memdisk_zero_stats(struct memdisk *md)
{
	memdisk_counters *st = &md->stats;
	for (std::atomic<long> *c : {&st->reads, &st->writes, &st->flushes, &st->discards, &st->read_sectors,
				     &st->write_sectors, &st->errors})
		c->store(0, std::memory_order_relaxed);
}

// Called with md->lock held.
static bool memdisk_faulty(struct memdisk *md, sector_t sector, sector_t nr, bool write)
{
	int bit = write ? 2 : 1;
	if (md->fail_nth && (md->fail_nth_mask & bit) && --md->fail_nth == 0) {
		md->nr_faults.store((unsigned int)md->faults.size(), std::memory_order_relaxed);
		return true;
	}
	for (const memdisk_fault &f : md->faults)
		if ((f.rw_mask & bit) && sector < f.start + f.nr && f.start < sector + nr)
			return true;
	return false;
}

// Moves the data of a read or write request; 0 or -EIO.
static int memdisk_transfer(struct memdisk *md, struct bio *bio, bool write)
{
	u64 pos = (u64)bio->bi_sector << SECTOR_SHIFT;
	unsigned int left = bio->bi_size;
	for (unsigned int i = bio->bi_idx; i < bio->bi_vcnt && left; i++) {
		struct bio_vec *bv = &bio->bi_io_vec[i];
		unsigned int n = bv->bv_len < left ? bv->bv_len : left;
		if (!bv->bv_page || bv->bv_offset + (u64)n > (PAGE_SIZE << bv->bv_page->order))
			return -EIO;
		int err = memdisk_io(md, pos, (u8 *)page_address(bv->bv_page) + bv->bv_offset, n, write);
		if (err)
			return err;
		pos += n;
		left -= n;
	}
	return left ? -EIO : 0;
}

// Serves and ends one request in the calling task. It may sleep (delay,
// image-file I/O) but takes no platform lock.
static void memdisk_serve(struct memdisk *md, struct bio *bio)
{
	unsigned long rw = bio->bi_rw;
	bool discard = rw & REQ_DISCARD;
	bool write = (rw & REQ_WRITE) || discard;
	bool flush = rw & REQ_FLUSH;
	sector_t sector = bio->bi_sector;
	sector_t nr = bio->bi_size >> SECTOR_SHIFT;
	bool faulty = false;
	int err = 0;

	// Relaxed loads suffice: a setting made before the request was
	// submitted happens before it is served, in either completion mode.
	unsigned int delay = md->delay_us.load(std::memory_order_relaxed);
	if (nr && md->nr_faults.load(std::memory_order_relaxed)) {
		std::lock_guard<std::mutex> g(md->lock);
		faulty = memdisk_faulty(md, sector, nr, write);
	}
	if (delay)
		std::this_thread::sleep_for(std::chrono::microseconds(delay));

	if (rw & REQ_WRITE_SAME)
		err = -EOPNOTSUPP;
	else if ((bio->bi_size & (SECTOR_SIZE - 1)) || sector > md->nr_sects || nr > md->nr_sects - sector)
		err = -EIO;
	else if (faulty)
		err = -EIO;
	else if (discard)
		err = memdisk_io(md, (u64)sector << SECTOR_SHIFT, NULL, bio->bi_size, true);
	else if (nr)
		err = memdisk_transfer(md, bio, write);
	if (!err && flush && md->fd >= 0 && fdatasync(md->fd))
		err = -EIO;

	// Counted before the request ends, so whoever waited for it sees it.
	memdisk_counters *st = &md->stats;
	if (flush)
		st->flushes.fetch_add(1, std::memory_order_relaxed);
	if (discard)
		st->discards.fetch_add(1, std::memory_order_relaxed);
	else if (nr && write)
		st->writes.fetch_add(1, std::memory_order_relaxed);
	else if (nr)
		st->reads.fetch_add(1, std::memory_order_relaxed);
	if (err)
		st->errors.fetch_add(1, std::memory_order_relaxed);
	else if (!discard && write)
		st->write_sectors.fetch_add((long)nr, std::memory_order_relaxed);
	else if (!discard && nr)
		st->read_sectors.fetch_add((long)nr, std::memory_order_relaxed);
	if (!err) {
		bio->bi_sector += nr;
		bio->bi_size = 0;
		bio->bi_idx = bio->bi_vcnt;
	}
	bio_endio(bio, err);
}

static void memdisk_make_request(struct request_queue *q, struct bio *bio)
{
	auto *md = (struct memdisk *)q->queuedata;
	if (md->completion == MEMDISK_COMPLETE_THREAD) {
		std::unique_lock<std::mutex> g(md->lock);
		if (md->thread) {
			bio_list_add(&md->pending, bio);
			g.unlock();
			wake_up(&md->wq);
			return;
		}
	}
	memdisk_serve(md, bio);
}

static bool memdisk_has_work(struct memdisk *md)
{
	std::lock_guard<std::mutex> g(md->lock);
	return !bio_list_empty(&md->pending);
}

static struct bio *memdisk_next(struct memdisk *md)
{
	std::lock_guard<std::mutex> g(md->lock);
	return bio_list_pop(&md->pending);
}

// Under schedule perturbation: takes up to `window` queued requests at once
// (those queued now; it waits for no more) and serves them in a random
// order, each after a random hold-back, until the queue is empty. A request
// is thus completed at most window - 1 places away from its place in the
// queue, and every request taken is served once. A flush is served alone,
// after everything queued before it and before anything queued after it,
// as in order.
static void memdisk_serve_perturbed(struct memdisk *md, unsigned int window)
{
	struct bio *batch[PERTURB_MAX_WINDOW];
	for (;;) {
		unsigned int n = 0;
		{
			std::lock_guard<std::mutex> g(md->lock);
			while (n < window && md->pending.head) {
				bool flush = md->pending.head->bi_rw & REQ_FLUSH;
				if (flush && n)
					break;
				batch[n++] = bio_list_pop(&md->pending);
				if (flush)
					break;
			}
		}
		if (!n)
			return;
		while (n) {
			unsigned int i = plat_perturb_pick(n);
			struct bio *bio = batch[i];
			batch[i] = batch[--n];
			plat_perturb_complete_delay();
			memdisk_serve(md, bio);
		}
	}
}

// The completion thread: serves queued requests in order (or as the
// schedule perturbation reorders them); on stop it drains what is queued
// before it ends.
static int memdisk_thread(void *data)
{
	auto *md = (struct memdisk *)data;
	complete(&md->thread_started);
	for (;;) {
		wait_event(md->wq, memdisk_has_work(md) || kthread_should_stop());
		// Where a test lets requests pile up in the queue.
		hold_point("memdisk.thread.take");
		struct bio *bio;
		if (plat_perturb_enabled())
			memdisk_serve_perturbed(md, plat_perturb_complete_window());
		else
			while ((bio = memdisk_next(md)))
				memdisk_serve(md, bio);
		if (kthread_should_stop() && !memdisk_has_work(md))
			return 0;
	}
}

// ---- creation and destruction ----

static bool memdisk_block_size_ok(unsigned int size)
{
	return size == 0 || (size >= SECTOR_SIZE && size <= PAGE_SIZE && !(size & (size - 1)));
}

static const char *memdisk_check_config(const struct memdisk_config *cfg)
{
	if (!cfg->name || !cfg->name[0] || strlen(cfg->name) >= DISK_NAME_LEN)
		return "bad name";
	if (cfg->completion != MEMDISK_COMPLETE_INLINE && cfg->completion != MEMDISK_COMPLETE_THREAD)
		return "bad completion mode";
	if (cfg->first_minor < 0 || (u64)cfg->first_minor + MEMDISK_MINORS > (u64)MINORMASK + 1)
		return "bad first minor";
	if (cfg->major >= (1U << (32 - MINORBITS)))
		return "bad major";
	if (!cfg->nr_sects && !cfg->image_path)
		return "no capacity";
	if (cfg->nr_parts < 0 || cfg->nr_parts > MEMDISK_MAX_PARTS)
		return "bad number of partitions";
	if (!memdisk_block_size_ok(cfg->physical_block_size) || !memdisk_block_size_ok(cfg->logical_block_size))
		return "bad block size";
	return NULL;
}

// Takes a user of the major (registering it on first use); 0 or an error.
// Called with memdisk_global_lock.
static int memdisk_get_major(unsigned int want, unsigned int *major)
{
	if (!want) {
		if (!memdisk_default_major) {
			int err = register_blkdev(MEMDISK_DEFAULT_MAJOR, "memdisk");
			int m = err ? register_blkdev(0, "memdisk") : MEMDISK_DEFAULT_MAJOR;
			if (m < 0)
				return m;
			memdisk_default_major = (unsigned int)m;
			memdisk_majors[memdisk_default_major] = 0;
		}
		want = memdisk_default_major;
	} else if (!memdisk_majors.count(want)) {
		int err = register_blkdev(want, "memdisk");
		if (err)
			return err;
		memdisk_majors[want] = 0;
	}
	memdisk_majors[want]++;
	*major = want;
	return 0;
}

// Called with memdisk_global_lock.
static void memdisk_put_major(unsigned int major)
{
	if (--memdisk_majors[major] > 0)
		return;
	memdisk_majors.erase(major);
	unregister_blkdev(major, "memdisk");
	if (major == memdisk_default_major)
		memdisk_default_major = 0;
}

// Called with memdisk_global_lock; the reason the new disk clashes, or null.
static const char *memdisk_clash(const struct memdisk_config *cfg, unsigned int major)
{
	for (struct memdisk *o : memdisks) {
		if (o->name == cfg->name)
			return "name in use";
		if (o->major == major && o->first_minor < cfg->first_minor + MEMDISK_MINORS &&
		    cfg->first_minor < o->first_minor + MEMDISK_MINORS)
			return "minors in use";
	}
	return NULL;
}

static int memdisk_open_image(struct memdisk *md, const char *path, sector_t nr_sects)
{
	int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
		return -errno;
	struct stat st;
	if (fstat(fd, &st)) {
		close(fd);
		return -EIO;
	}
	if (!nr_sects)
		nr_sects = (sector_t)st.st_size >> SECTOR_SHIFT;
	else if ((u64)st.st_size < (u64)nr_sects << SECTOR_SHIFT && ftruncate(fd, (off_t)(nr_sects << SECTOR_SHIFT))) {
		close(fd);
		return -EIO;
	}
	if (!nr_sects) {
		close(fd);
		return -EINVAL;
	}
	md->fd = fd;
	md->nr_sects = nr_sects;
	return 0;
}

static void memdisk_apply_limits(struct request_queue *q, const struct memdisk_config *cfg)
{
	if (cfg->logical_block_size)
		blk_queue_logical_block_size(q, (unsigned short)cfg->logical_block_size);
	if (cfg->physical_block_size)
		blk_queue_physical_block_size(q, cfg->physical_block_size);
	if (cfg->max_hw_sectors)
		blk_queue_max_hw_sectors(q, cfg->max_hw_sectors);
	if (cfg->max_sectors)
		blk_queue_max_sectors(q, cfg->max_sectors);
	if (cfg->max_segments)
		blk_queue_max_segments(q, cfg->max_segments);
	if (cfg->max_segment_size)
		blk_queue_max_segment_size(q, cfg->max_segment_size);
	q->limits.max_discard_sectors = UINT_MAX >> SECTOR_SHIFT;
}

struct memdisk *memdisk_create(const struct memdisk_config *cfg)
{
	const char *why = memdisk_check_config(cfg);
	struct memdisk *md;
	int err;

	if (why) {
		printk(KERN_ERR "memdisk: cannot create %s: %s\n", cfg->name ? cfg->name : "(null)", why);
		return NULL;
	}
	plat_internal_alloc_begin();
	md = new memdisk;
	md->name = cfg->name;
	md->first_minor = cfg->first_minor;
	md->nr_sects = cfg->nr_sects;
	md->completion = cfg->completion;
	md->fd = -1;
	md->disk = NULL;
	md->queue = NULL;
	md->leaves = NULL;
	md->nr_leaves = 0;
	md->thread = NULL;
	md->delay_us.store(0);
	md->nr_faults.store(0);
	md->fail_nth = 0;
	md->fail_nth_mask = 0;
	memdisk_zero_stats(md);
	bio_list_init(&md->pending);
	init_waitqueue_head(&md->wq);
	init_completion(&md->thread_started);

	{
		std::lock_guard<std::mutex> g(memdisk_global_lock);
		err = memdisk_get_major(cfg->major, &md->major);
		if (err) {
			why = "block major unavailable";
			goto out_unlocked;
		}
		why = memdisk_clash(cfg, md->major);
		if (why) {
			memdisk_put_major(md->major);
			goto out_unlocked;
		}
		memdisks.push_back(md);
	}

	if (cfg->image_path) {
		err = memdisk_open_image(md, cfg->image_path, cfg->nr_sects);
		if (err) {
			why = "cannot open image";
			goto out_unlist;
		}
	}
	for (int i = 0; i < cfg->nr_parts; i++) {
		const struct memdisk_part *p = &cfg->parts[i];
		if (!p->nr_sects || p->start > md->nr_sects || p->nr_sects > md->nr_sects - p->start) {
			why = "partition outside the disk";
			goto out_image;
		}
	}
	if (md->fd < 0 && !memdisk_alloc_ram(md)) {
		why = "no memory for the page table";
		goto out_image;
	}

	md->queue = blk_alloc_queue(GFP_KERNEL);
	if (!md->queue) {
		why = "no queue";
		goto out_image;
	}
	blk_queue_make_request(md->queue, memdisk_make_request);
	memdisk_apply_limits(md->queue, cfg);
	md->queue->queuedata = md;

	md->disk = alloc_disk(MEMDISK_MINORS);
	if (!md->disk) {
		why = "no disk";
		goto out_queue;
	}
	md->disk->major = (int)md->major;
	md->disk->first_minor = cfg->first_minor;
	md->disk->fops = &memdisk_fops;
	md->disk->queue = md->queue;
	md->disk->private_data = md;
	snprintf(md->disk->disk_name, DISK_NAME_LEN, "%s", cfg->name);
	set_capacity(md->disk, md->nr_sects);
	for (int i = 0; i < cfg->nr_parts; i++) {
		if (disk_add_partition(md->disk, i + 1, cfg->parts[i].start, cfg->parts[i].nr_sects)) {
			why = "bad partition";
			goto out_disk;
		}
	}

	if (cfg->completion == MEMDISK_COMPLETE_THREAD) {
		struct task_struct *t = kthread_run(memdisk_thread, md, "memdisk/%s", cfg->name);
		if (IS_ERR(t)) {
			why = "no completion thread";
			goto out_disk;
		}
		// A thread stopped before it first ran would never drain its
		// queue; it is running before any request can reach it.
		wait_for_completion(&md->thread_started);
		std::lock_guard<std::mutex> g(md->lock);
		md->thread = t;
	}
	add_disk(md->disk);
	plat_internal_alloc_end();
	return md;

out_disk:
	put_disk(md->disk);
out_queue:
	blk_cleanup_queue(md->queue);
out_image:
	if (md->fd >= 0)
		close(md->fd);
out_unlist: {
	std::lock_guard<std::mutex> g(memdisk_global_lock);
	std::erase(memdisks, md);
	memdisk_put_major(md->major);
}
out_unlocked:
	printk(KERN_ERR "memdisk: cannot create %s: %s\n", cfg->name, why);
	memdisk_free_ram(md);
	delete md;
	plat_internal_alloc_end();
	return NULL;
}

void memdisk_destroy(struct memdisk *md)
{
	struct task_struct *t;
	if (!md)
		return;
	del_gendisk(md->disk);
	// No new request can reach the queue now; this waits for the request
	// function calls in progress.
	blk_cleanup_queue(md->queue);
	{
		std::lock_guard<std::mutex> g(md->lock);
		t = md->thread;
		md->thread = NULL;
	}
	if (t)
		kthread_stop(t);  // the thread serves what is queued first
	for (struct bio *bio; (bio = memdisk_next(md));)
		memdisk_serve(md, bio);  // none left once the thread drained
	put_disk(md->disk);
	if (md->fd >= 0)
		close(md->fd);
	memdisk_free_ram(md);
	{
		std::lock_guard<std::mutex> g(memdisk_global_lock);
		std::erase(memdisks, md);
		memdisk_put_major(md->major);
	}
	delete md;
}

struct gendisk *memdisk_disk(struct memdisk *md) { return md->disk; }

dev_t memdisk_devt(struct memdisk *md, int partno) { return MKDEV(md->major, (unsigned)(md->first_minor + partno)); }

void memdisk_fail_range(struct memdisk *md, sector_t start, sector_t nr, int rw_mask)
{
	std::lock_guard<std::mutex> g(md->lock);
	md->faults.push_back({start, nr, rw_mask});
	md->nr_faults.store((unsigned int)md->faults.size() + (md->fail_nth ? 1 : 0),
			    std::memory_order_relaxed);
}

void memdisk_fail_nth(struct memdisk *md, long nth, int rw_mask)
{
	std::lock_guard<std::mutex> g(md->lock);
	md->fail_nth = nth > 0 ? nth : 0;
	md->fail_nth_mask = rw_mask;
	md->nr_faults.store((unsigned int)md->faults.size() + (md->fail_nth ? 1 : 0),
			    std::memory_order_relaxed);
}

void memdisk_clear_faults(struct memdisk *md)
{
	std::lock_guard<std::mutex> g(md->lock);
	md->faults.clear();
	md->fail_nth = 0;
	md->nr_faults.store(0, std::memory_order_relaxed);
}

void memdisk_set_delay(struct memdisk *md, unsigned int delay_us)
{
	md->delay_us.store(delay_us, std::memory_order_relaxed);
}

// The counters are read one by one: with requests in flight the result may
// count a request in one field and not yet in the next.
void memdisk_get_stats(struct memdisk *md, struct memdisk_stats *out)
{
	const memdisk_counters *st = &md->stats;
	out->reads = st->reads.load(std::memory_order_relaxed);
	out->writes = st->writes.load(std::memory_order_relaxed);
	out->flushes = st->flushes.load(std::memory_order_relaxed);
	out->discards = st->discards.load(std::memory_order_relaxed);
	out->read_sectors = st->read_sectors.load(std::memory_order_relaxed);
	out->write_sectors = st->write_sectors.load(std::memory_order_relaxed);
	out->errors = st->errors.load(std::memory_order_relaxed);
}

void memdisk_reset_stats(struct memdisk *md) { memdisk_zero_stats(md); }

// Direct access is bounded by the capacity: bytes beyond it read as zeros
// and are not written.
static size_t memdisk_direct_len(struct memdisk *md, sector_t sector, size_t bytes)
{
	u64 cap = (u64)md->nr_sects << SECTOR_SHIFT;
	u64 pos = (u64)sector << SECTOR_SHIFT;
	if (sector >= md->nr_sects)
		return 0;
	return pos + bytes > cap ? (size_t)(cap - pos) : bytes;
}

void memdisk_read_direct(struct memdisk *md, sector_t sector, void *buf, size_t bytes)
{
	size_t n = memdisk_direct_len(md, sector, bytes);
	if (n < bytes) {
		printk(KERN_ERR "memdisk: %s: direct read beyond the end\n", md->name.c_str());
		memset((u8 *)buf + n, 0, bytes - n);
	}
	if (n && memdisk_io(md, (u64)sector << SECTOR_SHIFT, buf, n, false))
		printk(KERN_ERR "memdisk: %s: direct read failed\n", md->name.c_str());
}

void memdisk_write_direct(struct memdisk *md, sector_t sector, const void *buf, size_t bytes)
{
	size_t n = memdisk_direct_len(md, sector, bytes);
	if (n < bytes)
		printk(KERN_ERR "memdisk: %s: direct write beyond the end\n", md->name.c_str());
	if (n && memdisk_io(md, (u64)sector << SECTOR_SHIFT, (void *)buf, n, true))
		printk(KERN_ERR "memdisk: %s: direct write failed\n", md->name.c_str());
}
