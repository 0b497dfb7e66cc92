// The reference agent library: typed calls of the driver's control commands
// over the syscall surface.
//
// Every call copies its record into user memory of the calling process,
// issues the command on the control device, copies the record back (when
// the command writes it) and returns the command's result with its errno.
// A control handle is used by one thread at a time; open several for
// concurrent commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/trndriver.h"

namespace trn
{

// What a command returned: the ioctl result and, when it is -1, errno.
struct result {
	long ret = -1;
	int err = 0;
	bool ok() const { return ret == 0; }
};

// An open handle of the control device.
class control
{
      public:
	control() = default;
	~control();
	control(const control &) = delete;
	control &operator=(const control &) = delete;

	// Opens TRN_CTL_PATH; false with errno set when it cannot.
	bool open();
	void close();
	int fd() const { return fd_; }

	// 38: starts a session; req comes back as the driver wrote it.
	result start(snap_shot_request &req);
	// 22: stops session req.id; req comes back with backing_file and active_sessions.
	result stop(snap_shot_request &req);
	// 25: finds the session of req.major:req.minor; req.id on success.
	result get_device(snap_shot_request &req);
	// 26, 27, 28: the device path, backing-file name and error text of gs.id.
	result device_path(get_string &gs);
	result backing_file(get_string &gs);
	result session_error(get_string &gs);
	// 23: fills the caller's 16 records (sent and returned whole).
	result list16(session_list (&records)[16]);
	// 33: asks for `size` records into an array of records.size() entries
	// (sent as given, returned whole); size may differ from the capacity.
	result list(int32_t size, std::vector<session_list> &records);
	// 34: the number of sessions.
	result count(int32_t &n);
	// 32: the driver's version.
	result version(version_info &vi);
	// 37: attaches descriptor scf.fd of this process as session scf.id's backing file.
	result set_cow_file(const set_cow_file &scf);
	// 40: waits for session id's first I/O thread.
	result thread_wait(int32_t id);
	// 41: shuts session id down when no I/O thread serves it.
	result no_thread_shutdown(int32_t id);
	// 36: marks every change-tracking session broken.
	result error_cts();
	// 35: stops every session and shuts the driver down.
	result unload();
	// 39: lends the calling thread to session ti.session_id as one of its I/O
	// threads, with descriptor ti.file_fd and the staging buffer
	// [ti.user_addr, + ti.buffer_size) of this process (at least 4096 bytes).
	// The call returns only when the session has stopped or failed and its
	// work is drained; 1 when the driver refused the record.
	result run_io_thread(const qx_thread_info &ti);
	// Any code with any argument (arg is passed as is).
	result raw(unsigned int cmd, unsigned long arg);
	// A command whose argument the driver ignores, issued with the address
	// of zeroed user memory of the size in its code: a kernel that copies
	// that many bytes in before the driver runs (FUSE's restricted ioctl
	// under trnd) needs them readable.
	result ignored_arg(unsigned int cmd);

      private:
	// Issues cmd on a user-memory copy of len bytes of rec; copies back when
	// back is set.
	result with_record(unsigned int cmd, void *rec, size_t len, bool back);
	int fd_ = -1;
};

// Lends the calling thread (a user thread of the agent's process) to
// session_id: opens (creating, truncating) the backing file at path, makes
// a staging buffer of buffer_size bytes in this process and issues command
// 39 on ctl; both are released when the lend returns, that is when the
// session has drained. A backing file that cannot be opened fails with its
// errno before the command is issued.
result lend_io_thread(control &ctl, int32_t session_id, const std::string &path, int32_t buffer_size,
		      int32_t thread_no = 0);

// A snap_shot_request for a start on major:minor with the given names.
snap_shot_request make_start_request(int32_t major, int32_t minor, int32_t mode,
				     const std::string &backing_file, const std::string &device_path = "",
				     uint64_t bfree = 0);

} // namespace trn
