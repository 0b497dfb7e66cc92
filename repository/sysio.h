// Small file helpers of the directory backend and of restore.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace trn::repo
{

// Writes all n bytes at off (or, with off < 0, at the file position),
// retrying short writes. False with errno set. It may sleep.
inline bool write_all(int fd, const char *p, size_t n, int64_t off = -1)
{
	while (n) {
		ssize_t w = off < 0 ? write(fd, p, n) : pwrite(fd, p, n, (off_t)off);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return false;
		p += w;
		n -= (size_t)w;
		if (off >= 0)
			off += w;
	}
	return true;
}

// Syncs directory dir, so the names it holds survive a crash. False with
// errno set. It may sleep.
inline bool sync_dir(const std::string &dir)
{
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = !fsync(fd);
	close(fd);
	return ok;
}

} // namespace trn::repo
