// Snapshot block devices.
#include "snapshot/clone.h"

#include "control/trn.h"
#include "platform/hold.h"
#include "platform/mm.h"
#include "platform/module.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "session/session.h"

DECLARE_RWSEM(rw_mutex);
struct blkdev_replica *replicas[CLONE_TABLE_SIZE];
atomic_t clone_count;
struct device_users *device_users_head;
DEFINE_SPINLOCK(device_users_lock);
atomic_t device_users_count;

struct block_device_operations clone_bd_op = {
	.open = clone_open_blkdev,
	.release = clone_close_blkdev_void,
	.ioctl = clone_ioctl,
	.owner = THIS_MODULE,
};

int clone_init(void)
{
	int r;
	for (int i = 0; i < CLONE_TABLE_SIZE; i++)
		replicas[i] = NULL;
	r = register_blkdev(CLONE_MAJOR, CLONE_NAME);
	return r < 0 ? r : 0;
}

void clone_exit(void) { unregister_blkdev(CLONE_MAJOR, CLONE_NAME); }

int next_replica(void)
{
	for (int i = 1; i < CLONE_TABLE_SIZE; i++) {
		if (!replicas[i])
			return i;
	}
	return 0;
}

struct blkdev_replica *get_blkdev_replica(int clone_id)
{
	if (clone_id < 0 || clone_id >= CLONE_TABLE_SIZE)
		return NULL;
	return replicas[clone_id];
}

sector_t get_sects(int clone_id)
{
	struct blkdev_replica *r;
	sector_t n = 0;
	down_read(&rw_mutex);
	r = get_blkdev_replica(clone_id);
	if (r)
		n = r->nr_sects;
	up_read(&rw_mutex);
	return n;
}

struct request_queue *get_clone_queue(int clone_id)
{
	struct blkdev_replica *r;
	struct request_queue *q = NULL;
	down_read(&rw_mutex);
	r = get_blkdev_replica(clone_id);
	if (r)
		q = r->q;
	up_read(&rw_mutex);
	return q;
}

// Makes the record of a new device for the origin dev and lists it; the
// id, -1 when every id is taken, or -12 when memory runs out (nothing kept).
// Needs rw_mutex for writing. It may sleep.
static int new_replica(dev_t dev, struct request_queue *origin_q, struct cow_session *cs)
{
	struct blkdev_replica *r;
	int id = next_replica();
	if (id < 1)
		return -1;
	r = (struct blkdev_replica *)kzalloc(sizeof(*r), GFP_KERNEL);
	if (!r)
		return -ENOMEM;
	r->bdev = bdget(dev);
	if (!r->bdev)
		goto fail_record;
	r->disk = alloc_disk(1);
	if (!r->disk)
		goto fail_bdev;
	r->q = blk_alloc_queue(GFP_KERNEL);
	if (!r->q)
		goto fail_disk;
	if (!r->q->queue_lock) {
		spin_lock_init(&r->q->__queue_lock);
		r->q->queue_lock = &r->q->__queue_lock;
	}
	r->q->queuedata = r;
	r->disk->private_data = r;
	r->dev = dev;
	r->cs = cs;
	r->nr_sects = cs->part.nr_sects;
	mutex_init(&r->open_mutex);
	atomic_set(&r->users, 0);
	atomic_set(&r->users_orb, 0);
	atomic_set(&r->sd, 0);
	atomic_set(&r->handles, 0);
	atomic_inc(&clone_count);
	replicas[id] = r;
	return id;

fail_disk:
	put_disk(r->disk);
fail_bdev:
	bdput(r->bdev);
fail_record:
	kfree(r);
	return -ENOMEM;
}

// Sets the device of id up and announces it as "trn%d". Needs rw_mutex for
// writing. It may sleep.
static void init_replica(int id, make_request_fn *mrf)
{
	struct blkdev_replica *r = replicas[id];
	struct request_queue *q = r->q;
	struct gendisk *disk = r->disk;

	blk_queue_make_request(q, mrf);
	blk_set_default_limits(&q->limits);
	blk_queue_max_hw_sectors(q, CLONE_MAX_SECTORS);
	blk_queue_max_sectors(q, CLONE_MAX_SECTORS);
	blk_queue_max_segment_size(q, CLONE_MAX_SEGMENT_SIZE);
	blk_queue_max_segments(q, 1);

	disk->major = CLONE_MAJOR;
	disk->first_minor = id;
	disk->minors = 1;
	disk->fops = &clone_bd_op;
	disk->queue = q;
	set_capacity(disk, r->nr_sects);
	snprintf(disk->disk_name, sizeof(disk->disk_name), "trn%d", id);
	add_disk(disk);
}

int blkdev_clone(dev_t dev, struct cow_session *cs, make_request_fn *mrf)
{
	struct block_device *bdev;
	struct request_queue *q;
	bool registered = false;
	int ret;

	down_write(&rw_mutex);
	if (atomic_read(&clone_count) == 0) {
		if (clone_init()) {
			printk(KERN_ERR "%s: ERROR: could not init clone devices driver.\n", TRN_TAG);
			up_write(&rw_mutex);
			return -1;
		}
		registered = true;
	}
	bdev = bdget(dev);
	if (!bdev) {
		printk(KERN_ERR "%s: ERROR: could not get block device for (%d,%d).\n", TRN_TAG, MAJOR(dev), MINOR(dev));
		ret = -1;
		goto out;
	}
	if (!bdev->bd_disk) {
		printk(KERN_ERR "%s: ERROR: disk was NULL, device (%d,%d) not mounted.\n", TRN_TAG, MAJOR(dev),
		       MINOR(dev));
		ret = -1;
		goto out_bdev;
	}
	q = bdev->bd_disk->queue;
	if (!q) {
		printk(KERN_ERR "%s: ERROR: could not get q for (%d,%d).\n", TRN_TAG, MAJOR(dev), MINOR(dev));
		ret = -1;
		goto out_bdev;
	}
	ret = new_replica(dev, q, cs);
	if (ret <= 0) {
		printk(KERN_ERR "%s: ERROR: could not create new replica for device (%d,%d).\n", TRN_TAG, MAJOR(dev),
		       MINOR(dev));
		goto out_bdev;
	}
	init_replica(ret, mrf);
out_bdev:
	bdput(bdev);
out:
	// A failed first creation leaves the major free for the next one.
	if (ret <= 0 && registered && atomic_read(&clone_count) == 0)
		clone_exit();
	up_write(&rw_mutex);
	return ret;
}

// Frees the opener records of r, which is being destroyed: they belong to
// handles that outlive their device, whose closes account to no record, and
// a later device (even one at r's address) must not inherit them. Needs
// rw_mutex for writing. Does not sleep.
static void clear_device_users(struct blkdev_replica *r)
{
	struct device_users *gone = NULL, **pp, *du;
	unsigned long flags;
	spin_lock_irqsave(&device_users_lock, flags);
	for (pp = &device_users_head; (du = *pp);) {
		if (du->r != r) {
			pp = &du->next;
			continue;
		}
		*pp = du->next;
		atomic_sub((int)du->count, &device_users_count);
		du->next = gone;
		gone = du;
	}
	spin_unlock_irqrestore(&device_users_lock, flags);
	for (; gone; gone = du) {
		du = gone->next;
		kfree(gone);
	}
}

// Tears the device of clone_id down and empties its slot, if any; the last
// one gives the major back. The record is freed here unless open handles
// still reach it; then their last close frees it. Needs rw_mutex for writing,
// which keeps opens and closes out. It may sleep.
static void destroy_replica(int clone_id)
{
	struct blkdev_replica *r = get_blkdev_replica(clone_id);
	if (!r)
		return;
	if (r->disk) {
		del_gendisk(r->disk);
		if (r->q)
			blk_cleanup_queue(r->q);
		put_disk(r->disk);
		r->disk = NULL;
	} else if (r->q) {
		blk_cleanup_queue(r->q);
	}
	r->q = NULL;
	if (r->bdev)
		bdput(r->bdev);
	r->bdev = NULL;
	r->cs = NULL;
	replicas[clone_id] = NULL;
	clear_device_users(r);
	if (atomic_read(&r->handles) == 0)
		kfree(r);
	if (atomic_dec_return(&clone_count) == 0)
		clone_exit();
}

int blkdev_unclone(int clone_id)
{
	down_write(&rw_mutex);
	destroy_replica(clone_id);
	up_write(&rw_mutex);
	return 0;
}

int blkdev_shutdown(int clone_id)
{
	struct blkdev_replica *r = get_blkdev_replica(clone_id);
	int sd, users, users_orb;
	if (!r)
		return 0;
	mutex_lock(&r->open_mutex);
	sd = atomic_inc_return(&r->sd);
	users = atomic_read(&r->users);
	users_orb = atomic_read(&r->users_orb);
	if (users > 0) {
		printk(KERN_INFO "%s: INFO: Shutdown request %d on trn%d with %d users and %d orb users.\n", TRN_TAG, sd,
		       clone_id, users, users_orb);
		mutex_unlock(&r->open_mutex);
		kprint_device_users(r->dev);
		return -EBUSY;
	}
	sync_blockdev(r->bdev);
	if (r->disk) {
		del_gendisk(r->disk);
		put_disk(r->disk);
		r->disk = NULL;
	}
	mutex_unlock(&r->open_mutex);
	return 0;
}

// The record of the snapshot device numbered dev, or null. Needs rw_mutex.
// Does not sleep.
static struct blkdev_replica *find_clone(dev_t dev)
{
	if (!dev || MAJOR(dev) != CLONE_MAJOR || MINOR(dev) == 0 || MINOR(dev) >= CLONE_TABLE_SIZE)
		return NULL;
	return replicas[MINOR(dev)];
}

// Counts one open of blkdev, r's device, by the current task; 0, or -19
// once a shutdown request removed the disk, -1 when blkdev's disk is not r's,
// or the interrupted wait's error, with nothing counted. Needs rw_mutex for
// reading (r stays listed); the disk is looked at under open_mutex, which the
// shutdown holds while it removes it. It may sleep.
static int qx_open_blkdev(struct blkdev_replica *r, struct block_device *blkdev)
{
	bool orb;
	int err;
	hold_point("clone.open");
	err = mutex_lock_interruptible(&r->open_mutex);
	if (err)
		return err;
	if (!r->disk) {
		mutex_unlock(&r->open_mutex);
		printk(KERN_INFO "%s: INFO: Open without clone!\n", TRN_TAG);
		return -ENODEV;
	}
	if (!blkdev->bd_disk || blkdev->bd_disk->private_data != r) {
		mutex_unlock(&r->open_mutex);
		printk(KERN_ERR "%s: ERROR: Open where clone does not match!\n", TRN_TAG);
		return -1;
	}
	orb = is_orb_process();
	inc_device_users(r, orb);
	if (orb)
		atomic_inc(&r->users_orb);
	else
		atomic_inc(&r->users);
	atomic_inc(&r->handles);
	mutex_unlock(&r->open_mutex);
	return 0;
}

int clone_open_blkdev(struct block_device *blkdev, fmode_t fmt)
{
	struct blkdev_replica *r;
	int err;
	// Held until the open is counted, so that no destruction frees r meanwhile.
	down_read(&rw_mutex);
	r = find_clone(blkdev->bd_dev);
	if (!r) {
		up_read(&rw_mutex);
		printk(KERN_INFO "%s: INFO: Open without clone!\n", TRN_TAG);
		return -ENODEV;
	}
	err = qx_open_blkdev(r, blkdev);
	up_read(&rw_mutex);
	return err;
}

// Uncounts one close of r by the current process, on the counter the
// process's opens raised (its opener record); only an open left unrecorded
// is told by the closing task's name. No mutex: the counters are atomic.
// Needs rw_mutex for reading, with r still listed. Does not sleep.
static void qx_close_blkdev(struct blkdev_replica *r)
{
	int orb = dec_device_users(r);
	if (orb < 0)
		orb = is_orb_process();
	if (orb)
		atomic_dec(&r->users_orb);
	else
		atomic_dec(&r->users);
}

// The release of a snapshot disk. The handle's record is the disk's
// private_data, which the open handle keeps alive: the record now listed
// under the same minor may be a later device's. It may sleep.
static void clone_close_blkdev(struct gendisk *disk)
{
	struct blkdev_replica *r;
	bool destroyed, last;
	if (!disk) {
		printk(KERN_ERR "%s: ERROR: close without disk!\n", TRN_TAG);
		return;
	}
	// Under rw_mutex a destruction of r has either not begun or finished.
	down_read(&rw_mutex);
	r = (struct blkdev_replica *)disk->private_data;
	destroyed = !r || get_blkdev_replica(disk->first_minor) != r;
	if (!destroyed)
		qx_close_blkdev(r);
	last = r && atomic_dec_and_test(&r->handles);
	up_read(&rw_mutex);
	if (destroyed) {
		printk(KERN_ERR "%s: ERROR: Close without clone!\n", TRN_TAG);
		// Destroyed: no open finds r any more, and this was its last handle.
		if (last)
			kfree(r);
	}
}

void clone_close_blkdev_void(struct gendisk *disk, fmode_t fmnt) { clone_close_blkdev(disk); }

int clone_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg) { return 0; }

void inc_device_users(struct blkdev_replica *r, bool orb)
{
	struct device_users *du, *pos;
	char comm[TASK_COMM_LEN];
	unsigned long flags;
	pid_t pid = task_tgid_nr(current);
	dev_t dev = r->dev;

	get_task_comm(comm, current);
	printk(KERN_INFO "%s: INFO: inc_device_user: %d,%d,%s\n", TRN_TAG, MINOR(dev), pid, comm);
	du = (struct device_users *)kzalloc(sizeof(*du), GFP_KERNEL);
	if (!du) {
		printk(KERN_ERR "%s: ERROR: Could not create device_user for user: %d,%d,%s\n", TRN_TAG, MINOR(dev), pid,
		       comm);
		return;
	}
	atomic_inc(&device_users_count);
	spin_lock_irqsave(&device_users_lock, flags);
	for (pos = device_users_head; pos; pos = pos->next) {
		if (pos->r == r && pos->pid == pid) {
			pos->count++;
			pos->count_orb += orb;
			spin_unlock_irqrestore(&device_users_lock, flags);
			kfree(du);
			return;
		}
	}
	du->dev = dev;
	du->r = r;
	du->pid = pid;
	strncpy(du->comm, comm, DEVICE_USER_COMM_LEN - 1);
	du->count = 1;
	du->count_orb = orb;
	du->next = device_users_head;
	device_users_head = du;
	spin_unlock_irqrestore(&device_users_lock, flags);
}

int dec_device_users(struct blkdev_replica *r)
{
	struct device_users *pos, *prev = NULL;
	char comm[TASK_COMM_LEN];
	unsigned long flags;
	pid_t pid = task_tgid_nr(current);
	int orb;

	get_task_comm(comm, current);
	printk(KERN_INFO "%s: INFO: dec_device_user: %d,%d,%s\n", TRN_TAG, MINOR(r->dev), pid, comm);
	atomic_dec(&device_users_count);
	spin_lock_irqsave(&device_users_lock, flags);
	for (pos = device_users_head; pos; prev = pos, pos = pos->next) {
		if (pos->r == r && pos->pid == pid)
			break;
	}
	if (!pos) {
		spin_unlock_irqrestore(&device_users_lock, flags);
		return -1;
	}
	orb = pos->count_orb > 0;
	pos->count_orb -= orb;
	if (--pos->count > 0) {
		spin_unlock_irqrestore(&device_users_lock, flags);
		return orb;
	}
	if (prev)
		prev->next = pos->next;
	else
		device_users_head = pos->next;
	spin_unlock_irqrestore(&device_users_lock, flags);
	kfree(pos);
	return orb;
}

void kprint_device_users(dev_t dev)
{
	struct device_users *buf, *pos;
	unsigned long flags;
	int n = atomic_read(&device_users_count), copied = 0;

	// An open whose record could not be made is still closed, so the count
	// may fall below the records; nothing to list then.
	if (n <= 0)
		return;
	buf = (struct device_users *)kmalloc(sizeof(*buf) * (size_t)n, GFP_KERNEL);
	if (!buf) {
		printk(KERN_ERR "%s: ERROR: Could not allocate buffer to print device users!\n", TRN_TAG);
		return;
	}
	spin_lock_irqsave(&device_users_lock, flags);
	for (pos = device_users_head; pos && copied < n; pos = pos->next)
		buf[copied++] = *pos;
	spin_unlock_irqrestore(&device_users_lock, flags);
	for (int i = copied - 1; i >= 0; i--)
		printk(KERN_INFO "%s: INFO: DEVICE USER: %d,%d,%s : %llu\n", TRN_TAG, MINOR(buf[i].dev), buf[i].pid,
		       buf[i].comm, (unsigned long long)buf[i].count);
	kfree(buf);
}
