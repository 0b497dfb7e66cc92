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
	std::mutex lock; // guards ldev, point and frozen_fd
	dev_t ldev = 0;	 // the loop device over the file when last looked at
	std::string point;
	int frozen_fd = -1;
};

host_fs *hfs_of(struct super_block *sb)
{
	return (host_fs *)sb->s_fs_info;
}

// Whether a file system is mounted on the loop device over the file now
// (its device number in *ldev). It may sleep.
bool hfs_lookup(host_fs *h, dev_t *ldev)
{
	if (loop_of(h->file->path, ldev).empty())
		return false;
	return !mount_points_of(*ldev).empty();
}

bool hfs_mounted(struct super_block *sb)
{
	host_fs *h = hfs_of(sb);
	dev_t ldev = 0;
	bool mounted = hfs_lookup(h, &ldev);
	std::lock_guard<std::mutex> g(h->lock);
	if (h->frozen_fd < 0)
		h->ldev = ldev;
	return mounted;
}

// Opens the root of a mount of the loop device's file system: every mount
// point of it is tried, and a directory counts only when it is on that file
// system (another one may be mounted over a mount point). An fd, or -ENODEV
// with the reason logged. It may sleep.
int hfs_open(host_fs *h, const char *why)
{
	dev_t ldev;
	{
		std::lock_guard<std::mutex> g(h->lock);
		ldev = h->ldev;
	}
	std::vector<std::string> points = ldev ? mount_points_of(ldev) : std::vector<std::string>{};
	std::string covered;
	for (const std::string &p : points) {
		int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0) {
			covered += " " + p + " (" + strerror(errno) + ")";
			continue;
		}
		struct stat s;
		if (fstat(fd, &s) == 0 && s.st_dev == ldev) {
			std::lock_guard<std::mutex> g(h->lock);
			h->point = p;
			return fd;
		}
		covered += " " + p + " (another file system is mounted over it)";
		close(fd);
	}
	if (points.empty())
		tlog("cannot %s %s: no file system is mounted on its loop device", why,
		     h->file->name.c_str());
	else
		tlog("cannot %s %s: no mount of its file system can be reached:%s", why,
		     h->file->name.c_str(), covered.c_str());
	return -ENODEV;
}

int hfs_sync(struct super_block *sb, int wait)
{
	if (!fs_flush_can_run("a sync"))
		return -EBUSY;
	int fd = hfs_open(hfs_of(sb), "sync");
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
	int fd = hfs_open(h, "freeze");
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

// Thaws what hfs_freeze froze. EINVAL from FITHAW means someone else thawed
// it meanwhile (fsfreeze -u): it is thawed, which is what was asked, so the
// platform's freeze state and count go back to unfrozen. Any other error
// leaves it frozen with its descriptor kept, so a later thaw can still
// succeed.
int hfs_thaw(struct super_block *sb)
{
	host_fs *h = hfs_of(sb);
	test_hold("thaw");
	std::lock_guard<std::mutex> g(h->lock);
	if (h->frozen_fd < 0)
		return -EINVAL;
	int r = ioctl(h->frozen_fd, FITHAW, 0) ? -errno : 0;
	if (r == -EINVAL) {
		tlog("%s (%s) was thawed by someone else while frozen for a snapshot; a snapshot taken after that thaw is not consistent",
		     h->point.c_str(), h->file->name.c_str());
		r = 0;
	}
	if (r) {
		tlog("cannot thaw %s (%s): %s; it stays frozen", h->point.c_str(), h->file->name.c_str(),
		     strerror(-r));
		return r;
	}
	close(h->frozen_fd);
	h->frozen_fd = -1;
	return 0;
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
		// A freeze the driver did not thaw would keep the file system frozen
		// and its reference held: thaw it before it goes.
		int r;
		while ((r = thaw_bdev(f->bdev, f->sb)) == 0)
			tlog("thawed %s, left frozen", f->name.c_str());
		if (r != -EINVAL) {
			tlog("cannot thaw %s at exit (%s): its record is left", f->name.c_str(),
			     strerror(-r));
			f->sb = nullptr;
			return;
		}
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
