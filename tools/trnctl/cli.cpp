// What trnctl's commands share.
#include "tools/trnctl/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "control/trndriver.h"
#include "tools/trnctl/host.h"

namespace trnctl
{

int fail(const std::string &why)
{
	fprintf(stderr, "trnctl: %s\n", why.c_str());
	return 1;
}

std::string unreachable(const std::string &name, int err)
{
	std::string why = "cannot open " + mount() + "/" + name + ": " + strerror(err);
	if (err == EACCES || err == EPERM)
		return why + " (trnd serves only root, its own uid and the group of its --allow-gid)";
	return why + " (is trnd serving " + mount() + "?)";
}

bool open_ctl(trn::control &ctl, std::string *err)
{
	// The failed open's errno is handed straight to unreachable(), which picks its hint from it.
	if (ctl.open())
		return true;
	*err = unreachable(TRN_CTL_NAME, errno);
	return false;
}

std::string driver_reason()
{
	// Only the first line counts; a file that can't be opened and an empty one both give "", so
	// with_driver_reason() then adds nothing to a message.
	std::ifstream in(mount() + "/lasterror");
	std::string line;
	if (!in || !std::getline(in, line))
		return "";
	return line;
}

std::string with_driver_reason()
{
	std::string r = driver_reason();
	return r.empty() ? "" : " (the driver: " + r + ")";
}

bool read_devices(std::vector<device_line> *out, std::string *err)
{
	std::string path = mount() + "/devices";
	std::ifstream in(path);
	if (!in) {
		*err = unreachable("devices", errno);
		return false;
	}
	// Cleared only once the file is open, so a failed call leaves the caller's list as it was.
	out->clear();
	for (std::string line; std::getline(in, line);) {
		std::istringstream ls(line);
		device_line d;
		std::string mm;
		// Only the major:minor field decides whether a line is kept: "sda 8:0 4096" gives major 8,
		// minor 0, 4096 bytes and an empty loop, while a line without such a pair is skipped.
		ls >> d.name >> mm >> d.bytes >> d.loop;
		if (sscanf(mm.c_str(), "%u:%u", &d.major, &d.minor) == 2)
			out->push_back(d);
	}
	return true;
}

bool find_device(const std::string &arg, device_line *dev, std::string *err)
{
	std::string name = arg.compare(0, 5, "/dev/") == 0 ? arg.substr(5) : arg;
	std::vector<device_line> devs;
	if (!read_devices(&devs, err))
		return false;
	std::string names;
	for (const device_line &d : devs) {
		if (d.name == name) {
			*dev = d;
			return true;
		}
		// compare() is non-zero for names not starting with "trn", so the error lists just those,
		// though a trn device still matches above.
		if (d.name.compare(0, 3, "trn"))
			names += (names.empty() ? "" : ", ") + d.name;
	}
	*err = "no device " + name + " in " + mount() + "/devices (it serves " +
	       (names.empty() ? "none" : names) + ")";
	return false;
}

std::string abs_path(const std::string &p)
{
	if (!p.empty() && p[0] == '/')
		return p;
	char cwd[PATH_MAX];
	return std::string(getcwd(cwd, sizeof(cwd)) ? cwd : ".") + "/" + p;
}

std::string dir_of(const std::string &p)
{
	// Needs a path with a slash, as abs_path() gives: "/a/b" yields "/a", and "/a" yields "/"
	// instead of an empty string.
	size_t s = p.rfind('/');
	return s == 0 ? "/" : p.substr(0, s);
}

std::string unwritable_dir(const std::string &dir)
{
	struct stat st;
	if (stat(dir.c_str(), &st))
		return dir + ": " + strerror(errno);
	if (!S_ISDIR(st.st_mode))
		return dir + " is not a directory";
	if (access(dir.c_str(), W_OK | X_OK))
		return dir + " cannot be written: " + strerror(errno);
	// Root passes every access check: a file made and removed tells.
	std::string probe = dir + (dir == "/" ? "" : "/") + ".trnctl-probe-" + std::to_string(getpid());
	// O_EXCL makes an existing file of that name an error, so the unlink below removes only what
	// this call created.
	int fd = open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
	if (fd < 0)
		return dir + " cannot be written: " + strerror(errno);
	close(fd);
	unlink(probe.c_str());
	return "";
}

} // namespace trnctl
