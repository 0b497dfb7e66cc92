// The platform's name space: device nodes, mounted platform file systems and
// the resolution of a path to an open file.
//
// ns_lock guards the node table and the mount table. It is a leaf: no
// driver or file-system code runs while it is held. A mount's own calls
// (ops->open, ops->unlink) run outside it; the mount's in-flight count keeps
// the mount (and the file system behind it) alive until they return, and
// plat_umount waits for that count to reach zero.
#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "blkdev.h"
#include "fs.h"
#include "fs_internal.h"
#include "sched.h"
#include "sync.h"

namespace {

struct ns_node {
	umode_t mode;
	dev_t dev;
};

struct ns_mount {
	std::string point;
	const struct plat_fs_ops *ops;
	void *fs;
	int inflight;  // calls into ops in progress, guarded by ns_lock
	bool gone;     // unmounted: no new calls
};

std::mutex ns_lock;
std::condition_variable ns_idle;  // a mount's in-flight count dropped to 0
std::map<std::string, ns_node> ns_nodes;
std::map<std::string, std::shared_ptr<ns_mount>> ns_mounts;

// Absolute paths are made canonical ("//a/./b/../c/" -> "/a/c"); others are
// returned unchanged (they never name a node or a mount).
std::string ns_normalize(const char *path)
{
	if (path[0] != '/')
		return path;
	std::vector<std::string> parts;
	const char *p = path;
	while (*p) {
		while (*p == '/')
			p++;
		const char *s = p;
		while (*p && *p != '/')
			p++;
		std::string c(s, p - s);
		if (c.empty() || c == ".")
			continue;
		if (c == "..") {
			if (!parts.empty())
				parts.pop_back();
			continue;
		}
		parts.push_back(c);
	}
	std::string out;
	for (auto &c : parts)
		out += "/" + c;
	return out.empty() ? "/" : out;
}

// The mount holding path (longest mount point that prefixes it on a component
// boundary) with its in-flight count raised, and the path below it (no
// leading '/'; "" for the mount point itself). Null when none. Needs ns_lock.
std::shared_ptr<ns_mount> ns_find_mount_locked(const std::string &path, std::string *rel)
{
	std::shared_ptr<ns_mount> best;
	for (auto &[point, m] : ns_mounts) {
		bool match;
		if (point == "/")
			match = path[0] == '/';
		else
			match = path.compare(0, point.size(), point) == 0 &&
				(path.size() == point.size() || path[point.size()] == '/');
		if (match && (!best || point.size() > best->point.size()))
			best = m;
	}
	if (!best)
		return nullptr;
	size_t skip = best->point == "/" ? 1 : best->point.size();
	*rel = path.substr(skip);
	if (!rel->empty() && (*rel)[0] == '/')
		rel->erase(0, 1);
	best->inflight++;
	return best;
}

void ns_mount_exit(const std::shared_ptr<ns_mount> &m)
{
	std::lock_guard<std::mutex> g(ns_lock);
	if (--m->inflight == 0)
		ns_idle.notify_all();
}

bool ns_valid_path(const char *path) { return path && path[0] == '/'; }

} // namespace

fmode_t plat_open_fmode(int flags)
{
	switch (flags & O_ACCMODE) {
	case O_RDONLY:
		return FMODE_READ;
	case O_WRONLY:
		return FMODE_WRITE;
	default:
		return FMODE_READ | FMODE_WRITE;
	}
}

int plat_mknod(const char *path, umode_t mode, dev_t dev)
{
	if (!ns_valid_path(path))
		return -EINVAL;
	if (!S_ISCHR(mode) && !S_ISBLK(mode))
		return -EINVAL;
	std::string p = ns_normalize(path);
	std::lock_guard<std::mutex> g(ns_lock);
	if (!ns_nodes.emplace(p, ns_node{mode, dev}).second)
		return -EEXIST;
	return 0;
}

int plat_unlink_node(const char *path)
{
	if (!ns_valid_path(path))
		return -ENOENT;
	std::string p = ns_normalize(path);
	std::lock_guard<std::mutex> g(ns_lock);
	return ns_nodes.erase(p) ? 0 : -ENOENT;
}

int plat_lookup_node(const char *path, umode_t *mode, dev_t *dev)
{
	if (!ns_valid_path(path))
		return -ENOENT;
	std::string p = ns_normalize(path);
	std::lock_guard<std::mutex> g(ns_lock);
	auto it = ns_nodes.find(p);
	if (it == ns_nodes.end())
		return -ENOENT;
	if (mode)
		*mode = it->second.mode;
	if (dev)
		*dev = it->second.dev;
	return 0;
}

int plat_mount(const char *mountpoint, const struct plat_fs_ops *ops, void *fs)
{
	if (!ns_valid_path(mountpoint) || !ops || !ops->open)
		return -EINVAL;
	auto m = std::make_shared<ns_mount>();
	m->point = ns_normalize(mountpoint);
	m->ops = ops;
	m->fs = fs;
	m->inflight = 0;
	m->gone = false;
	std::lock_guard<std::mutex> g(ns_lock);
	if (!ns_mounts.emplace(m->point, m).second)
		return -EBUSY;
	return 0;
}

int plat_umount(const char *mountpoint)
{
	if (!ns_valid_path(mountpoint))
		return -EINVAL;
	might_sleep();
	std::string p = ns_normalize(mountpoint);
	std::unique_lock<std::mutex> g(ns_lock);
	auto it = ns_mounts.find(p);
	if (it == ns_mounts.end())
		return -EINVAL;
	std::shared_ptr<ns_mount> m = it->second;
	ns_mounts.erase(it);
	m->gone = true;
	ns_idle.wait(g, [&] { return m->inflight == 0; });
	return 0;
}

struct file *plat_open_path(const char *path, int flags, umode_t mode)
{
	if (!path)
		return (struct file *)ERR_PTR(-EFAULT);
	if (!path[0])
		return (struct file *)ERR_PTR(-ENOENT);
	might_sleep();
	std::string p = ns_normalize(path);
	std::shared_ptr<ns_mount> m;
	std::string rel;
	bool is_node = false;
	ns_node node{};
	{
		std::lock_guard<std::mutex> g(ns_lock);
		auto it = ns_nodes.find(p);
		if (it != ns_nodes.end()) {
			is_node = true;
			node = it->second;
		} else if (p[0] == '/') {
			m = ns_find_mount_locked(p, &rel);
		}
	}

	struct file *file;
	if (is_node) {
		if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
			return (struct file *)ERR_PTR(-EEXIST);
		if (flags & O_DIRECTORY)
			return (struct file *)ERR_PTR(-ENOTDIR);
		file = S_ISCHR(node.mode) ? plat_chrdev_open(node.dev, flags) : plat_blkdev_open(node.dev, flags);
	} else if (m) {
		file = m->ops->open(m->fs, rel.c_str(), flags, mode);
		ns_mount_exit(m);
		if (!file)
			file = (struct file *)ERR_PTR(-ENOMEM);
	} else {
		file = hostfile_open(path, flags, mode);
	}
	if (IS_ERR(file))
		return file;
	// File systems that leave the open mode to the name space get it here.
	if (!file->f_mode)
		file->f_mode = plat_open_fmode(flags);
	if (!file->f_flags)
		file->f_flags = flags;
	return file;
}

int plat_unlink_path(const char *path)
{
	if (!path)
		return -EFAULT;
	if (!path[0])
		return -ENOENT;
	might_sleep();
	std::string p = ns_normalize(path);
	std::shared_ptr<ns_mount> m;
	std::string rel;
	{
		std::lock_guard<std::mutex> g(ns_lock);
		if (ns_nodes.erase(p))
			return 0;
		if (p[0] == '/') {
			if (ns_mounts.count(p))
				return -EBUSY;
			m = ns_find_mount_locked(p, &rel);
		}
	}
	if (!m)
		return hostfile_unlink(path);
	int err = m->ops->unlink ? m->ops->unlink(m->fs, rel.c_str()) : -EROFS;
	ns_mount_exit(m);
	return err;
}
