// trnd: loads the driver, makes the disks, serves them over FUSE and stops
// everything cleanly on SIGTERM.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "control/trndriver.h"
#include "platform/drivers/memdisk.h"
#include "platform/fs.h"
#include "platform/live.h"
#include "platform/module.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "tools/trnd/trnd.h"

namespace trnd
{

namespace
{

// Both sinks share this state: the kernel log through klog_sink and the daemon's own lines through
// tlog. The descriptor stays -1 until log_open, and log_write then skips the file.
int log_fd = -1;
bool log_stderr = false;
std::mutex log_lock;	  // orders the daemon's own lines against each other
std::mutex log_file_lock; // guards log_fd, log_size and the move to .1; a leaf under both sinks' locks
std::string log_path;
uint64_t log_max = 0, log_size = 0;

// Appends one finished line to the log file and, with -f, to stderr. tlog calls it under log_lock
// and klog_sink under the kernel log's lock; neither excludes the other, so the size check, the
// move and the write share log_file_lock.
void log_write(const char *text, size_t len)
{
	{
		std::lock_guard<std::mutex> g(log_file_lock);
		// The move comes before the line that would pass the limit: with log_max 4096 and log_size
		// 4000, a line of 200 bytes moves the log, and log_size is 200 afterwards. An empty log is
		// not moved, so one line longer than the limit is still written whole.
		if (log_fd >= 0 && log_max && log_size + len > log_max && log_size) {
			// The log is bounded: it moves to .1 (one older log kept).
			int fd = -1;
			if (rename(log_path.c_str(), (log_path + ".1").c_str()) == 0)
				fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
			// The old descriptor is given up only once the new file is open. If the rename or the
			// open fails, logging goes on through the old one.
			if (fd >= 0) {
				close(log_fd);
				log_fd = fd;
				log_size = 0;
			}
		}
		if (log_fd >= 0 && write(log_fd, text, len) < 0) {
			// Nothing to do: the log is the place errors would go.
		} else {
			log_size += len;
		}
	}
	if (log_stderr && write(2, text, len) < 0) {
	}
}

// The kernel log's sink: "<level>text" lines. Called under the log's lock.
void klog_sink(int level, const char *text, size_t len)
{
	char buf[1100];
	int n = snprintf(buf, sizeof(buf), "<%d>%.*s%s", level, (int)len, text,
			 len && text[len - 1] == '\n' ? "" : "\n");
	// snprintf returns the length it wanted, not the length it stored, so a long line has to be
	// cut to the 1099 characters that are in buf.
	log_write(buf, (size_t)std::min(n, (int)sizeof(buf) - 1));
	fs_log_line(level, text, len);
}

// Reads a decimal number with an optional binary suffix: "4M" gives 4 * 1048576 = 4194304. The
// suffix must match exactly, so "4m" or "4MB" is refused.
bool parse_size(const std::string &s, uint64_t *out)
{
	char *end;
	errno = 0;
	unsigned long long v = strtoull(s.c_str(), &end, 10);
	if (errno || end == s.c_str())
		return false;
	uint64_t mul = 1;
	std::string suf = end;
	if (suf == "" || suf == "B")
		mul = 1;
	else if (suf == "K" || suf == "KiB")
		mul = 1ULL << 10;
	else if (suf == "M" || suf == "MiB")
		mul = 1ULL << 20;
	else if (suf == "G" || suf == "GiB")
		mul = 1ULL << 30;
	else
		return false;
	*out = v * mul;
	// Dividing back detects a product that wrapped: 17179869184G is 2^34 * 2^30 = 2^64, which is
	// stored as 0, and 0 / 2^30 is not 2^34.
	return *out / mul == v;
}

const char *const usage =
    "usage: trnd --mount DIR --disk NAME=IMAGE,size=SIZE[,parts=SIZE:SIZE...] [--disk ...]\n"
    "            [--loop] [--log FILE] [--log-max SIZE] [-f] [--allow-gid GID]\n"
    "  --mount DIR     serve DIR/trndriver, DIR/disks/*, DIR/trnN and DIR/devices there\n"
    "  --disk ...      a disk over the image file (made or grown to SIZE; K, M, G suffixes),\n"
    "                  with partitions NAME1, NAME2, ... of the sizes given, from 1 MiB on\n"
    "  --loop          attach a loop device to each disk file and print the names\n"
    "  --log FILE      the kernel log (default: trnd.log beside the first image)\n"
    "  --log-max SIZE  past SIZE (default 4M) the log moves to FILE.1 and starts anew\n"
    "  -f              also log to stderr\n"
    "  --allow-gid GID members of GID may use the files too (besides root and this uid)\n"
    "environment: TRND_WORKERS=N serves with N FUSE workers (16 to 8192; default 1280)\n";

// Splits "d=img,size=4M,parts=1M:2M" into the name d, the image img and the options after it. The
// first item after the equals sign is the image, so an image path cannot contain a comma. On false
// *err is set and *d may be half filled.
bool parse_disk(const std::string &arg, disk_spec *d, std::string *err)
{
	size_t eq = arg.find('=');
	if (eq == std::string::npos || eq == 0) {
		*err = "--disk needs NAME=IMAGE,size=SIZE: " + arg;
		return false;
	}
	d->name = arg.substr(0, eq);
	// The name becomes a component of the /dev node and of the path below the mount's disks
	// directory, so a slash or a dot must not get in.
	for (char ch : d->name)
		if (!isalnum((unsigned char)ch)) {
			*err = "a disk name is letters and digits: " + d->name;
			return false;
		}
	std::string rest = arg.substr(eq + 1);
	size_t at = 0;
	bool first = true;
	// The end is marked by at = size + 1, not size, so that an empty item after a trailing comma
	// is still looked at and refused as an unknown option.
	while (at <= rest.size()) {
		size_t comma = rest.find(',', at);
		std::string item =
		    rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
		at = comma == std::string::npos ? rest.size() + 1 : comma + 1;
		if (first) {
			d->image = item;
			first = false;
		} else if (item.compare(0, 5, "size=") == 0) {
			if (!parse_size(item.substr(5), &d->bytes) || d->bytes < (2 << 20) ||
			    d->bytes % 512) {
				*err = "bad disk size (at least 2M, whole sectors): " + item;
				return false;
			}
		} else if (item.compare(0, 6, "parts=") == 0) {
			std::string list = item.substr(6);
			size_t p = 0;
			while (p <= list.size()) {
				size_t colon = list.find(':', p);
				std::string one = list.substr(
				    p, colon == std::string::npos ? std::string::npos : colon - p);
				uint64_t v;
				if (!parse_size(one, &v) || !v || v % 512) {
					*err = "bad partition size: " + one;
					return false;
				}
				d->parts.push_back(v);
				p = colon == std::string::npos ? list.size() + 1 : colon + 1;
			}
		} else {
			*err = "unknown disk option: " + item;
			return false;
		}
	}
	if (d->image.empty() || !d->bytes) {
		*err = "--disk needs NAME=IMAGE,size=SIZE: " + arg;
		return false;
	}
	// The first MiB lies before the first partition, as make_disks places them. A 4M disk
	// therefore holds parts=1M:2M exactly (1 + 1 + 2), while 1M:3M needs 5M and is refused.
	uint64_t used = 1 << 20;
	for (uint64_t p : d->parts)
		used += p;
	if (d->parts.size() > MEMDISK_MAX_PARTS || (!d->parts.empty() && used > d->bytes)) {
		*err = "the partitions of " + d->name + " do not fit the disk";
		return false;
	}
	return true;
}

} // namespace

// False with a message in *err means bad arguments; false with *err empty means the help was
// printed. main turns the first into exit status 2 and the second into 0.
bool parse_options(int argc, char **argv, options *opt, std::string *err)
{
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		// Takes the next argument as the option's value and moves i past it, so the loop does not
		// read the value as an option.
		auto value = [&](std::string *out) {
			if (i + 1 >= argc) {
				*err = a + " needs a value";
				return false;
			}
			*out = argv[++i];
			return true;
		};
		std::string v;
		if (a == "--help" || a == "-h") {
			fputs(usage, stdout);
			err->clear();
			return false;
		} else if (a == "--mount") {
			if (!value(&opt->mount))
				return false;
		} else if (a == "--disk") {
			disk_spec d;
			if (!value(&v) || !parse_disk(v, &d, err))
				return false;
			opt->disks.push_back(d);
		} else if (a == "--loop") {
			opt->loop = true;
		} else if (a == "--log") {
			if (!value(&opt->log))
				return false;
		} else if (a == "--log-max") {
			if (!value(&v))
				return false;
			if (!parse_size(v, &opt->log_max) || opt->log_max < 4096) {
				*err = "--log-max needs a size of at least 4K: " + v;
				return false;
			}
		} else if (a == "-f") {
			opt->foreground = true;
		} else if (a == "--allow-gid") {
			if (!value(&v))
				return false;
			char *end;
			long g = strtol(v.c_str(), &end, 10);
			if (*end || g < 0) {
				*err = "--allow-gid needs a number: " + v;
				return false;
			}
			opt->allow_gid = (gid_t)g;
			opt->allow_gid_set = true;
		} else {
			*err = "unknown option " + a + "\n" + usage;
			return false;
		}
	}
	if (opt->mount.empty() || opt->disks.empty()) {
		*err = std::string("--mount and at least one --disk are needed\n") + usage;
		return false;
	}
	return true;
}

bool log_open(const std::string &path, bool foreground, uint64_t max, std::string *err)
{
	log_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (log_fd < 0) {
		*err = "cannot open the log " + path + ": " + strerror(errno);
		return false;
	}
	struct stat lst;
	// The file is opened for appending, so what an earlier run left in it counts towards the
	// limit.
	log_size = fstat(log_fd, &lst) == 0 ? (uint64_t)lst.st_size : 0;
	log_path = path;
	log_max = max;
	log_stderr = foreground;
	// Set last: from here on klog_sink may be called, and it uses the path, limit and descriptor
	// stored above.
	klog_set_sink(klog_sink);
	return true;
}

void tlog(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf) - 1, fmt, ap);
	va_end(ap);
	// vsnprintf was given 1023 bytes and so stores at most 1022 characters, but returns the full
	// length; without the cut the string below would read past the end of buf.
	n = std::min(n, (int)sizeof(buf) - 2);
	std::string line = "trnd: " + std::string(buf, (size_t)n) + "\n";
	std::lock_guard<std::mutex> g(log_lock);
	log_write(line.data(), line.size());
}

} // namespace trnd

using namespace trnd;

namespace
{

// What main builds up and shut_down takes down. ctl and loaded also tell the exit path of main
// what is left to undo.
struct daemon_state {
	options opt;
	std::vector<struct memdisk *> disks;
	// host_super_add and fs_start are given pointers into this vector, and the host file system
	// records keep theirs, so it must not grow or move once make_disks has returned.
	std::vector<disk_file> files;
	struct plat_live base {
	};
	bool loaded = false;
	struct file *ctl = nullptr; // the daemon's own control handle
};

std::string dir_of(const std::string &path)
{
	// "/a/b.img" gives "/a", "/b.img" gives "/", and a bare "b.img" gives ".".
	size_t s = path.rfind('/');
	return s == std::string::npos ? "." : s == 0 ? "/" : path.substr(0, s);
}

std::string absolute(const std::string &p)
{
	// realpath fails for a path that does not exist, and the path then comes back as it was given.
	char buf[PATH_MAX];
	if (realpath(p.c_str(), buf))
		return buf;
	return p;
}

bool make_disks(daemon_state *d, std::string *err)
{
	// Makes the memory disks and one disk_file for each whole disk and partition. On failure the
	// disks made so far stay in d->disks, where main destroys them.
	int minor = 0;
	for (const disk_spec &s : d->opt.disks) {
		struct memdisk_config cfg = {};
		cfg.name = s.name.c_str();
		cfg.first_minor = minor;
		cfg.nr_sects = s.bytes >> SECTOR_SHIFT;
		// The image may not exist yet, so only its directory is resolved and the file name is
		// added back. Without a slash rfind gives npos, and npos + 1 is 0: the whole string is the
		// file name.
		std::string image = absolute(dir_of(s.image)) + "/" + s.image.substr(s.image.rfind('/') + 1);
		cfg.image_path = image.c_str();
		// Requests are served in the task that submits them (a FUSE
		// worker, the driver's copy threads): a hand-over to a completion
		// thread and back cost two wake-ups a request.
		cfg.completion = MEMDISK_COMPLETE_INLINE;
		cfg.nr_parts = (int)s.parts.size();
		// Partitions follow each other without gaps from 1 MiB on. With sectors of 512 bytes,
		// parts of 1M and 2M start at sectors 2048 and 4096.
		sector_t at = (1 << 20) >> SECTOR_SHIFT;
		for (size_t i = 0; i < s.parts.size(); i++) {
			cfg.parts[i] = {at, s.parts[i] >> SECTOR_SHIFT};
			at += s.parts[i] >> SECTOR_SHIFT;
		}
		struct memdisk *md = memdisk_create(&cfg);
		if (!md) {
			*err = "cannot make disk " + s.name + " over " + image;
			return false;
		}
		d->disks.push_back(md);
		// Index 0 is the whole disk and p is partition p, whose size is parts[p - 1]: disk d with
		// two parts gives d, d1 and d2.
		for (int p = 0; p <= cfg.nr_parts; p++) {
			disk_file f;
			f.name = p ? s.name + std::to_string(p) : s.name;
			f.node = "/dev/" + f.name;
			f.dev = memdisk_devt(md, p);
			f.bytes = p ? s.parts[p - 1] : s.bytes;
			f.path = d->opt.mount + "/disks/" + f.name;
			d->files.push_back(f);
		}
		// Each disk starts 16 minors after the one before: 0, 16, 32.
		minor += 16;
	}
	return true;
}

// Waits (real time, bounded) until fewer than `left` served files are open.
bool wait_handles(long left, int ms)
{
	// Succeeds as soon as no more than left handles are open. It looks every 50 ms, so 10000 ms
	// means 200 looks, and once more after the last sleep.
	for (int i = 0; i < ms / 50; i++) {
		if (fs_open_handles() <= left)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	return fs_open_handles() <= left;
}

// The loop devices over our files that carry a mounted file system.
std::vector<std::string> busy_mounts(daemon_state *d)
{
	std::vector<std::string> busy;
	std::vector<std::string> paths;
	for (auto &f : d->files)
		paths.push_back(f.path);
	// Snapshot devices are looked for by name, trn1 to trn254, because they have no entry in
	// d->files.
	for (int n = 1; n <= 254; n++)
		paths.push_back(d->opt.mount + "/trn" + std::to_string(n));
	for (auto &p : paths) {
		dev_t ldev;
		// loop_of sets ldev only when it finds a device, so the empty result must be tested before
		// ldev is used.
		std::string loop = loop_of(p, &ldev);
		if (loop.empty())
			continue;
		std::string point = mount_point_of(ldev);
		if (!point.empty())
			busy.push_back(loop + " (" + p + ") is mounted on " + point);
	}
	return busy;
}

// Stops everything; false (with everything still served) when it cannot.
bool shut_down(daemon_state *d)
{
	// Comes before any change: a mounted file system still needs the files served here, so the
	// daemon refuses to stop and names each mount in the log.
	std::vector<std::string> busy = busy_mounts(d);
	if (!busy.empty()) {
		for (auto &b : busy)
			tlog("not stopping: %s", b.c_str());
		return false;
	}
	// Snapshot devices attached by trnctl are held open by their loops.
	for (int n = 1; n <= 254; n++) {
		std::string path = d->opt.mount + "/trn" + std::to_string(n), err;
		std::string loop = loop_of(path, nullptr);
		// loop_detach compares the backing file again, so a device that has meanwhile been given
		// to another file is left alone. A failure is only logged here.
		if (!loop.empty() && !loop_detach(loop, path, &err))
			tlog("%s", err.c_str());
	}
	tlog("stopping every session");
	long r = d->ctl->f_op->unlocked_ioctl(d->ctl, IOCTL_UNLOAD, 0);
	if (r) {
		tlog("not stopping: the driver kept a session (result %ld); see the log above", r);
		return false;
	}
	// Lent threads return once their sessions stop; their agents close.
	long ours = 0;
	// The loop devices attached at start still hold their files open, so the first wait allows one
	// handle for each. Running out of time there is only logged; the wait for zero after the
	// detaching decides.
	for (auto &f : d->files)
		if (!f.loop.empty())
			ours++;
	if (!wait_handles(ours, 10000))
		tlog("%ld files are still open by other processes", fs_open_handles() - ours);
	for (auto &f : d->files) {
		std::string err;
		if (!f.loop.empty() && !loop_detach(f.loop, f.path, &err))
			tlog("%s", err.c_str());
		else if (!f.loop.empty())
			tlog("detached %s from %s", f.loop.c_str(), f.name.c_str());
	}
	if (!wait_handles(0, 10000)) {
		tlog("not stopping: %ld files are still open", fs_open_handles());
		return false;
	}
	// The daemon's own control handle goes before the module is unloaded, the same order as on
	// main's exit path.
	fput(d->ctl);
	d->ctl = nullptr;
	int e = plat_module_unload(THIS_MODULE);
	if (e) {
		tlog("cannot unload the driver: %s", strerror(-e));
		d->ctl = plat_open_path("/dev/trndriver", O_RDWR, 0);
		return false;
	}
	d->loaded = false;
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	daemon_state d;
	std::string err;
	if (!parse_options(argc, argv, &d.opt, &err)) {
		if (!err.empty())
			fprintf(stderr, "trnd: %s\n", err.c_str());
		return err.empty() ? 0 : 2;
	}
	if (access("/dev/fuse", R_OK | W_OK)) {
		fprintf(stderr, "trnd: /dev/fuse is not usable: %s\n", strerror(errno));
		return 1;
	}
	// A daemon killed before us left its mount dead and its loops stale.
	std::vector<std::string> cleared;
	if (!clear_dead_fuse_mount(absolute(d.opt.mount), &cleared)) {
		for (auto &n : cleared)
			fprintf(stderr, "trnd: %s\n", n.c_str());
		return 1;
	}
	struct stat mst;
	if (stat(d.opt.mount.c_str(), &mst) || !S_ISDIR(mst.st_mode)) {
		fprintf(stderr, "trnd: %s is not a directory\n", d.opt.mount.c_str());
		return 1;
	}
	// Loop devices are found by comparing paths with the backing file the kernel reports, which is
	// an absolute path. Every served path is built from this one, so a relative mount directory
	// would not match.
	d.opt.mount = absolute(d.opt.mount);
	if (d.opt.log.empty())
		d.opt.log = absolute(dir_of(d.opt.disks[0].image)) + "/trnd.log";
	if (!log_open(d.opt.log, d.opt.foreground, d.opt.log_max, &err)) {
		fprintf(stderr, "trnd: %s\n", err.c_str());
		return 1;
	}

	// The clean-up ran before the log was open, so its notes were kept until now.
	for (auto &n : cleared)
		tlog("%s", n.c_str());

	// SIGTERM and SIGINT are taken by the main thread alone.
	sigset_t sigs;
	// Blocked before the driver and the FUSE workers start, because new threads inherit the mask.
	// In a thread with one of these signals unblocked, its default action would end the whole
	// process with the mount still in place.
	sigemptyset(&sigs);
	sigaddset(&sigs, SIGTERM);
	sigaddset(&sigs, SIGINT);
	sigaddset(&sigs, SIGHUP);
	pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
	signal(SIGPIPE, SIG_IGN);

	// Read before the first disk is made, so that the check at exit compares with a state that
	// holds nothing of this run.
	plat_live_read(&d.base);
	// Stays 1 for every failed start; only a completed shut_down sets it to 0, and leaks found
	// after that make it 3.
	int rc = 1;
	int e;
	if (!make_disks(&d, &err)) {
		tlog("%s", err.c_str());
		fprintf(stderr, "trnd: %s\n", err.c_str());
		goto out_disks;
	}
	if ((e = plat_module_load(THIS_MODULE)) != 0) {
		tlog("cannot load the driver: %d", e);
		goto out_disks;
	}
	d.loaded = true;
	// The daemon holds a control handle for its whole life: change records
	// then wait for the next agent instead of being dropped at each agent's
	// last close.
	d.ctl = plat_open_path("/dev/trndriver", O_RDWR, 0);
	if (IS_ERR(d.ctl)) {
		tlog("cannot open the control device: %ld", PTR_ERR(d.ctl));
		d.ctl = nullptr;
		goto out_module;
	}
	for (auto &f : d.files)
		if (!host_super_add(&f, &err)) {
			tlog("%s", err.c_str());
			goto out_supers;
		}
	// Has to come before loop_attach, which opens the files below the mount that this process
	// itself serves.
	if (!fs_start(d.opt, &d.files, &err)) {
		tlog("%s", err.c_str());
		fprintf(stderr, "trnd: %s\n", err.c_str());
		goto out_supers;
	}
	tlog("serving %s", d.opt.mount.c_str());
	if (d.opt.loop) {
		for (auto &f : d.files) {
			std::string note;
			f.loop = loop_attach(f.path, false, &err, true, &note);
			if (!note.empty())
				tlog("%s", note.c_str());
			// A disk without its loop device is still served, so a failure here does not stop the
			// daemon; the empty f.loop makes shut_down pass over it.
			if (f.loop.empty()) {
				tlog("%s", err.c_str());
				fprintf(stderr, "trnd: %s\n", err.c_str());
				continue;
			}
			tlog("attached %s to %s%s", f.loop.c_str(), f.name.c_str(),
			     note.empty() ? " with direct I/O" : "");
			printf("%s %s\n", f.name.c_str(), f.loop.c_str());
		}
	}
	printf("ready %s\n", d.opt.mount.c_str());
	// Stdout to a pipe is buffered in blocks, so without the flush a parent process waiting for
	// the ready line would not see it.
	fflush(stdout);

	// A refused stop leads back to sigwait, so the signal can be sent again once the mounts named
	// in the log are gone.
	for (;;) {
		int sig = 0;
		sigwait(&sigs, &sig);
		tlog("signal %d: stopping", sig);
		if (shut_down(&d))
			break;
		tlog("still serving %s", d.opt.mount.c_str());
	}
	rc = 0;
	fs_stop();
out_supers:
	// Also reached after a start that failed half way: host_super_remove passes over a null sb or
	// bdev. It must run before the disks are destroyed below, since it thaws and releases their
	// block devices.
	for (auto &f : d.files) {
		if (!f.loop.empty() && d.ctl) {
			std::string e2;
			loop_detach(f.loop, f.path, &e2);
		}
		host_super_remove(&f);
	}
	if (d.ctl)
		fput(d.ctl);
out_module:
	if (d.loaded && plat_module_unload(THIS_MODULE))
		tlog("cannot unload the driver");
out_disks:
	// Repeated here for the early exits, which jump past the call after the signal loop.
	fs_stop();
	for (struct memdisk *md : d.disks)
		memdisk_destroy(md);
	char leaks[1024];
	if (plat_live_wait(&d.base, 5000, leaks, sizeof(leaks))) {
		tlog("leaks: %s", leaks);
		rc = rc ? rc : 3;
	} else if (rc == 0) {
		tlog("stopped; leaks none");
	}
	// Removed last, so that messages from destroying the disks still reach the log.
	klog_set_sink(nullptr);
	return rc;
}
