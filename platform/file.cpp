// File records, their references, and per-process descriptor tables.
//
// A file, its inode and its dentry are one allocation. Every live file is in
// a registry, so a reference dropped on a file that was already released is
// reported instead of touching freed memory.

#include <atomic>
#include <climits>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "platform/fs.h"
#include "platform/module.h"
#include "platform/sched.h"

// Largest descriptor table: descriptors 0 .. PLAT_NR_OPEN - 1.
#define PLAT_NR_OPEN 1024
#define PLAT_NR_OPEN_FIRST 64

namespace {

struct file_rec {
	struct file file;
	struct inode inode;
	struct dentry dentry;
};

struct file_registry {
	std::mutex lock;  // guards files and the last-reference decision of fput
	std::unordered_set<struct file *> files;
};

file_registry &registry()
{
	static auto *r = new file_registry;
	return *r;
}

std::atomic<long> nr_files{0};
std::atomic<unsigned long> next_ino{1};

void file_free(struct file *file)
{
	delete container_of(file, struct file_rec, file);
	nr_files.fetch_sub(1);
}

} // namespace

// The descriptor table of a process. Descriptors index fd; a null slot is free.
struct files_struct {
	std::mutex lock;  // guards fd; never held across fput (release may sleep)
	std::vector<struct file *> fd;
	// Set by a host whose process stands for a real one; its descriptors
	// are then that process's (set before any thread of it runs).
	struct file *(*source)(struct process *p, int fd);
};

struct file *plat_alloc_file(const struct file_operations *fops, const char *name, umode_t mode, dev_t rdev,
			     void *private_data)
{
	auto *rec = new (std::nothrow) file_rec{};
	if (!rec)
		return nullptr;
	struct file *f = &rec->file;
	rec->inode.i_mode = mode;
	rec->inode.i_rdev = rdev;
	rec->inode.i_ino = next_ino.fetch_add(1);
	snprintf(rec->dentry.d_name, sizeof(rec->dentry.d_name), "%s", name ? name : "");
	rec->dentry.d_inode = &rec->inode;
	f->f_op = fops;
	f->f_path.dentry = &rec->dentry;
	f->f_inode = &rec->inode;
	f->private_data = private_data;
	atomic64_set(&f->f_count, 1);
	try {
		file_registry &r = registry();
		std::lock_guard<std::mutex> g(r.lock);
		r.files.insert(f);
	} catch (const std::bad_alloc &) {
		delete rec;
		return nullptr;
	}
	nr_files.fetch_add(1);
	return f;
}

void plat_free_file(struct file *file)
{
	if (!file)
		return;
	{
		file_registry &r = registry();
		std::lock_guard<std::mutex> g(r.lock);
		if (!r.files.erase(file))
			plat_bug(__FILE__, __LINE__, "plat_free_file of a file that is not live");
	}
	file_free(file);
}

void fput(struct file *file)
{
	if (!file)
		return;
	{
		file_registry &r = registry();
		std::lock_guard<std::mutex> g(r.lock);
		if (!r.files.count(file))
			plat_bug(__FILE__, __LINE__, "fput of a file that was already released");
		if (atomic64_dec_return(&file->f_count) > 0)
			return;
		r.files.erase(file);
	}
	// Last reference: release in the calling task, then let the owner go.
	const struct file_operations *fops = file->f_op;
	if (fops && fops->release)
		fops->release(file->f_inode, file);
	module_put(fops ? fops->owner : nullptr);
	file_free(file);
}

long plat_live_files(void) { return nr_files.load(); }

// ---- descriptor tables ----

struct files_struct *plat_files_create(void)
{
	auto *files = new (std::nothrow) files_struct{};
	if (!files)
		return nullptr;
	try {
		files->fd.assign(PLAT_NR_OPEN_FIRST, nullptr);
	} catch (const std::bad_alloc &) {
		delete files;
		return nullptr;
	}
	return files;
}

void plat_files_destroy(struct files_struct *files)
{
	if (!files)
		return;
	std::vector<struct file *> left;
	{
		std::lock_guard<std::mutex> g(files->lock);
		left.swap(files->fd);
	}
	for (struct file *f : left)
		if (f)
			fput(f);
	delete files;
}

int plat_fd_install(struct process *p, struct file *file)
{
	if (!p || !p->files || !file)
		return -EINVAL;
	struct files_struct *files = p->files;
	std::lock_guard<std::mutex> g(files->lock);
	size_t n = files->fd.size();
	for (size_t i = 0; i < n; i++) {
		if (!files->fd[i]) {
			files->fd[i] = file;
			return (int)i;
		}
	}
	if (n >= PLAT_NR_OPEN)
		return -EMFILE;
	try {
		files->fd.resize(n * 2 < PLAT_NR_OPEN ? n * 2 : PLAT_NR_OPEN, nullptr);
	} catch (const std::bad_alloc &) {
		return -ENOMEM;
	}
	files->fd[n] = file;
	return (int)n;
}

int plat_fd_close(struct process *p, int fd)
{
	if (!p || !p->files || fd < 0)
		return -EBADF;
	struct files_struct *files = p->files;
	struct file *file;
	{
		std::lock_guard<std::mutex> g(files->lock);
		if ((size_t)fd >= files->fd.size() || !files->fd[fd])
			return -EBADF;
		file = files->fd[fd];
		files->fd[fd] = nullptr;
	}
	fput(file);
	return 0;
}

struct file *plat_fd_get(struct process *p, int fd)
{
	if (!p || !p->files || fd < 0)
		return nullptr;
	struct files_struct *files = p->files;
	if (files->source)
		return files->source(p, fd);
	std::lock_guard<std::mutex> g(files->lock);
	if ((size_t)fd >= files->fd.size() || !files->fd[fd])
		return nullptr;
	return get_file(files->fd[fd]);
}

loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof)
{
	loff_t base;
	switch (whence) {
	case SEEK_SET:
		base = 0;
		break;
	case SEEK_CUR:
		base = __atomic_load_n(&file->f_pos, __ATOMIC_RELAXED);
		break;
	case SEEK_END:
		base = eof;
		break;
	default:
		return -EINVAL;
	}
	if (offset > 0 && base > LLONG_MAX - offset)
		return -EOVERFLOW;
	loff_t pos = base + offset;
	if (pos < 0 || pos > maxsize)
		return -EINVAL;
	__atomic_store_n(&file->f_pos, pos, __ATOMIC_RELAXED);
	return pos;
}

void plat_files_set_source(struct files_struct *files, struct file *(*get)(struct process *p, int fd))
{
	if (files)
		files->source = get;
}

struct file *fget(unsigned int fd)
{
	if (fd > INT_MAX)
		return nullptr;
	return plat_fd_get(current->proc, (int)fd);
}
