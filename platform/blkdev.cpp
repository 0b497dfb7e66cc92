// Block devices, disks and partitions, request queues, block majors and
// device opens.
//
// One registry lock (blk_lock) guards the device table, the major table,
// every disk's announced state and reference count, bd_disk/bd_part of every
// device and the in-flight references of queues. It is a leaf: nothing is
// called out of this file while it is held, except wake-ups.
//
// Every request takes it to find its target, to enter and leave the queue,
// and for each page it adds, but only to read: it is a reader-writer lock
// split in stripes, so that the readers of different threads never meet on
// one lock, and the rare writers (device and disk changes, opens) take every
// stripe.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "blk_internal.h"
#include "blkdev.h"
#include "fs.h"
#include "module.h"
#include "printk.h"
#include "sched.h"
#include "striped.h"

// Platform record of a block device.
struct bdev_plat {
	struct gendisk *disk;  // the disk it was made for; valid while its disk refs are held
	bool announced;        // reachable through bdget (the registry holds one bd_count)
	struct hd_struct part_copy;  // bd_part once the disk is gone
	char name[BDEVNAME_SIZE];
	void *holder;  // exclusive opener, guarded by blk_lock
	int holders;
	struct super_block *frozen_sb;  // frozen by freeze_bdev, guarded by bd_fsfreeze_mutex
};

// Platform record of a disk.
struct disk_plat {
	int refs;  // the owner's (until put_disk) and one per open handle
	bool added;
	bool put;  // put_disk was called
	std::vector<struct block_device *> bdevs;  // [partno], while added
	std::vector<std::string> nodes;
};

struct queue_plat {
	wait_queue_head_t drain;  // woken when an in-flight reference of a dead queue goes
};

static striped_rwlock blk_lock;
static std::unordered_map<dev_t, struct block_device *> blk_devices;  // announced devices
static std::map<unsigned int, std::string> blk_majors;

static striped_counter nr_bios;
static std::atomic<long> nr_bdev_refs, nr_disks, nr_queues;

void blk_count_bio(long delta) { nr_bios.fetch_add(delta); }

void plat_blk_counters_read(struct plat_blk_counters *out)
{
	out->bios = nr_bios.load();
	out->bdev_refs = nr_bdev_refs;
	out->disks = nr_disks;
	out->queues = nr_queues;
	std::lock_guard<striped_rwlock> g(blk_lock);
	out->majors = (long)blk_majors.size();
}

// ---- request queues ----

void blk_set_default_limits(struct queue_limits *lim)
{
	lim->max_hw_sectors = 255;
	lim->max_sectors = 255;
	lim->max_segment_size = 65536;
	lim->max_segments = 128;
	lim->logical_block_size = 512;
	lim->physical_block_size = 512;
	lim->max_discard_sectors = 0;
}

struct request_queue *blk_alloc_queue(gfp_t gfp_mask, const char *file, int line)
{
	if (gfp_mask & __GFP_WAIT)
		plat_might_sleep(file, line);
	if (plat_should_fail(PLAT_ALLOC_QUEUE))
		return NULL;
	auto *q = (struct request_queue *)calloc(1, sizeof(struct request_queue));
	auto *qp = new queue_plat;
	init_waitqueue_head(&qp->drain);
	spin_lock_init(&q->__queue_lock);
	q->queue_lock = &q->__queue_lock;
	blk_set_default_limits(&q->limits);
	atomic_set(&q->refcnt, 1);
	q->plat = qp;
	nr_queues++;
	return q;
}

static void blk_free_queue(struct request_queue *q)
{
	delete (queue_plat *)q->plat;
	free(q);
	nr_queues--;
}

void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn)
{
	spin_lock(q->queue_lock);
	q->make_request_fn = mfn;
	spin_unlock(q->queue_lock);
	blk_set_default_limits(&q->limits);
}

// Marks the queue dead (new submissions end with -EIO), waits until no
// request function call entered before is still running on it, then drops
// the owner's reference. It may sleep; never call it from the queue's own
// request function.
void blk_cleanup_queue(struct request_queue *q)
{
	if (!q)
		return;
	might_sleep();
	set_bit(QUEUE_FLAG_DEAD, &q->queue_flags);
	auto *qp = (queue_plat *)q->plat;
	wait_event(qp->drain, atomic_read(&q->refcnt) == 1);
	{
		// The last blk_queue_exit wakes under blk_lock; taking it here
		// orders our free after that wake-up.
		std::lock_guard<striped_rwlock> g(blk_lock);
		atomic_set(&q->refcnt, 0);
	}
	blk_free_queue(q);
}

struct request_queue *blk_queue_enter(struct block_device *bdev)
{
	std::shared_lock<striped_rwlock> g(blk_lock);
	struct gendisk *disk = bdev->bd_disk;
	if (!disk || !disk->queue || test_bit(QUEUE_FLAG_DEAD, &disk->queue->queue_flags))
		return NULL;
	atomic_inc(&disk->queue->refcnt);
	return disk->queue;
}

bool blk_device_live(struct block_device *bdev)
{
	std::shared_lock<striped_rwlock> g(blk_lock);
	struct gendisk *disk = bdev->bd_disk;
	return disk && disk->queue && !test_bit(QUEUE_FLAG_DEAD, &disk->queue->queue_flags);
}

void blk_queue_exit(struct request_queue *q)
{
	std::shared_lock<striped_rwlock> g(blk_lock);
	if (atomic_dec_return(&q->refcnt) == 1 && test_bit(QUEUE_FLAG_DEAD, &q->queue_flags))
		wake_up_all(&((queue_plat *)q->plat)->drain);
}

void blk_device_limits(struct block_device *bdev, struct queue_limits *lim)
{
	std::shared_lock<striped_rwlock> g(blk_lock);
	struct gendisk *disk = bdev ? bdev->bd_disk : NULL;
	if (disk && disk->queue)
		*lim = disk->queue->limits;
	else
		blk_set_default_limits(lim);
}

// Requests must be able to carry at least one page.
static const unsigned int blk_min_sectors = PAGE_SIZE >> SECTOR_SHIFT;

void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors)
{
	if (max_hw_sectors < blk_min_sectors) {
		max_hw_sectors = blk_min_sectors;
		printk(KERN_INFO "blk_queue_max_hw_sectors: set to minimum %u\n", max_hw_sectors);
	}
	q->limits.max_hw_sectors = max_hw_sectors;
	q->limits.max_sectors = max_hw_sectors < 1024 ? max_hw_sectors : 1024;
}

void blk_queue_max_sectors(struct request_queue *q, unsigned int max_sectors)
{
	if (max_sectors < blk_min_sectors) {
		max_sectors = blk_min_sectors;
		printk(KERN_INFO "blk_queue_max_sectors: set to minimum %u\n", max_sectors);
	}
	q->limits.max_sectors = max_sectors;
	if (q->limits.max_hw_sectors < max_sectors)
		q->limits.max_hw_sectors = max_sectors;
}

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
	if (max_size < PAGE_SIZE) {
		max_size = PAGE_SIZE;
		printk(KERN_INFO "blk_queue_max_segment_size: set to minimum %u\n", max_size);
	}
	q->limits.max_segment_size = max_size;
}

void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments)
{
	if (!max_segments) {
		max_segments = 1;
		printk(KERN_INFO "blk_queue_max_segments: set to minimum %u\n", max_segments);
	}
	q->limits.max_segments = max_segments;
}

void blk_queue_logical_block_size(struct request_queue *q, unsigned short size)
{
	q->limits.logical_block_size = size;
	if (q->limits.physical_block_size < size)
		q->limits.physical_block_size = size;
}

void blk_queue_physical_block_size(struct request_queue *q, unsigned int size)
{
	q->limits.physical_block_size = size < q->limits.logical_block_size ? q->limits.logical_block_size : size;
}

// ---- disks ----

struct gendisk *alloc_disk(int minors, const char *file, int line)
{
	plat_might_sleep(file, line);
	if (minors < 1 || minors > DISK_MAX_PARTS)
		return NULL;
	if (plat_should_fail(PLAT_ALLOC_DISK))
		return NULL;
	auto *disk = (struct gendisk *)calloc(1, sizeof(struct gendisk));
	auto *dp = new disk_plat;
	dp->refs = 1;
	dp->added = false;
	dp->put = false;
	disk->minors = minors;
	disk->part0.partno = 0;
	disk->plat = dp;
	nr_disks++;
	return disk;
}

int disk_add_partition(struct gendisk *disk, int partno, sector_t start, sector_t nr_sects)
{
	auto *dp = (disk_plat *)disk->plat;
	if (dp->added || partno < 1 || partno >= disk->minors || partno >= DISK_MAX_PARTS || disk->part[partno])
		return -EINVAL;
	auto *part = new hd_struct;
	part->start_sect = start;
	part->nr_sects = nr_sects;
	part->partno = partno;
	disk->part[partno] = part;
	return 0;
}

void set_capacity(struct gendisk *disk, sector_t size)
{
	std::lock_guard<striped_rwlock> g(blk_lock);
	disk->part0.nr_sects = size;
}

// The free and the counter go with the last reference. Called with blk_lock.
static bool disk_put_locked(struct gendisk *disk)
{
	auto *dp = (disk_plat *)disk->plat;
	return --dp->refs == 0;
}

static void disk_free(struct gendisk *disk)
{
	for (int i = 1; i < DISK_MAX_PARTS; i++)
		delete disk->part[i];
	delete (disk_plat *)disk->plat;
	free(disk);
	nr_disks--;
}

static std::string disk_node_name(const char *disk_name, int partno)
{
	std::string n = disk_name;
	if (!partno)
		return n;
	if (!n.empty() && n.back() >= '0' && n.back() <= '9')
		n += 'p';
	return n + std::to_string(partno);
}

static void bdev_free(struct block_device *bdev)
{
	delete (bdev_plat *)bdev->plat;
	free(bdev);
}

void add_disk(struct gendisk *disk)
{
	auto *dp = (disk_plat *)disk->plat;
	std::vector<std::pair<std::string, dev_t>> nodes;
	{
		std::lock_guard<striped_rwlock> g(blk_lock);
		if (dp->added) {
			printk(KERN_ERR "add_disk: %s is already added\n", disk->disk_name);
			return;
		}
		dp->added = true;
		dp->bdevs.assign(disk->minors, NULL);
		struct block_device *whole = NULL;
		for (int partno = 0; partno < disk->minors; partno++) {
			struct hd_struct *part = partno ? disk->part[partno] : &disk->part0;
			if (!part)
				continue;
			dev_t dev = MKDEV((unsigned)disk->major, (unsigned)(disk->first_minor + partno));
			std::string name = disk_node_name(disk->disk_name, partno);
			if (blk_devices.count(dev)) {
				printk(KERN_ERR "add_disk: device (%u,%u) of %s is already in use\n", MAJOR(dev),
				       MINOR(dev), name.c_str());
				if (!partno)
					break;
				continue;
			}
			auto *bdev = (struct block_device *)calloc(1, sizeof(struct block_device));
			auto *bp = new bdev_plat{};
			bp->disk = disk;
			bp->announced = true;
			snprintf(bp->name, sizeof(bp->name), "%s", name.c_str());
			bdev->plat = bp;
			bdev->bd_dev = dev;
			bdev->bd_contains = whole ? whole : bdev;
			bdev->bd_disk = disk;
			bdev->bd_part = part;
			mutex_init(&bdev->bd_fsfreeze_mutex);
			atomic_set(&bdev->bd_count, 1);
			if (!partno)
				whole = bdev;
			blk_devices[dev] = bdev;
			dp->bdevs[partno] = bdev;
			nodes.emplace_back("/dev/" + name, dev);
		}
	}
	for (auto &n : nodes) {
		int err = plat_mknod(n.first.c_str(), S_IFBLK | 0660, n.second);
		if (err) {
			printk(KERN_ERR "add_disk: could not make node %s: %d\n", n.first.c_str(), err);
			continue;
		}
		dp->nodes.push_back(n.first);
	}
}

void del_gendisk(struct gendisk *disk)
{
	auto *dp = (disk_plat *)disk->plat;
	std::vector<struct block_device *> gone;
	std::vector<std::string> nodes;
	{
		std::lock_guard<striped_rwlock> g(blk_lock);
		if (!dp->added)
			return;
		dp->added = false;
		for (struct block_device *bdev : dp->bdevs) {
			if (!bdev)
				continue;
			auto *bp = (bdev_plat *)bdev->plat;
			blk_devices.erase(bdev->bd_dev);
			bp->announced = false;
			bp->part_copy = *bdev->bd_part;
			bdev->bd_part = &bp->part_copy;
			bdev->bd_disk = NULL;
			if (atomic_dec_and_test(&bdev->bd_count))
				gone.push_back(bdev);
		}
		dp->bdevs.clear();
		nodes.swap(dp->nodes);
	}
	for (auto &n : nodes)
		plat_unlink_node(n.c_str());
	for (struct block_device *bdev : gone)
		bdev_free(bdev);
}

void put_disk(struct gendisk *disk)
{
	if (!disk)
		return;
	auto *dp = (disk_plat *)disk->plat;
	if (dp->added) {
		printk(KERN_WARNING "put_disk: %s is still added; withdrawing it\n", disk->disk_name);
		del_gendisk(disk);
	}
	bool last;
	{
		std::lock_guard<striped_rwlock> g(blk_lock);
		if (dp->put) {
			printk(KERN_ERR "put_disk: %s put twice\n", disk->disk_name);
			return;
		}
		dp->put = true;
		last = disk_put_locked(disk);
	}
	if (last)
		disk_free(disk);
}

// ---- block devices ----

struct block_device *bdget(dev_t dev)
{
	std::lock_guard<striped_rwlock> g(blk_lock);
	auto it = blk_devices.find(dev);
	if (it == blk_devices.end())
		return NULL;
	atomic_inc(&it->second->bd_count);
	nr_bdev_refs++;
	return it->second;
}

struct block_device *bdget_disk(struct gendisk *disk, int partno)
{
	std::lock_guard<striped_rwlock> g(blk_lock);
	auto *dp = (disk_plat *)disk->plat;
	if (!dp->added || partno < 0 || partno >= (int)dp->bdevs.size() || !dp->bdevs[partno])
		return NULL;
	struct block_device *bdev = dp->bdevs[partno];
	atomic_inc(&bdev->bd_count);
	nr_bdev_refs++;
	return bdev;
}

void bdput(struct block_device *bdev)
{
	if (!bdev)
		return;
	bool last;
	{
		std::lock_guard<striped_rwlock> g(blk_lock);
		nr_bdev_refs--;
		last = atomic_dec_and_test(&bdev->bd_count);
	}
	if (last)
		bdev_free(bdev);
}

bool blk_lookup_target(struct block_device *bdev, struct blk_target *t)
{
	std::shared_lock<striped_rwlock> g(blk_lock);
	struct gendisk *disk = bdev->bd_disk;
	if (!disk || !disk->queue || test_bit(QUEUE_FLAG_DEAD, &disk->queue->queue_flags))
		return false;
	t->whole = bdev->bd_contains ? bdev->bd_contains : bdev;
	t->start_sect = t->whole == bdev ? 0 : bdev->bd_part->start_sect;
	t->nr_sects = bdev->bd_part->nr_sects;
	memcpy(t->name, ((bdev_plat *)bdev->plat)->name, BDEVNAME_SIZE);
	return true;
}

unsigned int bdev_physical_block_size(struct block_device *bdev)
{
	struct queue_limits lim;
	blk_device_limits(bdev, &lim);
	return lim.physical_block_size;
}

unsigned int bdev_logical_block_size(struct block_device *bdev)
{
	struct queue_limits lim;
	blk_device_limits(bdev, &lim);
	return lim.logical_block_size;
}

sector_t bdev_nr_sects(struct block_device *bdev)
{
	std::lock_guard<striped_rwlock> g(blk_lock);
	return bdev->bd_disk ? bdev->bd_part->nr_sects : 0;
}

const char *bdevname(struct block_device *bdev, char *buf)
{
	snprintf(buf, BDEVNAME_SIZE, "%s", ((bdev_plat *)bdev->plat)->name);
	return buf;
}

int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder)
{
	might_sleep();
	auto *bp = (bdev_plat *)bdev->plat;
	struct gendisk *disk;
	{
		std::lock_guard<striped_rwlock> g(blk_lock);
		disk = bdev->bd_disk;
		if (!disk)
			return -ENXIO;
		if ((mode & FMODE_EXCL) && bp->holders && bp->holder != holder)
			return -EBUSY;
		((disk_plat *)disk->plat)->refs++;
		atomic_inc(&bdev->bd_count);
		nr_bdev_refs++;
		if (mode & FMODE_EXCL) {
			bp->holder = holder;
			bp->holders++;
		}
	}
	const struct block_device_operations *fops = disk->fops;
	struct module *owner = fops ? fops->owner : NULL;
	int err = 0;
	if (!try_module_get(owner)) {
		err = -ENODEV;
	} else if (fops && fops->open) {
		err = fops->open(bdev, mode);
		if (err)
			module_put(owner);
	}
	if (!err) {
		__atomic_add_fetch(&bdev->bd_openers, 1, __ATOMIC_SEQ_CST);
		return 0;
	}
	bool last;
	{
		std::lock_guard<striped_rwlock> g(blk_lock);
		if ((mode & FMODE_EXCL) && --bp->holders == 0)
			bp->holder = NULL;
		last = disk_put_locked(disk);
	}
	if (last)
		disk_free(disk);
	bdput(bdev);
	return err;
}

void blkdev_put(struct block_device *bdev, fmode_t mode)
{
	might_sleep();
	auto *bp = (bdev_plat *)bdev->plat;
	// The open handle's disk reference keeps bp->disk valid, also after
	// del_gendisk.
	struct gendisk *disk = bp->disk;
	const struct block_device_operations *fops = disk->fops;
	__atomic_sub_fetch(&bdev->bd_openers, 1, __ATOMIC_SEQ_CST);
	if (fops && fops->release)
		fops->release(disk, mode);
	module_put(fops ? fops->owner : NULL);
	bool last;
	{
		std::lock_guard<striped_rwlock> g(blk_lock);
		if ((mode & FMODE_EXCL) && bp->holders && --bp->holders == 0)
			bp->holder = NULL;
		last = disk_put_locked(disk);
	}
	if (last)
		disk_free(disk);
	bdput(bdev);
}

// ---- block majors ----

int register_blkdev(unsigned int major, const char *name)
{
	std::lock_guard<striped_rwlock> g(blk_lock);
	if (major >= (1U << (32 - MINORBITS)))
		return -EINVAL;
	if (!major) {
		for (unsigned int m = 254; m > 0; m--) {
			if (!blk_majors.count(m)) {
				blk_majors[m] = name;
				return (int)m;
			}
		}
		printk(KERN_WARNING "register_blkdev: failed to get major for %s\n", name);
		return -EBUSY;
	}
	if (blk_majors.count(major))
		return -EBUSY;
	blk_majors[major] = name;
	return 0;
}

void unregister_blkdev(unsigned int major, const char *name)
{
	std::lock_guard<striped_rwlock> g(blk_lock);
	auto it = blk_majors.find(major);
	if (it == blk_majors.end() || it->second != name) {
		printk(KERN_WARNING "unregister_blkdev: major %u is not registered as %s\n", major, name);
		return;
	}
	blk_majors.erase(it);
}

// ---- freeze state of a device (super.cpp) ----

struct super_block **blk_frozen_sb(struct block_device *bdev) { return &((bdev_plat *)bdev->plat)->frozen_sb; }
