// The syscall surface: user-side calls entering the kernel side in the
// calling thread's task, on the descriptor table of its process.
//
// Result rule: a kernel result in [-MAX_ERRNO, -1] becomes -1 with errno set
// to its magnitude (the kernel-internal restart codes become EINTR); any
// other result is returned as it is.
#include "platform/syscalls.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "blkdev.h"
#include "fs.h"
#include "fs_internal.h"
#include "mm.h"
#include "sched.h"
#include "uaccess.h"

// Kernel-internal restart codes (ERESTARTSYS and its siblings).
#define ERESTART_FIRST ERESTARTSYS
#define ERESTART_LAST 516

namespace {

// Only -4095 to -1 counts as an error: -2 sets errno to 2 and gives -1, -512 (ERESTARTSYS) gives
// EINTR, while -4096 passes through unchanged. On success errno keeps its old value.
long sys_result(long r)
{
	if (r < 0 && r >= -MAX_ERRNO) {
		long e = -r;
		errno = (e >= ERESTART_FIRST && e <= ERESTART_LAST) ? EINTR : (int)e;
		return -1;
	}
	return r;
}

// Takes a positive error number, unlike sys_result, which expects a negative one.
long sys_error(int err)
{
	errno = err;
	return -1;
}

// A file returned here carries a reference that the caller must drop with fput on every path. NULL
// means a bad descriptor.
struct file *sys_fget(int fd)
{
	if (fd < 0)
		return NULL;
	return plat_fd_get(current->proc, fd);
}

// Shared body of the read and write calls. A NULL `at` means the file's own position is used and
// advanced; otherwise the transfer starts at *at and f_pos stays untouched.
ssize_t sys_rw(int fd, bool write, void *buf, size_t count, loff_t *at)
{
	struct file *file = sys_fget(fd);
	if (!file)
		return sys_error(EBADF);
	long r;
	if (!(file->f_mode & (write ? FMODE_WRITE : FMODE_READ)))
		r = -EBADF;
	else if (write ? !file->f_op->write : !file->f_op->read)
		r = -EINVAL;
	else {
		// A local position for pread/pwrite; f_pos for read/write.
		loff_t pos = at ? *at : __atomic_load_n(&file->f_pos, __ATOMIC_RELAXED);
		if (write)
			r = file->f_op->write(file, (const char __user *)buf, count, &pos);
		else
			r = file->f_op->read(file, (char __user *)buf, count, &pos);
		// A failed transfer leaves f_pos where it was, so a retry starts at the same offset.
		if (!at && r >= 0)
			__atomic_store_n(&file->f_pos, pos, __ATOMIC_RELAXED);
	}
	fput(file);
	return sys_result(r);
}

} // namespace

int sys_open(const char *path, int flags, unsigned int mode)
{
	if (!path)
		return sys_error(EFAULT);
	struct file *file = plat_open_path(path, flags, (umode_t)mode);
	if (IS_ERR(file))
		return sys_result(PTR_ERR(file));
	plat_internal_alloc_begin();
	int fd = plat_fd_install(current->proc, file);
	plat_internal_alloc_end();
	// Without a descriptor nothing else would release the opened file, so it is dropped here; on
	// success the reference stays with the table.
	if (fd < 0) {
		fput(file);
		return sys_result(fd);
	}
	return fd;
}

int sys_close(int fd)
{
	struct file *file = sys_fget(fd);
	if (!file)
		return sys_error(EBADF);
	// The reference from sys_fget keeps the file alive once its descriptor is gone, so flush can
	// still use it. A flush error is reported although the descriptor is already closed.
	int err = plat_fd_close(current->proc, fd);
	if (!err && file->f_op && file->f_op->flush)
		err = file->f_op->flush(file, current->proc->files);
	// The last reference runs release here, in the closing task.
	fput(file);
	return sys_result(err);
}

long sys_ioctl(int fd, unsigned int cmd, unsigned long arg)
{
	struct file *file = sys_fget(fd);
	if (!file)
		return sys_error(EBADF);
	// A file without an ioctl handler answers ENOTTY.
	long r = file->f_op && file->f_op->unlocked_ioctl ? file->f_op->unlocked_ioctl(file, cmd, arg) : -ENOTTY;
	fput(file);
	return sys_result(r);
}

ssize_t sys_read(int fd, void *buf, size_t count) { return sys_rw(fd, false, buf, count, NULL); }

ssize_t sys_write(int fd, const void *buf, size_t count) { return sys_rw(fd, true, (void *)buf, count, NULL); }

ssize_t sys_pread(int fd, void *buf, size_t count, off_t offset)
{
	if (offset < 0)
		return sys_error(EINVAL);
	// sys_rw advances only its own copy of the offset, so nothing is carried over to the next
	// call.
	loff_t pos = offset;
	return sys_rw(fd, false, buf, count, &pos);
}

ssize_t sys_pwrite(int fd, const void *buf, size_t count, off_t offset)
{
	if (offset < 0)
		return sys_error(EINVAL);
	loff_t pos = offset;
	return sys_rw(fd, true, (void *)buf, count, &pos);
}

int sys_fsync(int fd)
{
	struct file *file = sys_fget(fd);
	if (!file)
		return sys_error(EBADF);
	// The range 0 to LLONG_MAX covers the whole file.
	long r = file->f_op && file->f_op->fsync ? file->f_op->fsync(file, 0, LLONG_MAX, 0) : -EINVAL;
	fput(file);
	return sys_result(r);
}

int sys_unlink(const char *path) { return sys_result(plat_unlink_path(path)); }

long long sys_fsize(int fd)
{
	struct file *file = sys_fget(fd);
	if (!file)
		return sys_error(EBADF);
	struct inode *inode = file_inode(file);
	long long r;
	if (hostfile_is(file)) {
		loff_t size;
		int err = hostfile_size(file, &size);
		r = err ? err : size;
	} else if (inode && S_ISBLK(inode->i_mode) && inode->i_bdev) {
		// Capacity is kept in 512-byte sectors: 2048 sectors << 9 gives 1048576 bytes. The cast
		// comes first so that the shift is done in 64 bits.
		r = (long long)bdev_nr_sects(inode->i_bdev) << SECTOR_SHIFT;
	} else {
		r = inode ? inode->i_size : 0;
	}
	fput(file);
	return sys_result(r);
}

void *sys_user_alloc(size_t len)
{
	plat_internal_alloc_begin();
	void *p = plat_user_alloc(current->proc, len);
	plat_internal_alloc_end();
	if (!p)
		errno = ENOMEM;
	return p;
}

void sys_user_free(void *p)
{
	if (p)
		plat_user_free(current->proc, p);
}

int sys_getpid(void) { return current->tgid; }

int sys_gettid(void) { return current->pid; }

int sys_set_comm(const char *name)
{
	if (!name)
		return sys_error(EFAULT);
	set_task_comm(current, name);
	return 0;
}

int sys_tkill(int tid, int sig)
{
	// Signal 0, the usual existence probe, is refused as well.
	if (tid <= 0 || sig < 1 || sig > KERNEL_NSIG)
		return sys_error(EINVAL);
	return sys_result(plat_send_signal_tid(tid, sig));
}

int sys_signal_ignore(int sig, int ignore)
{
	if (sig < 1 || sig > KERNEL_NSIG)
		return sys_error(EINVAL);
	// These two can never be ignored, but setting them to the default is accepted.
	if (ignore && (sig == SIGKILL || sig == SIGSTOP))
		return sys_error(EINVAL);
	struct sighand_struct *sh = current->sighand;
	spin_lock(&sh->siglock);
	// Signals count from 1 and the table from 0, so signal 1 uses slot 0.
	sh->action[sig - 1].k_handler = ignore ? SIG_IGN : SIG_DFL;
	spin_unlock(&sh->siglock);
	return 0;
}
