// Lending I/O threads to a session.
#include "agent/lend.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "agent/agent_thread.h"
#include "agent/errors.h"
#include "platform/hold.h"
#include "platform/syscalls.h"

namespace trn
{

bool plain_file_name(const std::string &name)
{
	// Without a slash the name stays directly inside its directory; a NUL would cut the path short
	// when it is passed on as a C string.
	return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
	       name.find('\0') == std::string::npos;
}

io_lender::~io_lender()
{
	// The threads use this object's members, and destroying a std::thread that is still joinable
	// ends the process.
	join();
}

bool io_lender::start(int32_t session_id, const lend_options &opt, std::string *err)
{
	// join() leaves the vector filled, so a lender serves for one successful start, even after its
	// threads have ended.
	if (!threads_.empty()) {
		*err = "this lender has already lent its threads";
		return false;
	}
	if (opt.dir.empty() || opt.dir[0] != '/') {
		*err = "the backing-file directory must be an absolute path: '" + opt.dir + "'";
		return false;
	}
	if (!plain_file_name(opt.base)) {
		*err = "the backing-file name must be a plain file name: '" + opt.base + "'";
		return false;
	}
	if (opt.threads < 1 || opt.threads > 64) {
		*err = "the number of I/O threads must be 1 to 64, not " + std::to_string(opt.threads);
		return false;
	}
	if (opt.buffer_size < 4096) {
		*err = "the staging buffer must hold at least 4096 bytes, not " +
		       std::to_string(opt.buffer_size);
		return false;
	}
	std::string dir = opt.dir;
	// Stops at a single character so that "/" survives; the path built below then drops it, giving
	// "/a.io0" and not "//a.io0".
	while (dir.size() > 1 && dir.back() == '/')
		dir.pop_back();
	{
		std::lock_guard<std::mutex> g(lock_);
		// Every entry exists before the first thread starts, because serve() looks up its file by
		// index.
		for (int k = 0; k < opt.threads; k++) {
			lent_thread t;
			t.k = k;
			t.file = (dir == "/" ? "" : dir) + "/" + opt.base + ".io" + std::to_string(k);
			state_.push_back(t);
		}
	}
	for (int k = 0; k < opt.threads; k++) {
		std::string comm = "orbio/" + std::to_string(k);
		// The options are captured by value, since a thread can outlive the caller's object.
		threads_.push_back(start_agent_thread(comm.c_str(), [this, k, session_id, opt] {
			serve((size_t)k, session_id, opt.buffer_size);
		}));
	}
	return true;
}

void io_lender::serve(size_t k, int32_t session_id, int32_t buffer_size)
{
	std::string file;
	{
		std::lock_guard<std::mutex> g(lock_);
		file = state_[k].file;
	}
	// Stays empty only when each step of the chain below succeeds; the first failure skips the
	// rest.
	std::string setup;
	control ctl;
	int fd = -1;
	void *buf = nullptr;
	result r;
	if (!ctl.open()) {
		setup = std::string("cannot open ") + TRN_CTL_PATH + ": " + strerror(errno);
	} else if ((fd = sys_open(file.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600)) < 0) {
		setup = "cannot create backing file " + file + ": " + strerror(errno);
	} else if (!(buf = sys_user_alloc((size_t)buffer_size))) {
		setup = "cannot allocate a staging buffer of " + std::to_string(buffer_size) + " bytes";
	} else {
		qx_thread_info ti{};
		ti.id = (int32_t)k;
		ti.session_id = session_id;
		ti.file_fd = fd;
		ti.buffer_size = buffer_size;
		ti.user_addr = (uint64_t)(unsigned long)buf;
		// Must come before the lend command, which blocks until the session drains; wait_entered()
		// would otherwise wait that long too.
		settle(true);
		hold_point("agent.lend.entering");
		r = ctl.run_io_thread(ti);
	}
	// The counterpart of the call above, so each thread settles once, whether it entered or
	// failed.
	if (!setup.empty())
		settle(false);
	// The buffer and the file are in the driver's use during the lend command, so they are
	// released only after it returns.
	sys_user_free(buf);
	if (fd >= 0)
		sys_close(fd);
	ctl.close();
	{
		std::lock_guard<std::mutex> g(lock_);
		state_[k].setup_error = setup;
		state_[k].lend = r;
		state_[k].returned = setup.empty();
	}
	// Counted after the outcome is stored, so a caller that sees the count finds the result in
	// threads().
	returned_++;
}

void io_lender::settle(bool entered)
{
	std::lock_guard<std::mutex> g(lock_);
	settled_++;
	if (entered)
		entered_++;
	settled_cv_.notify_all();
}

int io_lender::wait_entered()
{
	std::unique_lock<std::mutex> g(lock_);
	// The thread vector is not guarded by the lock, so call this only after start() has returned.
	// With no threads it returns 0 at once.
	settled_cv_.wait(g, [this] { return settled_ == (int)threads_.size(); });
	return entered_;
}

void io_lender::join()
{
	// The joinable test lets the destructor call this again after an explicit join.
	for (auto &t : threads_)
		if (t.joinable())
			t.join();
}

std::vector<lent_thread> io_lender::threads() const
{
	std::lock_guard<std::mutex> g(lock_);
	return state_;
}

std::vector<std::string> io_lender::files() const
{
	std::vector<std::string> out;
	std::lock_guard<std::mutex> g(lock_);
	for (const auto &t : state_)
		out.push_back(t.file);
	return out;
}

bool io_lender::remove_files(std::string *err)
{
	bool ok = true;
	for (const auto &f : files()) {
		// A thread whose set-up failed may never have created its file, so a missing one is no
		// error. Other failures are appended to *err and the loop goes on.
		if (sys_unlink(f.c_str()) != 0 && errno != ENOENT) {
			if (err)
				*err += (err->empty() ? "" : "; ") + std::string("cannot remove ") + f +
					": " + strerror(errno);
			ok = false;
		}
	}
	return ok;
}

} // namespace trn
