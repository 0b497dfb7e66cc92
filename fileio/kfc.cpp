// Buffered file transfer through an I/O thread's staging buffer.
#include "fileio/kfc.h"

#include "platform/mm.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/uaccess.h"

#define TRN_TAG "trn"

// True when n bytes fit a buffer of ub's capacity. Logs and returns false for
// a transfer that never can (or a buffer without capacity). Does not sleep.
static bool ub_can_hold(const struct user_buffer *ub, long long n)
{
	if (ub->size > 0 && n >= 0 && n <= ub->size)
		return true;
	printk(KERN_ERR "%s: ERROR: Transfer of %lld bytes does not fit staging buffer of %d bytes!\n", TRN_TAG, n,
	       ub->size);
	return false;
}

// Makes the window empty. Does not sleep.
static void ub_empty(struct user_buffer *ub)
{
	ub->pos = 0;
	ub->file_pos = 0;
}

// User address of buffer offset off.
static char __user *ub_at(const struct user_buffer *ub, long long off)
{
	return (char __user *)(uintptr_t)(ub->addr + (unsigned long)off);
}

ssize_t buf_to_file_f_op(int rw, struct file *file, char __user *m_buf, loff_t pos, long s, long need)
{
	loff_t fpos = pos;
	ssize_t r;

	if (!file) {
		printk(KERN_ERR "%s: ERROR: An IO error occurred: file no longer exisist.", TRN_TAG);
		return 0;
	}
	// A file without the operation fails like one that refuses it.
	if (rw) {
		if (file->f_op && file->f_op->write)
			r = file->f_op->write(file, m_buf, (size_t)s, &fpos);
		else
			r = -EINVAL;
	} else {
		if (file->f_op && file->f_op->read)
			r = file->f_op->read(file, m_buf, (size_t)s, &fpos);
		else
			r = -EINVAL;
	}
	// A count above the length asked for is never accepted: the caller's
	// window would claim bytes beyond the buffer.
	if (r <= s && (r == s || r >= need))
		return r;

	if (!rw) {
		if (r > s)
			printk(KERN_ERR "%s: ERROR: An IO error occurred while reading from file: offset %llu, length %ld\n, needed %ld, got %ld\n",
			       TRN_TAG, (unsigned long long)fpos, s, need, (long)r);
		else
			printk(KERN_ERR "%s: ERROR: An error occurred while reading from file: offset %llu, length %ld, got %ld, needed %ld\n",
			       TRN_TAG, (unsigned long long)fpos, s, (long)r, need);
	} else {
		if (r > s)
			printk(KERN_ERR "%s: ERROR: An IO error occurred while writing to file: offset %llu, length %ld\n",
			       TRN_TAG, (unsigned long long)fpos, s);
		else if (r == -ENOSPC)
			printk(KERN_ERR "%s: ERROR: Out of space on file: offset %llu, length %ld\n", TRN_TAG,
			       (unsigned long long)fpos, s);
		else
			printk(KERN_ERR "%s: ERROR: An error occurred while writing to file: offset %llu, length %ld, got %ld\n",
			       TRN_TAG, (unsigned long long)fpos, s, (long)r);
	}
	return 0;
}

ssize_t flush_ub(struct file *file, struct user_buffer *ub, int reset)
{
	ssize_t r;
	ssize_t ret;

	if (!ub->dirty)
		return 0;
	if (ub->pos == 0)
		return 0;

	r = buf_to_file_f_op(KFC_WRITE, file, ub_at(ub, 0), ub->file_pos - ub->pos, ub->pos, ub->pos);
	ret = r == ub->pos ? r : -1;
	// Only a complete write makes the window clean; a failed one keeps
	// saying that its bytes are not in the file.
	if (ret >= 0 || reset)
		ub->dirty = 0;
	if (reset) {
		ub_empty(ub);
		ub->used = 0;
	}
	return ret;
}

ssize_t populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, long need)
{
	ssize_t r;

	if (!ub_can_hold(ub, need))
		return -1;
	if (ub->dirty) {
		if (flush_ub(file, ub, 1) < 0)
			return -1;
	}
	// The read overwrites the buffer, so a clean window is gone from here on
	// even when the read fails.
	ub_empty(ub);

	r = buf_to_file_f_op(KFC_READ, file, ub_at(ub, 0), pos, ub->size, need);
	if (r < need)
		return -1;
	ub->pos = (int)r;
	ub->file_pos = pos + r;
	return r;
}

ssize_t bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos)
{
	long long n = bvec->bv_len;
	long long off = 0;
	long long back = 0;
	long long len = ub->pos;
	loff_t end = ub->file_pos;
	loff_t start = end - len;
	void *kaddr;
	unsigned long left;

	if (!ub_can_hold(ub, n))
		return 0;

	if (len != 0 && end >= pos && pos >= start && pos + n <= end + (ub->size - len)) {
		// Starts inside the window or at its end, and stays within capacity:
		// off + n = pos + n - start <= size.
		off = pos - start;
		back = end - pos;
	} else if (len != 0 && !ub->dirty) {
		ub_empty(ub);
	} else if (len != 0) {
		if (flush_ub(file, ub, 1) < 0)
			return -1;
	} else {
		// An empty window starts at the segment, whatever end it kept.
		ub->file_pos = 0;
	}

	if (n == 0)
		return 0;

	cond_resched();
	kaddr = kmap(bvec->bv_page);
	left = copy_to_user(ub_at(ub, off), (char *)kaddr + bvec->bv_offset, (unsigned long)n);
	kunmap(bvec->bv_page);
	if (left) {
		printk(KERN_ERR "%s: ERROR: Error copying %ld bytes to user space at address %p!\n", TRN_TAG, (long)n,
		       (void *)ub_at(ub, off));
		return 0;
	}

	ub->used = 1;
	ub->dirty = 1;
	if (pos + n > ub->file_pos) {
		ub->pos = (int)(ub->pos + n - back);
		ub->file_pos = pos + n;
	}

	if (ub->pos == ub->size) {
		if (flush_ub(file, ub, 0) < 0)
			return -1;
	}
	return (ssize_t)n;
}

// True when the window holds file bytes [pos, pos + n).
static bool ub_holds(const struct user_buffer *ub, loff_t pos, long long n)
{
	return ub->pos > 0 && ub->file_pos > pos && pos >= ub->file_pos - ub->pos && ub->file_pos >= pos + n;
}

ssize_t bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos)
{
	long long n = bvec->bv_len;
	long long off;
	void *kaddr;
	unsigned long left;
	int fills = 0;

	if (!ub_can_hold(ub, n))
		return 0;

	while (!ub_holds(ub, pos, n)) {
		if (populate_ub(file, ub, pos, (long)n) < 0)
			return -1;
		if (++fills == 2)
			return 0;
	}

	// pos >= window start and pos + n <= window end, so the copy stays
	// inside [0, pos) of the buffer.
	off = ub->pos + (pos - ub->file_pos);
	cond_resched();
	kaddr = kmap(bvec->bv_page);
	left = copy_from_user((char *)kaddr + bvec->bv_offset, ub_at(ub, off), (unsigned long)n);
	kunmap(bvec->bv_page);
	if (left) {
		printk(KERN_ERR "%s: ERROR: Error copying %ld bytes from user space at address %p!\n", TRN_TAG, (long)n,
		       (void *)ub_at(ub, off));
		return 0;
	}
	return (ssize_t)n;
}

ssize_t bvec_to_file_f_op(int rw, struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos)
{
	ssize_t r;

	if (rw == KFC_WRITE) {
		r = bvec_buffered_write(file, ub, bvec, pos);
		if (r < 1) {
			printk(KERN_ERR "%s: ERROR: An error occurred while writing to backing buffer!\n", TRN_TAG);
			return 0;
		}
	} else if (rw == KFC_READ) {
		r = bvec_buffered_read(file, ub, bvec, pos);
		if (r < 1) {
			printk(KERN_ERR "%s: ERROR: An error occurred while reading from backing buffer!\n", TRN_TAG);
			return 0;
		}
	} else {
		printk(KERN_ERR "%s: ERROR: I/O on file was not a READ or a WRITE!\n", TRN_TAG);
		return 0;
	}
	return r;
}

void kernel_close_file(struct file *file)
{
	if (!file)
		return;
	if (!file->f_dentry) {
		printk(KERN_ERR "%s: ERROR: File had no dentry!\n", TRN_TAG);
		return;
	}
	fput(file);
}
