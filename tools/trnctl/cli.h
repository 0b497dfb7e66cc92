// What trnctl's commands share: messages, the daemon's files, paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/trn_agent.h"

namespace trnctl
{

// Prints "trnctl: why" on stderr; returns 1.
int fail(const std::string &why);

// Why the daemon's file DIR/name could not be opened (errno err), naming
// the likely cause: no daemon at DIR, or a caller it does not serve.
std::string unreachable(const std::string &name, int err);

// Opens the control device; false with *err.
bool open_ctl(trn::control &ctl, std::string *err);

// The driver's last error line logged while it served this process (its
// reason for a refusal), taken from DIR/lasterror; empty when there is none.
std::string driver_reason();
// " (the driver: REASON)" when the driver logged one, or empty.
std::string with_driver_reason();

struct device_line {
	std::string name;
	unsigned major = 0, minor = 0;
	uint64_t bytes = 0;
	std::string loop;
};

// The lines of DIR/devices; false with *err when it cannot be read.
bool read_devices(std::vector<device_line> *out, std::string *err);
// The device name (with or without "/dev/") of DIR/devices; false with *err
// naming the devices there are.
bool find_device(const std::string &name, device_line *dev, std::string *err);

std::string abs_path(const std::string &p);
std::string dir_of(const std::string &p);
// Why dir cannot hold new files (not there, not a directory, read-only,
// not writable), or empty.
std::string unwritable_dir(const std::string &dir);

} // namespace trnctl
