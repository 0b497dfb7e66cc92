// simplefs: a small mountable, freezable file system on a block device.
//
// Locking. Each mounted file system has two sleeping locks:
//  - wb_mutex serialises write-out (the write-back thread, sync_fs, fsync,
//    writers over the dirty limit, umount) and the oracle read of a freeze;
//    it guards `frozen` and the recorded oracle. Taken before `lock`.
//  - lock guards the in-memory metadata image (inode table and bitmap), the
//    page cache of every inode, open counts and the counters beside them.
//    User copies and device reads of the read and write paths run under it;
//    device writes of write-out never do: dirty pages are copied into
//    bounce pages under the lock and written after it is dropped, so a
//    writer may redirty a page while its old contents go to the device (a
//    per-page generation tells write-out whether the page may be marked
//    clean afterwards).
//
// Every allocation made here is the platform's own and is bracketed with
// plat_internal_alloc_begin/end, so fault injection aimed at a caller never
// hits the file system.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "../fs.h"
#include "../mm.h"
#include "../printk.h"
#include "../sched.h"
#include "../sync.h"
#include "../uaccess.h"
#include "simplefs.h"

#define SFS_VERSION 1
#define SFS_BLOCK_SECTORS (SIMPLEFS_BLOCK_SIZE >> SECTOR_SHIFT)
#define SFS_INODE_SIZE 512
#define SFS_INODES_PER_BLOCK (SIMPLEFS_BLOCK_SIZE / SFS_INODE_SIZE)
#define SFS_INODE_START 1
#define SFS_INODE_BLOCKS (SIMPLEFS_MAX_FILES / SFS_INODES_PER_BLOCK)
#define SFS_BITMAP_START (SFS_INODE_START + SFS_INODE_BLOCKS)
#define SFS_BITS_PER_BLOCK (SIMPLEFS_BLOCK_SIZE * 8)
#define SFS_DEFAULT_WRITEBACK_MS 50
// Pages copied and written per write-out batch (bounce pages held at once).
#define SFS_WB_BATCH 64
// A read of at least this many whole blocks, contiguous on the device and
// not cached, goes from the device straight into the user's buffer, at
// most SFS_DIRECT_MAX blocks per transfer.
#define SFS_DIRECT_MIN 4
#define SFS_DIRECT_MAX 256
// A writer that finds more dirty pages than this writes out before it goes on.
#define SFS_DIRTY_LIMIT 2048
// Clean pages kept in the cache after a write-out; the rest are dropped.
#define SFS_CLEAN_LIMIT 256
// Pages per request when the device is read whole.
#define SFS_READ_BATCH 64

#define SFS_I_USED 0x1u
#define SFS_I_ORPHAN 0x2u  // unlinked while open; freed at last close or next mount

// ---- on-disk records ----

struct sfs_dsuper {
	u32 s_magic;
	u32 s_version;
	u64 s_nr_blocks;  // blocks of the file system, super block included
	u32 s_block_size;
	u32 s_inode_start;
	u32 s_inode_blocks;
	u32 s_bitmap_start;
	u32 s_bitmap_blocks;
	u32 s_data_start;
	u32 s_max_files;
	u32 s_max_extents;
	u32 s_name_len;
};

// File blocks [e_fblock, e_fblock + e_len) live at device blocks from e_block.
struct sfs_dextent {
	u32 e_fblock;
	u32 e_block;
	u32 e_len;
};

// Extents are kept sorted by e_fblock and never overlap; unmapped file
// blocks below i_size read as zeros.
struct sfs_dinode {
	char i_name[SIMPLEFS_NAME_LEN];
	u64 i_size;
	u32 i_flags;  // SFS_I_*
	u32 i_nr_extents;
	struct sfs_dextent i_ext[SIMPLEFS_MAX_EXTENTS];
	u8 i_pad[SFS_INODE_SIZE - SIMPLEFS_NAME_LEN - 16 - SIMPLEFS_MAX_EXTENTS * sizeof(struct sfs_dextent)];
};
static_assert(sizeof(struct sfs_dinode) == SFS_INODE_SIZE, "inode record size");
static_assert(SIMPLEFS_MAX_FILES % SFS_INODES_PER_BLOCK == 0, "inode table fills whole blocks");

// ---- in-memory records ----

// One cached file block. Owned by its inode's page map; a page removed while
// write-out holds it (pinned) is marked dead and freed by that write-out.
struct sfs_cpage {
	struct page *page;
	u64 block;    // device block (allocated before the page exists)
	u64 gen;      // bumped at every change of the contents
	bool dirty;   // contents differ from the device
	bool dead;    // removed from the cache; the pin holder frees it
	int pinned;   // write-outs holding it
};

struct sfs_inode {
	int opens;       // open files
	bool unlinked;   // no name any more; freed at last close
	std::map<u64, struct sfs_cpage *> pages;  // by file block
	std::vector<struct file *> files;         // open files (their i_size follows the size)
};

struct sfs_fs {
	dev_t dev;
	struct block_device *bdev;  // counted reference, dropped at umount
	struct super_block sb;
	struct dentry root;
	std::string mountpoint;
	unsigned int writeback_ms;
	bool record_oracle;
	u64 nr_blocks;
	u32 bitmap_blocks;
	u32 data_start;
	u32 meta_blocks;  // inode table and bitmap: device blocks 1 .. meta_blocks

	struct mutex lock;
	std::vector<u8> meta;  // image of blocks 1 .. meta_blocks
	struct sfs_dinode *dinodes;
	u8 *bitmap;
	std::vector<u64> meta_gen;    // per metadata block: bumped at every change
	std::vector<u64> meta_clean;  // the generation known to be on the device
	struct sfs_inode inodes[SIMPLEFS_MAX_FILES];
	u64 free_blocks;
	long nr_dirty;   // dirty cached pages
	long nr_cached;  // cached pages, dead ones excluded
	int nr_open;
	bool umounting;
	void (*write_hook)(void *);
	void *write_hook_arg;

	struct mutex wb_mutex;
	bool frozen;  // between freeze_fs and unfreeze_fs: nothing is written
	std::vector<u8> oracle;
	unsigned long long oracle_capture_ns; // how long reading the oracle took
	unsigned int oracle_seq;
	unsigned int freeze_count;  // atomic

	wait_queue_head_t wb_wait;
	struct task_struct *wb_task;
	bool wb_error_logged;  // guarded by wb_mutex
};

// An open file (file->private_data).
struct sfs_file {
	struct sfs_fs *fs;
	unsigned int ino;
	bool faulty;
	struct plat_file_faults faults;  // guarded by fs->lock
	long moved;    // bytes moved, guarded by fs->lock
	long written;  // bytes written, guarded by fs->lock
};

// Serialises mounts and unmounts (the bd_super check and the registration).
static std::mutex sfs_mount_lock;

static const unsigned char sfs_zero_block[SIMPLEFS_BLOCK_SIZE] = {};

// ---- small helpers ----

struct sfs_internal {
	sfs_internal() { plat_internal_alloc_begin(); }
	~sfs_internal() { plat_internal_alloc_end(); }
};

static struct sfs_fs *SFS(struct super_block *sb) { return (struct sfs_fs *)sb->s_fs_info; }
static int sfs_sb_frozen(struct super_block *sb) { return __atomic_load_n(&sb->s_frozen, __ATOMIC_SEQ_CST); }

static u32 sfs_bitmap_blocks(u64 nr_blocks) { return (u32)((nr_blocks + SFS_BITS_PER_BLOCK - 1) / SFS_BITS_PER_BLOCK); }

static bool sfs_test_bit(struct sfs_fs *fs, u64 b) { return fs->bitmap[b >> 3] & (1u << (b & 7)); }

// Marks metadata block `mb` (0-based inside the metadata image) changed. Needs fs->lock.
static void sfs_dirty_meta(struct sfs_fs *fs, u64 mb) { fs->meta_gen[mb]++; }
static void sfs_dirty_inode(struct sfs_fs *fs, unsigned int ino) { sfs_dirty_meta(fs, ino / SFS_INODES_PER_BLOCK); }

// Sets or clears the bitmap bit of block b. Needs fs->lock.
static void sfs_set_bit(struct sfs_fs *fs, u64 b, bool used)
{
	if (used)
		fs->bitmap[b >> 3] |= (u8)(1u << (b & 7));
	else
		fs->bitmap[b >> 3] &= (u8)~(1u << (b & 7));
	sfs_dirty_meta(fs, SFS_INODE_BLOCKS + b / SFS_BITS_PER_BLOCK);
}

// Keeps the i_size of every open file of ino equal to the size. Needs fs->lock.
static void sfs_publish_size(struct sfs_fs *fs, unsigned int ino)
{
	for (struct file *f : fs->inodes[ino].files)
		__atomic_store_n(&f->f_inode->i_size, (loff_t)fs->dinodes[ino].i_size, __ATOMIC_RELAXED);
}

// ---- block I/O ----

// Requests of one transfer in flight.
struct sfs_io {
	atomic_t pending;  // requests not ended, plus the submitter's own count
	int error;         // first error (atomic)
	struct completion done;
};

static void sfs_end_io(struct bio *bio, int error)
{
	struct sfs_io *io = (struct sfs_io *)bio->bi_private;
	if (error) {
		int zero = 0;
		__atomic_compare_exchange_n(&io->error, &zero, error, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	}
	if (atomic_dec_and_test(&io->pending))
		complete(&io->done);
}

static void sfs_io_submit(struct sfs_io *io, int rw, struct bio *bio, std::vector<struct bio *> *bios)
{
	bio->bi_end_io = sfs_end_io;
	bio->bi_private = io;
	bios->push_back(bio);
	atomic_inc(&io->pending);
	submit_bio(rw, bio);
}

// Transfers `bytes` between the device at `sector` and pages[0..] (4096
// bytes each, filled in order) and waits. The requests are cut wherever the
// queue refuses more. 0 or a negative error. It may sleep.
static int sfs_rw_pages(struct block_device *bdev, int rw, sector_t sector, struct page **pages, size_t bytes)
{
	struct sfs_io io;
	std::vector<struct bio *> bios;
	struct bio *bio = NULL;
	size_t npages = (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
	int err = 0;
	sfs_internal internal;

	atomic_set(&io.pending, 1);
	io.error = 0;
	init_completion(&io.done);
	for (size_t i = 0; i < npages && !err; i++) {
		unsigned int end = (unsigned int)std::min<size_t>(PAGE_SIZE, bytes - i * PAGE_SIZE);
		unsigned int off = 0;
		while (off < end) {
			if (!bio) {
				unsigned int nvec = (unsigned int)std::min<size_t>(BIO_MAX_PAGES, npages - i);
				bio = bio_alloc(GFP_NOIO, nvec);
				if (!bio) {
					err = -ENOMEM;
					break;
				}
				bio->bi_bdev = bdev;
				bio->bi_sector = sector + ((i * PAGE_SIZE + off) >> SECTOR_SHIFT);
			}
			unsigned int len = end - off;
			int added = bio_add_page(bio, pages[i], len, off);
			if (!added && !bio->bi_vcnt && len > SECTOR_SIZE)
				added = bio_add_page(bio, pages[i], SECTOR_SIZE, off);
			if (!added) {
				if (!bio->bi_vcnt) {
					// Not even one sector fits: the queue cannot take requests.
					bio_put(bio);
					bio = NULL;
					err = -EIO;
					break;
				}
				sfs_io_submit(&io, rw, bio, &bios);
				bio = NULL;
				continue;
			}
			off += (unsigned int)added;
		}
	}
	if (bio) {
		if (bio->bi_vcnt && !err)
			sfs_io_submit(&io, rw, bio, &bios);
		else
			bio_put(bio);
	}
	if (!atomic_dec_and_test(&io.pending))
		wait_for_completion(&io.done);
	for (struct bio *b : bios)
		bio_put(b);
	if (!err)
		err = __atomic_load_n(&io.error, __ATOMIC_SEQ_CST);
	return err;
}

// Reads device block `block` into page. 0 or a negative error. It may sleep.
static int sfs_read_block(struct sfs_fs *fs, u64 block, struct page *page)
{
	return sfs_rw_pages(fs->bdev, READ, block * SFS_BLOCK_SECTORS, &page, PAGE_SIZE);
}

// Transfers `n` bytes of buf to or from device blocks starting at `block`
// through bounce pages. Used for format and mount. It may sleep.
static int sfs_rw_buffer(struct block_device *bdev, int rw, u64 block, void *buf, size_t n)
{
	std::vector<struct page *> pages;
	int err = 0;
	sfs_internal internal;

	for (size_t done = 0; done < n && !err; done += SFS_READ_BATCH * PAGE_SIZE) {
		size_t chunk = std::min<size_t>(n - done, SFS_READ_BATCH * PAGE_SIZE);
		size_t np = (chunk + PAGE_SIZE - 1) / PAGE_SIZE;
		while (pages.size() < np) {
			struct page *p = alloc_page(GFP_NOIO);
			if (!p) {
				err = -ENOMEM;
				break;
			}
			pages.push_back(p);
		}
		if (err)
			break;
		if (rw & REQ_WRITE)
			for (size_t i = 0; i < np; i++)
				memcpy(page_address(pages[i]), (u8 *)buf + done + i * PAGE_SIZE,
				       std::min<size_t>(PAGE_SIZE, chunk - i * PAGE_SIZE));
		err = sfs_rw_pages(bdev, rw, (block * SFS_BLOCK_SECTORS) + (done >> SECTOR_SHIFT), pages.data(), chunk);
		if (!err && !(rw & REQ_WRITE))
			for (size_t i = 0; i < np; i++)
				memcpy((u8 *)buf + done + i * PAGE_SIZE, page_address(pages[i]),
				       std::min<size_t>(PAGE_SIZE, chunk - i * PAGE_SIZE));
	}
	for (struct page *p : pages)
		__free_page(p);
	return err;
}

// ---- geometry ----

// Fills the super block for a device of nr_sects sectors; false when it
// is too small to hold a file system with one data block.
static bool sfs_geometry(sector_t nr_sects, struct sfs_dsuper *ds)
{
	u64 nr_blocks = nr_sects / SFS_BLOCK_SECTORS;
	if (nr_blocks > 0xffffffffull)
		nr_blocks = 0xffffffffull;  // extents hold 32-bit block numbers
	memset(ds, 0, sizeof(*ds));
	ds->s_magic = SIMPLEFS_MAGIC;
	ds->s_version = SFS_VERSION;
	ds->s_nr_blocks = nr_blocks;
	ds->s_block_size = SIMPLEFS_BLOCK_SIZE;
	ds->s_inode_start = SFS_INODE_START;
	ds->s_inode_blocks = SFS_INODE_BLOCKS;
	ds->s_bitmap_start = SFS_BITMAP_START;
	ds->s_bitmap_blocks = sfs_bitmap_blocks(nr_blocks);
	ds->s_data_start = SFS_BITMAP_START + ds->s_bitmap_blocks;
	ds->s_max_files = SIMPLEFS_MAX_FILES;
	ds->s_max_extents = SIMPLEFS_MAX_EXTENTS;
	ds->s_name_len = SIMPLEFS_NAME_LEN;
	return nr_blocks > ds->s_data_start;
}

// True when a super block read from a device of nr_sects sectors is ours and
// consistent with the geometry this code would give it.
static bool sfs_super_valid(const struct sfs_dsuper *ds, sector_t nr_sects)
{
	struct sfs_dsuper want;
	if (ds->s_magic != SIMPLEFS_MAGIC || ds->s_version != SFS_VERSION)
		return false;
	if (ds->s_nr_blocks > nr_sects / SFS_BLOCK_SECTORS)
		return false;
	if (!sfs_geometry(ds->s_nr_blocks * SFS_BLOCK_SECTORS, &want))
		return false;
	return memcmp(ds, &want, sizeof(want)) == 0;
}

int simplefs_format(dev_t dev)
{
	struct block_device *bdev;
	struct sfs_dsuper ds;
	int err;
	sfs_internal internal;

	might_sleep();
	bdev = bdget(dev);
	if (!bdev)
		return -ENODEV;
	if (__atomic_load_n(&bdev->bd_super, __ATOMIC_SEQ_CST)) {
		bdput(bdev);
		return -EBUSY;
	}
	if (!sfs_geometry(bdev_nr_sects(bdev), &ds)) {
		bdput(bdev);
		return -ENOSPC;
	}
	std::vector<u8> image((size_t)ds.s_data_start * SIMPLEFS_BLOCK_SIZE);
	memcpy(image.data(), &ds, sizeof(ds));
	u8 *bitmap = image.data() + (size_t)ds.s_bitmap_start * SIMPLEFS_BLOCK_SIZE;
	for (u64 b = 0; b < ds.s_data_start; b++)
		bitmap[b >> 3] |= (u8)(1u << (b & 7));
	err = sfs_rw_buffer(bdev, WRITE, 0, image.data(), image.size());
	if (!err)
		err = blkdev_issue_flush(bdev, GFP_NOIO, NULL);
	bdput(bdev);
	return err;
}

// ---- page cache ----

// Frees a cached page, or leaves it to the write-out that pins it. The page
// must already be out of its inode's map. Needs fs->lock.
static void sfs_drop_page(struct sfs_fs *fs, struct sfs_cpage *cp)
{
	if (cp->dirty) {
		cp->dirty = false;
		fs->nr_dirty--;
		dec_zone_page_state(cp->page, NR_FILE_DIRTY);
	}
	fs->nr_cached--;
	if (cp->pinned) {
		cp->dead = true;
		return;
	}
	__free_page(cp->page);
	delete cp;
}

static void sfs_mark_dirty(struct sfs_fs *fs, struct sfs_cpage *cp)
{
	cp->gen++;
	if (!cp->dirty) {
		cp->dirty = true;
		fs->nr_dirty++;
		inc_zone_page_state(cp->page, NR_FILE_DIRTY);
	}
}

// Adds a page for file block fb at device block `block`: zeroed when
// `fresh` (a newly allocated block), else read from the device. Null with
// *err set on failure. Needs fs->lock; it may sleep.
static struct sfs_cpage *sfs_add_page(struct sfs_fs *fs, unsigned int ino, u64 fb, u64 block, bool fresh, int *err)
{
	struct page *page;
	{
		sfs_internal internal;
		page = alloc_page(GFP_NOFS);
	}
	if (!page) {
		*err = -ENOMEM;
		return NULL;
	}
	if (fresh) {
		memset(page_address(page), 0, PAGE_SIZE);
	} else {
		*err = sfs_read_block(fs, block, page);
		if (*err) {
			__free_page(page);
			return NULL;
		}
	}
	auto *cp = new (std::nothrow) sfs_cpage{page, block, 0, false, false, 0};
	if (!cp) {
		__free_page(page);
		*err = -ENOMEM;
		return NULL;
	}
	fs->inodes[ino].pages[fb] = cp;
	fs->nr_cached++;
	return cp;
}

// Drops every cached page of ino. Needs fs->lock.
static void sfs_drop_pages(struct sfs_fs *fs, unsigned int ino)
{
	auto &pages = fs->inodes[ino].pages;
	for (auto &[fb, cp] : pages)
		sfs_drop_page(fs, cp);
	pages.clear();
}

// Drops clean, unpinned pages while more than SFS_CLEAN_LIMIT pages are
// cached beyond the dirty ones. Needs fs->lock.
static void sfs_trim_cache(struct sfs_fs *fs)
{
	for (unsigned int ino = 0; ino < SIMPLEFS_MAX_FILES; ino++) {
		auto &pages = fs->inodes[ino].pages;
		for (auto it = pages.begin(); it != pages.end() && fs->nr_cached - fs->nr_dirty > SFS_CLEAN_LIMIT;) {
			struct sfs_cpage *cp = it->second;
			if (cp->dirty || cp->pinned) {
				++it;
				continue;
			}
			it = pages.erase(it);
			sfs_drop_page(fs, cp);
		}
	}
}

// ---- block allocation ----

// Device block of file block fb of ino, or 0 when unmapped. Needs fs->lock.
static u64 sfs_bmap(struct sfs_fs *fs, unsigned int ino, u64 fb)
{
	struct sfs_dinode *di = &fs->dinodes[ino];
	for (u32 i = 0; i < di->i_nr_extents; i++) {
		struct sfs_dextent *e = &di->i_ext[i];
		if (fb >= e->e_fblock && fb < (u64)e->e_fblock + e->e_len)
			return (u64)e->e_block + (fb - e->e_fblock);
	}
	return 0;
}

static bool sfs_block_free(struct sfs_fs *fs, u64 b) { return b >= fs->data_start && b < fs->nr_blocks && !sfs_test_bit(fs, b); }

// Where a new extent should start: the start of the free run at the data
// area's beginning when it is there, else the middle of the largest free
// run, so files growing side by side keep room to extend. 0 when the file
// system is full. Needs fs->lock.
static u64 sfs_pick_start(struct sfs_fs *fs)
{
	u64 best = 0, best_len = 0;
	for (u64 b = fs->data_start; b < fs->nr_blocks;) {
		if (sfs_test_bit(fs, b)) {
			b++;
			continue;
		}
		u64 s = b;
		while (b < fs->nr_blocks && !sfs_test_bit(fs, b))
			b++;
		if (b - s > best_len) {
			best = s;
			best_len = b - s;
		}
	}
	if (!best_len)
		return 0;
	if (best == fs->data_start)
		return best;
	return best + best_len / 2;
}

// Maps file block fb of ino to a newly allocated device block; returns it,
// or 0 with *err set (-ENOSPC: no free block, or no extent slot left).
// Needs fs->lock.
static u64 sfs_alloc_block(struct sfs_fs *fs, unsigned int ino, u64 fb, int *err)
{
	struct sfs_dinode *di = &fs->dinodes[ino];
	u32 n = di->i_nr_extents;
	u32 pos = 0;  // index of the first extent after fb

	if (fb > 0xffffffffull - 1) {
		*err = -EFBIG;
		return 0;
	}
	while (pos < n && di->i_ext[pos].e_fblock < fb)
		pos++;
	// Extend the extent that ends just before fb when its next block is free.
	if (pos > 0) {
		struct sfs_dextent *e = &di->i_ext[pos - 1];
		u64 next = (u64)e->e_block + e->e_len;
		if ((u64)e->e_fblock + e->e_len == fb && sfs_block_free(fs, next)) {
			e->e_len++;
			sfs_set_bit(fs, next, true);
			fs->free_blocks--;
			sfs_dirty_inode(fs, ino);
			// Join the following extent when the two now meet on both sides.
			if (pos < n && (u64)e->e_fblock + e->e_len == di->i_ext[pos].e_fblock &&
			    (u64)e->e_block + e->e_len == di->i_ext[pos].e_block) {
				e->e_len += di->i_ext[pos].e_len;
				memmove(&di->i_ext[pos], &di->i_ext[pos + 1], (n - pos - 1) * sizeof(di->i_ext[0]));
				di->i_nr_extents--;
				memset(&di->i_ext[di->i_nr_extents], 0, sizeof(di->i_ext[0]));
			}
			return next;
		}
	}
	if (!fs->free_blocks) {
		*err = -ENOSPC;
		return 0;
	}
	// Grow the following extent downwards when the block before it is free.
	if (pos < n && di->i_ext[pos].e_fblock == fb + 1 && sfs_block_free(fs, (u64)di->i_ext[pos].e_block - 1)) {
		struct sfs_dextent *e = &di->i_ext[pos];
		u64 b = (u64)e->e_block - 1;
		e->e_fblock--;
		e->e_block--;
		e->e_len++;
		sfs_set_bit(fs, b, true);
		fs->free_blocks--;
		sfs_dirty_inode(fs, ino);
		return b;
	}
	if (n == SIMPLEFS_MAX_EXTENTS) {
		*err = -ENOSPC;
		return 0;
	}
	u64 b = sfs_pick_start(fs);
	if (!b) {
		*err = -ENOSPC;
		return 0;
	}
	memmove(&di->i_ext[pos + 1], &di->i_ext[pos], (n - pos) * sizeof(di->i_ext[0]));
	di->i_ext[pos] = {(u32)fb, (u32)b, 1};
	di->i_nr_extents++;
	sfs_set_bit(fs, b, true);
	fs->free_blocks--;
	sfs_dirty_inode(fs, ino);
	return b;
}

// Frees every block of ino and its cached pages; size becomes 0. Needs fs->lock.
static void sfs_truncate(struct sfs_fs *fs, unsigned int ino)
{
	struct sfs_dinode *di = &fs->dinodes[ino];
	sfs_drop_pages(fs, ino);
	for (u32 i = 0; i < di->i_nr_extents; i++) {
		for (u32 k = 0; k < di->i_ext[i].e_len; k++)
			sfs_set_bit(fs, (u64)di->i_ext[i].e_block + k, false);
		fs->free_blocks += di->i_ext[i].e_len;
	}
	memset(di->i_ext, 0, sizeof(di->i_ext));
	di->i_nr_extents = 0;
	di->i_size = 0;
	sfs_dirty_inode(fs, ino);
	sfs_publish_size(fs, ino);
}

// Frees inode ino and its blocks. Needs fs->lock.
static void sfs_free_inode(struct sfs_fs *fs, unsigned int ino)
{
	sfs_truncate(fs, ino);
	memset(&fs->dinodes[ino], 0, sizeof(fs->dinodes[ino]));
	fs->inodes[ino].unlinked = false;
	sfs_dirty_inode(fs, ino);
}

// ---- write-out ----

struct sfs_wb_item {
	u64 block;
	struct sfs_cpage *cp;  // pinned data page, or null for metadata
	u64 meta;              // metadata block index when cp is null
	u64 gen;               // generation copied
	bool skip;             // nothing to write (page died before the copy)
};

// Writes the dirty pages of inode `only` (all inodes when negative) and the
// dirty metadata to the device and waits. Nothing is written while frozen;
// the write-back thread (`background`) also holds off while a freeze is
// under way (the freezer's own sync writes then). Pages changed during the
// write stay dirty. 0 or the first error. It may sleep.
static int sfs_writeout(struct sfs_fs *fs, int only, bool background)
{
	std::vector<struct sfs_wb_item> items;
	std::vector<struct page *> bounce;
	int err = 0;

	mutex_lock(&fs->wb_mutex);
	if (fs->frozen || (background && sfs_sb_frozen(&fs->sb) != SB_UNFROZEN)) {
		mutex_unlock(&fs->wb_mutex);
		return 0;
	}
	mutex_lock(&fs->lock);
	for (unsigned int ino = 0; ino < SIMPLEFS_MAX_FILES; ino++) {
		if (only >= 0 && ino != (unsigned int)only)
			continue;
		for (auto &[fb, cp] : fs->inodes[ino].pages) {
			if (!cp->dirty)
				continue;
			cp->pinned++;
			items.push_back({cp->block, cp, 0, 0, false});
		}
	}
	for (u64 mb = 0; mb < fs->meta_blocks; mb++)
		if (fs->meta_gen[mb] != fs->meta_clean[mb])
			items.push_back({1 + mb, NULL, mb, 0, false});
	mutex_unlock(&fs->lock);
	std::sort(items.begin(), items.end(),
		  [](const sfs_wb_item &a, const sfs_wb_item &b) { return a.block < b.block; });

	{
		sfs_internal internal;
		size_t want = std::min<size_t>(items.size(), SFS_WB_BATCH);
		while (bounce.size() < want) {
			struct page *p = alloc_page(GFP_NOFS);
			if (!p)
				break;
			bounce.push_back(p);
		}
	}
	if (!items.empty() && bounce.empty())
		err = -ENOMEM;

	for (size_t at = 0; at < items.size();) {
		size_t n = bounce.empty() ? items.size() - at : std::min(bounce.size(), items.size() - at);
		if (!bounce.empty()) {
			mutex_lock(&fs->lock);
			for (size_t i = 0; i < n; i++) {
				struct sfs_wb_item *it = &items[at + i];
				const void *src;
				if (it->cp) {
					it->skip = it->cp->dead;
					it->gen = it->cp->gen;
					src = page_address(it->cp->page);
				} else {
					it->gen = fs->meta_gen[it->meta];
					src = fs->meta.data() + it->meta * SIMPLEFS_BLOCK_SIZE;
				}
				if (!it->skip)
					memcpy(page_address(bounce[i]), src, PAGE_SIZE);
			}
			mutex_unlock(&fs->lock);

			// Write runs of consecutive blocks, one transfer each.
			std::vector<int> result(n, 0);
			for (size_t i = 0; i < n;) {
				if (items[at + i].skip) {
					i++;
					continue;
				}
				size_t j = i + 1;
				while (j < n && !items[at + j].skip && items[at + j].block == items[at + j - 1].block + 1)
					j++;
				int e = sfs_rw_pages(fs->bdev, WRITE, items[at + i].block * SFS_BLOCK_SECTORS, &bounce[i],
						     (j - i) * PAGE_SIZE);
				for (size_t k = i; k < j; k++)
					result[k] = e;
				if (e && !err)
					err = e;
				i = j;
			}

			mutex_lock(&fs->lock);
			for (size_t i = 0; i < n; i++) {
				struct sfs_wb_item *it = &items[at + i];
				if (it->cp) {
					struct sfs_cpage *cp = it->cp;
					if (!it->skip && !result[i] && !cp->dead && cp->dirty && cp->gen == it->gen) {
						cp->dirty = false;
						fs->nr_dirty--;
						dec_zone_page_state(cp->page, NR_FILE_DIRTY);
					}
					if (!--cp->pinned && cp->dead) {
						__free_page(cp->page);
						delete cp;
					}
				} else if (!result[i]) {
					fs->meta_clean[it->meta] = it->gen;
				}
			}
			mutex_unlock(&fs->lock);
		} else {
			// No bounce page could be had: only release the pins.
			mutex_lock(&fs->lock);
			for (size_t i = 0; i < n; i++) {
				struct sfs_cpage *cp = items[at + i].cp;
				if (cp && !--cp->pinned && cp->dead) {
					__free_page(cp->page);
					delete cp;
				}
			}
			mutex_unlock(&fs->lock);
		}
		at += n;
	}
	for (struct page *p : bounce)
		__free_page(p);

	mutex_lock(&fs->lock);
	sfs_trim_cache(fs);
	mutex_unlock(&fs->lock);

	if (err && !fs->wb_error_logged) {
		char name[BDEVNAME_SIZE];
		printk(KERN_ERR "simplefs: %s: write-out failed (%d); data stays dirty\n", bdevname(fs->bdev, name), err);
		fs->wb_error_logged = true;
	} else if (!err) {
		fs->wb_error_logged = false;
	}
	mutex_unlock(&fs->wb_mutex);
	return err;
}

static int sfs_flush(struct sfs_fs *fs)
{
	sfs_internal internal;
	return blkdev_issue_flush(fs->bdev, GFP_NOIO, NULL);
}

// The write-back thread: writes out every writeback_ms of platform time.
static int sfs_wb_thread(void *data)
{
	struct sfs_fs *fs = (struct sfs_fs *)data;
	long period = (long)msecs_to_jiffies(fs->writeback_ms);
	if (period < 1)
		period = 1;
	while (!kthread_should_stop()) {
		wait_event_interruptible_timeout(fs->wb_wait, kthread_should_stop(), period);
		if (kthread_should_stop())
			break;
		if (signal_pending(current))
			flush_signals(current);
		sfs_writeout(fs, -1, true);
	}
	return 0;
}

// ---- super operations ----

static int sfs_sync_fs(struct super_block *sb, int wait)
{
	struct sfs_fs *fs = SFS(sb);
	int err = sfs_writeout(fs, -1, false);
	if (wait) {
		int ferr = sfs_flush(fs);
		if (!err)
			err = ferr;
	}
	return err;
}

// Reads the whole device into fs->oracle and times it in
// fs->oracle_capture_ns. Needs wb_mutex. It may sleep.
static int sfs_record_oracle(struct sfs_fs *fs)
{
	size_t bytes = (size_t)bdev_nr_sects(fs->bdev) << SECTOR_SHIFT;
	struct timespec t0 = current_kernel_time();
	std::vector<u8> image;
	try {
		image.resize(bytes);
	} catch (const std::bad_alloc &) {
		return -ENOMEM;
	}
	int err = sfs_rw_buffer(fs->bdev, READ, 0, image.data(), bytes);
	if (err)
		return err;
	fs->oracle.swap(image);
	struct timespec t1 = current_kernel_time();
	long long ns = (long long)(t1.tv_sec - t0.tv_sec) * 1000000000ll + (t1.tv_nsec - t0.tv_nsec);
	fs->oracle_capture_ns = ns > 0 ? (unsigned long long)ns : 0;
	return 0;
}

static int sfs_freeze_fs(struct super_block *sb)
{
	struct sfs_fs *fs = SFS(sb);
	int err = 0;
	mutex_lock(&fs->wb_mutex);
	if (fs->record_oracle)
		err = sfs_record_oracle(fs);
	if (!err) {
		fs->frozen = true;
		fs->oracle_seq = __atomic_add_fetch(&fs->freeze_count, 1, __ATOMIC_SEQ_CST);
	}
	mutex_unlock(&fs->wb_mutex);
	return err;
}

static int sfs_unfreeze_fs(struct super_block *sb)
{
	struct sfs_fs *fs = SFS(sb);
	mutex_lock(&fs->wb_mutex);
	fs->frozen = false;
	mutex_unlock(&fs->wb_mutex);
	return 0;
}

static int sfs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct super_block *sb = dentry->d_sb ? dentry->d_sb : (dentry->d_inode ? dentry->d_inode->i_sb : NULL);
	if (!sb)
		return -EINVAL;
	struct sfs_fs *fs = SFS(sb);
	memset(buf, 0, sizeof(*buf));
	mutex_lock(&fs->lock);
	buf->f_type = SIMPLEFS_MAGIC;
	buf->f_bsize = SIMPLEFS_BLOCK_SIZE;
	buf->f_frsize = SIMPLEFS_BLOCK_SIZE;
	buf->f_blocks = fs->nr_blocks - fs->data_start;
	buf->f_bfree = fs->free_blocks;
	buf->f_bavail = fs->free_blocks;
	buf->f_files = SIMPLEFS_MAX_FILES;
	for (unsigned int ino = 0; ino < SIMPLEFS_MAX_FILES; ino++)
		if (!(fs->dinodes[ino].i_flags & SFS_I_USED))
			buf->f_ffree++;
	buf->f_namelen = SIMPLEFS_NAME_LEN - 1;
	mutex_unlock(&fs->lock);
	return 0;
}

static const struct super_operations sfs_sops = {
	.sync_fs = sfs_sync_fs,
	.freeze_fs = sfs_freeze_fs,
	.unfreeze_fs = sfs_unfreeze_fs,
	.statfs = sfs_statfs,
};

// ---- file operations ----

static struct sfs_file *sfs_file_of(struct file *file) { return (struct sfs_file *)file->private_data; }

// Cuts a transfer of len bytes by the file's fault rules (sfs_fault_end counts
// what moved). Returns the bytes to move or a negative error. Needs fs->lock.
static long sfs_fault_begin(struct sfs_file *sf, bool write, size_t len)
{
	if (!sf->faulty)
		return (long)len;
	return plat_file_fault_cut(&sf->faults, sf->moved, sf->written, write, len);
}

static void sfs_fault_end(struct sfs_file *sf, bool write, long moved)
{
	if (!sf->faulty || moved <= 0)
		return;
	sf->moved += moved;
	if (write)
		sf->written += moved;
}

static void sfs_fault_delay(struct sfs_file *sf)
{
	if (sf->faulty && sf->faults.delay_us)
		usleep(sf->faults.delay_us);
}

// Reads whole blocks from file block fb on, as many as are contiguous on the
// device and not cached (at most `room` bytes, SFS_DIRECT_MAX blocks),
// straight into user memory at buf: one transfer, no copy. Returns the
// bytes read; 0 with *err 0 when there is no such run of SFS_DIRECT_MIN
// blocks or the memory cannot take a device transfer (the caller copies),
// 0 with *err set when the transfer failed. Needs fs->lock. It may sleep.
static long sfs_read_direct(struct sfs_fs *fs, unsigned int ino, u64 fb, char __user *buf, size_t room,
			    int *err)
{
	auto &cached = fs->inodes[ino].pages;
	u64 first = sfs_bmap(fs, ino, fb);
	size_t n = 0;
	while (first && n < SFS_DIRECT_MAX && (n + 1) * SIMPLEFS_BLOCK_SIZE <= room &&
	       !cached.count(fb + n) && sfs_bmap(fs, ino, fb + n) == first + n)
		n++;
	*err = 0;
	if (n < SFS_DIRECT_MIN)
		return 0;
	std::vector<struct page> recs(n);
	std::vector<struct page *> pages(n);
	struct plat_user_pin *pin;
	{
		sfs_internal internal;
		pin = plat_user_pin_pages(buf, n * SIMPLEFS_BLOCK_SIZE, recs.data());
	}
	if (!pin)
		return 0;
	for (size_t i = 0; i < n; i++)
		pages[i] = &recs[i];
	*err = sfs_rw_pages(fs->bdev, READ, first * SFS_BLOCK_SECTORS, pages.data(), n * SIMPLEFS_BLOCK_SIZE);
	plat_user_unpin(pin);
	return *err ? 0 : (long)(n * SIMPLEFS_BLOCK_SIZE);
}

static ssize_t sfs_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	struct sfs_file *sf = sfs_file_of(file);
	struct sfs_fs *fs = sf->fs;
	long done = 0, want;
	int err = 0;
	loff_t pos = *ppos;

	might_sleep();
	if (!(file->f_mode & FMODE_READ))
		return -EBADF;
	if (pos < 0)
		return -EINVAL;
	sfs_fault_delay(sf);
	mutex_lock(&fs->lock);
	u64 size = fs->dinodes[sf->ino].i_size;
	if ((u64)pos >= size || !len) {
		mutex_unlock(&fs->lock);
		return 0;
	}
	len = std::min<u64>(len, size - pos);
	len = std::min<size_t>(len, (size_t)INT_MAX & PAGE_MASK);
	want = sfs_fault_begin(sf, false, len);
	if (want <= 0) {
		mutex_unlock(&fs->lock);
		return want;
	}
	struct page *tmp = NULL;
	while (done < want) {
		u64 fb = (u64)(pos + done) / SIMPLEFS_BLOCK_SIZE;
		size_t off = (size_t)(pos + done) % SIMPLEFS_BLOCK_SIZE;
		size_t n = std::min<size_t>(SIMPLEFS_BLOCK_SIZE - off, want - done);
		if (!off && (size_t)(want - done) >= SFS_DIRECT_MIN * SIMPLEFS_BLOCK_SIZE) {
			long moved = sfs_read_direct(fs, sf->ino, fb, buf + done, want - done, &err);
			if (err)
				break;
			if (moved) {
				done += moved;
				continue;
			}
		}
		const u8 *src;
		auto it = fs->inodes[sf->ino].pages.find(fb);
		if (it != fs->inodes[sf->ino].pages.end()) {
			src = (const u8 *)page_address(it->second->page);
		} else if (u64 block = sfs_bmap(fs, sf->ino, fb)) {
			if (!tmp) {
				sfs_internal internal;
				tmp = alloc_page(GFP_NOFS);
				if (!tmp) {
					err = -ENOMEM;
					break;
				}
			}
			err = sfs_read_block(fs, block, tmp);
			if (err)
				break;
			src = (const u8 *)page_address(tmp);
		} else {
			src = sfs_zero_block;
		}
		unsigned long left = copy_to_user(buf + done, src + off, n);
		done += (long)(n - left);
		if (left) {
			err = -EFAULT;
			break;
		}
	}
	if (tmp)
		__free_page(tmp);
	sfs_fault_end(sf, false, done);
	mutex_unlock(&fs->lock);
	if (!done && err)
		return err;
	*ppos = pos + done;
	return done;
}

// Throttles a writer while the machine's dirty count is over the limit
// (mm.h): first writes out this file system's own dirty pages, as the
// kernel starts write-back of the writer's device, then waits for the count
// to fall. Called with no lock held and outside the freeze bracket, so a
// throttled writer never holds up a freeze or a write-out. It may sleep.
static void sfs_balance_dirty(struct sfs_fs *fs)
{
	long limit = plat_dirty_limit();
	if (!limit || global_page_state(NR_FILE_DIRTY) + global_page_state(NR_WRITEBACK) <= limit)
		return;
	if (current->flags & (PF_KTHREAD | PF_LESS_THROTTLE | PF_MEMALLOC))
		return;
	mutex_lock(&fs->lock);
	bool dirty = fs->nr_dirty > 0;
	mutex_unlock(&fs->lock);
	if (dirty)
		sfs_writeout(fs, -1, false);
	balance_dirty_pages();
}

static ssize_t sfs_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	struct sfs_file *sf = sfs_file_of(file);
	struct sfs_fs *fs = sf->fs;
	struct super_block *sb = &fs->sb;
	long done = 0, want;
	int err = 0;
	loff_t pos;

	might_sleep();
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (*ppos < 0)
		return -EINVAL;
	if (!len)
		return 0;
	sfs_fault_delay(sf);
	sb_start_write(sb);

	mutex_lock(&fs->lock);
	void (*hook)(void *) = fs->write_hook;
	void *hook_arg = fs->write_hook_arg;
	bool over = fs->nr_dirty > SFS_DIRTY_LIMIT;
	mutex_unlock(&fs->lock);
	if (hook)
		hook(hook_arg);
	if (over)
		sfs_writeout(fs, -1, false);

	mutex_lock(&fs->lock);
	struct sfs_dinode *di = &fs->dinodes[sf->ino];
	pos = (file->f_flags & O_APPEND) ? (loff_t)di->i_size : *ppos;
	len = std::min<size_t>(len, (size_t)INT_MAX & PAGE_MASK);
	if ((u64)pos + len > 0xffffffffull * SIMPLEFS_BLOCK_SIZE) {
		if ((u64)pos >= 0xffffffffull * SIMPLEFS_BLOCK_SIZE) {
			mutex_unlock(&fs->lock);
			sb_end_write(sb);
			return -EFBIG;
		}
		len = 0xffffffffull * SIMPLEFS_BLOCK_SIZE - pos;
	}
	want = sfs_fault_begin(sf, true, len);
	while (want > 0 && done < want) {
		u64 fb = (u64)(pos + done) / SIMPLEFS_BLOCK_SIZE;
		size_t off = (size_t)(pos + done) % SIMPLEFS_BLOCK_SIZE;
		size_t n = std::min<size_t>(SIMPLEFS_BLOCK_SIZE - off, want - done);
		struct sfs_cpage *cp;
		auto it = fs->inodes[sf->ino].pages.find(fb);
		if (it != fs->inodes[sf->ino].pages.end()) {
			cp = it->second;
		} else {
			u64 block = sfs_bmap(fs, sf->ino, fb);
			bool fresh = !block;
			if (fresh) {
				block = sfs_alloc_block(fs, sf->ino, fb, &err);
				if (!block)
					break;
			}
			// The old contents are read even for a whole-block overwrite: a
			// copy that faults half-way must leave the rest of the block intact.
			cp = sfs_add_page(fs, sf->ino, fb, block, fresh, &err);
			if (!cp)
				break;
			if (fresh)
				sfs_mark_dirty(fs, cp);  // the device block holds stale data
		}
		unsigned long left = copy_from_user((u8 *)page_address(cp->page) + off, buf + done, n);
		if (left < n)
			sfs_mark_dirty(fs, cp);
		done += (long)(n - left);
		if (left) {
			err = -EFAULT;
			break;
		}
	}
	if (want < 0)
		err = (int)want;
	if (done && (u64)(pos + done) > di->i_size) {
		di->i_size = (u64)(pos + done);
		sfs_dirty_inode(fs, sf->ino);
		sfs_publish_size(fs, sf->ino);
	}
	sfs_fault_end(sf, true, done);
	mutex_unlock(&fs->lock);
	sb_end_write(sb);
	if (done)
		sfs_balance_dirty(fs);
	if (!done && err)
		return err;
	*ppos = pos + done;
	return done;
}

static loff_t sfs_llseek(struct file *file, loff_t off, int whence)
{
	struct sfs_file *sf = sfs_file_of(file);
	loff_t eof = 0;
	if (whence == SEEK_END) {
		mutex_lock(&sf->fs->lock);
		eof = (loff_t)sf->fs->dinodes[sf->ino].i_size;
		mutex_unlock(&sf->fs->lock);
	}
	return generic_file_llseek_size(file, off, whence, LLONG_MAX, eof);
}

static int sfs_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct sfs_file *sf = sfs_file_of(file);
	int err = sfs_writeout(sf->fs, (int)sf->ino, false);
	int ferr = sfs_flush(sf->fs);
	return err ? err : ferr;
}

static int sfs_release(struct inode *inode, struct file *file)
{
	struct sfs_file *sf = sfs_file_of(file);
	struct sfs_fs *fs = sf->fs;
	mutex_lock(&fs->lock);
	struct sfs_inode *in = &fs->inodes[sf->ino];
	auto it = std::find(in->files.begin(), in->files.end(), file);
	if (it != in->files.end())
		in->files.erase(it);
	in->opens--;
	fs->nr_open--;
	if (!in->opens && in->unlinked)
		sfs_free_inode(fs, sf->ino);
	mutex_unlock(&fs->lock);
	delete sf;
	return 0;
}

static const struct file_operations sfs_fops = {
	.owner = NULL,
	.llseek = sfs_llseek,
	.read = sfs_read,
	.write = sfs_write,
	.poll = NULL,
	.unlocked_ioctl = NULL,
	.compat_ioctl = NULL,
	.mmap = NULL,
	.open = NULL,
	.flush = NULL,
	.release = sfs_release,
	.fsync = sfs_fsync,
};

// ---- name space operations ----

// Checks a name below the mount point; 0 or the error an open would give.
static int sfs_check_name(const char *name)
{
	if (!name[0])
		return -EISDIR;
	if (strchr(name, '/'))
		return -ENOENT;
	if (strlen(name) >= SIMPLEFS_NAME_LEN)
		return -ENAMETOOLONG;
	return 0;
}

// Inode with that name, or -1. Needs fs->lock.
static int sfs_lookup(struct sfs_fs *fs, const char *name)
{
	for (unsigned int ino = 0; ino < SIMPLEFS_MAX_FILES; ino++) {
		struct sfs_dinode *di = &fs->dinodes[ino];
		if ((di->i_flags & SFS_I_USED) && !(di->i_flags & SFS_I_ORPHAN) &&
		    strncmp(di->i_name, name, SIMPLEFS_NAME_LEN) == 0)
			return (int)ino;
	}
	return -1;
}

static struct file *sfs_open(void *fsp, const char *relpath, int flags, umode_t mode)
{
	struct sfs_fs *fs = (struct sfs_fs *)fsp;
	int acc = flags & O_ACCMODE;
	bool trunc = (flags & O_TRUNC) && acc != O_RDONLY;
	bool modifies = (flags & O_CREAT) || trunc;
	struct file *file = NULL;
	int err = sfs_check_name(relpath);
	int ino;

	might_sleep();
	if (err)
		return (struct file *)ERR_PTR(err);
	if (flags & O_DIRECTORY)
		return (struct file *)ERR_PTR(-ENOTDIR);
	if (acc == O_ACCMODE)
		return (struct file *)ERR_PTR(-EINVAL);
	auto *sf = new (std::nothrow) sfs_file{};
	if (!sf)
		return (struct file *)ERR_PTR(-ENOMEM);
	std::string path = fs->mountpoint + "/" + relpath;
	sf->fs = fs;
	sf->faulty = plat_file_fault_rules(path.c_str(), &sf->faults);

	if (modifies)
		sb_start_write(&fs->sb);
	mutex_lock(&fs->lock);
	if (fs->umounting) {
		err = -ENOENT;
		goto out_unlock;
	}
	ino = sfs_lookup(fs, relpath);
	if (ino >= 0 && (flags & O_CREAT) && (flags & O_EXCL)) {
		err = -EEXIST;
		goto out_unlock;
	}
	if (ino < 0) {
		if (!(flags & O_CREAT)) {
			err = -ENOENT;
			goto out_unlock;
		}
		for (unsigned int i = 0; i < SIMPLEFS_MAX_FILES; i++) {
			if (!(fs->dinodes[i].i_flags & SFS_I_USED) && !fs->inodes[i].opens) {
				ino = (int)i;
				break;
			}
		}
		if (ino < 0) {
			err = -ENOSPC;
			goto out_unlock;
		}
		memset(&fs->dinodes[ino], 0, sizeof(fs->dinodes[ino]));
		snprintf(fs->dinodes[ino].i_name, SIMPLEFS_NAME_LEN, "%s", relpath);
		fs->dinodes[ino].i_flags = SFS_I_USED;
		sfs_dirty_inode(fs, ino);
	} else if (trunc && fs->dinodes[ino].i_size) {
		sfs_truncate(fs, ino);
	}
	{
		sfs_internal internal;
		file = plat_alloc_file(&sfs_fops, relpath, S_IFREG | (mode & 0777 ? mode & 0777 : 0644), 0, sf);
	}
	if (!file) {
		err = -ENOMEM;
		goto out_unlock;
	}
	sf->ino = (unsigned int)ino;
	file->f_flags = (unsigned int)flags;
	file->f_mode = (acc == O_RDONLY ? FMODE_READ : acc == O_WRONLY ? FMODE_WRITE : FMODE_READ | FMODE_WRITE);
	file->f_path.dentry->d_sb = &fs->sb;
	file->f_inode->i_sb = &fs->sb;
	file->f_inode->i_size = (loff_t)fs->dinodes[ino].i_size;
	file->f_inode->i_ino = (unsigned long)ino + 1;
	fs->inodes[ino].opens++;
	fs->inodes[ino].files.push_back(file);
	fs->nr_open++;
	mutex_unlock(&fs->lock);
	if (modifies)
		sb_end_write(&fs->sb);
	return file;

out_unlock:
	mutex_unlock(&fs->lock);
	if (modifies)
		sb_end_write(&fs->sb);
	delete sf;
	return (struct file *)ERR_PTR(err);
}

static int sfs_unlink(void *fsp, const char *relpath)
{
	struct sfs_fs *fs = (struct sfs_fs *)fsp;
	int err = sfs_check_name(relpath);
	if (err)
		return err;
	might_sleep();
	sb_start_write(&fs->sb);
	mutex_lock(&fs->lock);
	int ino = sfs_lookup(fs, relpath);
	if (ino < 0) {
		err = -ENOENT;
	} else if (fs->inodes[ino].opens) {
		// Open files keep the data until the last close.
		fs->inodes[ino].unlinked = true;
		fs->dinodes[ino].i_flags |= SFS_I_ORPHAN;
		memset(fs->dinodes[ino].i_name, 0, SIMPLEFS_NAME_LEN);
		sfs_dirty_inode(fs, ino);
	} else {
		sfs_free_inode(fs, ino);
	}
	mutex_unlock(&fs->lock);
	sb_end_write(&fs->sb);
	return err;
}

static const struct plat_fs_ops sfs_fs_ops = {
	.open = sfs_open,
	.unlink = sfs_unlink,
};

// ---- mount and unmount ----

// Checks the inode table and the bitmap read at mount; frees orphans and
// counts free blocks. 0 or -EINVAL. Needs nothing (fs not yet shared).
static int sfs_load(struct sfs_fs *fs)
{
	fs->free_blocks = 0;
	for (u64 b = fs->data_start; b < fs->nr_blocks; b++)
		if (!sfs_test_bit(fs, b))
			fs->free_blocks++;
	for (u64 b = 0; b < fs->data_start; b++)
		if (!sfs_test_bit(fs, b))
			return -EINVAL;
	for (unsigned int ino = 0; ino < SIMPLEFS_MAX_FILES; ino++) {
		struct sfs_dinode *di = &fs->dinodes[ino];
		if (!(di->i_flags & SFS_I_USED))
			continue;
		if (di->i_nr_extents > SIMPLEFS_MAX_EXTENTS || !memchr(di->i_name, 0, SIMPLEFS_NAME_LEN))
			return -EINVAL;
		for (u32 i = 0; i < di->i_nr_extents; i++) {
			struct sfs_dextent *e = &di->i_ext[i];
			if (!e->e_len || e->e_block < fs->data_start || (u64)e->e_block + e->e_len > fs->nr_blocks)
				return -EINVAL;
			if (i && (u64)di->i_ext[i - 1].e_fblock + di->i_ext[i - 1].e_len > e->e_fblock)
				return -EINVAL;
		}
	}
	for (unsigned int ino = 0; ino < SIMPLEFS_MAX_FILES; ino++)
		if ((fs->dinodes[ino].i_flags & SFS_I_USED) && (fs->dinodes[ino].i_flags & SFS_I_ORPHAN))
			sfs_free_inode(fs, ino);
	return 0;
}

// Frees what remains of a file system that is no longer reachable.
static void sfs_destroy(struct sfs_fs *fs)
{
	for (unsigned int ino = 0; ino < SIMPLEFS_MAX_FILES; ino++)
		sfs_drop_pages(fs, ino);
	if (fs->bdev)
		bdput(fs->bdev);
	delete fs;
}

struct super_block *simplefs_mount(dev_t dev, const char *mountpoint, const struct simplefs_options *opts)
{
	struct sfs_dsuper ds;
	struct sfs_fs *fs;
	struct task_struct *task;
	char name[BDEVNAME_SIZE];
	int err;

	might_sleep();
	if (!mountpoint)
		return (struct super_block *)ERR_PTR(-EINVAL);
	sfs_internal internal;
	std::lock_guard<std::mutex> g(sfs_mount_lock);

	fs = new (std::nothrow) sfs_fs();
	if (!fs)
		return (struct super_block *)ERR_PTR(-ENOMEM);
	fs->dev = dev;
	fs->bdev = bdget(dev);
	if (!fs->bdev) {
		err = -ENODEV;
		goto out_free;
	}
	if (__atomic_load_n(&fs->bdev->bd_super, __ATOMIC_SEQ_CST)) {
		err = -EBUSY;
		goto out_free;
	}
	{
		std::vector<u8> block0(SIMPLEFS_BLOCK_SIZE);
		err = sfs_rw_buffer(fs->bdev, READ, 0, block0.data(), block0.size());
		if (err)
			goto out_free;
		memcpy(&ds, block0.data(), sizeof(ds));
	}
	if (!sfs_super_valid(&ds, bdev_nr_sects(fs->bdev))) {
		err = -EINVAL;
		goto out_free;
	}
	fs->mountpoint = mountpoint;
	while (fs->mountpoint.size() > 1 && fs->mountpoint.back() == '/')
		fs->mountpoint.pop_back();
	fs->writeback_ms = opts && opts->writeback_ms ? opts->writeback_ms : SFS_DEFAULT_WRITEBACK_MS;
	fs->record_oracle = opts && opts->record_oracle;
	fs->nr_blocks = ds.s_nr_blocks;
	fs->bitmap_blocks = ds.s_bitmap_blocks;
	fs->data_start = ds.s_data_start;
	fs->meta_blocks = ds.s_data_start - 1;
	fs->meta.resize((size_t)fs->meta_blocks * SIMPLEFS_BLOCK_SIZE);
	fs->meta_gen.assign(fs->meta_blocks, 0);
	fs->meta_clean.assign(fs->meta_blocks, 0);
	fs->dinodes = (struct sfs_dinode *)fs->meta.data();
	fs->bitmap = fs->meta.data() + (size_t)SFS_INODE_BLOCKS * SIMPLEFS_BLOCK_SIZE;
	err = sfs_rw_buffer(fs->bdev, READ, 1, fs->meta.data(), fs->meta.size());
	if (err)
		goto out_free;
	mutex_init(&fs->lock);
	mutex_init(&fs->wb_mutex);
	init_waitqueue_head(&fs->wb_wait);
	err = sfs_load(fs);
	if (err)
		goto out_free;

	memset(&fs->sb, 0, sizeof(fs->sb));
	fs->sb.s_bdev = fs->bdev;
	fs->sb.s_op = &sfs_sops;
	fs->sb.s_fs_info = fs;
	fs->sb.s_magic = SIMPLEFS_MAGIC;
	fs->sb.s_root = &fs->root;
	snprintf(fs->sb.s_id, sizeof(fs->sb.s_id), "%s", bdevname(fs->bdev, name));
	snprintf(fs->root.d_name, sizeof(fs->root.d_name), "/");
	fs->root.d_sb = &fs->sb;
	plat_register_super(&fs->sb);

	task = kthread_run(sfs_wb_thread, fs, "sfs_wb/%u", MINOR(dev));
	if (IS_ERR(task)) {
		err = (int)PTR_ERR(task);
		goto out_unregister;
	}
	fs->wb_task = task;
	err = plat_mount(fs->mountpoint.c_str(), &sfs_fs_ops, fs);
	if (err)
		goto out_stop;
	return &fs->sb;

out_stop:
	kthread_stop(fs->wb_task);
out_unregister:
	plat_unregister_super(&fs->sb);
out_free:
	sfs_destroy(fs);
	return (struct super_block *)ERR_PTR(err);
}

int simplefs_umount(struct super_block *sb)
{
	if (IS_ERR_OR_NULL(sb) || sb->s_op != &sfs_sops)
		return -EINVAL;
	struct sfs_fs *fs = SFS(sb);
	int err, ferr;

	might_sleep();
	sfs_internal internal;
	std::lock_guard<std::mutex> g(sfs_mount_lock);
	mutex_lock(&fs->lock);
	if (fs->nr_open || sfs_sb_frozen(sb) != SB_UNFROZEN) {
		mutex_unlock(&fs->lock);
		return -EBUSY;
	}
	fs->umounting = true;
	mutex_unlock(&fs->lock);

	plat_umount(fs->mountpoint.c_str());
	kthread_stop(fs->wb_task);
	fs->wb_task = NULL;
	err = sfs_writeout(fs, -1, false);
	ferr = sfs_flush(fs);
	plat_unregister_super(sb);
	sfs_destroy(fs);
	return err ? err : ferr;
}

// ---- test access ----

const unsigned char *simplefs_oracle(struct super_block *sb, size_t *len, unsigned int *freeze_seq)
{
	struct sfs_fs *fs = SFS(sb);
	const unsigned char *p = NULL;
	mutex_lock(&fs->wb_mutex);
	if (!fs->oracle.empty()) {
		p = fs->oracle.data();
		if (len)
			*len = fs->oracle.size();
		if (freeze_seq)
			*freeze_seq = fs->oracle_seq;
	}
	mutex_unlock(&fs->wb_mutex);
	return p;
}

unsigned long long simplefs_oracle_capture_ns(struct super_block *sb)
{
	struct sfs_fs *fs = SFS(sb);
	mutex_lock(&fs->wb_mutex);
	unsigned long long ns = fs->oracle.empty() ? 0 : fs->oracle_capture_ns;
	mutex_unlock(&fs->wb_mutex);
	return ns;
}

unsigned int simplefs_freeze_count(struct super_block *sb)
{
	return __atomic_load_n(&SFS(sb)->freeze_count, __ATOMIC_SEQ_CST);
}

long simplefs_dirty_pages(struct super_block *sb)
{
	struct sfs_fs *fs = SFS(sb);
	mutex_lock(&fs->lock);
	long n = fs->nr_dirty;
	mutex_unlock(&fs->lock);
	return n;
}

void simplefs_set_write_hook(struct super_block *sb, void (*hook)(void *arg), void *arg)
{
	struct sfs_fs *fs = SFS(sb);
	mutex_lock(&fs->lock);
	fs->write_hook = hook;
	fs->write_hook_arg = arg;
	mutex_unlock(&fs->lock);
}
