// trnctl mount / umount: a restore point's file system mounted read-only
// through a FUSE server of its own and a loop device.
#include "tools/trnctl/mount_cmds.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tools/trnctl/point_fuse.h"
#include "tools/trnd/loop.h"

using nlohmann::json;

namespace trnctl
{

namespace
{

const char *const ext_magic = "\x53\xef"; // s_magic at 1080, little endian
const unsigned long mount_flags = MS_RDONLY | MS_NOSUID | MS_NODEV;

std::string state_path(const std::string &dir)
{
	return dir + "/state.json";
}

// The real path of p, or empty with *err.
std::string real_path(const std::string &p, std::string *err)
{
	char buf[PATH_MAX];
	if (!realpath(p.c_str(), buf)) {
		*err = "cannot resolve " + p + ": " + strerror(errno);
		return "";
	}
	return buf;
}

// RUN/mounts/KEY for a mount point's real path (FNV-1a, 64 bits: the state
// records the path, so a collision is recognised, not followed).
std::string dir_of(const std::string &mountpoint)
{
	uint64_t h = 1469598103934665603ull;
	for (unsigned char c : mountpoint)
		h = (h ^ c) * 1099511628211ull;
	char key[20];
	snprintf(key, sizeof(key), "%016llx", (unsigned long long)h);
	return run_dir() + "/mounts/" + key;
}

bool mkdirs(const std::string &path, std::string *err)
{
	for (size_t i = 1; i <= path.size(); i++) {
		if (i < path.size() && path[i] != '/')
			continue;
		std::string p = path.substr(0, i);
		if (mkdir(p.c_str(), 0700) && errno != EEXIST) {
			*err = "cannot make " + p + ": " + strerror(errno);
			return false;
		}
	}
	return true;
}

// The start time of process pid (field 22 of /proc/PID/stat), 0 when none.
unsigned long long start_time_of(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
	std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	size_t p = s.rfind(')');
	if (p == std::string::npos)
		return 0;
	std::istringstream fields(s.substr(p + 2));
	std::string f;
	// Fields from the third (state) on: the start time is the 20th of them.
	for (int i = 3; i <= 22 && fields >> f; i++)
		if (i == 22)
			return strtoull(f.c_str(), nullptr, 10);
	return 0;
}

// Whether path is a mount point (listed as one in this namespace's table).
bool is_mount_point(const std::string &path, dev_t *dev)
{
	std::ifstream in("/proc/self/mountinfo");
	for (std::string line; std::getline(in, line);) {
		std::istringstream ls(line);
		std::string id, parent, mm, root, point;
		ls >> id >> parent >> mm >> root >> point;
		std::string un;
		for (size_t i = 0; i < point.size(); i++) {
			if (point[i] == '\\' && i + 3 < point.size()) {
				un += (char)strtol(point.substr(i + 1, 3).c_str(), nullptr, 8);
				i += 3;
			} else {
				un += point[i];
			}
		}
		if (un == path) {
			unsigned ma = 0, mi = 0;
			sscanf(mm.c_str(), "%u:%u", &ma, &mi);
			if (dev)
				*dev = makedev(ma, mi);
			return true;
		}
	}
	return false;
}

bool write_state(const mount_state &s, std::string *err)
{
	json j = {{"mountpoint", s.mountpoint}, {"image", s.image}, {"loop", s.loop},
		  {"point", s.point},		{"repo", s.repo},   {"pid", s.pid},
		  {"start", s.start},		{"size", s.size}};
	std::string tmp = state_path(s.dir) + ".tmp";
	{
		std::ofstream out(tmp, std::ios::trunc);
		out << j.dump(2) << "\n";
		if (!out.flush()) {
			*err = "cannot write " + tmp;
			return false;
		}
	}
	if (rename(tmp.c_str(), state_path(s.dir).c_str())) {
		*err = "cannot write " + state_path(s.dir) + ": " + strerror(errno);
		return false;
	}
	return true;
}

bool read_state_at(const std::string &dir, mount_state *s)
{
	std::ifstream in(state_path(dir));
	if (!in)
		return false;
	try {
		json j;
		in >> j;
		s->dir = dir;
		s->mountpoint = j.at("mountpoint").get<std::string>();
		s->image = j.at("image").get<std::string>();
		s->loop = j.at("loop").get<std::string>();
		s->point = j.at("point").get<std::string>();
		s->repo = j.at("repo").get<std::string>();
		s->pid = j.at("pid").get<pid_t>();
		s->start = j.at("start").get<unsigned long long>();
		s->size = j.at("size").get<uint64_t>();
	} catch (const std::exception &) {
		return false;
	}
	return true;
}

// Removes the state, the FUSE directory and the mount's directory.
void remove_state_dir(const std::string &dir)
{
	unlink(state_path(dir).c_str());
	unlink((state_path(dir) + ".tmp").c_str());
	unlink((dir + "/server.log").c_str());
	rmdir((dir + "/fuse").c_str());
	rmdir(dir.c_str());
}

// The lock of RUN, held by mount and umount for their whole work (and
// tried by a server that ends by itself), so two of them never tear down
// or set up one mount point at once. -1 with *err.
int lock_run(bool wait, std::string *err)
{
	if (!mkdirs(run_dir() + "/mounts", err))
		return -1;
	std::string p = run_dir() + "/lock";
	int fd = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	if (fd < 0) {
		*err = "cannot open " + p + ": " + strerror(errno);
		return -1;
	}
	if (flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) {
		*err = "cannot lock " + p + ": " + strerror(errno);
		close(fd);
		return -1;
	}
	return fd;
}

// Waits up to ms for the server to end.
bool wait_gone(const mount_state &s, int ms)
{
	for (int t = 0; t < ms; t += 20) {
		if (!server_alive(s))
			return true;
		usleep(20 * 1000);
	}
	return !server_alive(s);
}

// Tears down whatever of mount s is left: its file system (when it is the
// loop device's), the loop device (when it still serves s.image), the
// server and the FUSE mount, and the state. False with *err only when the
// file system is busy (then nothing is touched).
bool teardown(const mount_state &s, std::string *err)
{
	dev_t loop_dev = 0, mnt_dev = 0;
	std::string loop = s.loop.empty() ? "" : trnd::loop_of(s.image, &loop_dev);
	if (!loop.empty() && is_mount_point(s.mountpoint, &mnt_dev) && mnt_dev == loop_dev) {
		if (umount2(s.mountpoint.c_str(), 0)) {
			*err = "cannot unmount " + s.mountpoint + ": " + strerror(errno);
			return false;
		}
	}
	std::string derr;
	if (!loop.empty() && !trnd::loop_detach(loop, s.image, &derr))
		fprintf(stderr, "trnctl: %s\n", derr.c_str());
	// The server ends by itself once its loop device is gone; one that does
	// not (or that never got one) is told, then killed.
	if (!wait_gone(s, 5000) && kill(s.pid, SIGTERM) == 0 && !wait_gone(s, 5000) && server_alive(s)) {
		kill(s.pid, SIGKILL);
		wait_gone(s, 5000);
	}
	// A killed server leaves its FUSE mount dead ("not connected").
	std::string fuse_dir = s.dir + "/fuse";
	if (is_mount_point(fuse_dir, nullptr))
		umount2(fuse_dir.c_str(), MNT_DETACH);
	remove_state_dir(s.dir);
	return true;
}

// ---- the server's process ----

std::atomic<bool> told_to_end{false};

void on_term(int)
{
	told_to_end = true;
}

// Reads one line from fd (at most ms); false at end, error or time-out.
bool read_line(int fd, std::string *line, int ms)
{
	line->clear();
	for (;;) {
		struct pollfd p = {fd, POLLIN, 0};
		int r = poll(&p, 1, ms);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return false;
		char c;
		ssize_t n = read(fd, &c, 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		if (c == '\n')
			return true;
		*line += c;
	}
}

void say(int fd, const std::string &line)
{
	std::string l = line + "\n";
	ssize_t n = write(fd, l.data(), l.size());
	(void)n;
}

// The server: opens the point, serves it at DIR/fuse, reports "ready PID
// SIZE" (or "error WHY") on ready_fd, waits for "go LOOP" on ctl_fd (its end
// without one: the mount failed, so the server ends), then serves until the
// loop device leaves its image. A file system that left the mount table (a
// lazy unmount) has its loop device detached, which the kernel defers until
// the last user of the file system is gone. Never returns.
[[noreturn]] void serve(const point_opener &open_point, const std::string &dir, int ready_fd, int ctl_fd)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_term;
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGINT, &sa, nullptr);
	signal(SIGHUP, SIG_IGN);
	signal(SIGPIPE, SIG_IGN);
	std::string err;
	std::unique_ptr<trn::repo::point_reader> reader = open_point(&err);
	if (!reader) {
		say(ready_fd, "error cannot open the point: " + err);
		_exit(1);
	}
	if (!point_fuse_start(reader.get(), dir + "/fuse", &err)) {
		say(ready_fd, "error " + err);
		_exit(1);
	}
	say(ready_fd, "ready " + std::to_string(getpid()) + " " + std::to_string(reader->info().size));
	close(ready_fd);
	std::string go, image = dir + "/fuse/image";
	if (read_line(ctl_fd, &go, 120000) && go.compare(0, 3, "go ") == 0) {
		std::string loop = go.substr(3), mountpoint;
		mount_state s;
		if (read_state_at(dir, &s))
			mountpoint = s.mountpoint;
		int unmounted = 0;
		while (!told_to_end) {
			dev_t dev = 0, mdev = 0;
			if (trnd::loop_of(image, &dev) != loop)
				break;
			bool mounted = is_mount_point(mountpoint, &mdev) && mdev == dev;
			if (!mounted && ++unmounted == 2) {
				std::string derr;
				if (!trnd::loop_detach(loop, image, &derr))
					fprintf(stderr, "%s\n", derr.c_str());
			}
			if (mounted)
				unmounted = 0;
			usleep(200 * 1000);
		}
	}
	close(ctl_fd);
	point_fuse_stop();
	reader.reset();
	// The state goes with the server unless a mount or umount holds the
	// lock (it cleans up itself), or the state is another server's.
	std::string lerr;
	int lfd = lock_run(false, &lerr);
	mount_state s;
	if (lfd >= 0 && (!read_state_at(dir, &s) || s.pid == getpid()))
		remove_state_dir(dir);
	if (lfd >= 0)
		close(lfd);
	_exit(0);
}

// Mounts the loop device's file system read-only at mountpoint: ext2/3/4
// by the ext4 driver with noload, anything else by the first block file
// system type the kernel knows that takes it. A backup's set-uid programs
// and device nodes are not honoured (nosuid, nodev).
bool mount_fs(const std::string &loop, const std::string &mountpoint, std::string *err)
{
	char sb[2];
	int fd = open(loop.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0 || pread(fd, sb, 2, 1080) != 2) {
		*err = "cannot read " + loop + ": " + strerror(errno);
		if (fd >= 0)
			close(fd);
		return false;
	}
	close(fd);
	if (!memcmp(sb, ext_magic, 2)) {
		if (mount(loop.c_str(), mountpoint.c_str(), "ext4", mount_flags, "noload") == 0)
			return true;
		*err = "cannot mount " + loop + " (ext4, ro,noload,nosuid,nodev) at " + mountpoint + ": " +
		       strerror(errno);
		return false;
	}
	std::ifstream in("/proc/filesystems");
	for (std::string line; std::getline(in, line);) {
		if (line.compare(0, 5, "nodev") == 0)
			continue;
		std::string type = line.substr(line.find_first_not_of(" \t"));
		if (mount(loop.c_str(), mountpoint.c_str(), type.c_str(), mount_flags, nullptr) == 0)
			return true;
	}
	*err = "no file system the kernel knows could be mounted from " + loop + " at " + mountpoint;
	return false;
}

} // namespace

std::string run_dir()
{
	const char *e = getenv("TRNCTL_RUN_DIR");
	return e && *e ? e : "/run/trnctl";
}

bool server_alive(const mount_state &s)
{
	if (s.pid <= 0 || (kill(s.pid, 0) && errno == ESRCH))
		return false;
	unsigned long long st = start_time_of(s.pid);
	return st && st == s.start;
}

bool read_mount_state(const std::string &mountpoint, mount_state *out)
{
	std::string err, mp = real_path(mountpoint, &err);
	return !mp.empty() && read_state_at(dir_of(mp), out) && out->mountpoint == mp;
}

bool mount_point(const point_opener &open_point, const std::string &point, const std::string &repo,
		 const std::string &mountpoint_arg, mount_state *out, std::string *err)
{
	std::string mp = real_path(mountpoint_arg, err);
	if (mp.empty())
		return false;
	struct stat st;
	if (stat(mp.c_str(), &st) || !S_ISDIR(st.st_mode)) {
		*err = mp + " is no directory";
		return false;
	}
	int lfd = lock_run(true, err);
	if (lfd < 0)
		return false;
	struct unlock {
		int fd;
		~unlock() { close(fd); }
	} unlock_at_end{lfd};

	const std::string dir = dir_of(mp);
	mount_state old;
	if (read_state_at(dir, &old)) {
		if (old.mountpoint != mp) {
			*err = "the state " + state_path(dir) + " belongs to " + old.mountpoint;
			return false;
		}
		dev_t ldev = 0, mdev = 0;
		bool live = server_alive(old) && !trnd::loop_of(old.image, &ldev).empty() &&
			    is_mount_point(mp, &mdev) && mdev == ldev;
		if (live) {
			*err = "point " + old.point + " is mounted at " + mp + " already (server pid " +
			       std::to_string(old.pid) + ")";
			return false;
		}
		fprintf(stderr, "trnctl: cleaning up the stale mount of %s at %s (server pid %d %s)\n",
			old.point.c_str(), mp.c_str(), (int)old.pid, server_alive(old) ? "alive" : "gone");
		if (!teardown(old, err))
			return false;
	} else if (access(state_path(dir).c_str(), F_OK) == 0 || access(dir.c_str(), F_OK) == 0) {
		// A state no one finished writing: a mount killed half way.
		std::string fuse_dir = dir + "/fuse";
		if (is_mount_point(fuse_dir, nullptr))
			umount2(fuse_dir.c_str(), MNT_DETACH);
		remove_state_dir(dir);
	}
	if (is_mount_point(mp, nullptr)) {
		*err = mp + " is a mount point already";
		return false;
	}
	if (!mkdirs(dir + "/fuse", err))
		return false;

	int ready[2], ctl[2];
	if (pipe2(ready, O_CLOEXEC) || pipe2(ctl, O_CLOEXEC)) {
		*err = std::string("pipe: ") + strerror(errno);
		return false;
	}
	// Two forks: the server is nobody's child (no zombie for the caller to
	// reap) and leads a session of its own.
	pid_t mid = fork();
	if (mid < 0) {
		*err = std::string("fork: ") + strerror(errno);
		return false;
	}
	if (mid == 0) {
		close(ready[0]);
		close(ctl[1]);
		close(lfd);
		setsid();
		if (fork() != 0)
			_exit(0);
		int null = open("/dev/null", O_RDWR);
		int log = open((dir + "/server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
		dup2(null, 0);
		dup2(log >= 0 ? log : null, 1);
		dup2(log >= 0 ? log : null, 2);
		if (chdir("/")) {
		}
		serve(open_point, dir, ready[1], ctl[0]);
	}
	close(ready[1]);
	close(ctl[0]);
	waitpid(mid, nullptr, 0);

	mount_state s;
	s.mountpoint = mp;
	s.dir = dir;
	s.image = dir + "/fuse/image";
	s.point = point;
	s.repo = repo;
	std::string line;
	bool ready_ok = read_line(ready[0], &line, 120000);
	close(ready[0]);
	unsigned long long pid = 0, size = 0;
	if (!ready_ok || sscanf(line.c_str(), "ready %llu %llu", &pid, &size) != 2) {
		*err =
		    line.compare(0, 6, "error ") == 0 ? line.substr(6) : "the point's server did not start";
		close(ctl[1]);
		remove_state_dir(dir);
		return false;
	}
	s.pid = (pid_t)pid;
	s.start = start_time_of(s.pid);
	s.size = size;
	// From here on a failure tears down what there is.
	auto undo = [&](const std::string &why) {
		*err = why;
		close(ctl[1]);
		std::string terr;
		teardown(s, &terr);
		return false;
	};
	if (!write_state(s, err))
		return undo(*err);
	s.loop = trnd::loop_attach(s.image, true, err);
	if (s.loop.empty())
		return undo(*err);
	if (!write_state(s, err))
		return undo(*err);
	if (!mount_fs(s.loop, mp, err))
		return undo(*err);
	say(ctl[1], "go " + s.loop);
	close(ctl[1]);
	if (out)
		*out = s;
	return true;
}

bool umount_point(const std::string &mountpoint, std::string *err)
{
	std::string mp = real_path(mountpoint, err);
	if (mp.empty())
		return false;
	int lfd = lock_run(true, err);
	if (lfd < 0)
		return false;
	mount_state s;
	bool found = read_state_at(dir_of(mp), &s) && s.mountpoint == mp;
	bool ok = false;
	if (!found)
		*err = "trnctl mounted nothing at " + mp;
	else
		ok = teardown(s, err);
	close(lfd);
	return ok;
}

#ifdef TRNCTL_REPOSITORY
namespace
{
// A point's reader that keeps its repository open and its lock held shared
// for the mount's life, as every command but prune holds it: no prune
// removes a chunk of the point while it is mounted.
class held_reader : public trn::repo::point_reader
{
      public:
	held_reader(std::unique_ptr<trn::repo::repository> repo, std::unique_ptr<trn::repo::store_lock> lock,
		    std::unique_ptr<trn::repo::point_reader> r)
	    : repo_(std::move(repo)), lock_(std::move(lock)), r_(std::move(r))
	{
	}
	~held_reader() override
	{
		r_.reset();
		lock_.reset();
	}
	const trn::repo::point_info &info() const override { return r_->info(); }
	bool read(uint64_t off, void *buf, size_t len, std::string *err) override
	{
		return r_->read(off, buf, len, err);
	}
	const std::vector<trn::repo::chunk_ref> &chunks() const override { return r_->chunks(); }

      private:
	std::unique_ptr<trn::repo::repository> repo_;
	std::unique_ptr<trn::repo::store_lock> lock_;
	std::unique_ptr<trn::repo::point_reader> r_;
};
} // namespace
#endif

bool mount_dispatch(const std::vector<std::string> &args, int *rc)
{
	// The command is the first word that is no option (--mount takes one).
	std::vector<std::string> pos;
	std::string repo;
	bool ours = false;
	for (size_t i = 0; i < args.size(); i++) {
		if (args[i] == "--mount" || args[i] == "--repo") {
			if (i + 1 < args.size() && args[i] == "--repo")
				repo = args[i + 1];
			i++;
			continue;
		}
		if (pos.empty())
			ours = args[i] == "mount" || args[i] == "umount";
		pos.push_back(args[i]);
	}
	if (!ours)
		return false;
	auto fail = [&](const std::string &why) {
		fprintf(stderr, "trnctl: %s\n", why.c_str());
		*rc = 1;
		return true;
	};
	std::string err;
	if (pos[0] == "umount") {
		if (pos.size() != 2)
			return fail("usage: trnctl umount MOUNTPOINT");
		if (!umount_point(pos[1], &err))
			return fail(err);
		printf("unmounted %s\n", pos[1].c_str());
		*rc = 0;
		return true;
	}
	if (pos.size() != 3 || repo.empty())
		return fail("usage: trnctl mount --repo DIR POINT MOUNTPOINT");
#ifdef TRNCTL_REPOSITORY
	// The point is resolved here, so a wrong name is told at once, and
	// opened again in the server's process.
	{
		auto r = trn::repo::repository::open(repo, false, &err);
		trn::repo::point_info p;
		if (!r || !r->resolve(pos[1], &p, &err))
			return fail("cannot find point " + pos[1] + " in " + repo + ": " + err);
		pos[1] = p.id;
	}
	const std::string id = pos[1];
	const std::string where = pos[2];
	point_opener open = [repo, id, where](std::string *e) -> std::unique_ptr<trn::repo::point_reader> {
		auto r = trn::repo::repository::open(repo, false, e);
		if (!r)
			return nullptr;
		// The repository's lock (the name the repository gives it), shared.
		std::string holder, lerr;
		auto lock = r->backend().lock("repository", trn::repo::lock_mode::shared,
					      "trnctl mount (pid " + std::to_string(getpid()) + ") of " + id +
						  " at " + where,
					      30000, &holder, &lerr);
		if (!lock) {
			*e = !lerr.empty()
				 ? lerr
				 : "the repository is locked" + (holder.empty() ? "" : " by " + holder);
			return nullptr;
		}
		trn::repo::point_info p;
		if (!r->resolve(id, &p, e))
			return nullptr;
		auto pr = r->open_point(p, e);
		if (!pr)
			return nullptr;
		return std::make_unique<held_reader>(std::move(r), std::move(lock), std::move(pr));
	};
	mount_state s;
	if (!mount_point(open, id, repo, pos[2], &s, &err))
		return fail("cannot mount point " + id + " at " + pos[2] + ": " + err);
	printf("mounted point %s (%llu bytes) read-only at %s (loop %s, server pid %d)\n", id.c_str(),
	       (unsigned long long)s.size, s.mountpoint.c_str(), s.loop.c_str(), (int)s.pid);
	*rc = 0;
	return true;
#else
	return fail("mount is not built: this trnctl has no repository library");
#endif
}

} // namespace trnctl
