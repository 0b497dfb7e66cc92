// Character devices.
//
// register_chrdev(major, name, fops) claims minors 0..255 of major and, as a
// udev would, makes the node "/dev/<name>" for minor 0. Opening a node of a
// registered range creates a file with the device's f_op, takes a reference on
// fops->owner, and runs f_op->open in the opening task; the last fput runs
// f_op->release in the closing task and drops the module reference. An open
// of a node whose owner module is being removed fails with -ENODEV.
#pragma once

#include "types.h"

struct file_operations;

// Claims count minors from baseminor of major (0: choose a free major,
// returned). Returns 0 (or the chosen major), -EBUSY when any minor of the
// range is taken, -EINVAL for a bad range.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
		      const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);
static inline int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
	return __register_chrdev(major, 0, 256, name, fops);
}
static inline void unregister_chrdev(unsigned int major, const char *name)
{
	__unregister_chrdev(major, 0, 256, name);
}

// Number of registered character-device ranges.
long plat_chrdev_ranges(void);
