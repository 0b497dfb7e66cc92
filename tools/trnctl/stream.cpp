// The change-record stream of a running trnd: its claim file DIR/consumer.
#include "tools/trnctl/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "tools/trnctl/host.h"

namespace trnctl
{

// Keeps one descriptor from open to destruction; read and claim both work through it at offset 0,
// so open must succeed before either is called.
daemon_stream::~daemon_stream()
{
	if (fd_ >= 0)
		::close(fd_);
}

bool daemon_stream::open(std::string *err)
{
	const std::string path = mount() + "/consumer";
	fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
	if (fd_ < 0) {
		*err = "cannot open " + path + ": " + strerror(errno) + " (is trnd serving " + mount() + "?)";
		return false;
	}
	return true;
}

bool daemon_stream::read(trn::stream_state *st, std::string *err)
{
	// The longest line trnd serves fits: 32 hex digits, 20 for the generation, a 128-character
	// holder, two spaces and a newline make 183 bytes.
	char buf[512];
	ssize_t n = pread(fd_, buf, sizeof(buf) - 1, 0);
	if (n <= 0) {
		*err = "cannot read " + mount() + "/consumer: " + (n < 0 ? strerror(errno) : "empty");
		return false;
	}
	std::istringstream ls(std::string(buf, (size_t)n));
	// Parsed into a local, so a malformed line leaves *st untouched.
	trn::stream_state s;
	if (!(ls >> s.instance >> s.gen >> s.holder)) {
		*err = mount() + "/consumer reads '" + std::string(buf, (size_t)n) +
		       "', not INSTANCE GEN HOLDER";
		return false;
	}
	*st = s;
	return true;
}

bool daemon_stream::claim(const std::string &id, std::string *err)
{
	// trnd answers EINVAL unless a single write carries the whole id and its final newline.
	std::string line = id + "\n";
	if (pwrite(fd_, line.data(), line.size(), 0) != (ssize_t)line.size()) {
		*err = "cannot claim the change records as " + id + ": " + strerror(errno);
		return false;
	}
	return true;
}

} // namespace trnctl
