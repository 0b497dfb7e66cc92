#include "bench/trnd.h"

#include "repository/repository.h"
#include "tools/trnd/host_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

// The daemon, trnctl and the C agent exist only where trnd is built with
// the bench (the normal build, with libfuse 3).
#if defined(TRND_BIN) && defined(TRNCTL_BIN) && defined(C_AGENT_BIN)
namespace
{

using trnd::child;
using trnd::quote;
using trnd::slurp;

int sh(const std::string &cmd, std::string *out = nullptr, int timeout_s = 300)
{
	return trnd::run_sh(cmd, out, timeout_s);
}

double now()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// trnd with one disk whose partition carries a mounted ext4; everything it
// set up is undone by the destructor, whatever failed on the way.
class stack
{
      public:
	std::string dir, mnt, fs, part_loop, error;
	child daemon;

	bool up(long part_mib)
	{
		char tmpl[] = "/tmp/trndbench.XXXXXX";
		if (!mkdtemp(tmpl))
			return fail("cannot make a temporary directory");
		dir = tmpl;
		mnt = dir + "/mnt";
		fs = dir + "/fs";
		if (mkdir(mnt.c_str(), 0755) || mkdir(fs.c_str(), 0755))
			return fail("cannot make " + mnt);
		std::string disk = "sda=" + dir + "/sda.img,size=" + std::to_string(part_mib + 16) +
				   "M,parts=" + std::to_string(part_mib) + "M";
		if (!daemon.start(
			{TRND_BIN, "--mount", mnt, "--disk", disk, "--loop", "--log", dir + "/trnd.log"},
			dir + "/trnd.err"))
			return fail("cannot start trnd");
		std::string l;
		while (daemon.line(&l, 60000)) {
			std::istringstream ls(l);
			std::string a, b;
			ls >> a >> b;
			if (a == "sda1")
				part_loop = b;
			if (a == "ready")
				break;
		}
		if (part_loop.empty())
			return fail("trnd did not start: " + slurp(dir + "/trnd.err"));
		std::string out;
		if (sh("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + part_loop +
			   " && mount " + part_loop + " " + fs,
		       &out))
			return fail("ext4 on " + part_loop + ": " + out);
		return true;
	}

	std::string trnctl(const std::string &args) const
	{
		return std::string(TRNCTL_BIN) + " --mount " + mnt + " " + args;
	}

	~stack()
	{
		if (dir.empty())
			return;
		// Whatever is mounted below the directory, then the loops over
		// its files, the daemon, and what it left.
		trnd::unmount_below(dir, mnt);
		trnd::detach_loops_below(dir);
		daemon.kill_wait(SIGTERM, 60000);
		umount2(mnt.c_str(), MNT_DETACH);
		trnd::detach_loops_below(dir);
		if (getenv("TRND_BENCH_KEEP"))
			fprintf(stderr, "bench: kept %s\n", dir.c_str());
		else
			sh("rm -rf " + quote(dir));
	}

      private:
	bool fail(const std::string &why)
	{
		error = why;
		return false;
	}
};

// A session on sda1 started by the plain-C agent, which lends one I/O
// thread and holds the session until its stdin closes.
struct session {
	child agent;
	int id = 0;
	std::string backing, error;

	bool start(const stack &s, const std::string &tag)
	{
		backing = s.dir + "/" + tag;
		if (!agent.start({C_AGENT_BIN, s.mnt, "8", "1", backing, "hold"}, s.dir + "/agent.err"))
			return fail("cannot run the agent");
		std::string l;
		if (!agent.line(&l, 60000) || sscanf(l.c_str(), "id %d", &id) != 1)
			return fail("the agent did not start a session: " + slurp(s.dir + "/agent.err"));
		return true;
	}
	// Waits until the lent thread's backing file has stopped growing for
	// half a second (the copies have drained), at most timeout_s.
	void wait_drained(double timeout_s)
	{
		std::string path = backing + ".io0";
		long last = -1;
		double stable = now(), until = now() + timeout_s;
		while (now() < until) {
			struct stat st;
			long size = stat(path.c_str(), &st) ? -1 : (long)st.st_size;
			if (size != last) {
				last = size;
				stable = now();
			} else if (now() - stable >= 0.5) {
				return;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
	}
	bool stop()
	{
		agent.close_stdin();
		int st = agent.wait(120000);
		if (st != 0)
			return fail("the agent ended with " + std::to_string(st));
		unlink((backing + ".io0").c_str());
		return true;
	}
	bool fail(const std::string &why)
	{
		error = why;
		return false;
	}
	// A session left running after a failure: the agent stops it when its
	// stdin closes (the stack's teardown stops whatever remains).
	~session()
	{
		agent.close_stdin();
		agent.wait(30000);
	}
};

uint64_t next_rand(uint64_t &s)
{
	s ^= s << 13;
	s ^= s >> 7;
	s ^= s << 17;
	return s;
}

// A fio replay log (version 2) of writes of `len` bytes at offs of file.
bool write_iolog(const std::string &log, const std::string &file, const std::vector<long> &offs, long len)
{
	FILE *f = fopen(log.c_str(), "w");
	if (!f)
		return false;
	fprintf(f, "fio version 2 iolog\n%s add\n%s open\n", file.c_str(), file.c_str());
	for (long o : offs)
		fprintf(f, "%s write %ld %ld\n", file.c_str(), o, len);
	fprintf(f, "%s close\n", file.c_str());
	return fclose(f) == 0;
}

// The number after "key" : in the section "sect" : { of fio's JSON output.
double fio_field(const std::string &json, const std::string &sect, const std::string &key)
{
	size_t at = json.find("\"" + sect + "\" : {");
	if (at == std::string::npos)
		return NAN;
	at = json.find("\"" + key + "\" : ", at);
	if (at == std::string::npos)
		return NAN;
	return strtod(json.c_str() + at + key.size() + 5, nullptr);
}

// Replays a log with O_DIRECT writes; writes per second, or NAN.
double fio_replay(const stack &s, const std::string &log, std::string *err)
{
	std::string out = s.dir + "/fio.json", text;
	if (sh("fio --name=w --read_iolog=" + log +
		   " --direct=1 --ioengine=psync --output-format=json --output=" + out,
	       &text)) {
		*err = "fio: " + text;
		return NAN;
	}
	std::string json = slurp(out);
	double ios = fio_field(json, "write", "total_ios");
	double iops = fio_field(json, "write", "iops");
	if (!(ios > 0)) {
		*err = "fio wrote nothing: " + json.substr(0, 400);
		return NAN;
	}
	return iops;
}

// Sequential O_DIRECT reads of mib MiB in 1 MiB pieces from dev; MiB/s.
double fio_read(const stack &s, const std::string &dev, long mib, std::string *err)
{
	std::string out = s.dir + "/fio.json", text;
	if (sh("fio --name=r --filename=" + dev + " --rw=read --bs=1M --size=" + std::to_string(mib) +
		   "M --direct=1 --ioengine=psync --output-format=json --output=" + out,
	       &text)) {
		*err = "fio: " + text;
		return NAN;
	}
	double bw = fio_field(slurp(out), "read", "bw_bytes");
	return bw > 0 ? bw / (1 << 20) : NAN;
}

} // namespace
#endif

namespace
{

// Why the trnd figures cannot run here, or empty.
std::string trnd_missing()
{
#if !defined(TRND_BIN) || !defined(TRNCTL_BIN) || !defined(C_AGENT_BIN)
	return "trnd is not built with the bench here (no libfuse 3, or a sanitizer build)";
#else
	if (geteuid() != 0)
		return "they need root";
	if (access("/dev/fuse", R_OK | W_OK))
		return "they need /dev/fuse";
	if (access("/dev/loop-control", R_OK | W_OK))
		return "they need loop devices (/dev/loop-control)";
	for (const char *c : {"fio", "mkfs.ext4", "losetup", "timeout"})
		if (sh(std::string("command -v ") + c + " >/dev/null"))
			return std::string("they need ") + c;
	return "";
#endif
}

#if defined(TRND_BIN) && defined(TRNCTL_BIN) && defined(C_AGENT_BIN)
// Reads [off, off + len) pieces of dev with O_DIRECT, 1 MiB at a time;
// seconds, or NAN with *err.
double read_ranges(const std::string &dev, const std::vector<std::pair<uint64_t, uint64_t>> &ranges,
		   std::string *err)
{
	int fd = open(dev.c_str(), O_RDONLY | O_DIRECT);
	if (fd < 0) {
		*err = "cannot open " + dev + ": " + strerror(errno);
		return NAN;
	}
	const size_t block = 1 << 20;
	void *buf = nullptr;
	if (posix_memalign(&buf, 4096, block)) {
		close(fd);
		*err = "out of memory";
		return NAN;
	}
	double t0 = now();
	bool ok = true;
	for (const auto &[off, len] : ranges)
		for (uint64_t done = 0; ok && done < len; done += block) {
			size_t n = (size_t)std::min<uint64_t>(block, len - done);
			ok = pread(fd, buf, n, (off_t)(off + done)) == (ssize_t)n;
		}
	double t = now() - t0;
	free(buf);
	close(fd);
	if (!ok) {
		*err = "cannot read " + dev + ": " + strerror(errno);
		return NAN;
	}
	return t;
}

// One trnctl backup of sda1 into repo as machine; its seconds and JSON.
double timed_point(const stack &s, const std::string &repo, const std::string &machine, std::string *json,
		   std::string *err)
{
	double t0 = now();
	int rc = sh(s.trnctl("backup sda1 --repo " + repo + " --machine " + machine + " --backing-dir " +
			     s.dir + " --json --io-threads 2 2>" + s.dir + "/backup.err"),
		    json);
	double t = now() - t0;
	if (rc) {
		*err = "trnctl backup: " + *json + slurp(s.dir + "/backup.err");
		return NAN;
	}
	return t;
}

// The byte ranges of the chunks whose digests differ between point id and
// its parent.
bool changed_ranges(const std::string &repo, const std::string &id,
		    std::vector<std::pair<uint64_t, uint64_t>> *out, std::string *err)
{
	auto r = trn::repo::repository::open(repo, false, err);
	if (!r)
		return false;
	trn::repo::point_info p, q;
	if (!r->resolve(id, &p, err) || !r->resolve(p.parent, &q, err))
		return false;
	auto a = r->open_point(p, err), b = a ? r->open_point(q, err) : nullptr;
	if (!b)
		return false;
	out->clear();
	for (size_t i = 0; i < a->chunks().size() && i < b->chunks().size(); i++)
		if (memcmp(a->chunks()[i].digest, b->chunks()[i].digest, 32) != 0)
			out->push_back(
			    {i * p.chunk_size, std::min<uint64_t>(p.chunk_size, p.size - i * p.chunk_size)});
	return true;
}
#endif

} // namespace

std::string trnd_repo_measure(const trnd_repo_sizes &z, trnd_repo_runs &r)
{
	std::string why = trnd_missing();
	if (!why.empty())
		return why;
#if defined(TRND_BIN) && defined(TRNCTL_BIN) && defined(C_AGENT_BIN)
	stack s;
	if (!s.up(z.part_mib))
		return "the stack did not come up: " + s.error;
	std::string out, err;
	// Half of the file system in files of random data.
	long half = z.part_mib / 2;
	if (sh("for i in $(seq 1 " + std::to_string(half / 8) + "); do head -c 8388608 /dev/urandom > " +
		   s.fs + "/base$i; done && sync",
	       &out, 600))
		return "cannot fill the file system: " + out;
	const std::string repo = s.dir + "/repo";
	std::string json;
	if (std::isnan(timed_point(s, repo, "bench", &json, &err)))
		return err;
	char m[512];
	snprintf(
	    m, sizeof(m),
	    "trnctl backup --repo (a directory store beside the image) of ext4 on a %ld MiB partition over "
	    "trnd, %ld MiB of files; %ld MiB of new files before each incremental point; reads: O_DIRECT "
	    "1 MiB preads of the partition's loop device",
	    z.part_mib, half, z.change_mib);
	r.method = m;
	for (int i = 0; i < z.reps; i++) {
		// The previous repetition's new files go: the file system stays
		// about half full.
		if (sh("rm -f " + s.fs + "/new* && for j in $(seq 1 " +
			   std::to_string(std::max(1L, z.change_mib / 4)) +
			   "); do head -c 4194304 /dev/urandom > " + s.fs + "/new" + std::to_string(i) +
			   "-$j; done && sync",
		       &out))
			return "cannot write the changes: " + out;
		double inc = timed_point(s, repo, "bench", &json, &err);
		if (std::isnan(inc)) {
			fprintf(stderr, "bench: %s\n", err.c_str());
			break;
		}
		std::string id;
		size_t at = json.find("\"point\": \"");
		if (at != std::string::npos)
			id = json.substr(at + 10, json.find('"', at + 10) - at - 10);
		double freeze = NAN;
		at = json.find("\"freeze_call_ns\": ");
		if (at != std::string::npos)
			freeze = atof(json.c_str() + at + 18) / 1e9;
		std::vector<std::pair<uint64_t, uint64_t>> ranges;
		if (!changed_ranges(repo, id, &ranges, &err)) {
			fprintf(stderr, "bench: the point's changed chunks: %s\n", err.c_str());
			break;
		}
		double rd = read_ranges(s.part_loop, ranges, &err);
		// A full point of the device as another machine's (a first point),
		// and the whole device read; in alternating order.
		uint64_t bytes = (uint64_t)z.part_mib << 20;
		double whole = NAN, full = NAN;
		std::string machine = "full" + std::to_string(i);
		if (i % 2) {
			whole = read_ranges(s.part_loop, {{0, bytes}}, &err);
			full = timed_point(s, repo, machine, &json, &err);
		} else {
			full = timed_point(s, repo, machine, &json, &err);
			whole = read_ranges(s.part_loop, {{0, bytes}}, &err);
		}
		if (std::isnan(rd) || std::isnan(whole) || std::isnan(full)) {
			fprintf(stderr, "bench: %s\n", err.c_str());
			break;
		}
		r.inc_s.push_back(inc);
		r.inc_read_s.push_back(rd);
		r.inc_chunks.push_back((double)ranges.size());
		r.inc_freeze_s.push_back(freeze);
		r.full_s.push_back(full);
		r.whole_read_s.push_back(whole);
	}
	sh("umount " + s.fs, &out);
	return "";
#else
	(void)z;
	(void)r;
	return "";
#endif
}

std::string trnd_measure(const trnd_sizes &z, trnd_runs &r)
{
#if !defined(TRND_BIN) || !defined(TRNCTL_BIN) || !defined(C_AGENT_BIN)
	(void)z;
	(void)r;
	return "trnd is not built with the bench here (no libfuse 3, or a sanitizer build)";
#else
	std::string missing = trnd_missing();
	if (!missing.empty())
		return missing;

	stack s;
	if (!s.up(z.part_mib))
		return "the stack did not come up: " + s.error;

	// Two files of zeros on the ext4, their blocks allocated and written
	// before any session: A takes the first writes, B the rewrites.
	const long chunk = 65536;
	std::string a = s.fs + "/first.dat", b = s.fs + "/rewrite.dat", out;
	if (sh("head -c " + std::to_string(z.first_chunks * chunk) + " /dev/zero > " + a + " && head -c " +
		   std::to_string(z.rewrite_chunks * chunk) + " /dev/zero > " + b + " && sync",
	       &out))
		return "cannot make the files: " + out;
	// First writes: one 4 KiB write at the start of each 64 KiB piece of A,
	// in a random order; the pieces are 64 KiB apart, so each meets a chunk
	// of its own. Prewrite: all of B in 64 KiB writes, so that every chunk
	// under it is copied. Rewrites: random 4 KiB pages of B.
	uint64_t seed = 0x9e3779b97f4a7c15ull;
	std::vector<long> first, pre, rewrite;
	for (long c = 0; c < z.first_chunks; c++)
		first.push_back(c * chunk);
	for (long i = (long)first.size() - 1; i > 0; i--)
		std::swap(first[i], first[next_rand(seed) % (uint64_t)(i + 1)]);
	for (long c = 0; c < z.rewrite_chunks; c++)
		pre.push_back(c * chunk);
	for (long i = 0; i < z.rewrite_writes; i++)
		rewrite.push_back((long)(next_rand(seed) % (uint64_t)(z.rewrite_chunks * 16)) * 4096);
	std::string first_log = s.dir + "/first.log", pre_log = s.dir + "/pre.log",
		    rw_log = s.dir + "/rewrite.log";
	if (!write_iolog(first_log, a, first, 4096) || !write_iolog(pre_log, b, pre, chunk) ||
	    !write_iolog(rw_log, b, rewrite, 4096))
		return "cannot write the fio logs";
	char m[512];
	snprintf(
	    m, sizeof(m),
	    "fio O_DIRECT psync 1 job on ext4 over a loop device over trnd; session by the plain-C agent, 1 "
	    "lent I/O thread; first writes %ld, rewrites %ld over %ld copied chunks; reads %ld MiB in 1 MiB",
	    z.first_chunks, z.rewrite_writes, z.rewrite_chunks, z.read_mib);
	r.method = m;

	for (int i = 0; i < z.reps; i++) {
		std::string err;
		// Without a session.
		double fb = fio_replay(s, first_log, &err);
		double rb = fio_replay(s, rw_log, &err);
		double ro = fio_read(s, s.part_loop, z.read_mib, &err);
		if (std::isnan(fb) || std::isnan(rb) || std::isnan(ro)) {
			fprintf(stderr, "bench: trnd baseline: %s\n", err.c_str());
			break;
		}
		// With one.
		session ss;
		if (!ss.start(s, "cow" + std::to_string(i))) {
			fprintf(stderr, "bench: trnd: %s\n", ss.error.c_str());
			break;
		}
		// Reads of the unchanged snapshot through a loop device over
		// DIR/trnN. The loop holds the device open, so it is detached
		// before the writes and the stop.
		std::string loop;
		double rs = NAN;
		if (sh(s.trnctl("attach " + std::to_string(ss.id)), &loop)) {
			err = "trnctl attach: " + loop;
		} else {
			loop.erase(loop.find_last_not_of("\n") + 1);
			rs = fio_read(s, loop, z.read_mib, &err);
			std::string o;
			if (sh(s.trnctl("detach " + std::to_string(ss.id)), &o))
				err = "trnctl detach: " + o;
		}
		double fw = fio_replay(s, first_log, &err);
		double pw = fio_replay(s, pre_log, &err);
		ss.wait_drained(60);
		double rw = fio_replay(s, rw_log, &err);
		bool stopped = ss.stop();
		if (std::isnan(fw) || std::isnan(pw) || std::isnan(rw) || std::isnan(rs) || !stopped) {
			fprintf(stderr, "bench: trnd with a session: %s%s\n", err.c_str(), ss.error.c_str());
			break;
		}
		r.first_base.push_back(fb);
		r.first_with.push_back(fw);
		r.rewrite_base.push_back(rb);
		r.rewrite_with.push_back(rw);
		r.read_orig.push_back(ro);
		r.read_snap.push_back(rs);
	}
	sh("umount " + s.fs, &out);
	return "";
#endif
}
