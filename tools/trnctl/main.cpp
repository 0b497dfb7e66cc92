// trnctl: the reference agent's command line for a running trnd.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "agent/trn_agent.h"
#include "control/trndriver.h"
#include "tools/trnctl/cli.h"
#include "tools/trnctl/export.h"
#include "tools/trnctl/host.h"
#include "tools/trnctl/interrupt.h"
#ifdef TRNCTL_MOUNT
#include "tools/trnctl/mount_cmds.h"
#endif
#include "tools/trnctl/repo_cmds.h"
#include "tools/trnd/loop.h"

using nlohmann::json;
using namespace trnctl;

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
    "  hold DEVICE [--io-threads N] [--backing-dir DIR]\n"
    "                                       keeps a snapshot of DEVICE (DIR/trnN) until interrupted;\n"
    "                                       backing files in DIR (default the current directory)\n"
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

bool parse_id(const std::string &s, int32_t *id)
{
	char *end;
	long v = strtol(s.c_str(), &end, 10);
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
		return fail(trn::result_text(IOCTL_GET_TN_LIST_COUNT, r) + with_driver_reason());
	std::vector<session_list> recs((size_t)std::max(n, 1));
	r = ctl.list((int32_t)recs.size(), recs);
	if (!r.ok())
		return fail(trn::result_text(IOCTL_GET_TN_LIST2, r) + with_driver_reason());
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

int cmd_attach(int32_t id, bool rw)
{
	std::string path = trnctl::mount() + "/trn" + std::to_string(id), err;
	struct stat st;
	if (stat(path.c_str(), &st))
		return fail("no snapshot device " + path + ": " + strerror(errno));
	// One loop device per snapshot device: a second attach names the first.
	std::string loop = trnd::loop_of(path, nullptr);
	if (!loop.empty()) {
		std::ifstream ro("/sys/block/" + loop.substr(loop.rfind('/') + 1) + "/ro");
		int is_ro = 1;
		ro >> is_ro;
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
	if (!note.empty())
		fprintf(stderr, "trnctl: %s\n", note.c_str());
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

// Whether session id exists; false with *err when the listing failed.
bool session_exists(trn::control &ctl, int32_t id, std::string *err)
{
	int32_t n = 0;
	trn::result r = ctl.count(n);
	std::vector<session_list> recs((size_t)std::max(n, 1));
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
	if (slash == std::string::npos || cow == std::string::npos || cow < slash)
		return "";
	std::string base = path.substr(slash + 1, cow - slash - 1);
	unsigned maj, min, pid, serial;
	char tail;
	if (sscanf(base.c_str(), "trn%u.%u-%u-%u%c", &maj, &min, &pid, &serial, &tail) != 4 ||
	    base != "trn" + std::to_string(maj) + "." + std::to_string(min) + "-" + std::to_string(pid) +
			"-" + std::to_string(serial))
		return "";
	std::string done;
	for (int k = 0; k < 64; k++) {
		std::string f = path.substr(0, cow) + ".io" + std::to_string(k);
		struct stat st;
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
	if (!session_exists(ctl, id, &err))
		return fail(err);
	snap_shot_request req{};
	req.id = id;
	req.backing_file[0] = 0;
	trn::result r = ctl.stop(req);
	if (!r.ok())
		return fail("cannot stop trn" + std::to_string(id) + ": " +
			    trn::result_text(IOCTL_STOP_TN, r) + with_driver_reason() +
			    (r.err == EPERM ? " (is its snapshot device still open or attached?)" : ""));
	req.backing_file[sizeof(req.backing_file) - 1] = 0;
	if (!req.backing_file[0])
		return fail("no session trn" + std::to_string(id));
	printf("stopped trn%d (backing file %s), %d sessions left\n", id, req.backing_file,
	       req.active_sessions);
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
		if (r.ret < 0)
			return fail(trn::result_text(IOCTL_GET_CHANGED_RECORDS_V2, r) + with_driver_reason());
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
	if (int rc; trnctl::mount_dispatch(args, &rc))
		return rc;
#else
	if (!args.empty() && (args[0] == "mount" || args[0] == "umount"))
		return fail(args[0] + " is not built: this trnctl has no libfuse 3 (Debian's libfuse3-dev)");
#endif
	std::vector<std::string> pos;
	trnctl::repo_args ra;
	std::string incremental, backing_dir, also_full;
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
		} else if (a == "--also-full") {
			if (!value(&also_full))
				return fail("--also-full needs a file");
		} else if (a == "--backing-dir") {
			if (!value(&backing_dir))
				return fail("--backing-dir needs a directory");
		} else if (a == "--io-threads") {
			if (!value(&v) || (io_threads = atoi(v.c_str())) < 1 || io_threads > 64)
				return fail("--io-threads needs a number from 1 to 64");
		} else if (a.size() > 1 && a[0] == '-' &&
			   a.find_first_not_of("0123456789", 1) != std::string::npos) {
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
