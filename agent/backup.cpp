// The backup engine.
#include "agent/backup.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "agent/agent_thread.h"
#include "agent/errors.h"
#include "agent/incremental.h"
#include "agent/sha256.h"
#include "agent/ufile.h"
#include "platform/hold.h"
#include "platform/syscalls.h"

namespace trn
{

namespace
{

// Sector counts become bytes through this: an extent of start 8 and count 8 is 4096 bytes at
// offset 4096.
const uint64_t sector_size = 512;
// Two uses depend on this value. read_full() leaves an all-zero block of this size out of the
// image, and read_incremental() asks for extents aligned to 4096 / 512 = 8 sectors. run() insists
// that the read size is a multiple of it, so blocks keep their device alignment from one read to
// the next.
const size_t zero_block = 4096; // granularity of the image's holes

// A session as the listing shows it.
struct session_state {
	bool found = false;
	bool failed = false;
	uint64_t changed_blocks = 0;
};

// Looks id up in the driver's listing; session_begin() uses it to tell a late session from a
// vanished one, session_end() to read the final error state and the copy count.
session_state query_session(control &ctl, int32_t id)
{
	session_state st;
	std::vector<session_list> recs(16);
	int32_t n = 0;
	// Sixteen entries are enough for the usual case; the array grows only when the driver counts
	// more sessions than that.
	if (ctl.count(n).ok() && n > 16)
		recs.resize((size_t)n);
	if (!ctl.list((int32_t)recs.size(), recs).ok())
		return st;
	for (const auto &s : recs) {
		// Entries the driver did not fill stay zeroed, so their id reads as 0. Without the
		// block_size test such an entry could pass for session 0.
		if (s.id == id && s.block_size) {
			st.found = true;
			st.failed = s.error != 0;
			st.changed_blocks = s.changed_blocks;
		}
	}
	return st;
}

std::string session_reason(control &ctl, int32_t id)
{
	get_string gs{};
	gs.id = id;
	if (!ctl.session_error(gs).ok())
		return "(its reason could not be read)";
	// The terminator is forced before the array is treated as a C string, so a reason that fills
	// the whole array cannot run past its end.
	gs.string[sizeof(gs.string) - 1] = 0;
	return gs.string[0] ? gs.string : "(no reason given)";
}

bool all_zero(const unsigned char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i])
			return false;
	return true;
}

// Joins a seconds and nanoseconds pair into one count: 2 s and 5 ns give 2000000005.
uint64_t ns_of(uint64_t sec, uint64_t nsec)
{
	return sec * 1000000000ull + nsec;
}

// Reads [off, off + len) of the snapshot device into buf; on failure names
// the device and offset. A cancelled backup reads nothing more.
bool read_snapshot(int fd, const std::string &dev, unsigned char *buf, size_t len, uint64_t off,
		   const backup_options &opt, std::string *err)
{
	// Asked before each read, so a cancel takes effect after at most one more read of
	// opt.read_size bytes.
	if (opt.cancelled && opt.cancelled()) {
		*err = "interrupted";
		return false;
	}
	return pread_all(fd, buf, len, off, dev, err);
}

// What the read phase produced.
struct read_out {
	// Empty means the read phase succeeded; run() tests this string because the readers return
	// nothing.
	std::string error;
	uint64_t size = 0;
	uint64_t bytes_read = 0;
	double seconds = 0;
	std::string sha256;	  // of the output file
	std::string image_sha256; // of the device image
	uint64_t extents = 0;
};

// Opens the snapshot device dev for reading into fd and records its size in
// out; false with out->error when either fails.
bool open_snapshot(const std::string &dev, ufd *fd, read_out *out)
{
	// fd belongs to the caller, so the device stays open after this returns and closes when the
	// caller's ufd goes out of scope.
	fd->reset(sys_open(dev.c_str(), O_RDONLY));
	if (!fd->ok()) {
		out->error = "cannot open " + dev + ": " + strerror(errno);
		return false;
	}
	long long size = sys_fsize(fd->get());
	if (size < 0) {
		out->error = "cannot size " + dev + ": " + strerror(errno);
		return false;
	}
	out->size = (uint64_t)size;
	return true;
}

// Full: the whole device into a sparse image.
void read_full(const std::string &dev, const std::string &image, const backup_options &opt, read_out *out)
{
	ufd fd;
	if (!open_snapshot(dev, &fd, out))
		return;
	// O_TRUNC matters for the holes: skipped blocks are not written, so bytes left from an older
	// image would otherwise show through.
	ufd img(sys_open(image.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644));
	if (!img.ok()) {
		out->error = "cannot create " + image + ": " + strerror(errno);
		return;
	}
	user_buffer buf(opt.read_size);
	if (!buf) {
		out->error =
		    "out of user memory for a read buffer of " + std::to_string(opt.read_size) + " bytes";
		return;
	}
	sha256 h;
	progress bar(opt.progress_out, opt.progress, "full " + dev, out->size);
	auto t0 = std::chrono::steady_clock::now();
	uint64_t written_end = 0;
	// Steps by the full read size while n is cut for the last read. A 2.5 MiB device with 1 MiB
	// reads gives 1 MiB, 1 MiB and 512 KiB.
	for (uint64_t off = 0; off < out->size; off += opt.read_size) {
		size_t n = (size_t)std::min<uint64_t>(opt.read_size, out->size - off);
		if (!read_snapshot(fd.get(), dev, buf.data(), n, off, opt, &out->error))
			return;
		out->bytes_read += n;
		// The hash takes in the zero blocks too, before any are skipped, since a hole reads back
		// as zeros and must count in the image's digest.
		h.update(buf.data(), n);
		// Write the runs of blocks that are not all zero; holes stay holes.
		size_t i = 0;
		// i marks the start of a run and j its end. With a 10240-byte device whose data lies only
		// in bytes 4096 to 8191, the first block moves i to 4096, j stops at 8192 on the zero
		// tail, and one write of 4096 bytes goes to offset 4096. Runs end with the buffer, so data
		// that spans two reads takes two writes.
		while (i < n) {
			size_t b = std::min(zero_block, n - i);
			if (all_zero(buf.data() + i, b)) {
				i += b;
				continue;
			}
			size_t j = i;
			while (j < n) {
				size_t c = std::min(zero_block, n - j);
				if (all_zero(buf.data() + j, c))
					break;
				j += c;
			}
			if (!pwrite_all(img.get(), buf.data() + i, j - i, off + i, image, &out->error))
				return;
			// An offset in the device, not in the buffer; it stays behind when the blocks that
			// follow are zero, which is how the trailing hole is noticed below.
			written_end = off + j;
			i = j;
		}
		bar.update(out->bytes_read);
	}
	// A trailing hole still needs the image to reach the device's size.
	if (written_end < out->size) {
		// Falling short of the size means the last block was zero, so zeros over its last sector
		// change no data. For the 10240-byte device above, written_end is 8192 and 512 zero bytes
		// at offset 9728 give the file its full length. Reusing buf is fine here, as its contents
		// were already hashed and written.
		memset(buf.data(), 0, sector_size);
		if (!pwrite_all(img.get(), buf.data(), sector_size, out->size - sector_size, image,
				&out->error))
			return;
	}
	bar.finish();
	out->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	// Both the sync and the close must succeed before the hashes are filled in, because either can
	// be the first to report a failed write.
	if (sys_fsync(img.get()) != 0 || !img.reset()) {
		out->error = "cannot write " + image + " out: " + strerror(errno);
		return;
	}
	// One digest serves both fields: the sparse file reads back as exactly the bytes of the
	// device.
	out->image_sha256 = out->sha256 = h.hex();
}

// The SHA-256 of a whole file.
bool file_sha256(const std::string &path, std::string *hex, uint64_t *size, std::string *err)
{
	ufd fd(sys_open(path.c_str(), O_RDONLY));
	if (!fd.ok()) {
		*err = "cannot open " + path + ": " + strerror(errno);
		return false;
	}
	long long n = sys_fsize(fd.get());
	if (n < 0) {
		*err = "cannot size " + path + ": " + strerror(errno);
		return false;
	}
	const size_t block = 1 << 20;
	user_buffer buf(block);
	if (!buf) {
		*err = "out of user memory";
		return false;
	}
	sha256 h;
	// The size was taken once above, so bytes appended to the file meanwhile are not hashed.
	for (uint64_t off = 0; off < (uint64_t)n; off += block) {
		size_t len = (size_t)std::min<uint64_t>(block, (uint64_t)n - off);
		if (!pread_all(fd.get(), buf.data(), len, off, path, err))
			return false;
		h.update(buf.data(), len);
	}
	*hex = h.hex();
	// size may be null when the caller wants just the digest, as read_incremental() does.
	if (size)
		*size = (uint64_t)n;
	return true;
}

// Incremental: the changed extents into the incremental file. The base
// image must be the previous snapshot's (base_sha256); the target hash is
// that of the base with the extents laid over it.
void read_incremental(const std::string &dev, const extent_set &changed, const std::string &base_image,
		      const std::string &base_sha256, const std::string &incr, const backup_options &opt,
		      read_out *out)
{
	ufd fd;
	if (!open_snapshot(dev, &fd, out))
		return;
	incr_header h;
	h.device_size = out->size;
	// The extents come in sectors and are stored in bytes. The second argument is the device's
	// size in sectors, the limit for the aligned extents.
	for (const extent &e : changed.aligned(zero_block / sector_size, out->size / sector_size))
		h.extents.push_back({e.start * sector_size, e.count * sector_size});
	h.base_sha256 = base_sha256;
	// The target hash is not known until the extents have been laid over the base. These 64
	// characters hold its place, as long as a SHA-256 in hex, so that the header has its final
	// length and the data can be placed behind it.
	h.target_sha256 = std::string(64, '0');
	std::string head;
	if (!incr_encode(h, &head, &out->error))
		return;
	// Opened for reading as well, because incr_hash() reads the extents back from this file.
	ufd inc(sys_open(incr.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644));
	if (!inc.ok()) {
		out->error = "cannot create " + incr + ": " + strerror(errno);
		return;
	}
	// The same buffer later carries the encoded header, which can outgrow one read when there are
	// many extents; hence the larger of the two sizes.
	user_buffer buf(std::max(opt.read_size, head.size()));
	if (!buf) {
		out->error = "out of user memory for a read buffer";
		return;
	}
	uint64_t total = 0;
	for (const auto &e : h.extents)
		total += e.length;
	progress bar(opt.progress_out, opt.progress, "incremental " + dev, total);
	auto t0 = std::chrono::steady_clock::now();
	// Extent data is packed without gaps behind the header, in header order. With extents of 4096
	// and 8192 bytes, the second starts at head.size() + 4096, wherever it lies on the device.
	uint64_t pos = head.size();
	for (const auto &e : h.extents) {
		for (uint64_t done = 0; done < e.length; done += opt.read_size) {
			size_t n = (size_t)std::min<uint64_t>(opt.read_size, e.length - done);
			if (!read_snapshot(fd.get(), dev, buf.data(), n, e.offset + done, opt, &out->error) ||
			    !pwrite_all(inc.get(), buf.data(), n, pos, incr, &out->error))
				return;
			pos += n;
			out->bytes_read += n;
			bar.update(out->bytes_read);
		}
	}
	bar.finish();
	out->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	out->extents = h.extents.size();

	// The target: the base with the extents laid over it.
	ufd base(sys_open(base_image.c_str(), O_RDONLY));
	if (!base.ok()) {
		out->error = "cannot open the base image " + base_image + ": " + strerror(errno);
		return;
	}
	long long bsize = sys_fsize(base.get());
	// The sizes must match before hashing, since the target is the base with some ranges replaced
	// and cannot be longer or shorter than it.
	if (bsize < 0 || (uint64_t)bsize != out->size) {
		out->error = "the base image " + base_image + " holds " + std::to_string(bsize) +
			     " bytes, the device " + std::to_string(out->size);
		return;
	}
	std::string bhex, thex;
	h.data_offset = head.size();
	// Works out two digests: bhex of the base as it stands and thex of the base with the extents
	// laid over it. Neither file is changed by the comparison that follows.
	if (!incr_hash(base.get(), base_image, inc.get(), incr, h, buf.data(), opt.read_size, &bhex, &thex,
		       &out->error))
		return;
	// Extents apply only to the exact image they were collected against. On a mismatch the
	// function leaves before the header is rewritten, so the output still carries the placeholder
	// hash.
	if (bhex != base_sha256) {
		out->error =
		    "the base image " + base_image + " is not the previous backup's image (SHA-256 differs)";
		return;
	}
	out->image_sha256 = h.target_sha256 = thex;
	// Encodes the header again with the real target hash. It has to come out as long as the first
	// one, because extent data already starts right behind it.
	if (!incr_encode(h, &head, &out->error))
		return;
	memcpy(buf.data(), head.data(), head.size());
	if (!pwrite_all(inc.get(), buf.data(), head.size(), 0, incr, &out->error))
		return;
	if (sys_fsync(inc.get()) != 0 || !inc.reset()) {
		out->error = "cannot write " + incr + " out: " + strerror(errno);
		return;
	}
	// The header was written last but sits first in the file, so the digest cannot be built up
	// while writing and the finished file is read again. A failure here reaches run() through
	// out->error.
	file_sha256(incr, &out->sha256, nullptr, &out->error);
}

} // namespace

// The process id keeps apart the backing files of two processes on one device, and the serial
// those of successive sessions in one process. Device 8:17, process 4321 and serial 3 give
// "trn8.17-4321-3".
std::string base_name(const backup_options &opt, unsigned serial)
{
	return "trn" + std::to_string(opt.major) + "." + std::to_string(opt.minor) + "-" +
	       std::to_string(sys_getpid()) + "-" + std::to_string(serial);
}

// After a true return the caller must call session_end(), even when ls->failure is set, because
// the threads still have to be joined and the backing files removed. After false there is nothing
// to end.
bool session_begin(control &ctl, const backup_options &opt, const std::string &base, live_session *ls)
{
	std::string dir = opt.backing_dir;
	// Trailing slashes go, but a lone "/" stays, and the path below then uses an empty prefix:
	// "/data//" gives "/data/" + base, and "/" gives "/" + base rather than a double slash.
	while (dir.size() > 1 && dir.back() == '/')
		dir.pop_back();
	int mode = USER_SPACE_FILE | (opt.change_tracking ? CHANGE_TRACKING : 0);
	ls->req = make_start_request(opt.major, opt.minor, mode, (dir == "/" ? "" : dir) + "/" + base,
				     opt.device_path, opt.bfree);
	snprintf(ls->req.device_name, sizeof(ls->req.device_name), "%s", opt.device_path.c_str());
	result r = ctl.start(ls->req);
	if (!r.ok()) {
		ls->failure =
		    "cannot start a session on " + opt.device_path + ": " + result_text(IOCTL_START_TN2, r);
		if (ls->req.id == -2)
			ls->failure += " (its backing file is in use by another session)";
		return false;
	}
	ls->started = true;
	// The driver hands out the id in the request it returns, so the id and the snapshot device's
	// name are known only after the start succeeded.
	const int32_t id = ls->id = ls->req.id;
	ls->dev = "/dev/trn" + std::to_string(id);

	lend_options lo;
	lo.dir = dir;
	lo.base = base;
	lo.threads = opt.io_threads;
	lo.buffer_size = opt.buffer_size;
	std::string lerr;
	bool lent = ls->lender.start(id, lo, &lerr);
	if (!lent) {
		// No thread will come: the driver fails the queued work and stops.
		ctl.no_thread_shutdown(id);
		ls->failure = lerr;
		return true;
	}
	// This first wait is kept apart from those below: if no thread attaches, the session may be
	// gone already, and the listing decides whether it still needs a shutdown.
	r = ctl.thread_wait(id);
	if (!r.ok()) {
		session_state st = query_session(ctl, id);
		if (!st.found) {
			ls->failure =
			    "session trn" + std::to_string(id) + " vanished before an I/O thread attached";
		} else {
			ctl.no_thread_shutdown(id);
			ls->failure = "no I/O thread attached to session trn" + std::to_string(id) +
				      " in time; the session was shut down";
		}
	} else {
		// Every other thread that entered its lend attaches too: wait for
		// each, so that no lend is still on its way in when the session is
		// stopped (it would find no session, and the driver logs that).
		for (int more = ls->lender.wait_entered() - 1; more > 0; more--) {
			hold_point("agent.backup.more_threads");
			if (!ctl.thread_wait(id).ok()) {
				ls->failure = "an I/O thread of session trn" + std::to_string(id) +
					      " did not attach in time";
				break;
			}
		}
	}
	// Also set when only a later thread failed to attach; it makes session_end() add the setup
	// errors of the threads to the failure text.
	ls->no_threads = !ls->failure.empty();
	return true;
}

// Appends to *failure instead of replacing it, so the caller passes in what went wrong before. A
// session that failed turns an otherwise finished read into a failed backup.
void session_end(control &ctl, live_session *ls, uint64_t *chunks_copied, uint64_t *backing_bytes,
		 std::string *failure)
{
	// Success is declared only by a session that is still healthy.
	session_state st = query_session(ctl, ls->id);
	if (st.found) {
		if (chunks_copied)
			*chunks_copied = st.changed_blocks;
		if (st.failed) {
			// The session's own reason goes first and the earlier failure into brackets, because a
			// read error is often just the result of the session having failed.
			std::string why = "session trn" + std::to_string(ls->id) +
					  " failed: " + session_reason(ctl, ls->id);
			*failure = failure->empty() ? why : why + " (" + *failure + ")";
		}
		// A failed session is stopped too. The error state and the copy count were read
		// beforehand, as the listing may no longer show the session after this.
		snap_shot_request sreq{};
		sreq.id = ls->id;
		result r = ctl.stop(sreq);
		if (!r.ok()) {
			std::string why = "cannot stop session trn" + std::to_string(ls->id) + ": " +
					  result_text(IOCTL_STOP_TN, r);
			*failure = failure->empty() ? why : *failure + "; " + why;
		}
	}
	// Joined after the stop, since the lent threads serve the session for as long as it runs.
	ls->lender.join();
	if (ls->no_threads)
		for (const auto &t : ls->lender.threads())
			if (!t.setup_error.empty())
				*failure += "; I/O thread " + std::to_string(t.k) + ": " + t.setup_error;
	// The files are measured before remove_files() deletes them. One that cannot be opened or
	// sized adds nothing, and the sum is added to *backing_bytes, so the caller starts it at zero.
	for (const auto &f : ls->lender.files()) {
		ufd fd(sys_open(f.c_str(), O_RDONLY));
		long long n = fd.ok() ? sys_fsize(fd.get()) : -1;
		if (n > 0 && backing_bytes)
			*backing_bytes += (uint64_t)n;
	}
	std::string rerr;
	if (!ls->lender.remove_files(&rerr))
		*failure = failure->empty() ? rerr : *failure + "; " + rerr;
	ls->started = false;
}

// The keys here and in from_json() must stay the same, as the parser requires each one. The
// ordered type writes them in the order they are set.
std::string manifest::to_json() const
{
	nlohmann::ordered_json j;
	j["kind"] = kind;
	j["device"] = device;
	j["major"] = major;
	j["minor"] = minor;
	j["size"] = size;
	j["session_id"] = session_id;
	j["snapshot_time"] = snapshot_time;
	j["freeze_call_ns"] = freeze_call_ns;
	j["frozen_ns"] = frozen_ns;
	j["chunks_copied"] = chunks_copied;
	j["backing_bytes"] = backing_bytes;
	j["tracking_unbroken"] = tracking_unbroken;
	j["change_records"] = change_records;
	j["output"] = output;
	j["sha256"] = sha256;
	j["image_sha256"] = image_sha256;
	j["base_sha256"] = base_sha256;
	j["extents"] = extents;
	j["bytes_read"] = bytes_read;
	j["read_seconds"] = read_seconds;
	j["io_threads"] = io_threads;
	j["fallback_reason"] = fallback_reason;
	return j.dump(2) + "\n";
}

bool manifest::from_json(const std::string &text, manifest *m, std::string *err)
{
	// at() throws on a missing key and get() on a value of the wrong type; both end in the handler
	// below. Parsing goes into a local r, so *m is left as it was on failure.
	try {
		auto j = nlohmann::json::parse(text);
		manifest r;
		r.kind = j.at("kind").get<std::string>();
		r.device = j.at("device").get<std::string>();
		r.major = j.at("major").get<uint64_t>();
		r.minor = j.at("minor").get<uint64_t>();
		r.size = j.at("size").get<uint64_t>();
		r.session_id = j.at("session_id").get<int32_t>();
		r.snapshot_time = j.at("snapshot_time").get<uint64_t>();
		r.freeze_call_ns = j.at("freeze_call_ns").get<uint64_t>();
		r.frozen_ns = j.at("frozen_ns").get<uint64_t>();
		r.chunks_copied = j.at("chunks_copied").get<uint64_t>();
		r.backing_bytes = j.at("backing_bytes").get<uint64_t>();
		r.tracking_unbroken = j.at("tracking_unbroken").get<bool>();
		r.change_records = j.at("change_records").get<uint64_t>();
		r.output = j.at("output").get<std::string>();
		r.sha256 = j.at("sha256").get<std::string>();
		r.image_sha256 = j.at("image_sha256").get<std::string>();
		r.base_sha256 = j.at("base_sha256").get<std::string>();
		r.extents = j.at("extents").get<uint64_t>();
		r.bytes_read = j.at("bytes_read").get<uint64_t>();
		r.read_seconds = j.at("read_seconds").get<double>();
		r.io_threads = j.at("io_threads").get<int>();
		r.fallback_reason = j.at("fallback_reason").get<std::string>();
		*m = r;
		return true;
	} catch (const std::exception &e) {
		*err = std::string("not a backup manifest: ") + e.what();
		return false;
	}
}

backup_agent::backup_agent(backup_options opt) : opt_(std::move(opt)) {}

bool backup_agent::cancelled() const
{
	return opt_.cancelled && opt_.cancelled();
}

// Unlike run(), it takes no part in the tracker's epochs: the session is started with tracking off
// on a copy of the options, leaving opt_ as it was for later backups.
std::string backup_agent::hold(const std::function<void(int32_t id)> &held)
{
	if (ctl_.fd() < 0)
		return "the agent is not open";
	if (cancelled())
		return "interrupted";
	backup_options o = opt_;
	o.change_tracking = false;
	live_session ls;
	if (!session_begin(ctl_, o, base_name(o, ++serial_), &ls))
		return ls.failure;
	std::string failure = ls.failure;
	if (failure.empty() && !cancelled())
		held(ls.id);
	session_end(ctl_, &ls, nullptr, nullptr, &failure);
	return failure;
}

backup_agent::~backup_agent()
{
	close();
}

// A tracker that does not start undoes the whole open, so the agent is left closed rather than
// open without the tracking that was asked for.
bool backup_agent::open(std::string *err)
{
	if (!ctl_.open()) {
		*err = std::string("cannot open ") + TRN_CTL_PATH + ": " + strerror(errno);
		return false;
	}
	if (opt_.change_tracking) {
		tracker_ = std::make_unique<change_tracker>((uint64_t)opt_.major, (uint64_t)opt_.minor);
		if (!tracker_->start(err)) {
			tracker_.reset();
			ctl_.close();
			return false;
		}
	}
	return true;
}

void backup_agent::close()
{
	// The tracker is stopped while the control handle is still open. Resetting the pointer lets
	// the destructor call close() again after an explicit one.
	if (tracker_)
		tracker_->stop();
	tracker_.reset();
	ctl_.close();
}

backup_result backup_agent::full(const std::string &image_path)
{
	return run(nullptr, "", "", image_path);
}

backup_result backup_agent::incremental(const manifest &prev, const std::string &base_image,
					const std::string &incr_path, const std::string &full_path)
{
	return run(&prev, base_image, incr_path, full_path);
}

// Shared by full() and incremental(); a null prev asks for a full backup, and then base_image and
// incr_path are not used.
backup_result backup_agent::run(const manifest *prev, const std::string &base_image,
				const std::string &incr_path, const std::string &full_path)
{
	backup_result res;
	manifest &m = res.m;
	m.device = opt_.device_path;
	m.major = (uint64_t)opt_.major;
	m.minor = (uint64_t)opt_.minor;
	m.io_threads = opt_.io_threads;

	// A read size of 0 would keep the read loops from advancing, and one that is no multiple of
	// 4096 would shift the zero blocks off their device alignment.
	if (opt_.read_size == 0 || opt_.read_size % zero_block) {
		res.error = "the read size must be a positive multiple of 4096, not " +
			    std::to_string(opt_.read_size);
		return res;
	}
	if (opt_.backing_dir.empty() || opt_.backing_dir[0] != '/') {
		res.error = "the backing-file directory must be an absolute path: '" + opt_.backing_dir + "'";
		return res;
	}
	if (ctl_.fd() < 0) {
		res.error = "the agent is not open";
		return res;
	}

	// Empty as long as an incremental is still possible. These reasons are known before the
	// session starts; a broken epoch can add another later.
	std::string fallback;
	if (prev) {
		if (!tracker_)
			fallback = "change tracking is off";
		else if (!tracker_->running())
			fallback = "the change-record drain is not running";
		else if (prev->major != m.major || prev->minor != m.minor)
			fallback = "the previous backup is of another device";
		else if (prev->image_sha256.size() != 64)
			fallback = "the previous manifest names no image SHA-256";
	}
	// Does not depend on prev: a full backup closes an epoch as well, which gives the next
	// incremental a starting point.
	bool tracking = tracker_ && tracker_->running();
	if (tracking) {
		// A break is reported only by a fetch, and the start below begins a
		// new tracking period that clears it: learn of it now.
		if (!tracker_->drain(ctl_)) {
			res.error = "the change-record drain stopped";
			return res;
		}
		tracker_->begin_epoch();
	}
	bool epoch_ended = false;
	change_epoch epoch;
	// Gives the tracker back what a failed backup took from it.
	auto fail = [&](const std::string &why) {
		// Which call is right depends on how far the epoch got. Once end_epoch() has handed the
		// changes over, they must be merged back or the next incremental would miss them; before
		// that, the epoch opened by begin_epoch() is simply dropped.
		if (tracking) {
			if (epoch_ended)
				tracker_->merge_back(epoch);
			else
				tracker_->abandon_epoch();
		}
		res.ok = false;
		res.error = why;
		return res;
	};

	if (cancelled())
		return fail("interrupted");
	live_session ls;
	if (!session_begin(ctl_, opt_, base_name(opt_, ++serial_), &ls))
		return fail(ls.failure);
	const int32_t id = ls.id;
	m.session_id = id;
	m.snapshot_time = ls.req.time;
	m.freeze_call_ns = ns_of(ls.req.sec_get_freez, ls.req.nsec_get_freez);
	m.frozen_ns = ns_of(ls.req.sec_froze, ls.req.nsec_froze);
	const std::string &dev = ls.dev;
	std::string failure = ls.failure;
	if (failure.empty() && cancelled())
		failure = "interrupted";
	if (failure.empty() && opt_.after_lend)
		opt_.after_lend(id);
	if (failure.empty() && tracking) {
		// Records still queued in the driver are fetched first, so that they are counted before
		// the epoch is closed. The result holds the extents that read_incremental() copies.
		if (!tracker_->drain(ctl_))
			failure = "the change-record drain stopped";
		epoch = tracker_->end_epoch();
		epoch_ended = true;
	}
	bool incremental = prev && fallback.empty();
	// The session is already running at this point, so a broken history costs no restart: the same
	// snapshot is read in full instead.
	if (incremental && epoch.broken) {
		fallback = epoch.reason;
		incremental = false;
	}
	if (prev && !incremental && fallback.empty())
		fallback = "no change history since the previous backup";
	m.kind = incremental ? "incremental" : "full";
	m.fallback_reason = prev ? fallback : "";
	m.output = incremental ? incr_path : full_path;
	m.change_records = epoch.records;
	if (incremental)
		m.base_sha256 = prev->image_sha256;

	read_out ro;
	if (failure.empty()) {
		// Only a companion-agent thread may read the snapshot device: an
		// invalid session answers it with errors, never a best-effort image.
		std::thread reader = start_agent_thread("orbread", [&] {
			if (incremental)
				read_incremental(dev, epoch.changed, base_image, prev->image_sha256,
						 incr_path, opt_, &ro);
			else
				read_full(dev, full_path, opt_, &ro);
		});
		// The lambda works on ro, epoch and other locals by reference, so the thread must be
		// finished before ro is read or this function returns.
		reader.join();
		m.size = ro.size;
		m.bytes_read = ro.bytes_read;
		m.read_seconds = ro.seconds;
		m.sha256 = ro.sha256;
		m.image_sha256 = ro.image_sha256;
		m.extents = ro.extents;
	}

	if (failure.empty() && !ro.error.empty())
		failure = ro.error;
	// Drained once more after the read, so that a break during the backup itself shows in
	// tracking_unbroken.
	if (failure.empty() && tracking) {
		if (!tracker_->drain(ctl_))
			failure = "the change-record drain stopped";
		m.tracking_unbroken = !tracker_->current_broken(nullptr);
	}
	// Runs whether or not the read succeeded, and before success is decided, because it can add a
	// failure of its own.
	session_end(ctl_, &ls, &m.chunks_copied, &m.backing_bytes, &failure);
	if (!failure.empty())
		return fail(failure);

	std::string merr;
	// Written last, when the session has ended cleanly and the figures are final. If it cannot be
	// written the backup counts as failed and the changes go back to the tracker.
	if (opt_.write_manifest && !write_text_file(m.output + ".json", m.to_json(), &merr))
		return fail(merr);
	res.ok = true;
	return res;
}

} // namespace trn
