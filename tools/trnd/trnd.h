// trnd: the driver on real devices, for real processes.
//
// The daemon loads the driver into its platform, makes the disks (memdisks
// over image files) and serves them, the control device and the snapshot
// devices as files of a FUSE mount (fs.cpp). Loop devices over those files
// and the mount table of the machine (hostdev.cpp) make the disks real block
// devices whose file systems the driver freezes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/trnd/loop.h"

struct block_device;
struct super_block;

namespace trnd
{

struct disk_spec {
	std::string name;  // "sda"; partitions are name + 1, 2, ...
	std::string image; // host file holding the disk's contents
	uint64_t bytes = 0;
	std::vector<uint64_t> parts; // partition sizes in bytes, laid out from 1 MiB on
};

struct options {
	std::string mount;
	std::vector<disk_spec> disks;
	bool loop = false;
	std::string log;
	bool foreground = false;
	uint64_t log_max = 4 << 20; // bytes of trnd.log before it moves to trnd.log.1
	bool allow_gid_set = false;
	gid_t allow_gid = 0;
};

// Parses the command line; false with *err (or with *err empty after --help).
bool parse_options(int argc, char **argv, options *opt, std::string *err);

// One file of DIR/disks: a disk or a partition, its platform device node and
// its number.
struct disk_file {
	std::string name; // "sda", "sda1"
	std::string node; // "/dev/sda1" in the platform's name space
	dev_t dev = 0;
	uint64_t bytes = 0;
	std::string path;		     // DIR/disks/NAME on the machine
	std::string loop;		     // "/dev/loopN" attached by --loop, or empty
	struct block_device *bdev = nullptr; // held for the host file system
	struct super_block *sb = nullptr;    // the file system on its loop device
};

// ---- logging: the kernel log and the daemon's own lines ----
// Opens the log file (appending) and mirrors to stderr when foreground.
// Past max bytes the log moves to PATH.1 (replacing it) and starts anew.
bool log_open(const std::string &path, bool foreground, uint64_t max, std::string *err);
// Logs one line of the daemon ("trnd: " is prefixed). Thread-safe.
void tlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A test aid: when TRND_TEST_HOLD names this point, the first task that
// reaches it creates the file hold.NAME beside the log and waits (up to two
// minutes) until a test removes it; otherwise it returns at once.
void test_hold(const char *name);

// ---- the FUSE file system (fs.cpp) ----
// Mounts DIR and starts serving it with worker threads; false with *err.
bool fs_start(const options &opt, std::vector<disk_file> *files, std::string *err);
// Notes a kernel log line: an error logged while a worker stood for a
// process becomes that process's DIR/lasterror. Called by the log's sink,
// under the log's lock; does not sleep or log.
void fs_log_line(int level, const char *text, size_t len);
// Whether a worker is free to serve the writes of a file system's sync or
// freeze (what), which the daemon serves itself; false, logged, when not.
bool fs_flush_can_run(const char *what);
// Handles of served files still open (control, disk and snapshot files).
long fs_open_handles();
// An open disk or snapshot file ("disks/sda1", "trn3") and who opened it.
struct open_file {
	std::string name;
	pid_t tgid;
	std::string comm;
};
// The disk and snapshot files open now.
std::vector<open_file> fs_open_files();
// Lines of DIR/devices.
std::string fs_devices_text();
// Unmounts DIR and waits for the workers to end.
void fs_stop();

// ---- host file systems (hostdev.cpp) ----
// Registers the file system that may be mounted on f's loop device, so the
// driver's freeze reaches it; host_super_remove undoes it.
bool host_super_add(disk_file *f, std::string *err);
void host_super_remove(disk_file *f);

} // namespace trnd
