// Loop devices over files and the machine's mount table, for trnd and
// trnctl. Each call reads the machine's state afresh; none is cached.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace trnd
{

// The mount table's entries for a device number: every mount point of it,
// in the table's order (one may be covered by a later mount over it).
std::vector<std::string> mount_points_of(dev_t dev);
// The first of mount_points_of(dev), or empty.
std::string mount_point_of(dev_t dev);
// The file system type of the topmost mount exactly at dir ("ext4",
// "fuse.trnd"), or empty when nothing is mounted there.
std::string mount_type_at(const std::string &dir);
// Every loop device ("/dev/loopN") whose backing file is path.
std::vector<std::string> loops_of(const std::string &path);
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
} // namespace trnd
