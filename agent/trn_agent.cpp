// The reference agent library.
#include "agent/trn_agent.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/syscalls.h"

namespace trn
{

namespace
{

// A block of user memory of the calling process, freed on scope exit.
class user_mem
{
      public:
	// A zero length allocates nothing and leaves p_ null, so a caller that permits an empty block
	// must test the length before it reads null as a failed allocation.
	explicit user_mem(size_t len) : p_(len ? sys_user_alloc(len) : nullptr) {}
	~user_mem()
	{
		if (p_)
			sys_user_free(p_);
	}
	user_mem(const user_mem &) = delete;
	user_mem &operator=(const user_mem &) = delete;
	void *get() const { return p_; }
	unsigned long addr() const { return (unsigned long)p_; }

      private:
	void *p_;
};

// Reads errno straight after the call, before another call can overwrite it, and keeps it only for
// a return of -1. Other nonzero returns leave err at 0 but still make ok() false.
result issue(int fd, unsigned int cmd, unsigned long arg)
{
	result r;
	errno = 0;
	r.ret = sys_ioctl(fd, cmd, arg);
	r.err = r.ret == -1 ? errno : 0;
	return r;
}

void put_string(char *field, size_t size, const std::string &s)
{
	// One byte is held back for the terminator, which the memset supplies: a 10-byte field takes
	// at most 9 characters and longer names are cut. size must be at least 1, or size - 1 wraps.
	size_t n = s.size() < size - 1 ? s.size() : size - 1;
	memset(field, 0, size);
	memcpy(field, s.data(), n);
}

} // namespace

control::~control()
{
	close();
}

bool control::open()
{
	// Drops a descriptor from an earlier open, so reopening does not leak it.
	close();
	fd_ = sys_open(TRN_CTL_PATH, O_RDWR);
	return fd_ >= 0;
}

void control::close()
{
	if (fd_ >= 0)
		sys_close(fd_);
	// Lets close() run again, as the destructor does after an explicit close.
	fd_ = -1;
}

// rec must span len bytes. With back set the copy returns even when the command fails, so the
// caller's record may change on an error; when the allocation fails, no command is issued and rec
// is untouched.
result control::with_record(unsigned int cmd, void *rec, size_t len, bool back)
{
	user_mem m(len);
	if (!m.get()) {
		result r;
		r.err = ENOMEM;
		return r;
	}
	memcpy(m.get(), rec, len);
	result r = issue(fd_, cmd, m.addr());
	if (back)
		memcpy(rec, m.get(), len);
	return r;
}

result control::start(snap_shot_request &req)
{
	return with_record(IOCTL_START_TN2, &req, sizeof(req), true);
}
result control::stop(snap_shot_request &req)
{
	return with_record(IOCTL_STOP_TN, &req, sizeof(req), true);
}
result control::get_device(snap_shot_request &req)
{
	return with_record(IOCTL_GET_TN_DEV, &req, sizeof(req), true);
}
result control::device_path(get_string &gs)
{
	return with_record(IOCTL_GET_DEV_PATH, &gs, sizeof(gs), true);
}
result control::backing_file(get_string &gs)
{
	return with_record(IOCTL_GET_BACKING_FILE, &gs, sizeof(gs), true);
}
result control::session_error(get_string &gs)
{
	return with_record(IOCTL_GET_SESSION_ERROR, &gs, sizeof(gs), true);
}
result control::list16(session_list (&records)[16])
{
	return with_record(IOCTL_GET_TN_LIST, records, sizeof(records), true);
}

result control::list(int32_t size, std::vector<session_list> &records)
{
	size_t len = records.size() * sizeof(session_list);
	user_mem array(len);
	session_list_request req{};
	// An empty vector also gives a null block, which is valid here; only a null for a nonzero
	// length is an allocation failure.
	if (len && !array.get()) {
		result r;
		r.err = ENOMEM;
		return r;
	}
	if (len)
		memcpy(array.get(), records.data(), len);
	req.size = size;
	// The request carries the user-memory address of the array, not records.data(), so array has
	// to stay allocated until the command returns.
	req.sl = static_cast<session_list *>(array.get());
	// The request itself is not copied back; the entries return through array just below, whatever
	// the result was.
	result r = with_record(IOCTL_GET_TN_LIST2, &req, sizeof(req), false);
	if (len)
		memcpy(records.data(), array.get(), len);
	return r;
}

result control::count(int32_t &n)
{
	// A call that fails before a count is written leaves -1, which cannot be mistaken for an empty
	// list.
	n = -1;
	return with_record(IOCTL_GET_TN_LIST_COUNT, &n, sizeof(n), true);
}

result control::version(version_info &vi)
{
	return with_record(IOCTL_GET_VERSION, &vi, sizeof(vi), true);
}

result control::set_cow_file(const ::set_cow_file &scf)
{
	::set_cow_file copy = scf;
	return with_record(IOCTL_SET_COW_FILE, &copy, sizeof(copy), false);
}

result control::thread_wait(int32_t id)
{
	snap_shot_request req{};
	req.id = id;
	return with_record(IOCTL_THREAD_WAIT_TIMEOUT, &req, sizeof(req), false);
}

result control::no_thread_shutdown(int32_t id)
{
	snap_shot_request req{};
	req.id = id;
	return with_record(IOCTL_NO_THREAD_SHUTDOWN, &req, sizeof(req), false);
}

result control::error_cts()
{
	return ignored_arg(IOCTL_ERROR_CTS);
}
result control::unload()
{
	return ignored_arg(IOCTL_UNLOAD);
}
result control::raw(unsigned int cmd, unsigned long arg)
{
	return issue(fd_, cmd, arg);
}

result control::ignored_arg(unsigned int cmd)
{
	// Bits 16 to 29 of an ioctl code hold the argument size: 0x40046601 shifted gives 0x4004, and
	// the mask leaves 4. A code without a size gives 0, which is raised to 4 bytes so that the
	// address passed is that of a real block.
	size_t size = (cmd >> 16) & 0x3fff;
	user_mem m(size < sizeof(int32_t) ? sizeof(int32_t) : size);
	if (!m.get()) {
		result r;
		r.err = ENOMEM;
		return r;
	}
	memset(m.get(), 0, size < sizeof(int32_t) ? sizeof(int32_t) : size);
	return issue(fd_, cmd, m.addr());
}

result control::run_io_thread(const qx_thread_info &ti)
{
	qx_thread_info rec = ti;
	return with_record(IOCTL_RUN_IO_THREAD, &rec, sizeof(rec), false);
}

result lend_io_thread(control &ctl, int32_t session_id, const std::string &path, int32_t buffer_size,
		      int32_t thread_no)
{
	result r;
	int fd = sys_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0) {
		r.err = errno;
		return r;
	}
	{
		// The buffer and descriptor must both outlive run_io_thread, which blocks while the
		// session uses them. This scope frees the buffer first, then the file is closed. A size of
		// zero or less allocates nothing and passes address 0 with the size unchanged.
		user_mem buf(buffer_size > 0 ? (size_t)buffer_size : 0);
		qx_thread_info ti{};
		ti.id = thread_no;
		ti.session_id = session_id;
		ti.file_fd = fd;
		ti.buffer_size = buffer_size;
		ti.user_addr = buf.addr();
		r = ctl.run_io_thread(ti);
	}
	sys_close(fd);
	return r;
}

snap_shot_request make_start_request(int32_t major, int32_t minor, int32_t mode,
				     const std::string &backing_file, const std::string &device_path,
				     uint64_t bfree)
{
	snap_shot_request req{};
	req.major = major;
	req.minor = minor;
	req.mode = mode;
	req.bfree = bfree;
	put_string(req.backing_file, sizeof(req.backing_file), backing_file);
	put_string(req.device_path, sizeof(req.device_path), device_path);
	return req;
}

} // namespace trn
