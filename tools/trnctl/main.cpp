// trnctl: the reference agent's command line for a running trnd.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "agent/changes.h"
#include "agent/errors.h"
#include "agent/incremental.h"
#include "agent/repo_backup.h"
#include "agent/trn_agent.h"
#include "control/trndriver.h"
#include "platform/syscalls.h"
#include "repository/repository.h"
#include "tools/trnctl/cli.h"
#include "tools/trnctl/export.h"
#include "tools/trnctl/host.h"
#include "tools/trnctl/interrupt.h"
#ifdef TRNCTL_MOUNT
#include "tools/trnctl/mount_cmds.h"
#endif
#include "tools/trnctl/repo_cmds.h"
#include "tools/trnctl/stream.h"
#include "tools/trnd/loop.h"

using nlohmann::json;
using namespace trnctl;

namespace
{

// Reads the command line in one pass, then hands the chosen command to a handler whose return
// value becomes the exit status. Handlers that query or change sessions open a trn::control of
// their own, make their calls through it and turn a failed result into text for fail. The mount
// directory is shared state that device paths are built from, so options are parsed in full before
// a handler runs. Signals are taken from the start of main, but among the handlers here only the
// repository backup switches to noting them, and it then has to poll interrupted() to stop early.
// Results go to stdout, while notes and warnings go to stderr, so that scripts can read the
// output.
const char *const usage =
    "usage: trnctl [--mount DIR] COMMAND [ARGS]\n"
    "  version                              the driver's version\n"
    "  list [--json]                        sessions, their devices, state and error text\n"
    "  backup DEVICE OUT [--incremental MANIFEST] [--io-threads N] [--backing-dir DIR] [--json]\n"
    "         [--also-full IMAGE]           a full image of DEVICE (a name of DIR/devices) into OUT,\n"
    "                                       or the changes since the backup of MANIFEST; --also-full\n"
    "                                       reads the whole snapshot into IMAGE too (a check)\n"
    "  hold DEVICE [--io-threads N] [--backing-dir DIR]\n"
    "                                       keeps a snapshot of DEVICE (DIR/trnN) until interrupted;\n"
    "                                       backing files in DIR (default the current directory)\n"
    "  backup DEVICE --repo DIR [--machine M] [--io-threads N] [--json]\n"
    "                                       a restore point of DEVICE in the repository at DIR\n"
    "                                       (or ceph:POOL/NS): incremental when the repository's\n"
    "                                       change-record journal proves what changed since the\n"
    "                                       device's latest point, else a resync; the device is\n"
    "                                       MACHINE/DEVICE there (MACHINE: --machine or the host name)\n"
    "  apply INCREMENTAL IMAGE              applies an incremental file to the previous image\n"
    "  attach N [--rw]                      a loop device over DIR/trnN (read-only unless --rw)\n"
    "  detach N                             detaches it\n"
    "  stop N                               stops session N\n"
    "  error N                              the error text of session N\n"
    "  records [--json]                     fetches the queued change records\n"
    "  locks                                the driver lists its locks in the daemon's log\n"
    "  unload                               stops every session and change tracking\n"
    "  mount --repo DIR POINT MOUNTPOINT    the point's file system mounted read-only, unrestored\n"
    "  umount MOUNTPOINT                    unmounts it and ends its server\n"
    "  --mount DIR names the daemon (default /run/trn)\n";

// Accepts a whole decimal number in the driver's id range and writes *id only on success. "12"
// gives 12, while "12x", "0" and "255" are refused.
bool parse_id(const std::string &s, int32_t *id)
{
	char *end;
	long v = strtol(s.c_str(), &end, 10);
	// strtol stops at the first character it cannot use, so a non-zero *end means trailing text. A
	// number too large for long comes back as LONG_MAX or LONG_MIN, which the range test refuses.
	if (s.empty() || *end || v < 1 || v > 254)
		return false;
	*id = (int32_t)v;
	return true;
}

// ---- commands ----

int cmd_version()
{
	trn::control ctl;
	std::string err;
	if (!open_ctl(ctl, &err))
		return fail(err);
	version_info vi{};
	trn::result r = ctl.version(vi);
	if (!r.ok())
		return fail(trn::result_text(IOCTL_GET_VERSION, r) + with_driver_reason());
	printf("%llu.%llu.%llu build %llu\n", (unsigned long long)vi.major, (unsigned long long)vi.minor,
	       (unsigned long long)vi.maint, (unsigned long long)vi.build);
	return 0;
}

// The member pointer lets the queries that fill a get_string share one body. A failed query gives
// an empty string, so one unreadable text does not fail a whole listing, but callers cannot tell
// it from a text that is empty.
std::string text_of(trn::control &ctl, trn::result (trn::control::*fn)(get_string &), int32_t id)
{
	get_string gs{};
	gs.id = id;
	if (!(ctl.*fn)(gs).ok())
		return "";
	// Forces an end inside the array, so that building the std::string cannot run past it when the
	// text fills the buffer.
	gs.string[sizeof(gs.string) - 1] = 0;
	return gs.string;
}

int cmd_list(bool as_json)
{
	trn::control ctl;
	std::string err;
	if (!open_ctl(ctl, &err))
		return fail(err);
	int32_t n = 0;
	trn::result r = ctl.count(n);
	if (!r.ok())
		return fail(trn::result_text(IOCTL_GET_TN_LIST_COUNT, r) + with_driver_reason());
	// Holds at least one record, so the list call has a buffer even when the count is 0.
	std::vector<session_list> recs((size_t)std::max(n, 1));
	r = ctl.list((int32_t)recs.size(), recs);
	if (!r.ok())
		return fail(trn::result_text(IOCTL_GET_TN_LIST2, r) + with_driver_reason());
	json out = json::array();
	for (const session_list &s : recs) {
		// A block size of 0 marks a record that holds no session. Such records must be skipped,
		// because the buffer has one entry even when there are no sessions.
		if (!s.block_size)
			continue;
		json j;
		j["id"] = s.id;
		j["device"] = "trn" + std::to_string(s.id);
		j["origin"] = text_of(ctl, &trn::control::device_path, s.id);
		j["backing_file"] = text_of(ctl, &trn::control::backing_file, s.id);
		// The error field decides the state. The text is asked for only when it is set, so a
		// failed session whose text cannot be read still shows as failed, with an empty error.
		j["state"] = s.error ? "failed" : "healthy";
		j["error"] = s.error ? text_of(ctl, &trn::control::session_error, s.id) : "";
		j["time"] = s.time;
		j["chunks_copied"] = s.changed_blocks;
		j["mode"] = s.mode;
		out.push_back(j);
	}
	// With --json an empty listing is still a valid array, and the "no sessions" line appears only
	// in the text form.
	if (as_json) {
		printf("%s\n", out.dump(2).c_str());
		return 0;
	}
	if (out.empty())
		printf("no sessions\n");
	// The text form reads back the same JSON objects, so both forms show the same values. A key
	// renamed above must be renamed here too, with its type kept.
	for (auto &j : out)
		printf("trn%d  origin %s  %s%s%s  chunks copied %llu  backing file %s\n", j["id"].get<int>(),
		       j["origin"].get<std::string>().c_str(), j["state"].get<std::string>().c_str(),
		       j["error"].get<std::string>().empty() ? "" : ": ",
		       j["error"].get<std::string>().c_str(),
		       (unsigned long long)j["chunks_copied"].get<uint64_t>(),
		       j["backing_file"].get<std::string>().c_str());
	return 0;
}

// ---- backups into a repository ----

// A name of [A-Za-z0-9._-] for this process: host, pid, random.
std::string process_owner(const std::string &host)
{
	std::string h;
	// Characters outside the permitted set become '_', so "db 1" turns into "db_1". The cast is
	// needed because isalnum is undefined for negative char values.
	for (char c : host)
		h.push_back(isalnum((unsigned char)c) || c == '.' || c == '-' ? c : '_');
	std::random_device rd;
	char r[9];
	// Eight hex digits and the terminator fill the nine bytes exactly. The random part keeps two
	// owners apart when host name and pid are the same, as after a pid is reused.
	snprintf(r, sizeof(r), "%08x", (unsigned)rd());
	return "trnctl-" + h + "-" + std::to_string(getpid()) + "-" + r;
}

// The test aid of the repository backup: TRNCTL_PARK="STEP:DIR" makes the
// backup wait at STEP, after creating DIR/STEP.parked, until DIR/STEP.go
// exists.
void park_at(const char *step)
{
	const char *env = getenv("TRNCTL_PARK");
	if (!env)
		return;
	std::string v = env;
	// Splits at the first colon, so the directory itself may contain colons. A value naming
	// another step returns at once, which lets the backup call this at each of its steps.
	size_t colon = v.find(':');
	if (colon == std::string::npos || v.substr(0, colon) != step)
		return;
	std::string dir = v.substr(colon + 1), parked = dir + "/" + step + ".parked",
		    go = dir + "/" + step + ".go";
	FILE *f = fopen(parked.c_str(), "w");
	if (f)
		fclose(f);
	struct stat st;
	// Polls every 5 ms. The interrupted() test is needed because a guarded process only notes the
	// first signal and would otherwise go on waiting here.
	while (stat(go.c_str(), &st) != 0 && !interrupted())
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Removes the backing files a killed backup of major:minor left in dir: the
// lent files "trnMAJ.MIN-PID-N.ioK" of a process that no longer exists
// (their threads, and so their session, ended with it).
void remove_orphan_backing_files(const std::string &dir, unsigned major, unsigned minor)
{
	DIR *d = opendir(dir.c_str());
	if (!d)
		return;
	// The closing '-' keeps device numbers apart: "trn8.1-" does not match a file of 8:16, which
	// starts with "trn8.16-".
	const std::string prefix = "trn" + std::to_string(major) + "." + std::to_string(minor) + "-";
	while (struct dirent *e = readdir(d)) {
		std::string n = e->d_name;
		// Requiring ".io" limits the removal to the lent threads' files; a session's own
		// ".cow_trn" file is left alone.
		if (n.compare(0, prefix.size(), prefix) != 0 || n.find(".io") == std::string::npos)
			continue;
		char *end = nullptr;
		// For "trn8.1-4321-0.io1" this reads 4321 and stops at the '-'. Zero and negative values
		// must be dropped before kill, which would take them as process groups.
		long pid = strtol(n.c_str() + prefix.size(), &end, 10);
		if (pid <= 0 || *end != '-' || pid == getpid())
			continue;
		// Signal 0 delivers nothing and only checks that the process exists. Just ESRCH proves it
		// gone: EPERM means that it lives under another user, and its file must stay. The unlink
		// comes last, so it runs only after that proof.
		if (kill((pid_t)pid, 0) == -1 && errno == ESRCH && unlink((dir + "/" + n).c_str()) == 0)
			fprintf(stderr, "trnctl: removed %s/%s, left by backup process %ld\n", dir.c_str(),
				n.c_str(), pid);
	}
	closedir(d);
}

// Stops the sessions of major:minor that a killed backup left: those whose
// backing file is dir/trnMAJ.MIN-PID-N... of a process that no longer exists
// (killed after its session started and before its threads were lent, it
// left a session nobody serves or stops). Each one stopped is said.
void stop_orphan_sessions(const std::string &dir, unsigned major, unsigned minor)
{
	trn::control ctl;
	// Failures up to the listing return silently, since this cleanup comes before a backup that
	// goes ahead either way.
	if (!ctl.open())
		return;
	int32_t n = 0;
	if (!ctl.count(n).ok() || n <= 0)
		return;
	std::vector<session_list> recs((size_t)n);
	if (!ctl.list((int32_t)recs.size(), recs).ok())
		return;
	// The directory is compared as plain text, so dir has to be spelled as it was when the session
	// started. The caller passes the absolute path that it also gives to the new session.
	const std::string prefix = dir + "/trn" + std::to_string(major) + "." + std::to_string(minor) + "-";
	for (const session_list &sl : recs) {
		if (!sl.block_size)
			continue;
		// A failed query gives an empty string, which cannot match the prefix, so a session whose
		// owner is unknown is left running.
		std::string file = text_of(ctl, &trn::control::backing_file, sl.id);
		if (file.compare(0, prefix.size(), prefix) != 0)
			continue;
		char *end = nullptr;
		long pid = strtol(file.c_str() + prefix.size(), &end, 10);
		// The same proof as for orphan files: a readable pid that is not this process and that
		// kill reports as ESRCH. Without it, the session of a backup still running could be
		// stopped.
		if (pid <= 0 || *end != '-' || pid == getpid() ||
		    !(kill((pid_t)pid, 0) == -1 && errno == ESRCH))
			continue;
		snap_shot_request req{};
		req.id = sl.id;
		trn::result r = ctl.stop(req);
		// A failed stop is only reported, and the loop goes on to the remaining sessions.
		fprintf(stderr, "trnctl: session trn%d of backup process %ld, which no longer exists, %s\n",
			sl.id, pid,
			r.ok() ? "stopped"
			       : ("could not be stopped: " + trn::result_text(IOCTL_STOP_TN, r)).c_str());
	}
}

// Resolves the device and machine names, opens the repository and the stream, clears what dead
// backups left and then runs the backup. Returns 0 on success and fail's status for a setup error;
// a failed backup gives 1, or 128 plus the signal if one was noted.
int cmd_repo_backup(const std::string &device, const std::string &repo_url, const std::string &machine_arg,
		    int io_threads, const std::string &backing_dir, bool as_json)
{
	// A signal ends the backup at its next step, its session stopped and its
	// backing files removed.
	signals_guard();
	std::vector<device_line> devs;
	device_line dev;
	std::string err;
	if (!read_devices(&devs, &err) || !find_device(device, &dev, &err))
		return fail(err);
	const std::string &name = dev.name;
	std::string machine = machine_arg;
	if (machine.empty()) {
		// The buffer starts zeroed and its last byte is kept out of the call, so a host name that
		// is cut short is still terminated.
		char host[256] = "";
		gethostname(host, sizeof(host) - 1);
		machine = host;
	}
	// '/' separates machine from device in the repository's names, so a machine name containing
	// one would blur where the device name begins.
	if (machine.empty() || machine.find('/') != std::string::npos)
		return fail("a machine name is not empty and has no '/': '" + machine + "'");

	std::unique_ptr<trn::repo::repository> repo = trn::repo::repository::open(repo_url, true, &err);
	if (!repo)
		return fail(err);
	trnctl::daemon_stream stream;
	if (!stream.open(&err))
		return fail(err);

	trn::repo_backup_options o;
	o.session.device_path = "/dev/" + name;
	o.session.major = (int32_t)dev.major;
	o.session.minor = (int32_t)dev.minor;
	o.session.backing_dir = abs_path(backing_dir.empty() ? "/var/tmp" : backing_dir);
	o.session.io_threads = io_threads;
	o.session.progress_out = stderr;
	o.session.cancelled = [] { return interrupted() != 0; };
	o.device = machine + "/" + name;
	o.size = dev.bytes;
	// Maps device numbers to repository names for the whole device list, not just the device being
	// backed up; on machine "web", sda at 8:0 becomes "web/sda". Names starting with "trn" are
	// left out, as those are snapshot devices.
	for (const device_line &d : devs)
		if (d.name.compare(0, 3, "trn") != 0)
			o.devices[{d.major, d.minor}] = machine + "/" + d.name;
	o.owner = process_owner(machine);
	o.source = "trnctl " + std::to_string(getpid());
	o.step = park_at;
	// Orphan sessions are stopped before orphan files are removed, so files are not unlinked under
	// a session that could still be stopped first. Both steps come before the new backup begins.
	stop_orphan_sessions(o.session.backing_dir, dev.major, dev.minor);
	remove_orphan_backing_files(o.session.backing_dir, dev.major, dev.minor);
	trn::repo_backup_result r = trn::repo_backup(*repo, stream, o);
	if (!r.ok) {
		fprintf(stderr, "trnctl: backup of %s into %s failed: %s\n", o.device.c_str(),
			repo_url.c_str(), r.error.c_str());
		// The signal matters only when the backup failed: SIGHUP then gives 129. A backup that
		// completes although a signal was noted still returns 0.
		return interrupted() ? interrupt_status() : 1;
	}
	if (as_json) {
		json j;
		j["point"] = r.point.id;
		j["device"] = r.point.device;
		j["kind"] = r.kind;
		j["why"] = r.why;
		j["parent"] = r.point.parent;
		j["bytes_read"] = r.bytes_read;
		j["bytes_stored"] = r.bytes_stored;
		j["chunks_read"] = r.chunks_read;
		// This key and "warning" appear only when they have text, so readers of the JSON must test
		// for them; "why" and "parent" are present even when empty.
		if (!r.read_whole_why.empty())
			j["read_every_chunk_because"] = r.read_whole_why;
		j["chunks"] = r.point.chunks;
		j["image_digest"] = r.point.image_digest;
		j["session_id"] = r.session_id;
		j["freeze_call_ns"] = r.point.freeze_call_ns;
		j["frozen_ns"] = r.point.frozen_ns;
		if (!r.warning.empty())
			j["warning"] = r.warning;
		printf("%s\n", j.dump(2).c_str());
	} else {
		printf("point %s of %s: %s%s\n", r.point.id.c_str(), r.point.device.c_str(), r.kind.c_str(),
		       r.why.empty() ? "" : (" because " + r.why).c_str());
		printf("  read %llu bytes (%llu chunks), stored %llu bytes\n",
		       (unsigned long long)r.bytes_read, (unsigned long long)r.chunks_read,
		       (unsigned long long)r.bytes_stored);
		if (!r.read_whole_why.empty())
			printf("  read every chunk: %s\n", r.read_whole_why.c_str());
		if (!r.warning.empty())
			printf("  %s\n", r.warning.c_str());
	}
	return 0;
}

int cmd_attach(int32_t id, bool rw)
{
	std::string path = trnctl::mount() + "/trn" + std::to_string(id), err;
	struct stat st;
	if (stat(path.c_str(), &st))
		return fail("no snapshot device " + path + ": " + strerror(errno));
	// One loop device per snapshot device: a second attach names the first.
	std::string loop = trnd::loop_of(path, nullptr);
	if (!loop.empty()) {
		// Takes the last part of the loop device's path, so "/dev/loop3" is looked up as
		// /sys/block/loop3/ro.
		std::ifstream ro("/sys/block/" + loop.substr(loop.rfind('/') + 1) + "/ro");
		// Starts as read-only, so if the file cannot be opened a request for a writable device is
		// refused rather than given a device that may not accept writes.
		int is_ro = 1;
		ro >> is_ro;
		// Only a writable request on a read-only device is a conflict. A read-only request accepts
		// an existing writable device and prints its name.
		if (rw && is_ro)
			return fail(path + " is attached read-only at " + loop +
				    " already; detach it (trnctl detach " + std::to_string(id) +
				    ") for a writable one");
		printf("%s\n", loop.c_str());
		return 0;
	}
	// Direct I/O: the loop driver keeps several requests in flight to trnd.
	std::string note;
	loop = trnd::loop_attach(path, !rw, &err, true, &note);
	// The note is separate from failure: it is printed whether or not the attach worked, and the
	// empty loop name tells that it failed.
	if (!note.empty())
		fprintf(stderr, "trnctl: %s\n", note.c_str());
	if (loop.empty())
		return fail(err);
	printf("%s\n", loop.c_str());
	return 0;
}

// Finds the loop device from the snapshot's path, so the user gives the session number and not the
// loop's name.
int cmd_detach(int32_t id)
{
	std::string path = trnctl::mount() + "/trn" + std::to_string(id), err;
	std::string loop = trnd::loop_of(path, nullptr);
	if (loop.empty())
		return fail("no loop device is attached to " + path);
	if (!trnd::loop_detach(loop, path, &err))
		return fail(err);
	printf("%s\n", loop.c_str());
	return 0;
}

// Whether session id exists; false with *err when the listing failed.
bool session_exists(trn::control &ctl, int32_t id, std::string *err)
{
	int32_t n = 0;
	trn::result r = ctl.count(n);
	std::vector<session_list> recs((size_t)std::max(n, 1));
	// r carries the first failure of the two calls; the listing is skipped when the count has
	// already failed.
	if (r.ok())
		r = ctl.list((int32_t)recs.size(), recs);
	if (!r.ok()) {
		*err = trn::result_text(IOCTL_GET_TN_LIST2, r);
		return false;
	}
	for (const session_list &s : recs)
		if (s.block_size && s.id == id)
			return true;
	*err = "no session trn" + std::to_string(id);
	return false;
}

// Removes the lent threads' backing files of a session whose backing file
// is path, when trnctl's own naming made them: DIR/trnMAJ.MIN-PID-SERIAL,
// the session's file with ".cow_trnN" and the threads' with ".ioK". Their
// names, or what could not be removed.
std::string remove_lent_files(const std::string &path)
{
	size_t slash = path.rfind('/'), cow = path.rfind(".cow_trn");
	// A ".cow_trn" that occurs only in a directory name lies before the last slash and does not
	// count.
	if (slash == std::string::npos || cow == std::string::npos || cow < slash)
		return "";
	// "/var/tmp/trn8.1-4321-0.cow_trn3" gives the base "trn8.1-4321-0".
	std::string base = path.substr(slash + 1, cow - slash - 1);
	unsigned maj, min, pid, serial;
	char tail;
	// Exactly four conversions means that nothing follows the serial, since a further character
	// would fill tail and give five. Rebuilding the name then refuses spellings that %u tolerates:
	// "trn08.1-4321-0" scans but rebuilds as "trn8.1-4321-0". A file that merely resembles
	// trnctl's naming thus leads to no removal.
	if (sscanf(base.c_str(), "trn%u.%u-%u-%u%c", &maj, &min, &pid, &serial, &tail) != 4 ||
	    base != "trn" + std::to_string(maj) + "." + std::to_string(min) + "-" + std::to_string(pid) +
			"-" + std::to_string(serial))
		return "";
	std::string done;
	// Covers indexes 0 to 63, matching the limit of 64 on --io-threads; raising that limit means
	// raising this one. Gaps in the numbering are skipped and do not end the search.
	for (int k = 0; k < 64; k++) {
		std::string f = path.substr(0, cow) + ".io" + std::to_string(k);
		struct stat st;
		// lstat does not follow links, so a symbolic link with a matching name is not a regular
		// file and is passed over.
		if (lstat(f.c_str(), &st) || !S_ISREG(st.st_mode))
			continue;
		done += (done.empty() ? "" : ", ") +
			(unlink(f.c_str()) ? "cannot remove " + f + ": " + strerror(errno) : "removed " + f);
	}
	return done;
}

int cmd_stop(int32_t id)
{
	trn::control ctl;
	std::string err;
	if (!open_ctl(ctl, &err))
		return fail(err);
	// Checked first so that an unknown number gets a plain message and not the driver's error for
	// a failed stop.
	if (!session_exists(ctl, id, &err))
		return fail(err);
	snap_shot_request req{};
	req.id = id;
	// Emptied so that a name found here after the call can only have come from the driver.
	req.backing_file[0] = 0;
	trn::result r = ctl.stop(req);
	if (!r.ok())
		return fail("cannot stop trn" + std::to_string(id) + ": " +
			    trn::result_text(IOCTL_STOP_TN, r) + with_driver_reason() +
			    (r.err == EPERM ? " (is its snapshot device still open or attached?)" : ""));
	req.backing_file[sizeof(req.backing_file) - 1] = 0;
	// Catches a session that ended between the listing and the stop: the call succeeded but named
	// no backing file.
	if (!req.backing_file[0])
		return fail("no session trn" + std::to_string(id));
	printf("stopped trn%d (backing file %s), %d sessions left\n", id, req.backing_file,
	       req.active_sessions);
	// Runs only after a successful stop, because until then the lent threads may still be using
	// these files.
	std::string removed = remove_lent_files(req.backing_file);
	if (!removed.empty())
		printf("  %s\n", removed.c_str());
	return 0;
}

int cmd_error(int32_t id)
{
	trn::control ctl;
	std::string err;
	if (!open_ctl(ctl, &err))
		return fail(err);
	// Needed because an empty error text is printed as "(healthy)", which would be misleading for
	// a session that does not exist.
	if (!session_exists(ctl, id, &err))
		return fail(err);
	get_string gs{};
	gs.id = id;
	trn::result r = ctl.session_error(gs);
	if (!r.ok())
		return fail(trn::result_text(IOCTL_GET_SESSION_ERROR, r) + with_driver_reason());
	gs.string[sizeof(gs.string) - 1] = 0;
	printf("%s\n", gs.string[0] ? gs.string : "(healthy)");
	return 0;
}

// Drains the queue in batches of up to 1024 records and then marks change tracking as broken.
// Reading the records is therefore not a harmless query: it costs the next backup its incremental
// history.
int cmd_records(bool as_json)
{
	trn::control ctl;
	std::string err;
	if (!open_ctl(ctl, &err))
		return fail(err);
	json recs = json::array();
	int tracking = 1;
	for (;;) {
		// An unblock first: the fetch then returns at once with what is queued.
		trn::result r = trn::unblock_change_records(ctl);
		if (!r.ok())
			return fail(trn::result_text(IOCTL_UNBLOCK_CHANGE_RECORDS, r) + with_driver_reason());
		change_recrod_request_v2 req{};
		std::vector<change_record_usr_v2> buf(1024);
		req.size = (int32_t)buf.size();
		r = trn::get_changed_records_v2(ctl, req, buf);
		// A non-negative ret is the number of records placed in buf, so only a negative one is an
		// error.
		if (r.ret < 0)
			return fail(trn::result_text(IOCTL_GET_CHANGED_RECORDS_V2, r) + with_driver_reason());
		// One batch reported as broken makes the whole listing broken: 1, 0, 1 ends as 0.
		tracking &= req.tracking;
		for (long i = 0; i < r.ret; i++)
			recs.push_back({{"major", buf[i].major},
					{"minor", buf[i].minor},
					{"start_sector", buf[i].start_sector},
					{"num_sectors", buf[i].num_sectors}});
		// The empty-batch test ends the loop even if the driver still reports queued records,
		// which would otherwise repeat without progress.
		if (req.inqueue <= 0 || r.ret == 0)
			break;
	}
	// These records are gone from the queue: no incremental backup may rely
	// on a history with this gap.
	trn::result r = ctl.error_cts();
	if (as_json) {
		printf("%s\n", json{{"tracking", tracking}, {"records", recs}}.dump(2).c_str());
	} else {
		printf("tracking %s, %zu records\n", tracking ? "unbroken" : "broken", recs.size());
		for (auto &j : recs)
			printf("%llu:%llu %llu +%llu\n", (unsigned long long)j["major"].get<uint64_t>(),
			       (unsigned long long)j["minor"].get<uint64_t>(),
			       (unsigned long long)j["start_sector"].get<uint64_t>(),
			       (unsigned long long)j["num_sectors"].get<uint64_t>());
	}
	// Goes to stderr so that the JSON on stdout stays parseable.
	fprintf(
	    stderr,
	    "trnctl: change tracking was marked broken: the next incremental backup will be a full one%s\n",
	    r.ok() ? "" : " (the mark failed!)");
	return 0;
}

// Any value other than IOCTL_UNLOAD lists the locks. main passes just those two, so a further
// command needs a branch of its own here.
int cmd_simple(unsigned int cmd)
{
	trn::control ctl;
	std::string err;
	if (!open_ctl(ctl, &err))
		return fail(err);
	trn::result r = cmd == IOCTL_UNLOAD ? ctl.unload() : trn::list_locks(ctl);
	if (!r.ok())
		return fail(trn::result_text(cmd, r) + with_driver_reason());
	if (cmd == IOCTL_LIST_LOCKS)
		printf("the lock listing is in the daemon's log\n");
	else
		printf("every session stopped\n");
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	signals_begin();
	std::vector<std::string> args(argv + 1, argv + argc);
#ifdef TRNCTL_MOUNT
	// Sees the raw arguments before the options are parsed. When it returns true it has dealt with
	// the command, and rc is the exit status.
	if (int rc; trnctl::mount_dispatch(args, &rc))
		return rc;
#else
	if (!args.empty() && (args[0] == "mount" || args[0] == "umount"))
		return fail(args[0] + " is not built: this trnctl has no libfuse 3 (Debian's libfuse3-dev)");
#endif
	std::vector<std::string> pos;
	trnctl::repo_args ra;
	std::string incremental, backing_dir, also_full, machine;
	int io_threads = 2;
	bool as_json = false, rw = false;
	// Options may stand before or after the command; the remaining words collect in pos in their
	// order. A repeated option keeps its last value.
	for (size_t i = 0; i < args.size(); i++) {
		const std::string &a = args[i];
		// Takes the next word as the option's value and moves i past it, so the loop does not read
		// it again. It does not look at the word, so one that begins with '-' is taken too.
		auto value = [&](std::string *out) {
			if (i + 1 >= args.size())
				return false;
			*out = args[++i];
			return true;
		};
		std::string v;
		if (a == "--help" || a == "-h") {
			printf("%s%s", usage, trnctl::repo_usage);
			return 0;
		} else if (trnctl::repo_option(args, &i, &ra, &v)) {
			// repo_option has claimed the word by now, and a non-empty v is its error message. It
			// is asked before the options below, so a name known to both would go to it.
			if (!v.empty())
				return fail(v);
		} else if (a == "--mount") {
			if (!value(&v))
				return fail("--mount needs a directory");
			trnctl::set_mount(v);
		} else if (a == "--json") {
			as_json = true;
		} else if (a == "--rw") {
			rw = true;
		} else if (a == "--incremental") {
			if (!value(&incremental))
				return fail("--incremental needs a manifest");
		} else if (a == "--machine") {
			if (!value(&machine))
				return fail("--machine needs a name");
		} else if (a == "--also-full") {
			if (!value(&also_full))
				return fail("--also-full needs a file");
		} else if (a == "--backing-dir") {
			if (!value(&backing_dir))
				return fail("--backing-dir needs a directory");
		} else if (a == "--io-threads") {
			// atoi gives 0 for text that is not a number, which the lower bound refuses along with
			// 0 itself.
			if (!value(&v) || (io_threads = atoi(v.c_str())) < 1 || io_threads > 64)
				return fail("--io-threads needs a number from 1 to 64");
		} else if (a.size() > 1 && a[0] == '-' &&
			   a.find_first_not_of("0123456789", 1) != std::string::npos) {
			// A lone "-" and negative numbers such as "-5" do not come here but count as
			// positional words, so "stop -5" gets the message about session ids.
			return fail("unknown option " + a + "\n" + usage);
		} else {
			pos.push_back(a);
		}
	}
	if (pos.empty()) {
		fputs(usage, stderr);
		return 2;
	}
	const std::string &cmd = pos[0];
	ra.json = as_json;
	// Repository commands receive the whole positional list and are tried first, so a name that
	// is_repo_command accepts does not reach the tests below.
	if (trnctl::is_repo_command(cmd))
		return trnctl::repo_main(pos, ra);
	// n leaves out the command itself: "apply A B" has three words and satisfies need(2).
	auto need = [&](size_t n) { return pos.size() == n + 1; };
	int32_t id = 0;
	if (cmd == "version" && need(0))
		return cmd_version();
	if (cmd == "list" && need(0))
		return cmd_list(as_json);
	if (cmd == "backup" && !ra.repo.empty() && need(1))
		return cmd_repo_backup(pos[1], ra.repo, machine, io_threads, backing_dir, as_json);
	// The values fill backup_args by position, so their order must follow its fields. Most are
	// strings, and swapping two of them would still compile.
	if (cmd == "backup" && need(2))
		return cmd_backup({pos[1], pos[2], incremental, backing_dir, also_full, io_threads, as_json});
	if (cmd == "hold" && need(1))
		return cmd_hold(pos[1], io_threads, backing_dir);
	if ((cmd == "attach" || cmd == "detach" || cmd == "stop" || cmd == "error") && need(1)) {
		if (!parse_id(pos[1], &id))
			return fail("a session id is a number from 1 to 254: " + pos[1]);
		if (cmd == "attach")
			return cmd_attach(id, rw);
		if (cmd == "detach")
			return cmd_detach(id);
		if (cmd == "stop")
			return cmd_stop(id);
		return cmd_error(id);
	}
	if (cmd == "apply" && need(2)) {
		std::string err;
		// The image, pos[2], is the file that gets changed; the incremental file comes first on
		// the command line.
		if (!trn::incr_apply(pos[1], pos[2], &err))
			return fail("cannot apply " + pos[1] + " to " + pos[2] + ": " + err);
		printf("%s now holds the image of %s\n", pos[2].c_str(), pos[1].c_str());
		return 0;
	}
	if (cmd == "records" && need(0))
		return cmd_records(as_json);
	if (cmd == "locks" && need(0))
		return cmd_simple(IOCTL_LIST_LOCKS);
	if (cmd == "unload" && need(0))
		return cmd_simple(IOCTL_UNLOAD);
	// Reached by an unknown command and also by a known one with the wrong number of words, since
	// a failed need() falls through to here.
	return fail("bad command line\n" + std::string(usage));
}
