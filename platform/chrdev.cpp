// Character devices: registered minor ranges, their "/dev/<name>" nodes, and
// the opening of a character-device node.
//
// chr_lock guards the range table. It is a leaf: try_module_get (which does
// not sleep) is the only call made under it, so an open cannot take a
// reference on a range that is being unregistered.
#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "blkdev.h"
#include "chrdev.h"
#include "fs.h"
#include "fs_internal.h"
#include "mm.h"
#include "module.h"
#include "printk.h"
#include "sched.h"

#define CHRDEV_MAJOR_MAX 4095      // 12-bit majors
#define CHRDEV_DYN_MAJOR_HI 254    // dynamic majors are chosen from here down
#define CHRDEV_DYN_MAJOR_LO 1

namespace {

struct chr_range {
	unsigned int major;
	unsigned int baseminor;
	unsigned int count;
	std::string name;
	const struct file_operations *fops;
	std::string node;  // the node made at registration, or empty
};

std::mutex chr_lock;
std::vector<chr_range> chr_ranges;

bool chr_overlaps_locked(unsigned int major, unsigned int baseminor, unsigned int count)
{
	for (auto &r : chr_ranges)
		if (r.major == major && baseminor < r.baseminor + r.count && r.baseminor < baseminor + count)
			return true;
	return false;
}

bool chr_major_free_locked(unsigned int major)
{
	for (auto &r : chr_ranges)
		if (r.major == major)
			return false;
	return true;
}

} // namespace

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
		      const struct file_operations *fops)
{
	if (!count || major > CHRDEV_MAJOR_MAX || baseminor > MINORMASK || count > MINORMASK + 1 - baseminor ||
	    !fops)
		return -EINVAL;
	std::string node = name && name[0] ? std::string("/dev/") + name : std::string();
	unsigned int chosen = major;
	{
		std::lock_guard<std::mutex> g(chr_lock);
		if (!major) {
			for (unsigned int m = CHRDEV_DYN_MAJOR_HI; m >= CHRDEV_DYN_MAJOR_LO && !chosen; m--)
				if (chr_major_free_locked(m))
					chosen = m;
			if (!chosen)
				return -EBUSY;
		} else if (chr_overlaps_locked(major, baseminor, count)) {
			return -EBUSY;
		}
		chr_ranges.push_back(chr_range{chosen, baseminor, count, name ? name : "", fops, std::string()});
	}
	// As a udev would: a node for the first minor. A path already taken
	// (another device of that name) leaves the registration without one.
	if (!node.empty() && plat_mknod(node.c_str(), S_IFCHR | 0600, MKDEV(chosen, baseminor)) == 0) {
		std::lock_guard<std::mutex> g(chr_lock);
		for (auto &r : chr_ranges)
			if (r.major == chosen && r.baseminor == baseminor && r.count == count)
				r.node = node;
	}
	return major ? 0 : (int)chosen;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name)
{
	std::string node;
	{
		std::lock_guard<std::mutex> g(chr_lock);
		for (auto it = chr_ranges.begin(); it != chr_ranges.end(); ++it) {
			if (it->major == major && it->baseminor == baseminor && it->count == count) {
				node = it->node;
				chr_ranges.erase(it);
				break;
			}
		}
	}
	if (!node.empty())
		plat_unlink_node(node.c_str());
}

long plat_chrdev_ranges(void)
{
	std::lock_guard<std::mutex> g(chr_lock);
	return (long)chr_ranges.size();
}

struct file *plat_chrdev_open(dev_t dev, int flags)
{
	might_sleep();
	const struct file_operations *fops = NULL;
	std::string name;
	{
		std::lock_guard<std::mutex> g(chr_lock);
		for (auto &r : chr_ranges) {
			if (r.major == MAJOR(dev) && MINOR(dev) >= r.baseminor && MINOR(dev) - r.baseminor < r.count) {
				fops = r.fops;
				name = r.name;
				break;
			}
		}
		if (!fops)
			return (struct file *)ERR_PTR(-ENXIO);
		// The module reference keeps fops valid once the lock is dropped.
		if (!try_module_get(fops->owner))
			return (struct file *)ERR_PTR(-ENODEV);
	}

	plat_internal_alloc_begin();
	struct file *file = plat_alloc_file(fops, name.c_str(), S_IFCHR | 0600, dev, NULL);
	plat_internal_alloc_end();
	if (!file) {
		module_put(fops->owner);
		return (struct file *)ERR_PTR(-ENOMEM);
	}
	file->f_flags = flags;
	file->f_mode = plat_open_fmode(flags);
	file->f_pos = 0;
	if (file->f_inode)
		file->f_inode->i_rdev = dev;
	if (fops->open) {
		int err = fops->open(file->f_inode, file);
		if (err) {
			plat_free_file(file);
			module_put(fops->owner);
			return (struct file *)ERR_PTR(err > 0 ? -err : err);
		}
	}
	return file;
}
