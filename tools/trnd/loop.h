// Loop devices over files and the machine's mount table, for trnd and
// trnctl. Each call reads the machine's state afresh; none is cached.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace trnd
{

// The mount table's entry for a device number: its mount point, or empty.
std::string mount_point_of(dev_t dev);
// The loop device (its "/dev/loopN" and number) whose backing file is path,
// or empty.
std::string loop_of(const std::string &path, dev_t *dev);
// Attaches a free loop device to path; its name, or empty with *err. With
// direct_io the device reads and writes path with direct I/O (the driver
// submits its requests asynchronously instead of one after another through
// the page cache); when the kernel refuses that for path, the device is
// attached with buffered I/O and *note (when given) says so and why.
std::string loop_attach(const std::string &path, bool read_only, std::string *err, bool direct_io = false,
			std::string *note = nullptr);
// Detaches loop device dev when it is still attached to path (true, doing
// nothing, when it is not: someone else detached it and the device may
// serve another file now); false with *err.
bool loop_detach(const std::string &dev, const std::string &path, std::string *err);
// A FUSE mount at mount whose daemon died (a trnd killed with SIGKILL: its
// connection is gone, every access fails with ENOTCONN): the loop devices
// over its files are detached (one still carrying a mounted file system is
// left to clear itself when that is unmounted) and it is unmounted lazily,
// so a new daemon can serve there. True, doing nothing, when mount is not
// such a mount; *notes gets a line for each thing done or refused.
bool clear_dead_fuse_mount(const std::string &mount, std::vector<std::string> *notes);
} // namespace trnd
