// Block-device node files: user-side reads and writes of whole sectors,
// split into requests within the device queue's limits.
//
// A transfer goes through kernel pages BLKFILE_PIECE bytes at a time: for a
// write the piece is copied in from user memory, then sent as requests,
// each filled with bio_add_page until the queue refuses more, all in flight
// together; for a read the requests come first and the piece is copied out.
// After each piece written the writer is throttled while the dirty-page
// count is over its limit (mm.h). Every allocation here is the
// platform's own (never failed by injection aimed at the driver).
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <new>
#include <vector>

#include "blk_internal.h"
#include "blkdev.h"
#include "fs.h"
#include "fs_internal.h"
#include "mm.h"
#include "sched.h"
#include "uaccess.h"

#define BLKFILE_PIECE_PAGES 64
#define BLKFILE_PIECE (BLKFILE_PIECE_PAGES * PAGE_SIZE)
#define BLKFILE_SECTOR_MASK ((loff_t)SECTOR_SIZE - 1)

namespace {

// Private record of an open block-device node (file->private_data).
struct blkfile {
	struct block_device *bdev;  // bdget reference, and opened with blkdev_get
	fmode_t mode;
};

struct block_device *bf_bdev(struct file *file) { return ((struct blkfile *)file->private_data)->bdev; }

loff_t bf_size(struct block_device *bdev) { return (loff_t)bdev_nr_sects(bdev) << SECTOR_SHIFT; }

void bf_free_pages(struct page **pages, int n)
{
	for (int i = 0; i < n; i++)
		__free_page(pages[i]);
}

// The requests of one piece in flight together: all are submitted before
// the first is waited for, as the kernel's direct I/O does, so a driver
// that hands them to a thread of its own sees them all at once.
struct bf_batch {
	struct completion done;  // completed by the last request to end
	std::atomic<int> pending;
};

// One request of a batch; its own completion alone writes err, and the
// batch's completion orders that before the submitter reads it.
struct bf_req {
	struct bf_batch *batch;
	struct bio *bio;
	long size;
	int err;
};

void bf_end_io(struct bio *bio, int err)
{
	auto *r = (struct bf_req *)bio->bi_private;
	struct bf_batch *b = r->batch;
	r->err = err;
	if (b->pending.fetch_sub(1) == 1)
		complete(&b->done);
}

// Builds the next request at byte `at` of pages (len bytes in all), as large
// as the queue accepts. Returns null with *err set when none can be built.
struct bio *bf_build(struct block_device *bdev, struct page **pages, long len, long at, sector_t sector, int *err)
{
	long left_pages = (len - at + PAGE_SIZE - 1) / PAGE_SIZE + 1;
	plat_internal_alloc_begin();
	struct bio *bio = bio_alloc(GFP_NOIO, left_pages < BIO_MAX_PAGES ? left_pages : BIO_MAX_PAGES);
	plat_internal_alloc_end();
	if (!bio) {
		*err = -ENOMEM;
		return NULL;
	}
	bio->bi_bdev = bdev;
	bio->bi_sector = sector + (at >> SECTOR_SHIFT);
	long added = at;  // at plus the bytes in this request
	while (added < len) {
		unsigned int off = added % PAGE_SIZE;
		unsigned int seg = PAGE_SIZE - off;
		if ((long)seg > len - added)
			seg = len - added;
		struct page *page = pages[added / PAGE_SIZE];
		if (bio_add_page(bio, page, seg, off) == (int)seg) {
			added += seg;
			continue;
		}
		if (bio->bi_vcnt)
			break;  // full: send what it holds
		// Even an empty request refuses the segment: try smaller ones.
		unsigned int try_len = seg;
		while (try_len > SECTOR_SIZE) {
			try_len = (try_len / 2) & ~(SECTOR_SIZE - 1);
			if (try_len < SECTOR_SIZE)
				try_len = SECTOR_SIZE;
			if (bio_add_page(bio, page, try_len, off) == (int)try_len)
				break;
		}
		if (!bio->bi_vcnt)
			break;  // the queue takes nothing at all
		added += try_len;
		break;
	}
	if (!bio->bi_vcnt) {
		bio_put(bio);
		*err = -EIO;
		return NULL;
	}
	return bio;
}

// Sends [sector, sector + len/512) of the device to or from pages (len bytes
// from the start of pages[0]) as requests the queue accepts, all submitted
// before they are waited for. Returns the bytes of the requests that
// succeeded before the first one that failed or could not be built (a
// prefix), and that first error in *err. It may sleep.
long bf_rw_pages(struct block_device *bdev, int rw, struct page **pages, long len, sector_t sector, int *err)
{
	struct bf_batch batch;
	std::vector<bf_req> reqs;
	int build_err = 0;
	plat_internal_alloc_begin();
	reqs.reserve(len / PAGE_SIZE + 1);
	plat_internal_alloc_end();
	for (long at = 0; at < len;) {
		struct bio *bio = bf_build(bdev, pages, len, at, sector, &build_err);
		if (!bio)
			break;
		at += bio->bi_size;
		plat_internal_alloc_begin();
		reqs.push_back({&batch, bio, (long)bio->bi_size, 0});
		plat_internal_alloc_end();
	}

	init_completion(&batch.done);
	batch.pending.store((int)reqs.size());
	// The vector no longer grows: the records stay where the requests point.
	for (bf_req &r : reqs) {
		r.bio->bi_private = &r;
		r.bio->bi_end_io = bf_end_io;
	}
	for (bf_req &r : reqs)
		submit_bio(rw | (int)REQ_SYNC, r.bio);
	if (!reqs.empty())
		wait_for_completion(&batch.done);

	long done = 0;
	*err = 0;
	for (bf_req &r : reqs) {
		bio_put(r.bio);
		if (*err)
			continue;
		if (r.err)
			*err = r.err;
		else
			done += r.size;
	}
	if (!*err)
		*err = build_err;
	return done;
}

// Moves len bytes (a multiple of 512, within the device) at *ppos between
// the device and user memory at buf. Returns the bytes moved, or an error
// when none were. It may sleep.
ssize_t bf_transfer(struct file *file, int rw, char __user *buf, size_t len, loff_t *ppos)
{
	might_sleep();
	struct block_device *bdev = bf_bdev(file);
	loff_t pos = *ppos;
	if (pos < 0 || (pos & BLKFILE_SECTOR_MASK) || (len & BLKFILE_SECTOR_MASK))
		return -EINVAL;
	// A device whose disk was withdrawn has no size any more: its I/O fails.
	struct blk_target target;
	if (!blk_lookup_target(bdev, &target))
		return -EIO;
	loff_t size = (loff_t)target.nr_sects << SECTOR_SHIFT;
	if (pos >= size)
		return rw == WRITE && len ? -ENOSPC : 0;
	if ((loff_t)len > size - pos)
		len = size - pos;
	if (!len)
		return 0;

	struct page *pages[BLKFILE_PIECE_PAGES];
	long done = 0;
	int err = 0;
	while (done < (long)len && !err) {
		long piece = (long)len - done < (long)BLKFILE_PIECE ? (long)len - done : (long)BLKFILE_PIECE;
		int npages = (piece + PAGE_SIZE - 1) / PAGE_SIZE;
		int got = 0;
		plat_internal_alloc_begin();
		for (; got < npages; got++) {
			pages[got] = alloc_page(GFP_KERNEL);
			if (!pages[got])
				break;
		}
		plat_internal_alloc_end();
		if (got < npages) {
			bf_free_pages(pages, got);
			err = -ENOMEM;
			break;
		}

		long io = piece;
		if (rw == WRITE) {
			long copied = 0;
			for (int i = 0; i < npages && copied == (long)i * (long)PAGE_SIZE; i++) {
				long n = piece - copied < (long)PAGE_SIZE ? piece - copied : (long)PAGE_SIZE;
				copied += n - (long)copy_from_user(page_address(pages[i]), buf + done + copied, n);
			}
			if (copied < piece) {
				err = -EFAULT;
				io = copied & ~(long)BLKFILE_SECTOR_MASK;
			}
		}
		int ioerr = 0;
		long moved = io ? bf_rw_pages(bdev, rw, pages, io, (pos + done) >> SECTOR_SHIFT, &ioerr) : 0;
		if (ioerr)
			err = ioerr;
		if (rw != WRITE && moved) {
			long copied = 0;
			for (int i = 0; copied < moved && copied == (long)i * (long)PAGE_SIZE; i++) {
				long n = moved - copied < (long)PAGE_SIZE ? moved - copied : (long)PAGE_SIZE;
				copied += n - (long)copy_to_user(buf + done + copied, page_address(pages[i]), n);
			}
			if (copied < moved) {
				err = -EFAULT;
				moved = copied;
			}
		}
		bf_free_pages(pages, npages);
		done += moved;
		// A writer waits here, holding nothing, while the dirty count is
		// over the limit (copies of a snapshot's chunks are charged to it).
		if (rw == WRITE && moved)
			balance_dirty_pages();
		if (moved < piece && !err)
			err = -EIO;
	}
	if (!done)
		return err;
	*ppos = pos + done;
	return done;
}

ssize_t blkfile_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	return bf_transfer(file, READ, buf, len, ppos);
}

ssize_t blkfile_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	return bf_transfer(file, WRITE, (char __user *)buf, len, ppos);
}

loff_t blkfile_llseek(struct file *file, loff_t off, int whence)
{
	loff_t size = bf_size(bf_bdev(file));
	return generic_file_llseek_size(file, off, whence, size, size);
}

int blkfile_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	int err = blkdev_issue_flush(bf_bdev(file), GFP_KERNEL, NULL);
	return err == -EOPNOTSUPP ? 0 : err;
}

int blkfile_release(struct inode *inode, struct file *file)
{
	auto *bf = (struct blkfile *)file->private_data;
	blkdev_put(bf->bdev, bf->mode);
	bdput(bf->bdev);
	delete bf;
	file->private_data = NULL;
	return 0;
}

const struct file_operations blkfile_fops = {
	.owner = NULL,
	.llseek = blkfile_llseek,
	.read = blkfile_read,
	.write = blkfile_write,
	.release = blkfile_release,
	.fsync = blkfile_fsync,
};

} // namespace

struct file *plat_blkdev_open(dev_t dev, int flags)
{
	might_sleep();
	plat_internal_alloc_begin();
	struct block_device *bdev = bdget(dev);
	auto *bf = bdev ? new (std::nothrow) blkfile{bdev, plat_open_fmode(flags)} : NULL;
	plat_internal_alloc_end();
	if (!bdev)
		return (struct file *)ERR_PTR(-ENXIO);
	if (!bf) {
		bdput(bdev);
		return (struct file *)ERR_PTR(-ENOMEM);
	}
	if (flags & O_EXCL)
		bf->mode |= FMODE_EXCL;
	// Runs the disk's open in this task and holds its owner module.
	int err = blkdev_get(bdev, bf->mode, bf);
	if (err) {
		delete bf;
		bdput(bdev);
		return (struct file *)ERR_PTR(err);
	}
	char name[BDEVNAME_SIZE];
	plat_internal_alloc_begin();
	struct file *file = plat_alloc_file(&blkfile_fops, bdevname(bdev, name), S_IFBLK | 0660, dev, bf);
	plat_internal_alloc_end();
	if (!file) {
		blkdev_put(bdev, bf->mode);
		delete bf;
		bdput(bdev);
		return (struct file *)ERR_PTR(-ENOMEM);
	}
	file->f_flags = flags;
	file->f_mode = plat_open_fmode(flags);
	file->f_pos = 0;
	if (file->f_inode) {
		file->f_inode->i_bdev = bdev;
		file->f_inode->i_rdev = dev;
		file->f_inode->i_size = bf_size(bdev);
	}
	return file;
}
