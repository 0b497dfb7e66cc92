// trnctl's backups into export files, and the held session.
//
// The files of a backup OUT: the image or incremental file OUT, its manifest
// OUT.json, and OUT.changes.json, the changes of the device after OUT's
// snapshot that the run received. Each is written beside its name
// (NAME.partial-PID), synced, and renamed over it only once the backup
// succeeded, the manifest last: a failed or interrupted run leaves the files
// of an earlier backup as they were and no partial file.
//
// Chains: an incremental backup continues exactly the backup whose manifest
// it names, or it is a full one and says why. A run claims the daemon's
// change-record stream (DIR/consumer) for its chain, whose id its changes
// file keeps with the daemon's instance and the claim's generation; a later
// run continues OUT only while the stream is still held by that chain in
// that generation (nobody else took records since), and marks OUT's changes
// consumed before it relies on them, so a second incremental backup against
// OUT is a full one.
#include "tools/trnctl/export.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agent/backup.h"
#include "agent/ufile.h"
#include "platform/syscalls.h"
#include "tools/trnctl/cli.h"
#include "tools/trnctl/host.h"
#include "tools/trnctl/interrupt.h"

using nlohmann::json;

namespace trnctl
{

namespace
{

// ---- files written beside their names and renamed over them ----

std::string partial_name(const std::string &path)
{
	return path + ".partial-" + std::to_string(getpid());
}

bool sync_dir(const std::string &path, std::string *err)
{
	std::string dir = dir_of(path);
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	bool ok = fd >= 0 && fsync(fd) == 0;
	if (!ok)
		*err = "cannot sync the directory " + dir + ": " + strerror(errno);
	if (fd >= 0)
		close(fd);
	return ok;
}

// Renames the synced file from over to, and syncs their directory.
bool publish(const std::string &from, const std::string &to, std::string *err)
{
	if (rename(from.c_str(), to.c_str())) {
		*err = "cannot rename " + from + " to " + to + ": " + strerror(errno);
		return false;
	}
	return sync_dir(to, err);
}

// Replaces path with text: written beside it, synced, renamed over it.
bool write_atomic(const std::string &path, const std::string &text, std::string *err)
{
	std::string tmp = partial_name(path);
	int fd = open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
	if (fd < 0) {
		*err = "cannot create " + tmp + ": " + strerror(errno);
		return false;
	}
	size_t done = 0;
	while (done < text.size()) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n <= 0) {
			*err = "cannot write " + tmp + ": " + strerror(n < 0 ? errno : ENOSPC);
			break;
		}
		done += (size_t)n;
	}
	if (done == text.size() && fsync(fd))
		*err = "cannot write " + tmp + " out: " + strerror(errno);
	if (close(fd) && err->empty())
		*err = "cannot write " + tmp + " out: " + strerror(errno);
	if (!err->empty() || !publish(tmp, path, err)) {
		unlink(tmp.c_str());
		return false;
	}
	return true;
}

// ---- the claim of the change-record stream ----

struct claim_state {
	std::string instance;
	uint64_t gen = 0;
	std::string holder;
};

// DIR/consumer: reads go through a fresh open each (the file changes under
// a handle); the claim's handle stays open while the run takes records,
// since the registration of this process ends with it.
class consumer
{
      public:
	~consumer()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	static bool read(claim_state *s, std::string *err)
	{
		std::ifstream in(mount() + "/consumer");
		if (!in) {
			*err = errno == ENOENT
				   ? "trnd at " + mount() + " keeps no claim of its change records (no " +
					 mount() + "/consumer): a gap in them cannot be ruled out"
				   : unreachable("consumer", errno);
			return false;
		}
		if (!(in >> s->instance >> s->gen >> s->holder)) {
			*err = "cannot read " + mount() + "/consumer";
			return false;
		}
		return true;
	}
	bool claim(const std::string &id, std::string *err)
	{
		if (fd_ < 0)
			fd_ = open((mount() + "/consumer").c_str(), O_WRONLY | O_CLOEXEC);
		std::string line = id + "\n";
		if (fd_ < 0 || write(fd_, line.data(), line.size()) != (ssize_t)line.size()) {
			*err =
			    "cannot claim the change records at " + mount() + "/consumer: " + strerror(errno);
			return false;
		}
		return true;
	}

      private:
	int fd_ = -1;
};

std::string new_chain_id()
{
	unsigned char rnd[8];
	if (getrandom(rnd, sizeof(rnd), 0) != (ssize_t)sizeof(rnd))
		for (size_t i = 0; i < sizeof(rnd); i++)
			rnd[i] =
			    (unsigned char)(std::chrono::steady_clock::now().time_since_epoch().count() >>
					    (8 * i));
	char hex[17];
	for (size_t i = 0; i < sizeof(rnd); i++)
		snprintf(hex + 2 * i, 3, "%02x", rnd[i]);
	return std::string("trnctl-") + hex;
}

// ---- the change history kept beside a backup ----

std::string changes_path(const std::string &output)
{
	return output + ".changes.json";
}

struct history {
	std::string daemon;	  // the daemon's instance
	uint64_t gen = 0;	  // the claim's generation after the run's claim
	std::string chain;	  // the chain's id
	std::string image_sha256; // of the backup it belongs to
	std::string consumed_by;  // the backup that continued it, or empty
	trn::change_epoch epoch;
};

std::string history_json(const history &h)
{
	json j;
	j["daemon"] = h.daemon;
	j["generation"] = h.gen;
	j["chain"] = h.chain;
	j["image_sha256"] = h.image_sha256;
	j["consumed_by"] = h.consumed_by;
	j["broken"] = h.epoch.broken;
	j["reason"] = h.epoch.reason;
	j["records"] = h.epoch.records;
	json ext = json::array();
	for (const trn::extent &x : h.epoch.changed.aligned(1, UINT64_MAX))
		ext.push_back({x.start, x.count});
	j["extents"] = ext;
	return j.dump() + "\n";
}

bool load_history(const std::string &path, history *h)
{
	std::ifstream in(path);
	try {
		if (!in)
			return false;
		json j;
		in >> j;
		h->daemon = j.at("daemon").get<std::string>();
		h->gen = j.at("generation").get<uint64_t>();
		h->chain = j.at("chain").get<std::string>();
		h->image_sha256 = j.at("image_sha256").get<std::string>();
		h->consumed_by = j.at("consumed_by").get<std::string>();
		h->epoch.broken = j.at("broken").get<bool>();
		h->epoch.reason = j.at("reason").get<std::string>();
		h->epoch.records = j.at("records").get<uint64_t>();
		for (auto &x : j.at("extents"))
			h->epoch.changed.add(x.at(0).get<uint64_t>(), x.at(1).get<uint64_t>());
		return true;
	} catch (const std::exception &) {
		return false;
	}
}

// Why the backup of prev cannot be continued in state s, or empty.
std::string continuity(const trn::manifest &prev, const history *h, const claim_state &s)
{
	if (!h)
		return "no change history was kept with the previous backup (" + changes_path(prev.output) +
		       ")";
	if (h->image_sha256 != prev.image_sha256)
		return "the change history " + changes_path(prev.output) + " is not that of the backup " +
		       prev.output;
	if (!h->consumed_by.empty())
		return "the change records since " + prev.output + " went to the backup " + h->consumed_by +
		       " already (an incremental backup continues the latest one of its chain)";
	if (h->daemon != s.instance)
		return "the daemon was restarted since the previous backup";
	if (h->gen != s.gen || h->chain != s.holder)
		return "another backup took the change records since " + prev.output;
	return "";
}

// Reads the whole snapshot device of session id into path; empty or why not.
std::string read_whole(int32_t id, const std::string &path)
{
	std::string dev = "/dev/trn" + std::to_string(id), err;
	trn::ufd in(sys_open(dev.c_str(), O_RDONLY));
	trn::ufd out(sys_open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644));
	if (!in.ok() || !out.ok())
		return "cannot open " + (in.ok() ? path : dev) + ": " + strerror(errno);
	long long size = sys_fsize(in.get());
	trn::user_buffer buf(1 << 20);
	for (long long off = 0; off < size; off += (long long)buf.size()) {
		if (interrupted())
			return "interrupted";
		size_t n = (size_t)std::min<long long>((long long)buf.size(), size - off);
		if (!trn::pread_all(in.get(), buf.data(), n, (uint64_t)off, dev, &err) ||
		    !trn::pwrite_all(out.get(), buf.data(), n, (uint64_t)off, path, &err))
			return err;
	}
	if (sys_fsync(out.get()) || !out.reset())
		return "cannot write " + path + " out: " + strerror(errno);
	return "";
}

// The message of an interrupted command that cleaned up; its exit status.
int interrupted_exit(const std::string &what)
{
	fprintf(stderr, "trnctl: interrupted by %s: %s\n", interrupt_name(), what.c_str());
	return interrupt_status();
}

} // namespace

int cmd_backup(const backup_args &a)
{
	// From here on a signal is a request to end cleanly: the engine asks
	// before it starts a session.
	signals_guard();
	device_line dev;
	std::string err;
	if (!find_device(a.device, &dev, &err))
		return fail(err);
	const std::string out = abs_path(a.out);
	const std::string backing = a.backing_dir.empty() ? dir_of(out) : abs_path(a.backing_dir);
	struct stat ost;
	if (stat(out.c_str(), &ost) == 0 && S_ISDIR(ost.st_mode))
		return fail(out + " is a directory: name the image or incremental file to write");
	std::string why = unwritable_dir(dir_of(out));
	if (!why.empty())
		return fail("cannot write the backup: " + why);
	why = unwritable_dir(backing);
	if (!why.empty())
		return fail("cannot keep the backing files: " + why);

	trn::manifest prev;
	bool have_prev = !a.incremental.empty();
	if (have_prev) {
		std::string text;
		if (!trn::read_text_file(abs_path(a.incremental), &text, &err) ||
		    !trn::manifest::from_json(text, &prev, &err))
			return fail("cannot read the manifest " + a.incremental + ": " + err);
	}

	const std::string staging = partial_name(out);
	const std::string also = a.also_full.empty() ? "" : abs_path(a.also_full);
	const std::string also_staging = also.empty() ? "" : partial_name(also);
	auto discard = [&] {
		unlink(staging.c_str());
		if (!also_staging.empty())
			unlink(also_staging.c_str());
	};

	// The chain: continued only from the state its history names.
	claim_state before, claimed;
	std::string chain_break;
	bool have_claim = consumer::read(&before, &chain_break);
	history prev_hist;
	bool have_hist = have_prev && load_history(changes_path(prev.output), &prev_hist);
	if (have_prev && have_claim)
		chain_break = continuity(prev, have_hist ? &prev_hist : nullptr, before);
	bool continues = have_prev && have_claim && chain_break.empty();
	const std::string chain = continues ? prev_hist.chain : new_chain_id();
	consumer claim;
	if (have_claim && (!claim.claim(chain, &err) || !consumer::read(&claimed, &err)))
		return fail(err);
	if (continues && (claimed.gen != before.gen || claimed.holder != chain)) {
		continues = false;
		chain_break = "another backup took the change records since " + prev.output;
	}
	// Its changes are this run's from now on: marked before they are relied on.
	history taken = prev_hist;
	if (continues) {
		taken.consumed_by = out;
		if (!write_atomic(changes_path(prev.output), history_json(taken), &err))
			return fail("cannot mark the change history of " + prev.output + " taken: " + err);
	}

	trn::backup_options bo;
	bo.device_path = "/dev/" + dev.name;
	bo.major = (int32_t)dev.major;
	bo.minor = (int32_t)dev.minor;
	bo.backing_dir = backing;
	bo.io_threads = a.io_threads;
	bo.progress_out = stderr;
	bo.write_manifest = false;
	bo.cancelled = [] { return interrupted() != 0; };
	std::string also_err;
	if (!also.empty())
		bo.after_lend = [&](int32_t id) { also_err = read_whole(id, also_staging); };
	trn::backup_agent agent(bo);
	if (!agent.open(&err)) {
		if (continues) {
			taken.consumed_by = "";
			write_atomic(changes_path(prev.output), history_json(taken), &err);
		}
		return fail(err);
	}
	trn::backup_result res;
	if (!have_prev) {
		res = agent.full(staging);
	} else {
		trn::change_epoch given;
		if (continues) {
			given = prev_hist.epoch;
		} else {
			given.broken = true;
			given.reason = chain_break;
		}
		agent.tracker()->merge_back(given);
		res = agent.incremental(prev, prev.output, staging, staging);
	}
	// The changes after this snapshot go with this backup for the next one;
	// a failed run gives what it took back to the backup it continued.
	agent.tracker()->stop();
	trn::change_epoch after = agent.tracker()->end_epoch();
	agent.close();
	claim_state end;
	bool end_ok = have_claim && consumer::read(&end, &err);
	if (res.ok && res.m.kind == "incremental" && (!end_ok || end.gen != claimed.gen)) {
		res.ok = false;
		res.error = "another process took change records during the backup, so the incremental "
			    "file may miss changes (the next backup will be a full one)";
	}
	if (res.ok && !also_err.empty()) {
		res.ok = false;
		res.error = "the whole snapshot could not be read into " + also + ": " + also_err;
	}
	res.m.output = out;
	history mine;
	mine.daemon = claimed.instance;
	mine.gen = claimed.gen;
	mine.chain = chain;
	mine.image_sha256 = res.m.image_sha256;
	mine.epoch = after;
	if (!have_claim) {
		mine.epoch.broken = true;
		mine.epoch.reason = chain_break;
	}
	std::string perr;
	if (res.ok &&
	    (!publish(staging, out, &perr) || (!also.empty() && !publish(also_staging, also, &perr)) ||
	     !write_atomic(changes_path(out), history_json(mine), &perr) ||
	     !write_atomic(out + ".json", res.m.to_json(), &perr))) {
		res.ok = false;
		res.error = perr;
	}
	if (!res.ok) {
		discard();
		if (continues) {
			taken.consumed_by = "";
			taken.epoch = after;
			std::string e2;
			write_atomic(changes_path(prev.output), history_json(taken), &e2);
		}
		if (interrupted())
			return interrupted_exit(
			    (res.m.session_id
				 ? "session trn" + std::to_string(res.m.session_id) + " stopped, "
				 : "") +
			    "the backing files and the partial output removed; " + out + " is as it was");
		return fail("backup of " + dev.name + " failed: " + res.error + with_driver_reason());
	}
	if (a.as_json) {
		printf("%s\n", res.m.to_json().c_str());
		return 0;
	}
	printf("%s backup of %s (trn%d) into %s\n", res.m.kind.c_str(), dev.name.c_str(), res.m.session_id,
	       out.c_str());
	if (!res.m.fallback_reason.empty())
		printf("  a full backup because %s\n", res.m.fallback_reason.c_str());
	printf("  read %llu bytes, %llu chunks copied, manifest %s.json\n",
	       (unsigned long long)res.m.bytes_read, (unsigned long long)res.m.chunks_copied, out.c_str());
	printf("  image_sha256 %s%s\n", res.m.image_sha256.c_str(),
	       res.m.kind == "incremental" ? " (the image once the file is applied)" : "");
	return 0;
}

int cmd_hold(const std::string &device, int io_threads, const std::string &backing_dir)
{
	device_line dev;
	std::string err;
	if (!find_device(device, &dev, &err))
		return fail(err);
	const std::string backing = abs_path(backing_dir.empty() ? "." : backing_dir);
	std::string why = unwritable_dir(backing);
	if (!why.empty())
		return fail("cannot keep the backing files: " + why +
			    " (name a directory with --backing-dir)");
	signals_guard();
	trn::backup_options bo;
	bo.device_path = "/dev/" + dev.name;
	bo.major = (int32_t)dev.major;
	bo.minor = (int32_t)dev.minor;
	bo.backing_dir = backing;
	bo.io_threads = io_threads;
	bo.change_tracking = false;
	bo.cancelled = [] { return interrupted() != 0; };
	trn::backup_agent agent(bo);
	if (!agent.open(&err))
		return fail(err);
	int32_t held = 0;
	bool gone = false;
	std::string failure = agent.hold([&](int32_t id) {
		held = id;
		printf("trn%d %s/trn%d held on %s\n", id, mount().c_str(), id, dev.name.c_str());
		fprintf(
		    stderr,
		    "trnctl: session trn%d keeps the snapshot of %s; `trnctl attach %d` gives a loop device "
		    "over it; interrupt (Ctrl-C) to end it\n",
		    id, dev.name.c_str(), id);
		fflush(stdout);
		// Until a signal, or until someone else stopped the session.
		std::string node = mount() + "/trn" + std::to_string(id);
		struct stat st;
		while (!interrupted() && stat(node.c_str(), &st) == 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		if (!interrupted())
			gone = true;
	});
	agent.close();
	if (!failure.empty() && failure != "interrupted")
		return fail("hold of " + dev.name + (held ? " (trn" + std::to_string(held) + ")" : "") +
			    ": " + failure + with_driver_reason());
	if (!held)
		return interrupted_exit("no session was kept");
	if (gone)
		return fail("session trn" + std::to_string(held) + " was stopped by another command");
	printf("stopped trn%d\n", held);
	return 0;
}

} // namespace trnctl
