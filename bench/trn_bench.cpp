// What a snapshot costs the machine, each figure measured against its
// baseline in the same run: repeated, the median ratio reported with its
// spread (lowest and highest ratio of the repetitions).
//
//   trn_bench [--smoke] [--reps N] [--out results.json] [--only name-prefix]
//
// --smoke runs every figure once with tiny sizes and checks no goal: it only
// shows that the bench still runs (CTest runs it so).
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/rig.h"
#include "bench/trnd.h"
#include "platform/drivers/memdisk.h"
#include "platform/fs.h"
#include "platform/mm.h"
#include "platform/sched.h"
#include "platform/syscalls.h"

namespace {

// ---- sizes ----
struct sizes {
	int reps;
	long origin_chunks;     // sda
	long rewrite_chunks;    // region the rewrites fall in
	long rewrite_writes;    // per writer
	long first_chunks;      // chunks first-written per run
	long session_chunks;    // region per session in the session-scaling runs
	long storm_chunks;      // the smaller storm; the larger is twice as long
	long storm_limit;       // dirty limit of the storm, pages
	unsigned storm_delay_us;  // slowed backing file: sleep before each transfer
	int freeze_starts;
	trnd_sizes trnd;        // the figures on the real stack
};

const sizes full_sizes = {7, 2048, 512, 6000, 2048, 64, 1024, 8192, 400, 20, {7, 512, 2048, 256, 4000, 256}};
const sizes smoke_sizes = {1, 64, 16, 50, 32, 8, 32, 512, 100, 2, {1, 144, 32, 8, 64, 8}};

// ---- statistics ----
double median(std::vector<double> v)
{
	if (v.empty())
		return NAN;
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct figure {
	std::string name;
	std::string unit;
	double value = NAN;     // median of the measured runs
	double baseline = NAN;  // median of the baseline runs
	double ratio = NAN;     // median of the per-repetition ratios
	double lo = NAN, hi = NAN;  // lowest and highest ratio
	std::string goal;       // ">= 0.90", "< 1 ms", "report", "bounded"
	int met = -1;           // 1, 0, or -1 when the goal is not checked
	int reps = 0;
	std::string note;
};

std::vector<figure> figures;

// A ratio figure from paired runs: ratio[i] = value[i] / base[i].
figure paired(const std::string &name, const std::string &unit, const std::vector<double> &value,
	      const std::vector<double> &base, const std::string &goal, double goal_min)
{
	figure f;
	f.name = name;
	f.unit = unit;
	f.value = median(value);
	f.baseline = median(base);
	std::vector<double> r;
	for (size_t i = 0; i < value.size() && i < base.size(); i++)
		r.push_back(base[i] > 0 ? value[i] / base[i] : NAN);
	f.ratio = median(r);
	if (!r.empty()) {
		f.lo = *std::min_element(r.begin(), r.end());
		f.hi = *std::max_element(r.begin(), r.end());
	}
	f.reps = (int)r.size();
	f.goal = goal;
	if (!std::isnan(goal_min))
		f.met = f.ratio >= goal_min;
	return f;
}

// ---- write patterns ----
// xorshift, so every run of a figure draws the same offsets.
u_int64_t next_rand(u_int64_t &s)
{
	s ^= s << 13;
	s ^= s >> 7;
	s ^= s << 17;
	return s;
}

std::vector<std::vector<long>> random_offsets(int writers, long per_writer, long chunks)
{
	std::vector<std::vector<long>> out(writers);
	for (int w = 0; w < writers; w++) {
		u_int64_t s = 0x9e3779b97f4a7c15ull * (w + 1);
		for (long i = 0; i < per_writer; i++)
			out[w].push_back(RIG_BASE_CHUNK * RIG_CHUNK + (long)(next_rand(s) % (u_int64_t)(chunks * 16)) * 4096);
	}
	return out;
}

// Writer w writes 4 KiB into each chunk c = first + w, first + w + n, ...,
// below first + count, at a page of the chunk that varies with c.
std::vector<std::vector<long>> chunk_offsets(int writers, long first, long count)
{
	std::vector<std::vector<long>> out(writers);
	for (long c = 0; c < count; c++)
		out[c % writers].push_back((RIG_BASE_CHUNK + first + c) * RIG_CHUNK + ((c * 7) % 16) * 4096);
	return out;
}

// Writer CPU microseconds per write of the last write_rate.
double last_cpu_us;

// Runs the offsets as 4 KiB writes; the writes per second.
double write_rate(rig &r, const std::vector<std::vector<long>> &offs)
{
	long total = 0;
	for (auto &o : offs)
		total += (long)o.size();
	double t = r.run_writers((int)offs.size(), [&](int w, struct rig_io &io) {
		for (long off : offs[w])
			if (sys_pwrite(io.fd, io.buf + (off % (RIG_IO_BUF - 4096)) / 4096 * 4096, 4096, off) != 4096)
				io.errors++;
	});
	last_cpu_us = total ? r.last_writer_cpu() / total * 1e6 : NAN;
	return t > 0 ? total / t : NAN;
}

// The note of a write figure: the writers' own CPU time per write, measured
// and baseline (medians), which a loaded machine inflates far less than
// the rates of paths that sleep and wake.
std::string cpu_note(const std::vector<double> &with, const std::vector<double> &base)
{
	char b[160];
	snprintf(b, sizeof(b), "writer CPU per write %.1f us against %.1f us", median(with), median(base));
	return b;
}

// ---- figures ----

// Rewrites: the same random writes without a session, then over chunks
// the session has already copied and written. The figure is the 8-writer
// one; the 1-writer runs (reported only) tell the cost of one intercepted
// write from the cost of writers meeting on the request path's locks.
void fig_rewrite(rig &r, const sizes &z)
{
	auto prewrite = chunk_offsets(8, 0, z.rewrite_chunks);
	for (int writers : {8, 1}) {
		auto offs = random_offsets(writers, z.rewrite_writes * 8 / writers, z.rewrite_chunks);
		std::vector<double> base, with, base_cpu, with_cpu;
		for (int i = 0; i < z.reps; i++) {
			base.push_back(write_rate(r, offs));
			base_cpu.push_back(last_cpu_us);
			rig_session s;
			if (!r.start(s, 4, "rw"))
				return;
			write_rate(r, prewrite);
			if (!r.wait_copies_done(120))
				fprintf(stderr, "bench: copies of the rewrite region did not drain\n");
			with.push_back(write_rate(r, offs));
			with_cpu.push_back(last_cpu_us);
			r.stop(s);
		}
		figure f = writers == 8 ? paired("rewrite cost", "writes/s", with, base, ">= 0.90", 0.90)
					: paired("rewrite cost, 1 writer", "writes/s", with, base, "report", NAN);
		f.note = cpu_note(with_cpu, base_cpu);
		figures.push_back(f);
	}
}

// A figure of one measurement against one reference value.
figure single(const std::string &name, const std::string &unit, double value, double baseline,
	      const std::string &goal, const std::string &note)
{
	figure f;
	f.name = name;
	f.unit = unit;
	f.value = value;
	f.baseline = baseline;
	f.ratio = baseline ? value / baseline : NAN;
	f.goal = goal;
	f.reps = 1;
	f.note = note;
	return f;
}

// Microseconds to copy one chunk between memory not in any cache, as a
// first write's chunk read must: chunk after chunk through `bytes` of
// source into as much destination, both touched beforehand.
double cold_chunk_copy_us(long bytes)
{
	std::vector<char> src(bytes, 1), dst(bytes, 2);
	double best = NAN;
	for (int pass = 0; pass < 3; pass++) {
		double t0 = rig_now();
		for (long off = 0; off + RIG_CHUNK <= bytes; off += RIG_CHUNK)
			memcpy(dst.data() + off, src.data() + off, RIG_CHUNK);
		double us = (rig_now() - t0) / (bytes / RIG_CHUNK) * 1e6;
		if (std::isnan(best) || us < best)
			best = us;
	}
	return best;
}

// First writes with 1 and 8 writers and 4 I/O threads; the 8-writer runs
// also give the preservation rate: the chunks' old contents over the time
// from the first write until the stop has drained them into the backing
// files, against reading the chunks and writing them to files of the same
// file system with as many threads.
void fig_first_write(rig &r, const sizes &z)
{
	long chunks = z.first_chunks;
	for (int writers : {1, 8}) {
		auto offs = chunk_offsets(writers, 0, chunks);
		std::vector<double> base, with, kept, direct, base_cpu, with_cpu;
		for (int i = 0; i < z.reps; i++) {
			base.push_back(write_rate(r, offs));
			base_cpu.push_back(last_cpu_us);
			rig_session s;
			if (!r.start(s, 4, "fw"))
				return;
			double t0 = rig_now();
			with.push_back(write_rate(r, offs));
			with_cpu.push_back(last_cpu_us);
			r.stop(s);
			double t1 = rig_now();
			kept.push_back(chunks * RIG_CHUNK / (t1 - t0));

			if (writers != 8)
				continue;
			double t = r.run_writers(4, [&](int w, struct rig_io &io) {
				std::string path = std::string(RIG_BK_MNT "/direct_") + std::to_string(w);
				int fd = sys_open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
				if (fd < 0) {
					io.errors++;
					return;
				}
				long slot = 0;
				for (long c = w; c < chunks; c += 4, slot++) {
					if (sys_pread(io.fd, io.buf, RIG_CHUNK, (RIG_BASE_CHUNK + c) * RIG_CHUNK) != RIG_CHUNK ||
					    sys_pwrite(fd, io.buf, RIG_CHUNK, slot * RIG_CHUNK) != RIG_CHUNK)
						io.errors++;
				}
				sys_close(fd);
			});
			direct.push_back(chunks * RIG_CHUNK / t);
			for (int w = 0; w < 4; w++)
				sys_unlink((std::string(RIG_BK_MNT "/direct_") + std::to_string(w)).c_str());
		}
		figure fw = paired("first-write cost, " + std::to_string(writers) + " writer" + (writers > 1 ? "s" : ""),
				   "writes/s", with, base, ">= 0.30", 0.30);
		fw.note = cpu_note(with_cpu, base_cpu);
		figures.push_back(fw);
		if (writers == 1) {
			// What the chunk copy alone costs a first write: the ratio the
			// figure above would have if everything but that copy were free.
			figure fl = single("first-write floor, one chunk's copy", "us",
					   cold_chunk_copy_us(z.first_chunks * RIG_CHUNK), 1e6 / fw.baseline, "report",
					   "64 KiB copied between uncached buffers, against one baseline write; ratio = "
					   "the best first-write cost that copy allows");
			fl.ratio = fl.baseline / (fl.baseline + fl.value);
			figures.push_back(fl);
		}
		if (writers == 8) {
			figure f = paired("preservation rate", "MiB/s", kept, direct, ">= 0.70", 0.70);
			f.value /= 1 << 20;
			f.baseline /= 1 << 20;
			figures.push_back(f);
		}
	}
}

// Sequential reads in RIG_IO_BUF pieces of `bytes` from `node` at `base`;
// MiB/s, or NAN when a read fails.
double read_rate(rig &r, const std::string &node, long base, long bytes)
{
	long errors = 0;
	double t = r.run_writers(
		1,
		[&](int, struct rig_io &io) {
			for (long off = 0; off < bytes; off += RIG_IO_BUF)
				if (sys_pread(io.fd, io.buf, RIG_IO_BUF, base + off) != RIG_IO_BUF) {
					io.errors++;
					break;
				}
			errors = io.errors;
		},
		node.c_str());
	return errors || t <= 0 ? NAN : bytes / t / (1 << 20);
}

figure unmeasured(const char *name, const char *goal, const std::string &why)
{
	figure f;
	f.name = name;
	f.unit = "MiB/s";
	f.goal = goal;
	f.note = "not measured: " + why;
	return f;
}

// Sequential 1 MiB reads of the snapshot device: over chunks no write has
// touched, against the same reads of the origin; over chunks copied to the
// backing files (and drained from memory), against reading the backing
// files themselves in pieces of the same size.
//
// A thread's backing file holds its chunks in the order their copies were
// served. Copies made by one writer in device order lie in the files in
// that order, so sequential reads of the device read each file forward,
// as the baseline does; that is the figure with the goal. Copies made by 8
// writers at once lie in the files in the order the writers happened to
// reach them, so the same reads jump back and forth in the files and each
// jump refills a thread's whole staging buffer; that layout is reported
// beside it, against the same baseline.
void fig_snapshot_read(rig &r, const sizes &z)
{
	long chunks = std::min<long>(z.origin_chunks / 2, 1024);
	long bytes = chunks * RIG_CHUNK;
	const int threads = 4;
	std::vector<double> snap, orig, copied, scattered, direct;
	std::string failed;
	for (int i = 0; i < z.reps && failed.empty(); i++) {
		rig_session s;
		if (!r.start(s, threads, "rd"))
			return;
		std::string node = "/dev/trn" + std::to_string(s.id);
		// Unchanged: the first half of the writers' region.
		double o = read_rate(r, RIG_ORIGIN_NODE, RIG_BASE_CHUNK * RIG_CHUNK, bytes);
		double v = read_rate(r, node, 0, bytes);
		if (std::isnan(v) || std::isnan(o)) {
			failed = "reads of " + node + " fail";
		} else {
			orig.push_back(o);
			snap.push_back(v);
		}
		// Copied in device order: the second half, first-written by one
		// writer and drained.
		write_rate(r, chunk_offsets(1, chunks, chunks));
		r.wait_copies_done(120);
		double c = read_rate(r, node, chunks * RIG_CHUNK, bytes);
		// Each backing file holds the chunks of one thread; read them all.
		double t0 = rig_now();
		long moved = 0;
		for (int k = 0; k < threads; k++) {
			std::string path = RIG_BK_MNT "/rd_" + std::to_string(k);
			long size = 0;
			r.run_writers(
				1,
				[&](int, struct rig_io &io) {
					int fd = sys_open(path.c_str(), O_RDONLY);
					long n;
					while (fd >= 0 && (n = sys_pread(fd, io.buf, RIG_IO_BUF, size)) > 0)
						size += n;
					if (fd >= 0)
						sys_close(fd);
				},
				RIG_ORIGIN_NODE);
			moved += size;
		}
		double d = moved / (rig_now() - t0) / (1 << 20);
		// Copied by 8 writers at once: the first half, read before as unchanged.
		write_rate(r, chunk_offsets(8, 0, chunks));
		r.wait_copies_done(120);
		double sc = read_rate(r, node, 0, bytes);
		if (std::isnan(c) || std::isnan(sc)) {
			if (failed.empty())
				failed = "reads of copied chunks of " + node + " fail";
		} else {
			copied.push_back(c);
			scattered.push_back(sc);
			direct.push_back(d);
		}
		r.stop(s);
	}
	if (snap.empty())
		figures.push_back(unmeasured("snapshot read, unchanged chunks", ">= 0.90", failed));
	else
		figures.push_back(paired("snapshot read, unchanged chunks", "MiB/s", snap, orig, ">= 0.90", 0.90));
	if (copied.empty()) {
		figures.push_back(unmeasured("snapshot read, copied chunks", ">= 0.50", failed));
	} else {
		figure f = paired("snapshot read, copied chunks", "MiB/s", copied, direct, ">= 0.50", 0.50);
		f.note = "copies made in device order";
		figures.push_back(f);
		f = paired("snapshot read, copied chunks, copies by 8 writers", "MiB/s", scattered, direct, "report",
			   NAN);
		f.note = "the files hold the chunks in the order 8 racing writers reached them";
		figures.push_back(f);
	}
}

void fig_freeze(rig &r, const sizes &z)
{
	std::vector<double> ms;
	for (int i = 0; i < z.freeze_starts; i++) {
		rig_session s;
		if (!r.start(s, 0, "fz", true))
			return;
		ms.push_back(s.froze_ns / 1e6);
		r.stop(s);
	}
	figure f;
	f.name = "freeze window";
	f.unit = "ms";
	f.value = median(ms);
	f.lo = *std::min_element(ms.begin(), ms.end());
	f.hi = *std::max_element(ms.begin(), ms.end());
	f.reps = (int)ms.size();
	f.goal = "< 1 ms";
	f.met = f.value < 1.0;
	f.note = "absolute; lo/hi are the fastest and slowest start";
	figures.push_back(f);
}

void fig_scaling(rig &r, const sizes &z)
{
	int reps = std::max(1, z.reps / 2 + 1);
	auto offs = chunk_offsets(8, 0, z.first_chunks);
	std::vector<double> one;
	for (int threads : {1, 4, 16, 64}) {
		std::vector<double> rate;
		for (int i = 0; i < reps; i++) {
			rig_session s;
			if (!r.start(s, threads, "sc"))
				return;
			rate.push_back(write_rate(r, offs));
			r.stop(s);
		}
		if (threads == 1)
			one = rate;
		figure f = paired("scaling, first writes, " + std::to_string(threads) + " I/O thread" +
					  (threads > 1 ? "s" : ""),
				  "writes/s", rate, one, "report", NAN);
		figures.push_back(f);
	}

	long region = z.session_chunks;
	auto rw = random_offsets(8, z.rewrite_writes, region);
	auto prewrite = chunk_offsets(8, 0, region);
	one.clear();
	for (int n : {1, 4, 16}) {
		std::vector<double> rate;
		for (int i = 0; i < reps; i++) {
			std::vector<rig_session> ss(n);
			bool ok = true;
			for (int k = 0; k < n && ok; k++)
				ok = r.start(ss[k], 1, "ms" + std::to_string(k));
			if (ok) {
				write_rate(r, prewrite);
				r.wait_copies_done(120);
				rate.push_back(write_rate(r, rw));
			}
			for (auto &s : ss)
				if (s.id > 0)
					r.stop(s);
			if (!ok)
				return;
		}
		if (n == 1)
			one = rate;
		figures.push_back(paired("scaling, rewrites, " + std::to_string(n) + " session" + (n > 1 ? "s" : ""),
					 "writes/s", rate, one, "report", NAN));
	}
}

// A first-write storm against a slowed backing file: 8 writers, 4 I/O
// threads, with the dirty limit set. Copy pages are charged three times to
// the dirty count, so writers pass the throttle only while copies hold at
// most a third of the limit; each then adds at most one chunk. The bound is
// limit / 3 + writers x 16 pages, whatever the storm's length.
struct storm_result {
	long peak_pages = 0;
	long peak_rss = 0;  // above the process's size at the start
	long peak_live = 0; // the platform's live pages, above their number at the start
	long throttled = 0;
	bool ok = false;
};

storm_result storm(rig &r, const sizes &z, long chunks, long first, long limit)
{
	storm_result out;
	struct plat_file_faults ff = {-1, -1, 0, z.storm_delay_us};
	plat_set_file_faults(RIG_BK_MNT "/st", &ff);
	long old_limit = plat_set_dirty_limit(limit);
	struct plat_dirty_stats before, after;
	plat_dirty_stats_read(&before);
	rig_session s;
	if (r.start(s, 4, "st")) {
		long rss0 = rig_rss_bytes();
		struct plat_mem_counters m0, m;
		plat_mem_counters(&m0);
		std::atomic<bool> done{false};
		std::thread sampler([&] {
			while (!done.load()) {
				out.peak_pages = std::max(out.peak_pages, rig_cow_pages());
				out.peak_rss = std::max(out.peak_rss, rig_rss_bytes() - rss0);
				plat_mem_counters(&m);
				out.peak_live = std::max(out.peak_live, m.pages - m0.pages);
				std::this_thread::sleep_for(std::chrono::microseconds(500));
			}
		});
		write_rate(r, chunk_offsets(8, first, chunks));
		done = true;
		sampler.join();
		r.stop(s);
		out.ok = true;
	}
	plat_dirty_stats_read(&after);
	out.throttled = after.throttled - before.throttled;
	plat_set_dirty_limit(old_limit);
	plat_set_file_faults(RIG_BK_MNT "/st", nullptr);
	return out;
}

void fig_memory(rig &r, const sizes &z)
{
	long n = std::min(z.storm_chunks, r.origin_chunks() / 2);
	long bound = z.storm_limit / 3 + 8 * 16;
	storm_result small = storm(r, z, n, 0, z.storm_limit);
	storm_result big = storm(r, z, 2 * n, 0, z.storm_limit);
	storm_result loose = storm(r, z, n, 0, 0);
	if (!small.ok || !big.ok || !loose.ok)
		return;
	std::string lengths = std::to_string(2 * n) + " against " + std::to_string(n) + " chunks";

	figure f = single("memory, peak copy pages", "pages", (double)big.peak_pages, (double)bound,
			  "bounded (<= limit/3 + 8 writers x 16)",
			  "storm of " + std::to_string(2 * n) + " chunks, dirty limit " + std::to_string(z.storm_limit) +
				  " pages, " + std::to_string(big.throttled) + " throttled writes");
	f.met = big.peak_pages <= bound;
	figures.push_back(f);
	figures.push_back(single("memory, peak copy pages, storm twice as long", "pages", (double)big.peak_pages,
				 (double)small.peak_pages, "report (~1: does not grow with the storm)", lengths));
	figures.push_back(single("memory, peak process growth", "MiB", big.peak_rss / 1048576.0,
				 bound * 4096 / 1048576.0, "report",
				 "resident size above its value at the storm's start; includes the file systems' page "
				 "caches and the RAM disks' new contents (the backing files); freed page frames stay "
				 "resident for reuse, so growth within what earlier figures freed does not show here"));
	figures.push_back(single("memory, peak page growth", "pages", (double)big.peak_live, (double)small.peak_live,
				 "report",
				 "pages live in the platform above their number at the storm's start (copy pages, the "
				 "file systems' page caches, requests' pages), " + lengths));
	figures.push_back(single("memory, peak copy pages without throttling", "pages", (double)loose.peak_pages,
				 (double)bound, "report (the same storm with no dirty limit)",
				 "storm of " + std::to_string(n) + " chunks"));
}

// The same figures on the real stack (trnd, a loop device, ext4, fio and
// an agent process); skipped with one line where the machine lacks what
// it needs.
void fig_trnd(rig &, const sizes &z)
{
	trnd_sizes t = z.trnd;
	t.reps = z.reps;
	trnd_runs runs;
	std::string why = trnd_measure(t, runs);
	if (!why.empty()) {
		fprintf(stderr, "bench: trnd figures skipped: %s\n", why.c_str());
		return;
	}
	if (runs.first_with.empty()) {
		fprintf(stderr, "bench: trnd figures not measured (see above)\n");
		return;
	}
	figure f = paired("trnd: fio rewrites of copied chunks", "writes/s", runs.rewrite_with, runs.rewrite_base,
			  "report", NAN);
	f.note = runs.method;
	figures.push_back(f);
	figures.push_back(
		paired("trnd: fio first writes", "writes/s", runs.first_with, runs.first_base, "report", NAN));
	f = paired("trnd: snapshot read via loop, unchanged", "MiB/s", runs.read_snap, runs.read_orig, "report",
		   NAN);
	f.note = "sequential reads of a loop device over DIR/trnN, no chunk written yet, against the origin's loop "
		 "device without a session";
	figures.push_back(f);
}

// ---- output ----

std::string json_num(double v)
{
	if (std::isnan(v) || std::isinf(v))
		return "null";
	char b[64];
	snprintf(b, sizeof(b), "%.6g", v);
	return b;
}

std::string json_str(const std::string &s)
{
	std::string o = "\"";
	for (char c : s) {
		if (c == '"' || c == '\\')
			o += '\\';
		o += c;
	}
	return o + "\"";
}

bool write_json(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "w");
	if (!f)
		return false;
	fprintf(f, "[\n");
	for (size_t i = 0; i < figures.size(); i++) {
		const figure &g = figures[i];
		fprintf(f,
			"  {\"name\": %s, \"unit\": %s, \"value\": %s, \"baseline\": %s, \"ratio\": %s, "
			"\"ratio_lo\": %s, \"ratio_hi\": %s, \"reps\": %d, \"goal\": %s, \"met\": %s, \"note\": %s}%s\n",
			json_str(g.name).c_str(), json_str(g.unit).c_str(), json_num(g.value).c_str(),
			json_num(g.baseline).c_str(), json_num(g.ratio).c_str(), json_num(g.lo).c_str(),
			json_num(g.hi).c_str(), g.reps, json_str(g.goal).c_str(),
			g.met < 0 ? "null" : (g.met ? "true" : "false"), json_str(g.note).c_str(),
			i + 1 < figures.size() ? "," : "");
	}
	fprintf(f, "]\n");
	return fclose(f) == 0;
}

void print_table()
{
	printf("\n%-46s %14s %14s %8s %17s  %-8s %s\n", "figure", "value", "baseline", "ratio", "spread", "goal met",
	       "unit / note");
	for (const figure &g : figures) {
		char spread[40] = "";
		if (!std::isnan(g.lo))
			snprintf(spread, sizeof(spread), "%.3f..%.3f", g.lo, g.hi);
		printf("%-46s %14s %14s %8s %17s  %-8s %s%s%s\n", g.name.c_str(), json_num(g.value).c_str(),
		       json_num(g.baseline).c_str(), json_num(g.ratio).c_str(), spread,
		       g.met < 0 ? "-" : (g.met ? "yes" : "NO"), g.unit.c_str(), g.note.empty() ? "" : "; ",
		       g.note.c_str());
	}
}

}  // namespace

int main(int argc, char **argv)
{
	bool smoke = false;
	std::string out, only;
	int reps = 0;
	for (int i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "--smoke"))
			smoke = true;
		else if (!strcmp(argv[i], "--reps") && i + 1 < argc)
			reps = atoi(argv[++i]);
		else if (!strcmp(argv[i], "--out") && i + 1 < argc)
			out = argv[++i];
		else if (!strcmp(argv[i], "--only") && i + 1 < argc)
			only = argv[++i];
		else {
			fprintf(stderr, "usage: %s [--smoke] [--reps N] [--out results.json] [--only figure]\n", argv[0]);
			return 2;
		}
	}
	sizes z = smoke ? smoke_sizes : full_sizes;
	if (reps > 0)
		z.reps = reps;
	// The I/O threads' 5 s pacing sleep and the write-back period run at a
	// tenth of their length, so a drain does not dominate a short run; the
	// measured work itself is never scaled.
	if (!getenv("TRN_TIME_SCALE"))
		plat_set_time_scale(0.1);

	rig r;
	// Staging buffers of 1 MiB, as the reference agent lends its threads.
	rig_config cfg = {z.origin_chunks, smoke ? 64 : 768, 1 << 20};
	if (!r.up(cfg)) {
		r.down();
		return 1;
	}
	struct {
		const char *name;
		void (*fn)(rig &, const sizes &);
	} all[] = {{"rewrite", fig_rewrite},   {"first", fig_first_write}, {"snapshot", fig_snapshot_read},
		   {"freeze", fig_freeze},     {"scaling", fig_scaling},   {"memory", fig_memory},
		   {"trnd", fig_trnd}};
	for (auto &a : all) {
		if (!only.empty() && only != a.name)
			continue;
		double t = rig_now();
		a.fn(r, z);
		fprintf(stderr, "bench: %s done in %.1f s\n", a.name, rig_now() - t);
	}
	r.down();

	if (smoke)
		for (figure &g : figures)
			g.met = -1;  // a smoke run is too short for any goal
	print_table();
	if (!out.empty() && !write_json(out)) {
		fprintf(stderr, "bench: cannot write %s\n", out.c_str());
		return 1;
	}
	return 0;
}
