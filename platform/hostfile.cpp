// Host files: struct file over a descriptor of the host, the file fault
// rules, statistics overrides, vfs_statfs and filp_open/filp_close.
//
// Data moves between the host file and the caller's user memory through a
// bounce buffer of at most HOST_BOUNCE bytes per step (copy_to_user /
// copy_from_user), at an explicit position (pread/pwrite): the descriptor's
// own offset is never used, so any number of threads may transfer at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "blkdev.h"
#include "fs.h"
#include "fs_internal.h"
#include "mm.h"
#include "sched.h"
#include "sync.h"
#include "uaccess.h"

#define HOST_BOUNCE (64UL << 10)
// Largest single transfer, as the kernel bounds read and write.
#define HOST_MAX_RW ((size_t)INT_MAX & PAGE_MASK)

namespace {

// Private record of an open host file (file->private_data and f_path.mnt).
struct hostfile {
	int fd;
	std::string path;
	bool faulty;  // rules applied at open
	struct plat_file_faults faults;
	std::mutex fault_lock;  // guards moved, written and faults.fail_reads
	long moved;    // bytes moved (reserved before each transfer)
	long written;  // bytes written (reserved before each write)
};

std::mutex rules_lock;  // guards fault_rules and bavail_rules
// Rules taken by opens carry the epoch of their open; a later epoch ends them.
std::atomic<long> file_fault_epoch;
std::atomic<long> file_faults_hit;
std::map<std::string, plat_file_faults> fault_rules;
std::map<std::string, long long> bavail_rules;

std::mutex live_lock;  // guards live_hostfiles
std::unordered_set<const void *> live_hostfiles;

// Value of the longest prefix of path in rules; false when none matches.
template <typename T> bool longest_prefix(const std::map<std::string, T> &rules, const char *path, T *out)
{
	const std::string *best = nullptr;
	const T *val = nullptr;
	for (auto &[prefix, v] : rules) {
		if (strncmp(path, prefix.c_str(), prefix.size()) == 0 && (!best || prefix.size() > best->size())) {
			best = &prefix;
			val = &v;
		}
	}
	if (val)
		*out = *val;
	return val != nullptr;
}

struct hostfile *hf_of(struct file *file) { return (struct hostfile *)file->private_data; }

// Cuts a transfer of len bytes by the file's rules and reserves it in the
// counters. Returns the bytes to move, or a negative error (no transfer).
long hf_fault_begin(struct hostfile *hf, bool write, size_t len)
{
	if (!hf->faulty)
		return (long)len;
	if (hf->faults.delay_us)
		usleep(hf->faults.delay_us);
	std::lock_guard<std::mutex> g(hf->fault_lock);
	long n = plat_file_fault_cut(&hf->faults, hf->moved, hf->written, write, len);
	if (n < 0)
		return n;
	hf->moved += n;
	if (write)
		hf->written += n;
	return n;
}

// Gives back what a reserved transfer did not move.
void hf_fault_end(struct hostfile *hf, bool write, long reserved, long moved)
{
	if (!hf->faulty || reserved <= 0)
		return;
	long unused = reserved - (moved > 0 ? moved : 0);
	std::lock_guard<std::mutex> g(hf->fault_lock);
	hf->moved -= unused;
	if (write)
		hf->written -= unused;
}

// One bounce-buffer step of a read at file offset pos into the user buffer
// ubuf: the bytes moved, fewer than step at the file's end or on a failure,
// which sets *err. It may sleep.
static long hf_read_step(struct hostfile *hf, char *bounce, char __user *ubuf, loff_t pos, size_t step,
			 long *err)
{
	ssize_t n;
	do
		n = pread(hf->fd, bounce, step, pos);
	while (n < 0 && errno == EINTR);
	if (n < 0) {
		*err = -errno;
		return 0;
	}
	unsigned long left = copy_to_user(ubuf, bounce, n);
	if (left)
		*err = -EFAULT;
	return n - (long)left;
}

// One bounce-buffer step of a write at file offset pos from the user buffer
// ubuf: the bytes moved, fewer than step only on a failure, which sets *err.
// It may sleep.
static long hf_write_step(struct hostfile *hf, char *bounce, char __user *ubuf, loff_t pos, size_t step,
			  long *err)
{
	unsigned long left = copy_from_user(bounce, ubuf, step);
	size_t have = step - left;
	size_t put = 0;
	while (put < have) {
		ssize_t n = pwrite(hf->fd, bounce + put, have - put, pos + put);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			*err = n < 0 ? -errno : -EIO;
			return (long)put;
		}
		put += n;
	}
	if (left)
		*err = -EFAULT;
	return (long)put;
}

// A read or write of up to len bytes at *ppos through a bounce buffer, cut
// by the file's fault rules: the bytes moved (advancing *ppos), or the error
// when none moved. It may sleep.
static ssize_t hf_transfer(struct file *file, char __user *buf, size_t len, loff_t *ppos, bool write)
{
	might_sleep();
	struct hostfile *hf = hf_of(file);
	if (*ppos < 0)
		return -EINVAL;
	len = len > HOST_MAX_RW ? HOST_MAX_RW : len;
	long want = hf_fault_begin(hf, write, len);
	if (want <= 0)
		return want;
	char *bounce = (char *)malloc(want < (long)HOST_BOUNCE ? want : HOST_BOUNCE);
	if (!bounce) {
		hf_fault_end(hf, write, want, 0);
		return -ENOMEM;
	}
	long done = 0;
	long err = 0;
	while (done < want) {
		size_t step = want - done < (long)HOST_BOUNCE ? want - done : HOST_BOUNCE;
		long moved = write ? hf_write_step(hf, bounce, buf + done, *ppos + done, step, &err)
				   : hf_read_step(hf, bounce, buf + done, *ppos + done, step, &err);
		done += moved;
		if (err || moved < (long)step)
			break;
	}
	free(bounce);
	hf_fault_end(hf, write, want, done);
	if (!done && err)
		return err;
	*ppos += done;
	return done;
}

ssize_t hostfile_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	return hf_transfer(file, buf, len, ppos, false);
}

ssize_t hostfile_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	return hf_transfer(file, (char __user *)buf, len, ppos, true);
}

loff_t hostfile_llseek(struct file *file, loff_t off, int whence)
{
	loff_t eof = 0;
	if (whence == SEEK_END) {
		int err = hostfile_size(file, &eof);
		if (err)
			return err;
	}
	return generic_file_llseek_size(file, off, whence, LLONG_MAX, eof);
}

int hostfile_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	might_sleep();
	struct hostfile *hf = hf_of(file);
	int r = datasync ? fdatasync(hf->fd) : fsync(hf->fd);
	return r ? -errno : 0;
}

int hostfile_release(struct inode *inode, struct file *file)
{
	struct hostfile *hf = hf_of(file);
	{
		std::lock_guard<std::mutex> g(live_lock);
		live_hostfiles.erase(hf);
	}
	close(hf->fd);
	delete hf;
	file->private_data = NULL;
	return 0;
}

const struct file_operations hostfile_fops = {
	.owner = NULL,
	.llseek = hostfile_llseek,
	.read = hostfile_read,
	.write = hostfile_write,
	.release = hostfile_release,
	.fsync = hostfile_fsync,
};

// Host device nodes are never reached through the name space: a platform
// node that is gone must not fall through to the machine's own device.
bool host_is_device(const struct stat *st) { return S_ISBLK(st->st_mode) || S_ISCHR(st->st_mode); }

} // namespace

namespace {

// A host file over fd (taken over: closed on failure), opened with flags,
// whose fstat is st, named path. A file with one reference or ERR_PTR.
struct file *hostfile_wrap(int fd, const char *path, int flags, const struct stat *st)
{
	auto *hf = new (std::nothrow) hostfile;
	if (!hf) {
		close(fd);
		return (struct file *)ERR_PTR(-ENOMEM);
	}
	hf->fd = fd;
	hf->path = path;
	hf->faulty = plat_file_fault_rules(path, &hf->faults);
	hf->moved = 0;
	hf->written = 0;
	const char *base = strrchr(path, '/');
	base = base ? base + 1 : path;

	plat_internal_alloc_begin();
	struct file *file = plat_alloc_file(&hostfile_fops, base, st->st_mode, 0, hf);
	plat_internal_alloc_end();
	if (!file) {
		close(fd);
		delete hf;
		return (struct file *)ERR_PTR(-ENOMEM);
	}
	file->f_flags = flags;
	file->f_mode = plat_open_fmode(flags);
	file->f_pos = 0;
	file->f_path.mnt = hf;
	if (file->f_inode)
		file->f_inode->i_size = st->st_size;
	{
		std::lock_guard<std::mutex> g(live_lock);
		live_hostfiles.insert(hf);
	}
	return file;
}

// Wraps fd, which the caller hands over, opened with flags: a device is
// refused (-ENXIO). fd is closed on every failure.
struct file *hostfile_adopt(int fd, const char *path, int flags)
{
	struct stat st;
	if (fstat(fd, &st)) {
		int err = -errno;
		close(fd);
		return (struct file *)ERR_PTR(err);
	}
	if (host_is_device(&st)) {
		close(fd);
		return (struct file *)ERR_PTR(-ENXIO);
	}
	return hostfile_wrap(fd, path, flags, &st);
}

} // namespace

struct file *hostfile_open(const char *path, int flags, umode_t mode)
{
	might_sleep();
	struct stat st;
	if (stat(path, &st) == 0 && host_is_device(&st))
		return (struct file *)ERR_PTR(-ENXIO);
	int fd;
	do
		fd = open(path, flags | O_CLOEXEC, mode);
	while (fd < 0 && errno == EINTR);
	if (fd < 0)
		return (struct file *)ERR_PTR(-errno);
	return hostfile_adopt(fd, path, flags);
}

struct file *hostfile_from_fd(int fd, const char *path)
{
	might_sleep();
	int flags = fcntl(fd, F_GETFL);
	if (flags < 0) {
		int err = -errno;
		close(fd);
		return (struct file *)ERR_PTR(err);
	}
	return hostfile_adopt(fd, path ? path : "", flags);
}

bool hostfile_is(const struct file *file) { return file && file->f_op == &hostfile_fops; }

int hostfile_size(struct file *file, loff_t *size)
{
	struct stat st;
	if (fstat(hf_of(file)->fd, &st))
		return -errno;
	*size = st.st_size;
	return 0;
}

int hostfile_unlink(const char *path)
{
	struct stat st;
	if (lstat(path, &st) == 0 && host_is_device(&st))
		return -EPERM;
	return unlink(path) ? -errno : 0;
}

void plat_set_file_faults(const char *prefix, const struct plat_file_faults *faults)
{
	std::lock_guard<std::mutex> g(rules_lock);
	if (!prefix || !prefix[0]) {
		fault_rules.clear();
		return;
	}
	if (faults)
		fault_rules[prefix] = *faults;
	else
		fault_rules.erase(prefix);
}

bool plat_file_fault_rules(const char *path, struct plat_file_faults *out)
{
	if (!path)
		return false;
	std::lock_guard<std::mutex> g(rules_lock);
	if (!longest_prefix(fault_rules, path, out))
		return false;
	out->epoch = file_fault_epoch.load();
	return true;
}

static long file_fault_cut(struct plat_file_faults *rules, long moved, long written, bool write, size_t len)
{
	long n = (long)len;
	long *nth = write ? &rules->fail_nth_write : &rules->fail_nth_read;
	if (*nth > 0 && --*nth == 0)
		return -EIO;
	if (!write && rules->fail_reads) {
		if (rules->fail_reads > 0)
			rules->fail_reads--;
		return -EIO;
	}
	if (write && rules->nospace_after >= 0) {
		long room = rules->nospace_after - written;
		if (room <= 0 && n > 0)
			return -ENOSPC;
		if (n > room)
			n = room;
	}
	if (rules->short_after >= 0 && n > 0) {
		long room = rules->short_after - moved;
		if (room <= 0)
			n = n > 1 ? n / 2 : n;  // past the mark every transfer moves half
		else if (n > room)
			n = room;
	}
	return n;
}

long plat_file_fault_cut(struct plat_file_faults *rules, long moved, long written, bool write, size_t len)
{
	if (rules->epoch != file_fault_epoch.load())
		return (long)len;
	long n = file_fault_cut(rules, moved, written, write, len);
	if (n != (long)len)
		file_faults_hit.fetch_add(1, std::memory_order_relaxed);
	return n;
}

long plat_file_faults_hit(void)
{
	return file_faults_hit.load(std::memory_order_relaxed);
}

void plat_file_faults_end_open(void)
{
	file_fault_epoch.fetch_add(1);
}

void plat_set_statfs_bavail(const char *prefix, long long bavail)
{
	std::lock_guard<std::mutex> g(rules_lock);
	std::string p = prefix ? prefix : "";
	if (bavail < 0)
		bavail_rules.erase(p);
	else
		bavail_rules[p] = bavail;
}

int vfs_statfs(struct path *path, struct kstatfs *buf)
{
	if (!path || !path->dentry || !buf)
		return -EINVAL;
	bool host;
	{
		std::lock_guard<std::mutex> g(live_lock);
		host = path->mnt && live_hostfiles.count(path->mnt);
	}
	if (host) {
		// The caller's reference on the file keeps the record alive.
		auto *hf = (struct hostfile *)path->mnt;
		struct statfs st;
		if (fstatfs(hf->fd, &st))
			return -errno;
		memset(buf, 0, sizeof(*buf));
		buf->f_type = st.f_type;
		buf->f_bsize = st.f_bsize;
		buf->f_blocks = st.f_blocks;
		buf->f_bfree = st.f_bfree;
		buf->f_bavail = st.f_bavail;
		buf->f_files = st.f_files;
		buf->f_ffree = st.f_ffree;
		buf->f_namelen = st.f_namelen;
		buf->f_frsize = st.f_frsize;
		long long bavail;
		std::lock_guard<std::mutex> g(rules_lock);
		if (longest_prefix(bavail_rules, hf->path.c_str(), &bavail))
			buf->f_bavail = bavail;
		return 0;
	}
	struct super_block *sb = path->dentry->d_sb;
	if (!sb && path->dentry->d_inode)
		sb = path->dentry->d_inode->i_sb;
	if (!sb || !sb->s_op || !sb->s_op->statfs)
		return -ENOSYS;
	memset(buf, 0, sizeof(*buf));
	return sb->s_op->statfs(path->dentry, buf);
}

struct file *filp_open(const char *filename, int flags, umode_t mode)
{
	return plat_open_path(filename, flags, mode);
}

int filp_close(struct file *filp, void *id)
{
	if (IS_ERR_OR_NULL(filp))
		return -EBADF;
	int err = 0;
	if (filp->f_op && filp->f_op->flush)
		err = filp->f_op->flush(filp, id);
	fput(filp);
	return err;
}
