// Buffered transfer between page segments and a backing file through an I/O
// thread's staging buffer.
//
// The staging buffer lies in the address space of the process that lent the
// I/O thread; every operation here runs in that thread, so the buffer's
// address is a user address of `current`. The buffer keeps one window of
// file bytes: contiguous page writes gather there and reach the file as one
// write, and one file read serves many page reads. No operation takes a lock;
// all of them may sleep (file I/O, user copies, reschedule points) and must
// not be called with a spin lock held. The file's own f_pos is never used or
// changed: every transfer names its offset.
//
// Capacity: no copy ever reaches past `size` bytes of the buffer. A segment
// or fill that cannot fit a buffer of `size` bytes (or a buffer whose `size`
// is not positive) is refused with a message before anything is touched.
#pragma once

#include "platform/blkdev.h"
#include "platform/fs.h"
#include "platform/types.h"

// Direction codes of bvec_to_file_f_op and buf_to_file_f_op.
#define KFC_READ 0
#define KFC_WRITE 1

// State of one staging buffer, owned by one I/O thread for as long as it
// serves a session. Buffer bytes [0, pos) hold file bytes
// [file_pos - pos, file_pos); when dirty they are newer than the file.
struct user_buffer {
	unsigned long addr;  // buffer address in the lending process
	int size;            // capacity in bytes
	int pos;             // window length (buffer offset just past the window)
	int used;            // 1 once a segment was copied in; cleared by a resetting flush
	int dirty;           // 1 while the window holds bytes not yet in the file
	loff_t file_pos;     // file offset just past the window
};

// Moves one page segment to (rw 1) or from (rw 0) the file at byte offset
// pos through ub. Returns bv_len when the whole segment was moved; 0 on any
// failure (a zero-length segment included), which is logged. It may sleep.
ssize_t bvec_to_file_f_op(int rw, struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos);

// Copies the segment into the window for file offset pos, flushing a dirty
// window (or dropping a clean one) first when the segment does not fit it;
// writes the buffer out, keeping it as a clean window, once it is full.
// Returns bv_len; 0 for an empty segment, a segment larger than the buffer or
// a failed copy (the window is then unchanged); -1 when a flush failed.
// It may sleep.
ssize_t bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos);

// Copies file bytes [pos, pos + bv_len) into the segment, from the window
// when it holds them (dirty bytes included), else after refilling the window
// from pos. Returns bv_len; 0 when the copy failed, the segment is larger
// than the buffer or a second fill was needed; -1 when a fill failed.
// It may sleep.
ssize_t bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos);

// Refills the window with up to `size` file bytes from pos, after flushing a
// dirty window (resetting it) or dropping a clean one. At least `need` bytes
// must come back. Returns the bytes read, the window then clean at pos; or -1
// with the window empty. It may sleep.
ssize_t populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, long need);

// Writes a dirty window to the file. Returns the bytes written; 0 when the
// window is empty or clean (no I/O); -1 on a short write. A successful flush
// leaves the window clean. With reset the window ends empty whatever the
// outcome (a failed resetting flush drops its bytes); without reset a failed
// flush leaves the window dirty, since its bytes did not reach the file.
// It may sleep.
ssize_t flush_ub(struct file *file, struct user_buffer *ub, int reset);

// Calls the file's write (rw non-zero) or read (rw 0) operation with the user
// address m_buf of the calling process, length s and offset pos. Returns the
// count when it is s, or at least need without exceeding s; else logs the
// failure and returns 0 (also for a null file or a file lacking the
// operation). It may sleep.
ssize_t buf_to_file_f_op(int rw, struct file *file, char __user *m_buf, loff_t pos, long s, long need);

// Drops the driver's reference on file; null is ignored. A file without a
// directory entry is not released (logged). It may sleep.
void kernel_close_file(struct file *file);
