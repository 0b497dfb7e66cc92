// The backup engine: consistent full and incremental backups of a live
// device through the driver.
//
// A backup starts a session (change tracking on by default), lends I/O
// threads with their backing files, reads the snapshot device /dev/trn<id>
// in a companion-agent thread ("orbread"), checks the session's error state
// before declaring success, stops the session and removes the backing
// files. Beside its output it writes a JSON manifest.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "agent/lend.h"
#include "agent/progress.h"
#include "agent/tracker.h"
#include "agent/trn_agent.h"

namespace trn
{

struct backup_options {
	std::string device_path; // the origin as the agent names it, "/dev/sdb1"
	int32_t major = 0, minor = 0;
	std::string backing_dir; // absolute directory for the backing files
	int io_threads = 2;
	int32_t buffer_size = 1 << 20; // staging buffer per I/O thread
	uint64_t bfree = 0;	       // free-space floor of the backing file system, in its blocks
	size_t read_size = 1 << 20;    // bytes per read of the snapshot device (a multiple of 4096)
	bool change_tracking = true;
	FILE *progress_out = stderr;
	progress_style progress = progress_style::automatic;
	// Host and test aid: runs after the I/O threads were lent and before
	// the snapshot device is read, with the session id.
	std::function<void(int32_t id)> after_lend;
	// Host aid: asked before the session starts, once it has started and its
	// threads attached, and before each read of the snapshot device; true
	// ends the backup as failed ("interrupted"), after its session was
	// stopped and its backing files removed as for any failure.
	std::function<bool()> cancelled;
	// False: the backup writes no manifest; its caller publishes the output
	// (written where the call named it) and writes the manifest itself.
	bool write_manifest = true;
};

// What a backup produced; also its JSON manifest.
struct manifest {
	std::string kind;   // "full" or "incremental"
	std::string device; // device_path
	uint64_t major = 0, minor = 0;
	uint64_t size = 0; // bytes of the device
	int32_t session_id = 0;
	uint64_t snapshot_time = 0;  // seconds since the epoch
	uint64_t freeze_call_ns = 0; // time the freeze call took
	uint64_t frozen_ns = 0;	     // time the device stayed frozen
	uint64_t chunks_copied = 0;  // chunks placed in backing files during the backup
	uint64_t backing_bytes = 0;  // bytes in the backing files at the end
	bool tracking_unbroken = false;
	uint64_t change_records = 0; // records of the device received for this backup
	std::string output;	     // image (full) or incremental file
	std::string sha256;	     // of the output file's bytes
	// Full: the device image's SHA-256 (the same as sha256). Incremental:
	// the image after applying (target) and the image it applies to (base).
	std::string image_sha256;
	std::string base_sha256;
	uint64_t extents = 0;	 // incremental: extents in the file
	uint64_t bytes_read = 0; // bytes read from the snapshot device
	double read_seconds = 0;
	int io_threads = 0;
	std::string fallback_reason; // why a requested incremental became a full backup

	std::string to_json() const;
	// Parses a manifest; false with *err.
	static bool from_json(const std::string &text, manifest *m, std::string *err);
};

struct backup_result {
	bool ok = false;
	std::string error; // why it failed
	manifest m;
};

// A started session with its lent I/O threads: what every kind of backup
// shares between its start and its stop.
struct live_session {
	int32_t id = 0;
	std::string dev;	 // "/dev/trn<id>", the snapshot device
	snap_shot_request req{}; // as the start returned it (times, freeze figures)
	io_lender lender;
	bool started = false;
	bool no_threads = false; // the lend failed: the session was shut down
	std::string failure;	 // why the start or the lend failed
};

// The backing files' base name of a backup of opt's device by this process.
std::string base_name(const backup_options &opt, unsigned serial);
// Starts a session on opt's device (change tracking as opt says) with its
// backing files opt.backing_dir/base.io<k>, lends opt.io_threads threads and
// waits until every one that entered its lend attached. False (ls->failure)
// when no session started; true with ls->failure set when the session
// started but its threads did not come (it was shut down).
bool session_begin(control &ctl, const backup_options &opt, const std::string &base, live_session *ls);
// Checks that the session is still healthy, stops it, waits for its lent
// threads and removes their backing files; every failure is added to
// *failure. chunks_copied and backing_bytes (may be null) get the session's
// figures.
void session_end(control &ctl, live_session *ls, uint64_t *chunks_copied, uint64_t *backing_bytes,
		 std::string *failure);

class backup_agent
{
      public:
	explicit backup_agent(backup_options opt);
	~backup_agent();
	backup_agent(const backup_agent &) = delete;
	backup_agent &operator=(const backup_agent &) = delete;

	// Opens the control device and, with change tracking, starts the change
	// tracker. False with *err.
	bool open(std::string *err);
	void close();

	// A full backup into the image at image_path (sparse where the device
	// reads as zeros) with its manifest at image_path + ".json".
	backup_result full(const std::string &image_path);
	// An incremental backup against prev, the manifest of the previous
	// backup, whose image (at prev's snapshot) is base_image: the changed
	// extents go into incr_path (manifest incr_path + ".json"). When change
	// tracking was broken or records were lost since prev, or no tracker
	// ran, it makes a full backup into full_path instead and says why in
	// fallback_reason.
	backup_result incremental(const manifest &prev, const std::string &base_image,
				  const std::string &incr_path, const std::string &full_path);

	// Keeps a session on the device without change tracking, with its
	// threads lent, and calls held(id) once they attached; when held
	// returns, stops the session and removes the backing files. Empty, or
	// why the session could not be kept or ended cleanly.
	std::string hold(const std::function<void(int32_t id)> &held);

	change_tracker *tracker() { return tracker_.get(); }
	control &ctl() { return ctl_; }

      private:
	bool cancelled() const;
	backup_result run(const manifest *prev, const std::string &base_image, const std::string &incr_path,
			  const std::string &full_path);

	backup_options opt_;
	control ctl_;
	std::unique_ptr<change_tracker> tracker_;
	unsigned serial_ = 0;
};

} // namespace trn
