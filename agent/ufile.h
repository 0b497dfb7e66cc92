// Files through the syscall surface, with the user memory it needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trn
{

// A block of user memory of the calling process (sys_user_alloc).
class user_buffer
{
      public:
	explicit user_buffer(size_t len);
	~user_buffer();
	user_buffer(const user_buffer &) = delete;
	user_buffer &operator=(const user_buffer &) = delete;
	unsigned char *data() const { return p_; }
	size_t size() const { return len_; }
	explicit operator bool() const { return p_ != nullptr; }

      private:
	unsigned char *p_;
	size_t len_;
};

// An open descriptor, closed on scope exit.
class ufd
{
      public:
	ufd() = default;
	explicit ufd(int fd) : fd_(fd) {}
	~ufd() { reset(); }
	ufd(const ufd &) = delete;
	ufd &operator=(const ufd &) = delete;
	int get() const { return fd_; }
	bool ok() const { return fd_ >= 0; }
	// Closes; false with errno when close failed.
	bool reset(int fd = -1);

      private:
	int fd_ = -1;
};

// Writes all of buf[0, len) at off (len and the buffer in user memory);
// false with *err.
bool pwrite_all(int fd, const void *buf, size_t len, uint64_t off, const std::string &what, std::string *err);
// Reads all of [off, off + len); false with *err, also on a short file.
bool pread_all(int fd, void *buf, size_t len, uint64_t off, const std::string &what, std::string *err);
// Writes text as the whole content of path (created or truncated).
bool write_text_file(const std::string &path, const std::string &text, std::string *err);
// Reads the whole content of path.
bool read_text_file(const std::string &path, std::string *text, std::string *err);

} // namespace trn
