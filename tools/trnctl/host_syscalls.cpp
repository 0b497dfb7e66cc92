// The syscall surface over the machine's own calls, for agent code that
// talks to trnd: real descriptors, ordinary memory, real thread names.
//
// The driver's device nodes are the files of the daemon's mount:
// "/dev/trndriver" is DIR/trndriver and "/dev/trnN" is DIR/trnN; every other
// path is the machine's own.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/trndriver.h"
#include "platform/hold.h"
#include "platform/syscalls.h"
#include "tools/trnctl/host.h"

namespace trnctl
{

namespace
{

std::string &mount_dir()
{
	static std::string dir = "/run/trn";
	return dir;
}

// The host path of an agent path.
std::string host_path(const char *path)
{
	std::string p = path;
	if (p == TRN_CTL_PATH)
		return mount_dir() + "/" + TRN_CTL_NAME;
	if (p.compare(0, 8, "/dev/trn") == 0 && p.size() > 8 && p[8] >= '1' && p[8] <= '9' &&
	    p.find_first_not_of("0123456789", 8) == std::string::npos)
		return mount_dir() + "/" + p.substr(5);
	return p;
}

} // namespace

void set_mount(const std::string &dir)
{
	mount_dir() = dir;
	while (mount_dir().size() > 1 && mount_dir().back() == '/')
		mount_dir().pop_back();
}

const std::string &mount()
{
	return mount_dir();
}

} // namespace trnctl

int sys_open(const char *path, int flags, unsigned int mode)
{
	if (!path) {
		errno = EFAULT;
		return -1;
	}
	return open(trnctl::host_path(path).c_str(), flags | O_CLOEXEC, mode);
}

int sys_close(int fd)
{
	return close(fd);
}

long sys_ioctl(int fd, unsigned int cmd, unsigned long arg)
{
	return ioctl(fd, cmd, arg);
}

ssize_t sys_read(int fd, void *buf, size_t count)
{
	return read(fd, buf, count);
}

ssize_t sys_write(int fd, const void *buf, size_t count)
{
	return write(fd, buf, count);
}

ssize_t sys_pread(int fd, void *buf, size_t count, off_t offset)
{
	return pread(fd, buf, count, offset);
}

ssize_t sys_pwrite(int fd, const void *buf, size_t count, off_t offset)
{
	return pwrite(fd, buf, count, offset);
}

int sys_fsync(int fd)
{
	return fsync(fd);
}

int sys_unlink(const char *path)
{
	return unlink(trnctl::host_path(path).c_str());
}

long long sys_fsize(int fd)
{
	struct stat st;
	if (fstat(fd, &st))
		return -1;
	if (S_ISBLK(st.st_mode)) {
		unsigned long long n;
		return ioctl(fd, BLKGETSIZE64, &n) ? -1 : (long long)n;
	}
	return st.st_size;
}

void *sys_user_alloc(size_t len)
{
	// Page-aligned, so that buffers suit direct I/O too.
	void *p = nullptr;
	if (!len || posix_memalign(&p, 4096, len)) {
		errno = ENOMEM;
		return nullptr;
	}
	memset(p, 0, len);
	return p;
}

void sys_user_free(void *p)
{
	free(p);
}

int sys_getpid(void)
{
	return getpid();
}

int sys_gettid(void)
{
	return (int)gettid();
}

int sys_set_comm(const char *name)
{
	if (!name) {
		errno = EFAULT;
		return -1;
	}
	char comm[16];
	snprintf(comm, sizeof(comm), "%s", name);
	return prctl(PR_SET_NAME, comm, 0, 0, 0);
}

int sys_tkill(int tid, int sig)
{
	return (int)syscall(SYS_tgkill, getpid(), tid, sig);
}

int sys_signal_ignore(int sig, int ignore)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = ignore ? SIG_IGN : SIG_DFL;
	return sigaction(sig, &sa, nullptr);
}

// The agent's hold points (platform/hold.h) are test aids of the platform's
// in-process runs; a real process never parks at one.
void hold_point(const char *) {}
