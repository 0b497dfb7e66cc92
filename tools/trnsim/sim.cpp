// trnsim: the main job, hosted in this process.
#include "tools/trnsim/sim.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <thread>

#include "agent/agent_thread.h"
#include "agent/incremental.h"
#include "platform/blkdev.h"
#include "platform/drivers/memdisk.h"
#include "platform/drivers/simplefs.h"
#include "platform/fs.h"
#include "platform/live.h"
#include "platform/mm.h"
#include "platform/module.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/syscalls.h"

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

// A writer keeps overwriting random ranges of its own file with seeded data.
struct writer {
	int index = 0;
	uint64_t seed = 0;
	uint64_t file_bytes = 0;
	unsigned pause_us = 0;
	std::atomic<bool> *stop = nullptr;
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
	while (w->error.empty() && !w->stop->load()) {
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
		if (w->pause_us)
			std::this_thread::sleep_for(std::chrono::microseconds(w->pause_us));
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

void agent_main(void *arg)
{
	agent_job *job = static_cast<agent_job *>(arg);
	summary *s = job->s;
	trn::backup_agent agent(job->bopt);
	std::string err;
	if (!agent.open(&err)) {
		s->error = err;
		return;
	}
	auto pause = [&] { std::this_thread::sleep_for(std::chrono::duration<double>(job->opt->duration)); };
	pause();
	const std::string full = job->dir + "/full.img";
	backup_row first;
	trn::backup_result r = agent.full(full);
	first.ok = r.ok;
	first.error = r.error;
	first.m = r.m;
	if (r.ok) {
		first.output_bytes = allocated_bytes(full);
		verify(first, job->sb, full, 1);
	}
	s->backups.push_back(first);
	if (!r.ok) {
		agent.close();
		return;
	}
	pause();
	const std::string incr = job->dir + "/incr.trn";
	const std::string full2 = job->dir + "/full2.img";
	backup_row second;
	r = agent.incremental(first.m, full, incr, full2);
	second.ok = r.ok;
	second.error = r.error;
	second.m = r.m;
	if (r.ok) {
		if (r.m.kind == "incremental") {
			second.output_bytes = file_size(incr);
			std::string aerr;
			if (!trn::incr_apply(incr, full, &aerr)) {
				second.verify = "applying the increment failed: " + aerr;
			} else {
				verify(second, job->sb, full, 2);
			}
		} else {
			second.output_bytes = allocated_bytes(full2);
			verify(second, job->sb, full2, 2);
		}
	}
	s->backups.push_back(second);
	agent.close();
}

std::string hms(double ns)
{
	char b[32];
	snprintf(b, sizeof(b), "%.3f ms", ns / 1e6);
	return b;
}

} // namespace

bool run(const options &opt, summary *s, std::ostream &err)
{
	auto t0 = std::chrono::steady_clock::now();
	*s = summary{};
	s->writers = opt.writers;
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

	// The work directory: the user's, or a fresh one that is removed after.
	std::string dir = opt.workdir;
	bool own_dir = dir.empty();
	if (own_dir) {
		char tmpl[] = "/tmp/trnsim.XXXXXX";
		if (!mkdtemp(tmpl)) {
			s->error = std::string("cannot make a work directory: ") + strerror(errno);
			return false;
		}
		dir = tmpl;
	}
	dir = std::filesystem::absolute(dir).lexically_normal().string();
	while (dir.size() > 1 && dir.back() == '/')
		dir.pop_back();
	std::error_code ec;
	std::filesystem::create_directories(dir + "/cow", ec);
	if (ec) {
		s->error = "cannot make " + dir + "/cow: " + ec.message();
		return false;
	}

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
	std::atomic<bool> stop{false};
	std::atomic<int> ready{0};
	std::mutex prefill;
	bool loaded = false;
	int partno = opt.whole_disk ? 0 : 1;
	s->device = "/dev/sda" + (partno ? std::to_string(partno) : std::string());
	s->device_bytes = fs_bytes;
	if (!md) {
		s->error = "cannot create the memdisk";
		goto out;
	}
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
		while (ready.load() < opt.writers)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));

		agent_proc = plat_process_create("orbagent");
		trn::set_thread_entry(
		    [agent_proc](const char *comm) { plat_set_current_process(agent_proc, comm); });
		agent_job job;
		job.opt = &opt;
		job.bopt.device_path = s->device;
		job.bopt.major = (int32_t)MAJOR(dev);
		job.bopt.minor = (int32_t)MINOR(dev);
		job.bopt.backing_dir = dir + "/cow";
		job.bopt.io_threads = opt.io_threads;
		job.bopt.progress = opt.progress;
		job.bopt.progress_out = stderr;
		job.sb = sb;
		job.dir = dir;
		job.s = s;
		struct plat_thread *at = plat_thread_start(agent_proc, agent_main, &job, "orbagent");
		plat_thread_join(at);
		trn::set_thread_entry(nullptr);

		stop = true;
		for (auto *t : wts)
			plat_thread_join(t);
		wts.clear();
		for (const auto &w : ws) {
			s->writer_bytes += w.bytes;
			s->writer_ops += w.ops;
			if (!w.error.empty() && s->writer_error.empty())
				s->writer_error = "writer " + std::to_string(w.index) + ": " + w.error;
		}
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
	if (own_dir && !opt.keep)
		std::filesystem::remove_all(dir, ec);
	s->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

	bool ok = s->error.empty() && s->writer_error.empty() && s->leaks.empty() && s->klog_errors.empty() &&
		  s->backups.size() == 2;
	for (const auto &b : s->backups)
		ok = ok && b.ok && b.verified;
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
	out << "  device           " << s.device << ", " << mib((double)s.device_bytes) << "\n";
	out << "  writers          " << s.writers << ", " << mib((double)s.writer_bytes) << " in "
	    << s.writer_ops << " writes" << (s.writer_error.empty() ? "" : " (" + s.writer_error + ")")
	    << "\n";
	const char *cols[] = {"backup",		"kind",		 "freeze call", "frozen",
			      "chunks copied",	"backing files", "read",	"read rate",
			      "change records", "extents",	 "output",	"verified"};
	out << "\n";
	out << std::left;
	std::vector<std::vector<std::string>> rows;
	for (size_t i = 0; i < s.backups.size(); i++) {
		const backup_row &b = s.backups[i];
		const trn::manifest &m = b.m;
		std::ostringstream rate;
		rate << std::fixed << std::setprecision(1)
		     << (m.read_seconds > 0 ? m.bytes_read / m.read_seconds / (1 << 20) : 0.0) << " MiB/s";
		rows.push_back({std::to_string(i + 1), m.kind.empty() ? "-" : m.kind,
				hms((double)m.freeze_call_ns), hms((double)m.frozen_ns),
				std::to_string(m.chunks_copied), mib((double)m.backing_bytes),
				mib((double)m.bytes_read), rate.str(), std::to_string(m.change_records),
				std::to_string(m.extents), mib((double)b.output_bytes),
				b.ok ? (b.verified ? "yes (freeze " + std::to_string(b.freeze_seq) + ")"
						   : "NO: " + b.verify)
				     : "FAILED: " + b.error});
	}
	for (size_t c = 0; c < sizeof(cols) / sizeof(cols[0]); c++) {
		out << "  " << std::setw(16) << cols[c];
		for (const auto &r : rows)
			out << std::setw(28) << r[c];
		out << "\n";
	}
	for (size_t i = 0; i < s.backups.size(); i++)
		if (!s.backups[i].m.fallback_reason.empty())
			out << "  backup " << i + 1
			    << " fell back to a full backup: " << s.backups[i].m.fallback_reason << "\n";
	out << "\n  leaks            " << (s.leaks.empty() ? "none" : s.leaks) << "\n";
	out << "  driver errors    " << s.klog_errors.size() << "\n";
	if (!s.error.empty())
		out << "  error            " << s.error << "\n";
	out << std::right;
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
		e["manifest"] = nlohmann::ordered_json::parse(b.m.to_json());
		j["backups"].push_back(e);
	}
	j["leaks"] = s.leaks;
	j["klog_errors"] = s.klog_errors;
	j["error"] = s.error;
	return j.dump(2) + "\n";
}

} // namespace trnsim
