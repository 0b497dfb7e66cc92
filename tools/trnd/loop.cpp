// Loop devices over files and the machine's mount table (trnd and trnctl).
#include "tools/trnd/loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace trnd
{

namespace
{

std::string read_line(const std::string &path)
{
	std::ifstream in(path);
	std::string s;
	std::getline(in, s);
	return s;
}

// Unescapes the octal escapes of a mount-table path ("\040" is a space).
std::string unescape(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] == '\\' && i + 3 < s.size() + 0 && isdigit((unsigned char)s[i + 1])) {
			out += (char)strtol(s.substr(i + 1, 3).c_str(), nullptr, 8);
			i += 3;
		} else {
			out += s[i];
		}
	}
	return out;
}

} // namespace

std::string mount_point_of(dev_t dev)
{
	std::ifstream in("/proc/self/mountinfo");
	std::string line;
	char want[32];
	snprintf(want, sizeof(want), "%u:%u", major(dev), minor(dev));
	while (std::getline(in, line)) {
		// id parent major:minor root mount-point ...
		std::istringstream ls(line);
		std::string id, parent, mm, root, point;
		ls >> id >> parent >> mm >> root >> point;
		if (mm == want)
			return unescape(point);
	}
	return "";
}

std::string loop_of(const std::string &path, dev_t *dev)
{
	DIR *d = opendir("/sys/block");
	if (!d)
		return "";
	std::string found;
	while (struct dirent *e = readdir(d)) {
		if (strncmp(e->d_name, "loop", 4) != 0)
			continue;
		std::string base = std::string("/sys/block/") + e->d_name;
		if (read_line(base + "/loop/backing_file") != path)
			continue;
		unsigned maj = 0, min = 0;
		if (sscanf(read_line(base + "/dev").c_str(), "%u:%u", &maj, &min) != 2)
			continue;
		if (dev)
			*dev = makedev(maj, min);
		found = std::string("/dev/") + e->d_name;
		break;
	}
	closedir(d);
	return found;
}

std::string loop_attach(const std::string &path, bool read_only, std::string *err, bool direct_io,
			std::string *note)
{
	int bfd = open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
	if (bfd < 0) {
		*err = "cannot open " + path + ": " + strerror(errno);
		return "";
	}
	int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
	if (ctl < 0) {
		*err = std::string("cannot open /dev/loop-control: ") + strerror(errno);
		close(bfd);
		return "";
	}
	std::string name;
	// Another process may take the free device first: try again a few times.
	for (int tries = 0; tries < 16 && name.empty(); tries++) {
		int n = ioctl(ctl, LOOP_CTL_GET_FREE);
		if (n < 0) {
			*err = std::string("no free loop device: ") + strerror(errno);
			break;
		}
		std::string dev = "/dev/loop" + std::to_string(n);
		int lfd = open(dev.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
		if (lfd < 0) {
			*err = "cannot open " + dev + ": " + strerror(errno);
			continue;
		}
		struct loop_config cfg;
		memset(&cfg, 0, sizeof(cfg));
		cfg.fd = (unsigned)bfd;
		cfg.info.lo_flags =
		    (read_only ? LO_FLAGS_READ_ONLY : 0) | (direct_io ? LO_FLAGS_DIRECT_IO : 0);
		snprintf((char *)cfg.info.lo_file_name, sizeof(cfg.info.lo_file_name), "%s", path.c_str());
		int r = ioctl(lfd, LOOP_CONFIGURE, &cfg);
		if (r && direct_io && errno == EINVAL) {
			// Kernels that cannot do direct I/O on this file refuse the
			// flag rather than ignore it: attach buffered.
			if (note)
				*note = dev + " over " + path + ": the kernel refused direct I/O (" +
					strerror(errno) + "); attached with buffered I/O";
			cfg.info.lo_flags &= ~LO_FLAGS_DIRECT_IO;
			r = ioctl(lfd, LOOP_CONFIGURE, &cfg);
		}
		if (r == 0) {
			name = dev;
			// Older kernels accept the flag and fall back silently.
			if (direct_io && note && note->empty() && (cfg.info.lo_flags & LO_FLAGS_DIRECT_IO) &&
			    read_line("/sys/block/loop" + std::to_string(n) + "/loop/dio") != "1")
				*note = dev + " over " + path +
					": the kernel attached it with buffered I/O, not direct I/O";
		} else {
			*err = "cannot attach " + dev + " to " + path + ": " + strerror(errno);
		}
		close(lfd);
		if (!name.empty() || errno != EBUSY)
			break;
	}
	close(ctl);
	close(bfd);
	return name;
}

bool loop_detach(const std::string &dev, const std::string &path, std::string *err)
{
	int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		*err = "cannot open " + dev + ": " + strerror(errno);
		return false;
	}
	// While this descriptor is open the device cannot be cleared and bound
	// to another file: what it is attached to now is what gets detached.
	// A device someone else detached (and perhaps attached again to a file
	// of theirs) is left alone.
	size_t slash = dev.rfind('/');
	std::string name = slash == std::string::npos ? dev : dev.substr(slash + 1);
	if (read_line("/sys/block/" + name + "/loop/backing_file") != path) {
		close(fd);
		return true;
	}
	bool ok = true;
	for (int tries = 0; ioctl(fd, LOOP_CLR_FD, 0); tries++) {
		if (errno == ENXIO)
			break; // cleared meanwhile
		if (errno != EBUSY || tries >= 50) {
			*err = "cannot detach " + dev + ": " + strerror(errno);
			ok = false;
			break;
		}
		usleep(100 * 1000);
	}
	close(fd);
	return ok;
}

bool clear_dead_fuse_mount(const std::string &mount, std::vector<std::string> *notes)
{
	struct stat st;
	if (stat(mount.c_str(), &st) == 0 || errno != ENOTCONN)
		return true;
	// Only a FUSE mount of the mount table's exact path.
	FILE *m = fopen("/proc/self/mounts", "r");
	if (!m)
		return false;
	bool fuse = false;
	char dev[4096], point[4096], type[256];
	while (fscanf(m, "%4095s %4095s %255s %*[^\n]", dev, point, type) == 3)
		if (mount == point)
			fuse = strncmp(type, "fuse", 4) == 0;
	fclose(m);
	if (!fuse)
		return true;
	// The loops first: once unmounted, their backing files no longer show
	// the path they are recognised by.
	std::vector<std::pair<std::string, std::string>> loops; // device, backing file
	if (DIR *d = opendir("/sys/block")) {
		while (struct dirent *e = readdir(d)) {
			if (strncmp(e->d_name, "loop", 4) != 0)
				continue;
			std::string f, bf = std::string("/sys/block/") + e->d_name + "/loop/backing_file";
			if (FILE *b = fopen(bf.c_str(), "r")) {
				char line[4096];
				if (fgets(line, sizeof(line), b)) {
					f = line;
					if (!f.empty() && f.back() == '\n')
						f.pop_back();
				}
				fclose(b);
			}
			if (f.compare(0, mount.size() + 1, mount + "/") == 0)
				loops.push_back({std::string("/dev/") + e->d_name, f});
		}
		closedir(d);
	}
	for (auto &[ldev, file] : loops) {
		std::string err;
		if (loop_detach(ldev, file, &err))
			notes->push_back("detached the stale " + ldev + " from " + file);
		else
			notes->push_back("cannot detach the stale " + ldev + " from " + file + ": " + err);
	}
	if (umount2(mount.c_str(), MNT_DETACH)) {
		notes->push_back("cannot unmount the dead mount " + mount + ": " + strerror(errno));
		return false;
	}
	notes->push_back("unmounted the dead mount " + mount + " (its daemon was killed)");
	return true;
}
} // namespace trnd
