// Files through the syscall surface.
#include "agent/ufile.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/syscalls.h"

namespace trn
{

user_buffer::user_buffer(size_t len)
    : p_(len ? static_cast<unsigned char *>(sys_user_alloc(len)) : nullptr), len_(len)
{
}

user_buffer::~user_buffer()
{
	sys_user_free(p_);
}

// The object takes over the new descriptor even when closing the old one fails, so the old number
// is not closed a second time by the destructor.
bool ufd::reset(int fd)
{
	bool ok = true;
	if (fd_ >= 0)
		ok = sys_close(fd_) == 0;
	fd_ = fd;
	return ok;
}

// Continues after short writes: if 100 bytes at offset 4096 first yield 60, the next call writes
// 40 at 4156. On failure the bytes already written stay in the file.
bool pwrite_all(int fd, const void *buf, size_t len, uint64_t off, const std::string &what, std::string *err)
{
	size_t done = 0;
	while (done < len) {
		ssize_t n =
		    sys_pwrite(fd, static_cast<const char *>(buf) + done, len - done, (off_t)(off + done));
		if (n < 0 && errno == EINTR)
			continue;
		// A return of zero must end the loop too, since done would never advance. It sets no
		// errno, hence the separate text.
		if (n <= 0) {
			*err = "cannot write " + what + " at offset " + std::to_string(off + done) + ": " +
			       (n < 0 ? strerror(errno) : "nothing written");
			return false;
		}
		done += (size_t)n;
	}
	return true;
}

bool pread_all(int fd, void *buf, size_t len, uint64_t off, const std::string &what, std::string *err)
{
	size_t done = 0;
	while (done < len) {
		ssize_t n = sys_pread(fd, static_cast<char *>(buf) + done, len - done, (off_t)(off + done));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			*err = "cannot read " + what + " at offset " + std::to_string(off + done) + ": " +
			       (n < 0 ? strerror(errno) : "unexpected end of file");
			return false;
		}
		done += (size_t)n;
	}
	return true;
}

bool write_text_file(const std::string &path, const std::string &text, std::string *err)
{
	ufd fd(sys_open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644));
	if (!fd.ok()) {
		*err = "cannot create " + path + ": " + strerror(errno);
		return false;
	}
	// Empty text still gets one byte, because a zero-length user_buffer is null and would look
	// like exhausted memory.
	user_buffer b(text.size() ? text.size() : 1);
	if (!b) {
		*err = "out of user memory for " + path;
		return false;
	}
	memcpy(b.data(), text.data(), text.size());
	if (!pwrite_all(fd.get(), b.data(), text.size(), 0, path, err))
		return false;
	// Closed explicitly so that a close error reaches the caller; the destructor discards it.
	if (!fd.reset()) {
		*err = "cannot close " + path + ": " + strerror(errno);
		return false;
	}
	return true;
}

bool read_text_file(const std::string &path, std::string *text, std::string *err)
{
	ufd fd(sys_open(path.c_str(), O_RDONLY));
	if (!fd.ok()) {
		*err = "cannot open " + path + ": " + strerror(errno);
		return false;
	}
	// The size is taken once: bytes appended later are not read, and a file that shrinks meanwhile
	// fails in pread_all.
	long long size = sys_fsize(fd.get());
	if (size < 0) {
		*err = "cannot size " + path + ": " + strerror(errno);
		return false;
	}
	user_buffer b(size ? (size_t)size : 1);
	if (!b) {
		*err = "out of user memory for " + path;
		return false;
	}
	if (!pread_all(fd.get(), b.data(), (size_t)size, 0, path, err))
		return false;
	// Assigned only after the full read, so on failure *text keeps its former content.
	text->assign(reinterpret_cast<const char *>(b.data()), (size_t)size);
	return true;
}

} // namespace trn
