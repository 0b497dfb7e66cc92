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

#include "agent/backup.h"
#include "agent/changes.h"
#include "agent/errors.h"
#include "agent/incremental.h"
#include "agent/repo_backup.h"
#include "agent/trn_agent.h"
#include "agent/ufile.h"
#include "control/trndriver.h"
#include "platform/syscalls.h"
#include "repository/repository.h"
#include "tools/trnctl/host.h"
#include "tools/trnctl/repo_cmds.h"
#include "tools/trnctl/stream.h"
#include "tools/trnd/loop.h"

using nlohmann::json;

namespace
{

const char *const usage =
    "usage: trnctl [--mount DIR] COMMAND [ARGS]\n"
    "  version                              the driver's version\n"
    "  list [--json]                        sessions, their devices, state and error text\n"
    "  backup DEVICE OUT [--incremental MANIFEST] [--io-threads N] [--backing-dir DIR] [--json]\n"
    "         [--also-full IMAGE]           a full image of DEVICE (a name of DIR/devices) into OUT,\n"
    "                                       or the changes since the backup of MANIFEST; --also-full\n"
    "                                       reads the whole snapshot into IMAGE too (a check)\n"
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
    "  --mount DIR names the daemon (default /run/trn)\n";

int fail(const std::string &why)
{
	fprintf(stderr, "trnctl: %s\n", why.c_str());
	return 1;
}

bool open_ctl(trn::control &ctl, std::string *err)
{
	if (ctl.open())
		return true;
	*err = "cannot open " + trnctl::mount() + "/" + TRN_CTL_NAME + ": " + strerror(errno) +
	       " (is trnd serving " + trnctl::mount() + "?)";
	return false;
}

bool parse_id(const std::string &s, int32_t *id)
{
	char *end;
	long v = strtol(s.c_str(), &end, 10);
	if (s.empty() || *end || v < 1 || v > 254)
		return false;
	*id = (int32_t)v;
	return true;
}

struct device_line {
	std::string name;
	unsigned major = 0, minor = 0;
	uint64_t bytes = 0;
	std::string loop;
};

std::vector<device_line> read_devices()
{
	std::vector<device_line> out;
	std::ifstream in(trnctl::mount() + "/devices");
	for (std::string line; std::getline(in, line);) {
		std::istringstream ls(line);
		device_line d;
		std::string mm;
		ls >> d.name >> mm >> d.bytes >> d.loop;
		if (sscanf(mm.c_str(), "%u:%u", &d.major, &d.minor) == 2)
			out.push_back(d);
	}
	return out;
}

// The daemon's identity: its mount's device and the root's change time,
// which the daemon sets once at its start. Change history kept by one
// daemon means nothing to the next.
std::string daemon_instance()
{
	struct stat st;
	if (stat(trnctl::mount().c_str(), &st))
		return "";
	return std::to_string((unsigned long long)st.st_dev) + "." +
	       std::to_string((long long)st.st_ctim.tv_sec) + "." +
	       std::to_string((long long)st.st_ctim.tv_nsec);
}

std::string abs_path(const std::string &p)
{
	if (!p.empty() && p[0] == '/')
		return p;
	char cwd[PATH_MAX];
	return std::string(getcwd(cwd, sizeof(cwd)) ? cwd : ".") + "/" + p;
}

std::string dir_of(const std::string &p)
{
	size_t s = p.rfind('/');
	return s == 0 ? "/" : p.substr(0, s);
}

// ---- the change history kept beside a backup ----
// The changes of the device after a backup's snapshot that its run
// received; the next incremental run takes them back before it drains the
// driver's queue, so the history has no gap between two runs.

std::string changes_path(const std::string &output)
{
	return output + ".changes.json";
}

bool save_changes(const std::string &path, const trn::change_epoch &e, std::string *err)
{
	json j;
	j["daemon"] = daemon_instance();
	j["broken"] = e.broken;
	j["reason"] = e.reason;
	j["records"] = e.records;
	json ext = json::array();
	for (const trn::extent &x : e.changed.aligned(1, UINT64_MAX))
		ext.push_back({x.start, x.count});
	j["extents"] = ext;
	std::ofstream out(path, std::ios::trunc);
	out << j.dump() << "\n";
	if (!out) {
		*err = "cannot write " + path;
		return false;
	}
	return true;
}

trn::change_epoch load_changes(const std::string &path)
{
	trn::change_epoch e;
	std::ifstream in(path);
	json j;
	try {
		if (!in)
			throw std::runtime_error("missing");
		in >> j;
		if (j.at("daemon").get<std::string>() != daemon_instance()) {
			e.broken = true;
			e.reason = "the daemon was restarted since the previous backup";
			return e;
		}
		e.broken = j.at("broken").get<bool>();
		e.reason = j.at("reason").get<std::string>();
		e.records = j.at("records").get<uint64_t>();
		for (auto &x : j.at("extents"))
			e.changed.add(x.at(0).get<uint64_t>(), x.at(1).get<uint64_t>());
	} catch (const std::exception &) {
		e = trn::change_epoch{};
		e.broken = true;
		e.reason = "no change history was kept with the previous backup (" + path + ")";
	}
	return e;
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
		return fail(trn::result_text(IOCTL_GET_VERSION, r));
	printf("%llu.%llu.%llu build %llu\n", (unsigned long long)vi.major, (unsigned long long)vi.minor,
	       (unsigned long long)vi.maint, (unsigned long long)vi.build);
	return 0;
}

std::string text_of(trn::control &ctl, trn::result (trn::control::*fn)(get_string &), int32_t id)
{
	get_string gs{};
	gs.id = id;
	if (!(ctl.*fn)(gs).ok())
		return "";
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
		return fail(trn::result_text(IOCTL_GET_TN_LIST_COUNT, r));
	std::vector<session_list> recs((size_t)std::max(n, 1));
	r = ctl.list((int32_t)recs.size(), recs);
	if (!r.ok())
		return fail(trn::result_text(IOCTL_GET_TN_LIST2, r));
	json out = json::array();
	for (const session_list &s : recs) {
		if (!s.block_size)
			continue;
		json j;
		j["id"] = s.id;
		j["device"] = "trn" + std::to_string(s.id);
		j["origin"] = text_of(ctl, &trn::control::device_path, s.id);
		j["backing_file"] = text_of(ctl, &trn::control::backing_file, s.id);
		j["state"] = s.error ? "failed" : "healthy";
		j["error"] = s.error ? text_of(ctl, &trn::control::session_error, s.id) : "";
		j["time"] = s.time;
		j["chunks_copied"] = s.changed_blocks;
		j["mode"] = s.mode;
		out.push_back(j);
	}
	if (as_json) {
		printf("%s\n", out.dump(2).c_str());
		return 0;
	}
	if (out.empty())
		printf("no sessions\n");
	for (auto &j : out)
		printf("trn%d  origin %s  %s%s%s  chunks copied %llu  backing file %s\n", j["id"].get<int>(),
		       j["origin"].get<std::string>().c_str(), j["state"].get<std::string>().c_str(),
		       j["error"].get<std::string>().empty() ? "" : ": ",
		       j["error"].get<std::string>().c_str(),
		       (unsigned long long)j["chunks_copied"].get<uint64_t>(),
		       j["backing_file"].get<std::string>().c_str());
	return 0;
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
		size_t n = (size_t)std::min<long long>((long long)buf.size(), size - off);
		if (!trn::pread_all(in.get(), buf.data(), n, (uint64_t)off, dev, &err) ||
		    !trn::pwrite_all(out.get(), buf.data(), n, (uint64_t)off, path, &err))
			return err;
	}
	return "";
}

int cmd_backup(const std::string &device, const std::string &out_arg, const std::string &incremental,
	       int io_threads, const std::string &backing_dir, const std::string &also_full, bool as_json)
{
	std::string name = device.compare(0, 5, "/dev/") == 0 ? device.substr(5) : device;
	device_line dev;
	bool found = false;
	for (const device_line &d : read_devices())
		if (d.name == name) {
			dev = d;
			found = true;
		}
	if (!found)
		return fail("no device " + name + " in " + trnctl::mount() + "/devices");
	const std::string out = abs_path(out_arg);

	trn::backup_options bo;
	bo.device_path = "/dev/" + name;
	bo.major = (int32_t)dev.major;
	bo.minor = (int32_t)dev.minor;
	bo.backing_dir = backing_dir.empty() ? dir_of(out) : abs_path(backing_dir);
	bo.io_threads = io_threads;
	bo.progress_out = stderr;
	std::string also_err;
	if (!also_full.empty())
		bo.after_lend = [&](int32_t id) { also_err = read_whole(id, abs_path(also_full)); };
	trn::backup_agent agent(bo);
	std::string err;
	if (!agent.open(&err))
		return fail(err);

	trn::backup_result res;
	std::string prev_changes;
	if (incremental.empty()) {
		res = agent.full(out);
	} else {
		std::ifstream in(incremental);
		std::stringstream text;
		text << in.rdbuf();
		trn::manifest prev;
		if (!in || !trn::manifest::from_json(text.str(), &prev, &err))
			return fail("cannot read the manifest " + incremental +
				    (err.empty() ? "" : ": " + err));
		prev_changes = changes_path(prev.output);
		agent.tracker()->merge_back(load_changes(prev_changes));
		res = agent.incremental(prev, prev.output, out, out);
	}
	// The changes after this snapshot go with this backup for the next one;
	// a failed run gives what it took back to the previous backup's.
	agent.tracker()->stop();
	trn::change_epoch after = agent.tracker()->end_epoch();
	agent.close();
	std::string cerr;
	if (res.ok && !save_changes(changes_path(res.m.output), after, &cerr))
		fprintf(stderr, "trnctl: %s; the next backup will be a full one\n", cerr.c_str());
	if (!res.ok && !prev_changes.empty())
		save_changes(prev_changes, after, &cerr);
	if (!res.ok)
		return fail("backup of " + name + " failed: " + res.error);
	if (!also_err.empty())
		return fail("the backup is made, but the whole snapshot could not be read: " + also_err);
	if (as_json) {
		printf("%s\n", res.m.to_json().c_str());
		return 0;
	}
	printf("%s backup of %s (trn%d) into %s\n", res.m.kind.c_str(), name.c_str(), res.m.session_id,
	       res.m.output.c_str());
	if (!res.m.fallback_reason.empty())
		printf("  a full backup because %s\n", res.m.fallback_reason.c_str());
	printf("  read %llu bytes, %llu chunks copied, sha256 %s, manifest %s.json\n",
	       (unsigned long long)res.m.bytes_read, (unsigned long long)res.m.chunks_copied,
	       res.m.image_sha256.c_str(), res.m.output.c_str());
	return 0;
}

// ---- backups into a repository ----

std::atomic<int> stop_signal{0};

// SIGINT and SIGTERM are taken by one thread of their own (every other
// thread blocks them, so no thread in a command of the daemon is
// interrupted): the backup then ends at its next step, its session stopped
// and its backing files removed.
void catch_stop_signals()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	std::thread([set] {
		int sig = 0;
		while (sigwait(&set, &sig) == 0) {
			int none = 0;
			stop_signal.compare_exchange_strong(none, sig);
		}
	}).detach();
}

// A name of [A-Za-z0-9._-] for this process: host, pid, random.
std::string process_owner(const std::string &host)
{
	std::string h;
	for (char c : host)
		h.push_back(isalnum((unsigned char)c) || c == '.' || c == '-' ? c : '_');
	std::random_device rd;
	char r[9];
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
	size_t colon = v.find(':');
	if (colon == std::string::npos || v.substr(0, colon) != step)
		return;
	std::string dir = v.substr(colon + 1), parked = dir + "/" + step + ".parked",
		    go = dir + "/" + step + ".go";
	FILE *f = fopen(parked.c_str(), "w");
	if (f)
		fclose(f);
	struct stat st;
	while (stat(go.c_str(), &st) != 0 && !stop_signal.load())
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
	const std::string prefix = "trn" + std::to_string(major) + "." + std::to_string(minor) + "-";
	while (struct dirent *e = readdir(d)) {
		std::string n = e->d_name;
		if (n.compare(0, prefix.size(), prefix) != 0 || n.find(".io") == std::string::npos)
			continue;
		char *end = nullptr;
		long pid = strtol(n.c_str() + prefix.size(), &end, 10);
		if (pid <= 0 || *end != '-' || pid == getpid())
			continue;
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
	if (!ctl.open())
		return;
	int32_t n = 0;
	if (!ctl.count(n).ok() || n <= 0)
		return;
	std::vector<session_list> recs((size_t)n);
	if (!ctl.list((int32_t)recs.size(), recs).ok())
		return;
	const std::string prefix = dir + "/trn" + std::to_string(major) + "." + std::to_string(minor) + "-";
	for (const session_list &sl : recs) {
		if (!sl.block_size)
			continue;
		std::string file = text_of(ctl, &trn::control::backing_file, sl.id);
		if (file.compare(0, prefix.size(), prefix) != 0)
			continue;
		char *end = nullptr;
		long pid = strtol(file.c_str() + prefix.size(), &end, 10);
		if (pid <= 0 || *end != '-' || pid == getpid() ||
		    !(kill((pid_t)pid, 0) == -1 && errno == ESRCH))
			continue;
		snap_shot_request req{};
		req.id = sl.id;
		trn::result r = ctl.stop(req);
		fprintf(stderr, "trnctl: session trn%d of backup process %ld, which no longer exists, %s\n",
			sl.id, pid,
			r.ok() ? "stopped"
			       : ("could not be stopped: " + trn::result_text(IOCTL_STOP_TN, r)).c_str());
	}
}

int cmd_repo_backup(const std::string &device, const std::string &repo_url, const std::string &machine_arg,
		    int io_threads, const std::string &backing_dir, bool as_json)
{
	catch_stop_signals();
	std::string name = device.compare(0, 5, "/dev/") == 0 ? device.substr(5) : device;
	std::vector<device_line> devs = read_devices();
	device_line dev;
	bool found = false;
	for (const device_line &d : devs)
		if (d.name == name) {
			dev = d;
			found = true;
		}
	if (!found)
		return fail("no device " + name + " in " + trnctl::mount() + "/devices");
	std::string machine = machine_arg;
	if (machine.empty()) {
		char host[256] = "";
		gethostname(host, sizeof(host) - 1);
		machine = host;
	}
	if (machine.empty() || machine.find('/') != std::string::npos)
		return fail("a machine name is not empty and has no '/': '" + machine + "'");

	std::string err;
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
	o.session.cancelled = [] { return stop_signal.load() != 0; };
	o.device = machine + "/" + name;
	o.size = dev.bytes;
	for (const device_line &d : devs)
		if (d.name.compare(0, 3, "trn") != 0)
			o.devices[{d.major, d.minor}] = machine + "/" + d.name;
	o.owner = process_owner(machine);
	o.source = "trnctl " + std::to_string(getpid());
	o.step = park_at;
	stop_orphan_sessions(o.session.backing_dir, dev.major, dev.minor);
	remove_orphan_backing_files(o.session.backing_dir, dev.major, dev.minor);
	trn::repo_backup_result r = trn::repo_backup(*repo, stream, o);
	if (!r.ok) {
		fprintf(stderr, "trnctl: backup of %s into %s failed: %s\n", o.device.c_str(),
			repo_url.c_str(), r.error.c_str());
		int sig = stop_signal.load();
		return sig ? 128 + sig : 1;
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
	std::string loop = trnd::loop_attach(path, !rw, &err);
	if (loop.empty())
		return fail(err);
	printf("%s\n", loop.c_str());
	return 0;
}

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

int cmd_stop(int32_t id)
{
	trn::control ctl;
	std::string err;
	if (!open_ctl(ctl, &err))
		return fail(err);
	snap_shot_request req{};
	req.id = id;
	req.backing_file[0] = 0;
	trn::result r = ctl.stop(req);
	if (!r.ok())
		return fail("cannot stop trn" + std::to_string(id) + ": " +
			    trn::result_text(IOCTL_STOP_TN, r) +
			    (r.err == EPERM ? " (is its snapshot device still open or attached?)" : ""));
	req.backing_file[sizeof(req.backing_file) - 1] = 0;
	if (!req.backing_file[0])
		return fail("no session trn" + std::to_string(id));
	printf("stopped trn%d (backing file %s), %d sessions left\n", id, req.backing_file,
	       req.active_sessions);
	return 0;
}

int cmd_error(int32_t id)
{
	trn::control ctl;
	std::string err;
	if (!open_ctl(ctl, &err))
		return fail(err);
	get_string gs{};
	gs.id = id;
	trn::result r = ctl.session_error(gs);
	if (!r.ok())
		return fail(trn::result_text(IOCTL_GET_SESSION_ERROR, r));
	gs.string[sizeof(gs.string) - 1] = 0;
	printf("%s\n", gs.string[0] ? gs.string : "(healthy)");
	return 0;
}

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
			return fail(trn::result_text(IOCTL_UNBLOCK_CHANGE_RECORDS, r));
		change_recrod_request_v2 req{};
		std::vector<change_record_usr_v2> buf(1024);
		req.size = (int32_t)buf.size();
		r = trn::get_changed_records_v2(ctl, req, buf);
		if (r.ret < 0)
			return fail(trn::result_text(IOCTL_GET_CHANGED_RECORDS_V2, r));
		tracking &= req.tracking;
		for (long i = 0; i < r.ret; i++)
			recs.push_back({{"major", buf[i].major},
					{"minor", buf[i].minor},
					{"start_sector", buf[i].start_sector},
					{"num_sectors", buf[i].num_sectors}});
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
	fprintf(
	    stderr,
	    "trnctl: change tracking was marked broken: the next incremental backup will be a full one%s\n",
	    r.ok() ? "" : " (the mark failed!)");
	return 0;
}

int cmd_simple(unsigned int cmd)
{
	trn::control ctl;
	std::string err;
	if (!open_ctl(ctl, &err))
		return fail(err);
	trn::result r = cmd == IOCTL_UNLOAD ? ctl.unload() : trn::list_locks(ctl);
	if (!r.ok())
		return fail(trn::result_text(cmd, r));
	if (cmd == IOCTL_LIST_LOCKS)
		printf("the lock listing is in the daemon's log\n");
	else
		printf("every session stopped\n");
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	std::vector<std::string> args(argv + 1, argv + argc);
	std::vector<std::string> pos;
	trnctl::repo_args ra;
	std::string incremental, backing_dir, also_full, machine;
	int io_threads = 2;
	bool as_json = false, rw = false;
	for (size_t i = 0; i < args.size(); i++) {
		const std::string &a = args[i];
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
			if (!value(&v) || (io_threads = atoi(v.c_str())) < 1 || io_threads > 64)
				return fail("--io-threads needs a number from 1 to 64");
		} else if (a.size() > 1 && a[0] == '-') {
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
	if (trnctl::is_repo_command(cmd))
		return trnctl::repo_main(pos, ra);
	auto need = [&](size_t n) { return pos.size() == n + 1; };
	int32_t id = 0;
	if (cmd == "version" && need(0))
		return cmd_version();
	if (cmd == "list" && need(0))
		return cmd_list(as_json);
	if (cmd == "backup" && !ra.repo.empty() && need(1))
		return cmd_repo_backup(pos[1], ra.repo, machine, io_threads, backing_dir, as_json);
	if (cmd == "backup" && need(2))
		return cmd_backup(pos[1], pos[2], incremental, io_threads, backing_dir, also_full, as_json);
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
	return fail("bad command line\n" + std::string(usage));
}
