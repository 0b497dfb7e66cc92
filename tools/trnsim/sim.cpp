// trnsim: the main job, hosted in this process.
#include "tools/trnsim/sim.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <sstream>
#include <thread>

#include "agent/agent_thread.h"
#include "agent/incremental.h"
#include "agent/record_stream.h"
#include "agent/repo_backup.h"
#include "agent/sha256.h"
#include "platform/blkdev.h"
#include "platform/drivers/memdisk.h"
#include "platform/drivers/simplefs.h"
#include "platform/fs.h"
#include "platform/hold.h"
#include "platform/live.h"
#include "platform/mm.h"
#include "platform/module.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/syscalls.h"
#include "repository/repository.h"

namespace trnsim
{

namespace
{

const char *const mount_point = "/mnt/trnsim";
const unsigned disk_major = 8;

// Background completions may still be ending: wait (bounded) for the
// platform's live counters to return to base; empty when nothing leaked.
std::string wait_no_leaks(const plat_live &base)
{
	char buf[1024];
	plat_live_wait(&base, 5000, buf, sizeof(buf));
	return buf;
}

// The writers' stop: set once, and it ends a pause in progress.
struct stop_signal {
	std::mutex lock;
	std::condition_variable cv;
	std::atomic<bool> stopped{false};

	void stop()
	{
		std::lock_guard<std::mutex> g(lock);
		stopped = true;
		cv.notify_all();
	}
	// Pauses for us microseconds or until the stop; true when stopped.
	bool pause(unsigned us)
	{
		std::unique_lock<std::mutex> g(lock);
		return cv.wait_for(g, std::chrono::microseconds(us), [this] { return stopped.load(); });
	}
};

// A writer keeps overwriting random ranges of its own file with seeded data.
struct writer {
	int index = 0;
	uint64_t seed = 0;
	uint64_t file_bytes = 0;
	unsigned pause_us = 0;
	stop_signal *stop = nullptr;
	std::mutex *prefill = nullptr; // one writer lays out its file at a time
	std::atomic<int> *ready = nullptr;
	uint64_t bytes = 0, ops = 0;
	std::string error;
};

uint64_t next_rand(uint64_t &s)
{
	s ^= s << 13;
	s ^= s >> 7;
	s ^= s << 17;
	return s;
}

void fill(unsigned char *p, size_t n, uint64_t &s)
{
	for (size_t i = 0; i + 8 <= n; i += 8) {
		uint64_t v = next_rand(s);
		memcpy(p + i, &v, 8);
	}
}

void writer_main(void *arg)
{
	writer *w = static_cast<writer *>(arg);
	std::string path = std::string(mount_point) + "/w" + std::to_string(w->index);
	const size_t max_write = 64 * 1024;
	void *buf = sys_user_alloc(1 << 20);
	uint64_t s = w->seed * 0x9e3779b97f4a7c15ull + (uint64_t)w->index + 1;
	int fd = -1;
	if (!buf) {
		w->error = "out of user memory";
	} else {
		// Lay the file out in one piece, so that later writes only overwrite.
		std::lock_guard<std::mutex> g(*w->prefill);
		fd = sys_open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
		if (fd < 0)
			w->error = "cannot create " + path + ": " + strerror(errno);
		for (uint64_t off = 0; fd >= 0 && w->error.empty() && off < w->file_bytes; off += 1 << 20) {
			size_t n = (size_t)std::min<uint64_t>(1 << 20, w->file_bytes - off);
			fill(static_cast<unsigned char *>(buf), n, s);
			if (sys_pwrite(fd, buf, n, (off_t)off) != (ssize_t)n)
				w->error = "cannot write " + path + ": " + strerror(errno);
		}
		if (fd >= 0 && w->error.empty() && sys_fsync(fd) != 0)
			w->error = "cannot fsync " + path + ": " + strerror(errno);
	}
	(*w->ready)++;
	while (w->error.empty() && !w->stop->stopped.load()) {
		uint64_t pages = w->file_bytes / 4096;
		uint64_t off = (next_rand(s) % pages) * 4096;
		size_t n = (size_t)((next_rand(s) % (max_write / 4096)) + 1) * 4096;
		if (off + n > w->file_bytes)
			n = (size_t)(w->file_bytes - off);
		fill(static_cast<unsigned char *>(buf), n, s);
		ssize_t r = sys_pwrite(fd, buf, n, (off_t)off);
		if (r != (ssize_t)n) {
			w->error = "cannot write " + path + ": " + (r < 0 ? strerror(errno) : "short write");
			break;
		}
		w->bytes += n;
		if (++w->ops % 16 == 0 && sys_fsync(fd) != 0) {
			w->error = "cannot fsync " + path + ": " + strerror(errno);
			break;
		}
		if (w->pause_us && w->stop->pause(w->pause_us))
			break;
	}
	if (fd >= 0)
		sys_close(fd);
	sys_user_free(buf);
}

// Compares the image file with the oracle; "match" or the first difference.
std::string compare_image(const std::string &path, const unsigned char *oracle, size_t len)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return "cannot open " + path;
	std::vector<char> buf(1 << 20);
	size_t off = 0;
	while (off < len) {
		size_t n = std::min(buf.size(), len - off);
		in.read(buf.data(), (std::streamsize)n);
		if ((size_t)in.gcount() != n)
			return "image is shorter than the device (" + std::to_string(off + in.gcount()) +
			       " of " + std::to_string(len) + " bytes)";
		if (memcmp(buf.data(), oracle + off, n) != 0) {
			size_t i = 0;
			while (buf[i] == (char)oracle[off + i])
				i++;
			return "first difference at byte " + std::to_string(off + i);
		}
		off += n;
	}
	if (in.peek() != EOF)
		return "image is longer than the device";
	return "match";
}

uint64_t file_size(const std::string &path)
{
	std::error_code ec;
	auto n = std::filesystem::file_size(path, ec);
	return ec ? 0 : (uint64_t)n;
}

uint64_t allocated_bytes(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_blocks * 512 : 0;
}

// Copies the image at from to to, leaving holes where from reads as zeros
// (images are sparse); false with *err.
bool copy_image(const std::string &from, const std::string &to, std::string *err)
{
	int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
	if (in < 0) {
		*err = "cannot open " + from + ": " + strerror(errno);
		return false;
	}
	int out = open(to.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
	if (out < 0) {
		*err = "cannot create " + to + ": " + strerror(errno);
		close(in);
		return false;
	}
	const size_t block = 4096;
	static const char zeros[block] = {};
	std::vector<char> buf(1 << 20);
	off_t off = 0;
	bool ok = true;
	while (ok) {
		ssize_t n = pread(in, buf.data(), buf.size(), off);
		if (n < 0) {
			*err = "cannot read " + from + ": " + strerror(errno);
			ok = false;
			break;
		}
		if (n == 0)
			break;
		for (ssize_t i = 0; ok && i < n; i += (ssize_t)block) {
			size_t len = std::min(block, (size_t)(n - i));
			if (memcmp(buf.data() + i, zeros, len) == 0)
				continue;
			for (size_t done = 0; ok && done < len;) {
				ssize_t w =
				    pwrite(out, buf.data() + i + done, len - done, off + i + (off_t)done);
				if (w <= 0) {
					*err = "cannot write " + to + ": " +
					       (w < 0 ? strerror(errno) : "no progress");
					ok = false;
				} else {
					done += (size_t)w;
				}
			}
		}
		off += n;
	}
	if (ok && ftruncate(out, off) != 0) {
		*err = "cannot size " + to + ": " + strerror(errno);
		ok = false;
	}
	if (close(out) != 0 && ok) {
		*err = "cannot write " + to + " out: " + strerror(errno);
		ok = false;
	}
	close(in);
	return ok;
}

bool interrupted(const options &opt)
{
	return opt.interrupt && opt.interrupt->load() != 0;
}

// Waits seconds of real time, or less when the run is interrupted; false
// when it was.
bool pause_run(const options &opt, double seconds)
{
	auto end = std::chrono::steady_clock::now() +
		   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
		       std::chrono::duration<double>(seconds));
	for (;;) {
		if (interrupted(opt))
			return false;
		auto now = std::chrono::steady_clock::now();
		if (now >= end)
			return true;
		std::this_thread::sleep_for(
		    std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(10)));
	}
}

// What the agent thread does, in the agent's process.
struct agent_job {
	const options *opt;
	trn::backup_options bopt;
	struct super_block *sb;
	std::string dir;
	summary *s;
};

void verify(backup_row &row, struct super_block *sb, const std::string &image, unsigned want_seq)
{
	size_t len = 0;
	unsigned seq = 0;
	const unsigned char *oracle = simplefs_oracle(sb, &len, &seq);
	row.freeze_seq = seq;
	if (!oracle) {
		row.verify = "no freeze oracle was recorded";
		return;
	}
	if (seq != want_seq) {
		row.verify =
		    "the oracle is of freeze " + std::to_string(seq) + ", not " + std::to_string(want_seq);
		return;
	}
	row.verify = compare_image(image, oracle, len);
	row.verified = row.verify == "match";
}

// Notes how long the oracle of freeze want_seq took to record, when that is
// the latest freeze (the backup's session start froze the device).
void note_capture(backup_row &row, struct super_block *sb, unsigned want_seq)
{
	unsigned seq = 0;
	if (simplefs_oracle(sb, nullptr, &seq) && seq == want_seq)
		row.oracle_capture_ns = simplefs_oracle_capture_ns(sb);
}

bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

// After a backup that failed in an interrupted run: removes the outputs it
// left that were not there before it (what was there is the user's).
void drop_interrupted(const options &opt, const backup_row &row, const std::vector<std::string> &made)
{
	if (row.ok || !interrupted(opt))
		return;
	for (const auto &p : made)
		unlink(p.c_str());
}

// The outputs a backup may write that do not exist yet.
std::vector<std::string> fresh_outputs(std::initializer_list<std::string> paths)
{
	std::vector<std::string> out;
	for (const auto &p : paths) {
		if (!exists(p))
			out.push_back(p);
		if (!exists(p + ".json"))
			out.push_back(p + ".json");
	}
	return out;
}

// The record stream in this process: the run is its only consumer, so the
// stream never passes to anybody else.
class sim_stream : public trn::record_stream
{
      public:
	sim_stream()
	{
		std::random_device rd;
		char b[17];
		snprintf(b, sizeof(b), "%08x%08x", (unsigned)rd(), (unsigned)rd());
		st_.instance = b;
		st_.holder = "-";
	}
	bool read(trn::stream_state *st, std::string *) override
	{
		*st = st_;
		return true;
	}
	bool claim(const std::string &id, std::string *) override
	{
		if (id != st_.holder) {
			st_.gen++;
			st_.holder = id;
		}
		return true;
	}

      private:
	trn::stream_state st_;
};

// The SHA-256 of n bytes of the oracle.
std::string oracle_sha256(const unsigned char *p, size_t n)
{
	trn::sha256 h;
	h.update(p, n);
	return h.hex();
}

// Restores p of r into path; "" or why not.
std::string restore_point(trn::repo::repository &r, const std::string &id, const std::string &path)
{
	trn::repo::point_info p;
	std::string err;
	if (!r.resolve(id, &p, &err) || !r.restore(p, path, nullptr, &err))
		return "cannot restore " + id + ": " + err;
	return "";
}

// The SHA-256 of a whole file (read by the host), or "".
std::string host_file_sha256(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::vector<char> buf(1 << 20);
	trn::sha256 h;
	while (in) {
		in.read(buf.data(), (std::streamsize)buf.size());
		h.update(buf.data(), (size_t)in.gcount());
	}
	return in.eof() ? h.hex() : "";
}

// After the export backups: a full point and two incremental points of the
// device in a repository of the work directory, each restored at once and
// compared with the oracle of its freeze; then a prune that keeps the last
// two, and each survivor restored again and compared with its oracle's
// SHA-256.
void repository_points(agent_job &job, trn::control &)
{
	summary *s = job.s;
	const options &opt = *job.opt;
	std::string err;
	auto repo = trn::repo::repository::open(job.dir + "/repo", true, &err);
	if (!repo) {
		s->prune = "cannot open the repository: " + err;
		return;
	}
	sim_stream stream;
	trn::repo_backup_options o;
	o.session = job.bopt;
	o.device = "trnsim/" + s->device.substr(5);
	o.size = s->device_bytes;
	o.devices[{(uint64_t)job.bopt.major, (uint64_t)job.bopt.minor}] = o.device;
	o.owner = "trnsim-" + std::to_string(getpid());
	o.source = "trnsim";
	std::vector<std::string> oracle_sums;
	const std::string img = job.dir + "/restored.img";
	for (unsigned k = 0; k < 3; k++) {
		if (!pause_run(opt, opt.duration))
			return;
		unsigned want_seq = 3 + k; // the export backups froze it twice
		trn::repo_backup_result r = trn::repo_backup(*repo, stream, o);
		point_row row;
		row.ok = r.ok;
		row.error = r.error;
		row.id = r.point.id;
		row.kind = r.kind;
		row.why = r.why;
		row.bytes_read = r.bytes_read;
		row.bytes_stored = r.bytes_stored;
		row.chunks_read = r.chunks_read;
		size_t len = 0;
		unsigned seq = 0;
		const unsigned char *oracle = r.ok ? simplefs_oracle(job.sb, &len, &seq) : nullptr;
		row.freeze_seq = seq;
		if (r.ok && (!oracle || seq != want_seq)) {
			row.verify = "no oracle of freeze " + std::to_string(want_seq);
		} else if (r.ok) {
			row.verify = restore_point(*repo, r.point.id, img);
			if (row.verify.empty())
				row.verify = compare_image(img, oracle, len);
			row.verified = row.verify == "match";
			oracle_sums.push_back(oracle_sha256(oracle, len));
			unlink(img.c_str());
		}
		s->points.push_back(row);
		if (!r.ok)
			return;
	}
	trn::repo::prune_policy pol;
	pol.keep_last = 2;
	pol.device = o.device;
	trn::repo::prune_report rep;
	if (!repo->prune(pol, &rep, &err)) {
		s->prune = "the prune failed: " + err;
		return;
	}
	s->prune = "kept " + std::to_string(rep.kept.size()) + " points, removed " +
		   std::to_string(rep.removed.size()) + " and " + std::to_string(rep.chunks_removed) +
		   " chunks";
	// Points of earlier runs in a given work directory may go too; of this
	// run's, the first goes and the last two stay.
	auto has = [](const std::vector<std::string> &v, const std::string &id) {
		return std::find(v.begin(), v.end(), id) != v.end();
	};
	s->prune_ok = has(rep.removed, s->points[0].id) && has(rep.kept, s->points[1].id) &&
		      has(rep.kept, s->points[2].id);
	for (size_t i = 0; i < s->points.size(); i++) {
		point_row &row = s->points[i];
		row.pruned = std::find(rep.removed.begin(), rep.removed.end(), row.id) != rep.removed.end();
		if (row.pruned)
			continue;
		row.verify_after = restore_point(*repo, row.id, img);
		if (row.verify_after.empty()) {
			std::string sum = host_file_sha256(img);
			row.verify_after =
			    sum == oracle_sums[i] ? "match" : "SHA-256 " + sum + " differs from the oracle's";
		}
		row.verified_after = row.verify_after == "match";
		unlink(img.c_str());
	}
}

void agent_main(void *arg)
{
	agent_job *job = static_cast<agent_job *>(arg);
	summary *s = job->s;
	const options &opt = *job->opt;
	trn::backup_agent agent(job->bopt);
	std::string err;
	// The host's own handle of the control device for the whole job, as
	// trnd holds one: records wait in the driver between two backups.
	trn::control hold;
	if (!hold.open()) {
		s->error = std::string("cannot open ") + TRN_CTL_PATH + ": " + strerror(errno);
		return;
	}
	if (!agent.open(&err)) {
		s->error = err;
		return;
	}
	const std::string full = job->dir + "/full.img";
	if (!pause_run(opt, opt.duration)) {
		agent.close();
		return;
	}
	backup_row first;
	std::vector<std::string> made = fresh_outputs({full});
	trn::backup_result r = agent.full(full);
	first.ok = r.ok;
	first.error = r.error;
	first.m = r.m;
	note_capture(first, job->sb, 1);
	if (r.ok) {
		first.output_bytes = allocated_bytes(full);
		verify(first, job->sb, full, 1);
	}
	drop_interrupted(opt, first, made);
	s->backups.push_back(first);
	if (!r.ok || !pause_run(opt, opt.duration)) {
		agent.close();
		return;
	}
	const std::string incr = job->dir + "/incr.trn";
	// The image at the second freeze: a fall-back full backup, or a copy of
	// the full image with the increment applied (full.img itself stays as its
	// manifest describes it).
	const std::string full2 = job->dir + "/full2.img";
	backup_row second;
	made = fresh_outputs({incr, full2});
	r = agent.incremental(first.m, full, incr, full2);
	second.ok = r.ok;
	second.error = r.error;
	second.m = r.m;
	note_capture(second, job->sb, 2);
	if (r.ok) {
		if (r.m.kind == "incremental") {
			second.output_bytes = file_size(incr);
			std::string aerr;
			if (!copy_image(full, full2, &aerr) || !trn::incr_apply(incr, full2, &aerr)) {
				second.verify = "applying the increment failed: " + aerr;
			} else {
				verify(second, job->sb, full2, 2);
			}
		} else {
			second.output_bytes = allocated_bytes(full2);
			verify(second, job->sb, full2, 2);
		}
	}
	drop_interrupted(opt, second, made);
	s->backups.push_back(second);
	agent.close();
	if (second.ok)
		repository_points(*job, hold);
}

std::string hms(double ns)
{
	char b[32];
	snprintf(b, sizeof(b), "%.3f ms", ns / 1e6);
	return b;
}

std::string signal_text(int sig)
{
	switch (sig) {
	case SIGINT:
		return "SIGINT";
	case SIGTERM:
		return "SIGTERM";
	}
	return "signal " + std::to_string(sig);
}

// The work directory of a run and what the run made in it.
struct workspace {
	std::string dir;
	bool own = false;	 // made fresh by this run
	bool made_cow = false;	 // dir/cow was made by this run
	std::string backing_dir; // this run's own directory of backing files, in dir/cow
};

// Makes (or takes) the work directory and this run's backing-file
// directory; false with *err. What was made is in *w either way.
bool make_workspace(const options &opt, workspace *w, std::string *err)
{
	std::string dir = opt.workdir;
	w->own = dir.empty();
	if (w->own) {
		char tmpl[] = "/tmp/trnsim.XXXXXX";
		if (!mkdtemp(tmpl)) {
			*err = std::string("cannot make a work directory: ") + strerror(errno);
			return false;
		}
		dir = tmpl;
	}
	std::error_code ec;
	std::filesystem::path abs = std::filesystem::absolute(dir, ec);
	if (ec) {
		*err = "cannot use the work directory " + dir + ": " + ec.message();
		return false;
	}
	dir = abs.lexically_normal().string();
	while (dir.size() > 1 && dir.back() == '/')
		dir.pop_back();
	w->dir = dir;
	const std::string cow = dir + "/cow";
	w->made_cow = !exists(cow);
	std::filesystem::create_directories(cow, ec);
	if (ec) {
		*err = "cannot make " + cow + ": " + ec.message();
		return false;
	}
	// The driver's sessions name their backing files by the agent's process
	// id, which is the same in every run: a directory of the run's own keeps
	// the names of two runs that share a work directory apart.
	std::string tmpl = cow + "/run.XXXXXX";
	if (!mkdtemp(&tmpl[0])) {
		*err = "cannot make a backing-file directory in " + cow + ": " + strerror(errno);
		return false;
	}
	w->backing_dir = tmpl;
	return true;
}

// Removes what the run made and no one asked to keep: its backing-file
// directory always, the fresh work directory unless --keep.
void clean_workspace(const options &opt, const workspace &w, summary *s)
{
	if (w.dir.empty())
		return;
	std::error_code ec;
	if (!w.backing_dir.empty())
		std::filesystem::remove_all(w.backing_dir, ec);
	if (w.made_cow)
		std::filesystem::remove(w.dir + "/cow", ec); // only when nothing else is in it
	if (w.own && !opt.keep)
		std::filesystem::remove_all(w.dir, ec);
	s->workdir_kept = exists(w.dir);
}

// The job itself; fills *s (all but ok and seconds) and says whether every
// part of it succeeded.
bool run_job(const options &opt, summary *s, workspace *wsp)
{
	if (opt.fs_mib == 0 || opt.disk_mib < 4 || (!opt.whole_disk && opt.fs_mib + 2 > opt.disk_mib)) {
		s->error = "the file-system partition (" + std::to_string(opt.fs_mib) +
			   " MiB) must leave room on the " + std::to_string(opt.disk_mib) +
			   " MiB disk for partition 2";
		return false;
	}
	if (opt.writers < 0 || opt.writers > 64) {
		s->error = "the number of writers must be 0 to 64";
		return false;
	}
	uint64_t fs_bytes = opt.whole_disk ? (uint64_t)opt.disk_mib << 20 : (uint64_t)opt.fs_mib << 20;
	uint64_t file_bytes = (uint64_t)opt.file_mib << 20;
	if (opt.writers && (file_bytes == 0 || file_bytes * (uint64_t)opt.writers > fs_bytes / 2)) {
		s->error = "the writers' files (" + std::to_string(opt.writers) + " x " +
			   std::to_string(opt.file_mib) + " MiB) must fit in half of the file system";
		return false;
	}
	if (!make_workspace(opt, wsp, &s->error))
		return false;
	const std::string dir = wsp->dir;
	s->workdir = dir;

	double old_scale = plat_get_time_scale();
	plat_set_time_scale(opt.time_scale);
	klog_clear();
	plat_live base{};
	plat_live_read(&base);

	memdisk_config cfg = {};
	cfg.name = "sda";
	cfg.major = disk_major;
	cfg.first_minor = 0;
	cfg.nr_sects = ((uint64_t)opt.disk_mib << 20) / 512;
	cfg.completion = MEMDISK_COMPLETE_THREAD;
	if (!opt.whole_disk) {
		cfg.nr_parts = 2;
		sector_t p1 = 2048, n1 = ((uint64_t)opt.fs_mib << 20) / 512;
		cfg.parts[0] = {p1, n1};
		cfg.parts[1] = {p1 + n1, cfg.nr_sects - (p1 + n1)};
	}
	struct memdisk *md = memdisk_create(&cfg);
	struct super_block *sb = nullptr;
	struct process *agent_proc = nullptr, *writer_proc = nullptr;
	std::vector<writer> ws((size_t)opt.writers);
	std::vector<struct plat_thread *> wts;
	stop_signal stop;
	std::atomic<int> ready{0};
	std::mutex prefill;
	bool loaded = false;
	int partno = opt.whole_disk ? 0 : 1;
	const std::string device = "/dev/sda" + (partno ? std::to_string(partno) : std::string());
	if (!md) {
		s->error = "cannot create the memdisk";
		goto out;
	}
	s->device = device;
	s->device_bytes = fs_bytes;
	{
		dev_t dev = memdisk_devt(md, partno);
		int e = simplefs_format(dev);
		if (e) {
			s->error = "cannot format " + s->device + ": error " + std::to_string(e);
			goto out_disk;
		}
		simplefs_options so = {};
		so.record_oracle = true;
		sb = simplefs_mount(dev, mount_point, &so);
		if (IS_ERR_OR_NULL(sb)) {
			s->error = "cannot mount " + s->device + " at " + mount_point;
			sb = nullptr;
			goto out_disk;
		}
		if ((e = plat_module_load(THIS_MODULE)) != 0) {
			s->error = "cannot load the driver: error " + std::to_string(e);
			goto out_umount;
		}
		loaded = true;

		writer_proc = plat_process_create("writer");
		for (size_t i = 0; i < ws.size(); i++) {
			ws[i].index = (int)i;
			ws[i].seed = opt.seed;
			ws[i].file_bytes = file_bytes;
			ws[i].pause_us = opt.pause_us;
			ws[i].stop = &stop;
			ws[i].prefill = &prefill;
			ws[i].ready = &ready;
			std::string name = "writer" + std::to_string(i);
			wts.push_back(plat_thread_start(writer_proc, writer_main, &ws[i], name.c_str()));
		}
		s->writers = (int)wts.size();
		while (ready.load() < opt.writers && !interrupted(opt))
			std::this_thread::sleep_for(std::chrono::milliseconds(1));

		if (!interrupted(opt)) {
			agent_proc = plat_process_create("orbagent");
			trn::set_thread_entry(
			    [agent_proc](const char *comm) { plat_set_current_process(agent_proc, comm); });
			agent_job job;
			job.opt = &opt;
			job.bopt.device_path = s->device;
			job.bopt.major = (int32_t)MAJOR(dev);
			job.bopt.minor = (int32_t)MINOR(dev);
			job.bopt.backing_dir = wsp->backing_dir;
			job.bopt.io_threads = opt.io_threads;
			job.bopt.progress = opt.progress;
			job.bopt.progress_out = stderr;
			// Where a test holds a backup whose session runs, its I/O
			// threads lent and its snapshot not yet read.
			job.bopt.after_lend = [](int32_t) { hold_point("trnsim.backup.lent"); };
			job.bopt.cancelled = [&opt] { return interrupted(opt); };
			job.sb = sb;
			job.dir = dir;
			job.s = s;
			struct plat_thread *at = plat_thread_start(agent_proc, agent_main, &job, "orbagent");
			plat_thread_join(at);
			trn::set_thread_entry(nullptr);
		}

		stop.stop();
		for (auto *t : wts)
			plat_thread_join(t);
		wts.clear();
		for (const auto &w : ws) {
			s->writer_bytes += w.bytes;
			s->writer_ops += w.ops;
			if (!w.error.empty() && s->writer_error.empty())
				s->writer_error = "writer " + std::to_string(w.index) + ": " + w.error;
		}
		if (agent_proc)
			plat_process_destroy(agent_proc);
		plat_process_destroy(writer_proc);
		agent_proc = writer_proc = nullptr;
	}
	if (loaded && (plat_module_unload(THIS_MODULE)) != 0)
		s->error = "the driver could not be unloaded";
out_umount:
	if (sb && simplefs_umount(sb) != 0 && s->error.empty())
		s->error = "cannot unmount " + std::string(mount_point);
out_disk:
	memdisk_destroy(md);
out:
	s->leaks = wait_no_leaks(base);
	{
		long n = klog_count();
		for (long i = 0; i < n; i++) {
			klog_record rec;
			if (klog_get(i, &rec) && rec.level <= LOGLEVEL_ERR) {
				std::string t = rec.text;
				while (!t.empty() && t.back() == '\n')
					t.pop_back();
				s->klog_errors.push_back(t);
			}
		}
	}
	plat_set_time_scale(old_scale);

	bool ok = s->error.empty() && s->writer_error.empty() && s->leaks.empty() && s->klog_errors.empty() &&
		  s->backups.size() == 2 && s->points.size() == 3 && s->prune_ok;
	for (const auto &b : s->backups)
		ok = ok && b.ok && b.verified;
	for (const auto &p : s->points)
		ok = ok && p.ok && p.verified && (p.pruned || p.verified_after);
	return ok;
}

} // namespace

bool run(const options &opt, summary *s, std::ostream &err)
{
	auto t0 = std::chrono::steady_clock::now();
	*s = summary{};
	s->writers = 0;
	workspace ws;
	bool ok = run_job(opt, s, &ws);
	if (interrupted(opt)) {
		s->interrupted = opt.interrupt->load();
		if (s->error.empty())
			s->error = "interrupted by " + signal_text(s->interrupted);
		ok = false;
	}
	clean_workspace(opt, ws, s);
	s->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	s->ok = ok;
	if (!s->error.empty())
		err << "trnsim: " << s->error << "\n";
	return ok;
}

void print_table(const summary &s, std::ostream &out)
{
	auto mib = [](double b) {
		std::ostringstream o;
		o << std::fixed << std::setprecision(1) << b / (1 << 20) << " MiB";
		return o.str();
	};
	out << "trnsim: " << (s.ok ? "verified" : "FAILED") << " in " << std::fixed << std::setprecision(1)
	    << s.seconds << " s\n";
	// The device and the writers exist only once the disk was made.
	if (!s.device.empty()) {
		out << "  device           " << s.device << ", " << mib((double)s.device_bytes) << "\n";
		out << "  writers          " << s.writers << ", " << mib((double)s.writer_bytes) << " in "
		    << s.writer_ops << " writes"
		    << (s.writer_error.empty() ? "" : " (" + s.writer_error + ")") << "\n";
	}
	if (!s.backups.empty()) {
		const char *labels[] = {"backup",	  "kind",	    "freeze call",   "frozen",
					"oracle capture", "chunks copied",  "backing files", "read",
					"read rate",	  "change records", "extents",	     "output",
					"verified"};
		const size_t nrows = sizeof(labels) / sizeof(labels[0]);
		// cells[c][r]: column 0 holds the labels, column i + 1 backup i.
		std::vector<std::vector<std::string>> cells(1 + s.backups.size());
		for (const char *l : labels)
			cells[0].push_back(l);
		// The freeze figures without the oracle's capture inside them: the
		// time the driver's freeze held the writers.
		auto less_oracle = [](uint64_t ns, uint64_t capture) {
			return capture <= ns ? hms((double)(ns - capture)) : std::string("-");
		};
		std::vector<std::string> notes;
		for (size_t i = 0; i < s.backups.size(); i++) {
			const backup_row &b = s.backups[i];
			const trn::manifest &m = b.m;
			std::ostringstream rate;
			rate << std::fixed << std::setprecision(1)
			     << (m.read_seconds > 0 ? m.bytes_read / m.read_seconds / (1 << 20) : 0.0)
			     << " MiB/s";
			std::string verified = "yes (freeze " + std::to_string(b.freeze_seq) + ")";
			if (!b.ok) {
				verified = "FAILED";
				notes.push_back("  backup " + std::to_string(i + 1) + " failed: " + b.error);
			} else if (!b.verified) {
				verified = "NO";
				notes.push_back("  backup " + std::to_string(i + 1) +
						" differs from its oracle: " + b.verify);
			}
			if (!m.fallback_reason.empty())
				notes.push_back("  backup " + std::to_string(i + 1) +
						" fell back to a full backup: " + m.fallback_reason);
			cells[i + 1] = {std::to_string(i + 1),
					m.kind.empty() ? "-" : m.kind,
					less_oracle(m.freeze_call_ns, b.oracle_capture_ns),
					less_oracle(m.frozen_ns, b.oracle_capture_ns),
					hms((double)b.oracle_capture_ns),
					std::to_string(m.chunks_copied),
					mib((double)m.backing_bytes),
					mib((double)m.bytes_read),
					rate.str(),
					std::to_string(m.change_records),
					std::to_string(m.extents),
					mib((double)b.output_bytes),
					verified};
		}
		// Each column at least as wide as its widest cell and two spaces:
		// no cell runs into the next.
		std::vector<size_t> width(cells.size());
		for (size_t c = 0; c < cells.size(); c++) {
			width[c] = c == 0 ? 16 : 28;
			for (const auto &cell : cells[c])
				width[c] = std::max(width[c], cell.size() + 2);
		}
		out << "\n";
		for (size_t r = 0; r < nrows; r++) {
			std::string line = "  ";
			for (size_t c = 0; c < cells.size(); c++) {
				std::string cell = cells[c][r];
				if (c + 1 < cells.size())
					cell.resize(width[c], ' ');
				line += cell;
			}
			out << line << "\n";
		}
		for (const auto &n : notes)
			out << n << "\n";
	}
	if (!s.points.empty()) {
		out << "\n  restore points (repository in the work directory)\n";
		for (size_t i = 0; i < s.points.size(); i++) {
			const point_row &p = s.points[i];
			out << "  " << i + 1 << "  " << (p.ok ? p.id : "FAILED") << "  " << std::left
			    << std::setw(12) << (p.kind.empty() ? "-" : p.kind) << std::right << " read "
			    << mib((double)p.bytes_read) << ", stored " << mib((double)p.bytes_stored)
			    << ", restored "
			    << (p.verified ? "= freeze " + std::to_string(p.freeze_seq) : "NO")
			    << ", after the prune "
			    << (p.pruned	   ? "removed"
				: p.verified_after ? "restored = its oracle"
						   : "NO")
			    << "\n";
			if (!p.ok)
				out << "     failed: " << p.error << "\n";
			else if (!p.verified)
				out << "     differs from its oracle: " << p.verify << "\n";
			else if (!p.pruned && !p.verified_after)
				out << "     after the prune: " << p.verify_after << "\n";
			if (!p.why.empty())
				out << "     not incremental because " << p.why << "\n";
		}
		out << "  prune            " << (s.prune.empty() ? "-" : s.prune) << "\n";
	}
	out << "\n  leaks            " << (s.leaks.empty() ? "none" : s.leaks) << "\n";
	out << "  driver errors    " << s.klog_errors.size() << "\n";
	if (!s.workdir.empty())
		out << "  work directory   " << s.workdir << (s.workdir_kept ? ", kept" : ", removed")
		    << "\n";
	if (!s.error.empty())
		out << "  error            " << s.error << "\n";
}

std::string to_json(const summary &s)
{
	nlohmann::ordered_json j;
	j["ok"] = s.ok;
	j["seconds"] = s.seconds;
	j["device"] = s.device;
	j["device_bytes"] = s.device_bytes;
	j["writers"] = s.writers;
	j["writer_bytes"] = s.writer_bytes;
	j["writer_ops"] = s.writer_ops;
	j["writer_error"] = s.writer_error;
	j["backups"] = nlohmann::json::array();
	for (const auto &b : s.backups) {
		nlohmann::ordered_json e;
		e["ok"] = b.ok;
		e["error"] = b.error;
		e["verified"] = b.verified;
		e["verify"] = b.verify;
		e["freeze_seq"] = b.freeze_seq;
		e["output_bytes"] = b.output_bytes;
		e["oracle_capture_ns"] = b.oracle_capture_ns;
		e["manifest"] = nlohmann::ordered_json::parse(b.m.to_json());
		j["backups"].push_back(e);
	}
	j["points"] = nlohmann::json::array();
	for (const auto &p : s.points) {
		nlohmann::ordered_json e;
		e["id"] = p.id;
		e["kind"] = p.kind;
		e["why"] = p.why;
		e["ok"] = p.ok;
		e["error"] = p.error;
		e["bytes_read"] = p.bytes_read;
		e["bytes_stored"] = p.bytes_stored;
		e["freeze_seq"] = p.freeze_seq;
		e["verify"] = p.verify;
		e["verified"] = p.verified;
		e["pruned"] = p.pruned;
		e["verify_after_prune"] = p.verify_after;
		e["verified_after_prune"] = p.verified_after;
		j["points"].push_back(e);
	}
	j["prune"] = s.prune;
	j["leaks"] = s.leaks;
	j["klog_errors"] = s.klog_errors;
	j["workdir"] = s.workdir;
	j["workdir_kept"] = s.workdir_kept;
	j["interrupted"] = s.interrupted ? signal_text(s.interrupted) : "";
	j["error"] = s.error;
	return j.dump(2) + "\n";
}

} // namespace trnsim
