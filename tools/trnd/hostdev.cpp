// The host file systems the driver freezes: the file system mounted on the
// loop device over a disk file, found through the mount table.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/blkdev.h"
#include "platform/fs.h"
#include "tools/trnd/trnd.h"

namespace trnd
{

namespace
{

// A host file system on a disk file's loop device (sb->s_fs_info).
struct host_fs {
	disk_file *file;
	std::mutex lock; // guards point and frozen_fd
	std::string point;
	int frozen_fd = -1;
};

host_fs *hfs_of(struct super_block *sb)
{
	return (host_fs *)sb->s_fs_info;
}

// The mount point of the file system on the loop device over the file now,
// or empty. It may sleep.
std::string hfs_point(host_fs *h)
{
	dev_t ldev = 0;
	if (loop_of(h->file->path, &ldev).empty())
		return "";
	return mount_point_of(ldev);
}

bool hfs_mounted(struct super_block *sb)
{
	host_fs *h = hfs_of(sb);
	std::string point = hfs_point(h);
	std::lock_guard<std::mutex> g(h->lock);
	if (h->frozen_fd < 0)
		h->point = point;
	return !point.empty();
}

int hfs_open(host_fs *h)
{
	std::string point;
	{
		std::lock_guard<std::mutex> g(h->lock);
		point = h->point;
	}
	if (point.empty())
		return -ENODEV;
	int fd = open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	return fd < 0 ? -errno : fd;
}

int hfs_sync(struct super_block *sb, int wait)
{
	if (!fs_flush_can_run("a sync"))
		return -EBUSY;
	int fd = hfs_open(hfs_of(sb));
	if (fd < 0)
		return fd;
	int r = syncfs(fd) ? -errno : 0;
	close(fd);
	return r;
}

// FIFREEZE makes the machine's file system write out and stop; its writes
// reach this daemon through other FUSE workers while this one waits here.
int hfs_freeze(struct super_block *sb)
{
	host_fs *h = hfs_of(sb);
	if (!fs_flush_can_run("a freeze"))
		return -EBUSY;
	int fd = hfs_open(h);
	if (fd < 0)
		return fd;
	if (ioctl(fd, FIFREEZE, 0)) {
		int err = -errno;
		tlog("cannot freeze %s (%s): %s", h->point.c_str(), h->file->name.c_str(), strerror(-err));
		close(fd);
		return err;
	}
	std::lock_guard<std::mutex> g(h->lock);
	h->frozen_fd = fd;
	return 0;
}

int hfs_thaw(struct super_block *sb)
{
	host_fs *h = hfs_of(sb);
	std::lock_guard<std::mutex> g(h->lock);
	if (h->frozen_fd < 0)
		return -EINVAL;
	int r = ioctl(h->frozen_fd, FITHAW, 0) ? -errno : 0;
	if (r)
		tlog("cannot thaw %s (%s): %s", h->point.c_str(), h->file->name.c_str(), strerror(-r));
	close(h->frozen_fd);
	h->frozen_fd = -1;
	return r;
}

const struct super_operations host_sops = {hfs_sync, hfs_freeze, hfs_thaw, nullptr};

} // namespace

bool host_super_add(disk_file *f, std::string *err)
{
	f->bdev = bdget(f->dev);
	if (!f->bdev) {
		*err = "no block device " + f->name;
		return false;
	}
	auto *h = new host_fs{};
	h->file = f;
	auto *sb = new super_block{};
	sb->s_bdev = f->bdev;
	sb->s_op = &host_sops;
	sb->s_fs_info = h;
	snprintf(sb->s_id, sizeof(sb->s_id), "%s", f->name.c_str());
	plat_register_host_super(sb, hfs_mounted);
	f->sb = sb;
	return true;
}

void host_super_remove(disk_file *f)
{
	if (f->sb) {
		plat_unregister_super(f->sb);
		delete hfs_of(f->sb);
		delete f->sb;
		f->sb = nullptr;
	}
	if (f->bdev) {
		bdput(f->bdev);
		f->bdev = nullptr;
	}
}

} // namespace trnd
