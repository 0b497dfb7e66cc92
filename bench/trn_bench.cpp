// What a snapshot costs the machine, each figure measured against its
// baseline in the same run: measured and baseline runs alternate, the
// median of the per-repetition ratios is reported with its spread (lowest
// and highest ratio of the repetitions).
//
// Every figure runs in two device settings, each on a rig of its own: "ram"
// (the disks at RAM speed: the driver's CPU cost) and "nvme" (every disk of
// the rig served by memdisk's NVMe-class device model: what a user on real
// storage sees). Each figure with a goal is checked against the goal of its
// setting.
//
//   trn_bench [--smoke] [--reps N] [--out results.json] [--only figure]
//             [--setting ram|nvme]
//
// Beside results.json go <stem>_ratios.dat and <stem>_scaling.dat, the
// data bench/chart.gp draws. --smoke runs every figure once with tiny sizes
// and checks no goal: it only shows that the bench still runs (CTest runs
// it so).
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/repo.h"
#include "bench/rig.h"
#include "bench/trnd.h"
#include "platform/blkdev.h"
#include "platform/drivers/memdisk.h"
#include "platform/fs.h"
#include "platform/mm.h"
#include "platform/sched.h"
#include "platform/syscalls.h"

namespace
{

// ---- sizes ----
struct sizes {
	int reps;
	long origin_chunks;	 // sda
	long rewrite_chunks;	 // region the rewrites fall in
	long rewrite_writes;	 // per writer
	long first_chunks;	 // chunks first-written per run
	long session_chunks;	 // region per session in the session-scaling runs
	long storm_chunks;	 // the smaller storm; the larger is twice as long
	long storm_limit;	 // dirty limit of the storm, pages
	unsigned storm_delay_us; // slowed backing file: sleep before each transfer
	int freeze_starts;
	trnd_sizes trnd; // the figures on the real stack
	repo_sizes repo; // the repository's figures
};

// clang-format off
const sizes full_sizes = {9, 2048, 512, 6000, 2048, 64, 1024, 8192, 400, 20, {7, 512, 2048, 256, 4000, 256, 5},
			  {5, 512, 30, 256, 32768}};
const sizes smoke_sizes = {1, 64, 16, 50, 32, 8, 32, 512, 100, 2, {1, 144, 32, 8, 64, 8, 1}, {1, 8, 4, 8, 1024}};
// clang-format on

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
	std::string setting; // "ram" or "nvme"
	std::string name;
	std::string unit;
	double value = NAN;	   // median of the measured runs
	double baseline = NAN;	   // median of the baseline runs
	double ratio = NAN;	   // median of the per-repetition ratios
	double lo = NAN, hi = NAN; // lowest and highest ratio
	std::string goal;	   // ">= 0.90", "< 1 ms", "report", "bounded"
	int met = -1;		   // 1, 0, or -1 when the goal is not checked
	int reps = 0;
	std::string note;
	bool absolute = false; // the summary shows the value, not the ratio
};

std::vector<figure> figures;

// The setting the figures being measured belong to.
struct setting {
	const char *name;
	const char *title;
	const struct memdisk_model *model; // every disk of the rig; null: RAM speed
	bool dev;			   // the device model's goals
};
const setting *cur;

// The goals, per setting: a ratio at least `ram` / `dev`, or with `below`
// a value under them.
struct goal_row {
	const char *name;
	double ram, dev;
	bool below;
	const char *unit;
};
const goal_row goals[] = {
    {"rewrite, 8 writers", 0.60, 0.95, false, ""},
    {"rewrite, 1 writer", 0.80, 0.95, false, ""},
    {"first write, 1 writer, fraction of its limit", 0.70, 0.90, false, ""},
    {"preservation rate", 0.85, 0.90, false, ""},
    {"snapshot read, unchanged chunks", 0.75, 0.90, false, ""},
    {"snapshot read, copied chunks", 0.40, 0.60, false, ""},
    {"freeze window", 0.1, 0.1, true, " ms"},
    {"trnd: 4 KiB random writes, depth 16, against the plain device", 0.60, 0.60, false, ""},
    {"trnd: 4 KiB random writes, depth 1, against the plain device", 0.70, 0.70, false, ""},
    {"trnd: sequential read of the origin, against the plain device", 0.90, 0.90, false, ""},
    {"trnd: fio first writes", 0.85, 0.85, false, ""},
    {"trnd: fio rewrites of copied chunks", 0.95, 0.95, false, ""},
    {"trnd: trnctl backup read rate, against dd of the plain device", 0.80, 0.80, false, ""},
    {"trnd: CPU per GiB of 4 KiB writes, no session", 10, 10, true, " s"},
    {"trnd: CPU per GiB of 4 KiB writes, with a session", 20, 20, true, " s"},
    {"trnd: incremental point, against reading its changed chunks", 1.5, 1.5, true, ""},
    {"trnd: full point of a half-used ext4, against reading the device", 0.6, 0.6, true, ""},
    {"repo: restore rate of point 30", 0.8, 0.8, false, ""},
    // The same goal against a baseline that also writes and syncs the
    // bytes, as a restore must: the read alone is no bound of a restore
    // where writing is slower than reading.
    {"repo: restore rate against a plain copy", 0.8, 0.8, false, ""},
    {"repo: chain bytes against full + changes", 1.1, 1.1, true, ""},
};

const goal_row *goal_of(const std::string &name)
{
	for (const goal_row &g : goals)
		if (name == g.name)
			return &g;
	return nullptr;
}

// Sets f.goal and f.met from the goals table (x: the ratio, or the value of
// a `below` goal); "report" for a figure without a goal.
void check_goal(figure &f, double x)
{
	const goal_row *g = goal_of(f.name);
	if (!g) {
		if (f.goal.empty())
			f.goal = "report";
		return;
	}
	double want = cur->dev ? g->dev : g->ram;
	char b[48];
	snprintf(b, sizeof(b), "%s %g%s", g->below ? "<" : ">=", want, g->unit);
	f.goal = b;
	if (!std::isnan(x))
		f.met = g->below ? x < want : x >= want;
}

void add(figure f)
{
	f.setting = cur->name;
	figures.push_back(f);
}

void spread(figure &f, const std::vector<double> &r)
{
	f.ratio = median(r);
	f.lo = f.hi = NAN;
	if (!r.empty()) {
		f.lo = *std::min_element(r.begin(), r.end());
		f.hi = *std::max_element(r.begin(), r.end());
	}
	f.reps = (int)r.size();
}

// A ratio figure from paired runs: ratio[i] = value[i] / base[i], checked
// against the figure's goal.
figure paired(const std::string &name, const std::string &unit, const std::vector<double> &value,
	      const std::vector<double> &base)
{
	figure f;
	f.name = name;
	f.unit = unit;
	f.value = median(value);
	f.baseline = median(base);
	std::vector<double> r;
	for (size_t i = 0; i < value.size() && i < base.size(); i++)
		r.push_back(base[i] > 0 ? value[i] / base[i] : NAN);
	spread(f, r);
	check_goal(f, f.ratio);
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
			out[w].push_back(RIG_BASE_CHUNK * RIG_CHUNK +
					 (long)(next_rand(s) % (u_int64_t)(chunks * 16)) * 4096);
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

// Writer CPU microseconds per write, and seconds from the writers' release
// until the last ended, of the last write_rate.
double last_cpu_us, last_secs;

// Runs the offsets as 4 KiB writes; the writes per second.
double write_rate(rig &r, const std::vector<std::vector<long>> &offs)
{
	long total = 0;
	for (auto &o : offs)
		total += (long)o.size();
	double t = r.run_writers((int)offs.size(), [&](int w, struct rig_io &io) {
		for (long off : offs[w])
			if (sys_pwrite(io.fd, io.buf + (off % (RIG_IO_BUF - 4096)) / 4096 * 4096, 4096,
				       off) != 4096)
				io.errors++;
	});
	last_cpu_us = total ? r.last_writer_cpu() / total * 1e6 : NAN;
	last_secs = t;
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

// Rewrites: the same random writes by as many writers without a session,
// then over chunks the session has already copied and written (the session
// start and the pre-writes that copy the region, and their drain, are
// outside the clock). The 1-writer runs tell the cost of one intercepted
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
		figure f =
		    paired(writers == 8 ? "rewrite, 8 writers" : "rewrite, 1 writer", "writes/s", with, base);
		f.note = cpu_note(with_cpu, base_cpu);
		add(f);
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

// One chunk read whole from the origin into copy pages, as a first write's
// copy reads it: a request of the chunk's pages issued straight to the
// origin's queue and waited for. False when it fails.
bool read_chunk(rig &r, struct page *const *pages, long chunk)
{
	const int per_chunk = RIG_CHUNK / PAGE_SIZE;
	struct bio *bio = bio_alloc(GFP_NOIO, per_chunk);
	if (!bio)
		return false;
	bio->bi_bdev = r.origin_bdev();
	bio->bi_sector = (sector_t)chunk * (RIG_CHUNK / 512);
	for (int p = 0; p < per_chunk; p++)
		bio_add_page(bio, pages[p], PAGE_SIZE, 0);
	bool ok = bio->bi_size == RIG_CHUNK && submit_bio_wait(READ, bio) == 0;
	bio_put(bio);
	return ok;
}

// Allocates `chunks` chunks' worth of pages into v before a clock starts and
// makes io.cleanup free them; an error of io when short of pages.
void prep_pages(std::vector<struct page *> &v, long chunks, struct rig_io &io)
{
	for (long i = 0; i < chunks * (long)(RIG_CHUNK / PAGE_SIZE); i++) {
		struct page *p = alloc_page(GFP_KERNEL);
		if (!p) {
			io.errors++;
			break;
		}
		v.push_back(p);
	}
	io.cleanup = [&v] {
		for (struct page *p : v)
			__free_page(p);
		v.clear();
	};
}

// Microseconds per chunk to read the chunks of offs (writer w the chunks of
// offs[w], in its own thread) into copy pages with read_chunk; fresh pages
// per chunk, allocated before the clock. Without a session: the driver's
// copy read bypasses its own interception too. Of all threads together.
double chunk_read_us(rig &r, const std::vector<std::vector<long>> &offs)
{
	const int per_chunk = RIG_CHUNK / PAGE_SIZE;
	long total = 0;
	for (auto &o : offs)
		total += (long)o.size();
	std::vector<std::vector<struct page *>> pages(offs.size());
	std::function<void(int, struct rig_io &)> prep = [&](int w, struct rig_io &io) {
		prep_pages(pages[w], (long)offs[w].size(), io);
	};
	double t = r.run_writers(
	    (int)offs.size(),
	    [&](int w, struct rig_io &io) {
		    if (pages[w].size() < offs[w].size() * per_chunk)
			    return;
		    for (size_t i = 0; i < offs[w].size(); i++)
			    if (!read_chunk(r, &pages[w][i * per_chunk], offs[w][i] / RIG_CHUNK))
				    io.errors++;
	    },
	    RIG_ORIGIN_NODE, &prep);
	return total ? t / total * 1e6 : NAN;
}

// The preservation baseline: the work the first writes of offs (8 writers)
// and the session's 4 I/O threads do, without a snapshot. Each of 8 reader
// threads reads its chunks whole into copy pages (read_chunk, into one of 16
// page sets of its own), hands each to one of 4 file threads (chunk c to
// thread c % 4) and then writes its 4 KiB into the chunk, as the writers
// do. Each file thread copies the chunks it is handed into a 1 MiB staging
// buffer, frees their page set, and writes the buffer to a file of its own
// on the backing file system whenever it is full (and the rest at the end),
// as an I/O thread does. Pages and files are made before the clock; the
// files are removed after it. Returns the chunks' bytes per second.
double copy_rate(rig &r, const std::vector<std::vector<long>> &offs)
{
	const int readers = (int)offs.size(), files = 4, sets = 16, per_chunk = RIG_CHUNK / PAGE_SIZE;
	struct item {
		struct page *const *pages;
		std::atomic<bool> *busy;
	};
	struct queue {
		std::mutex m;
		std::condition_variable cv;
		std::deque<item> q;
		int fd = -1;
	} qs[files];
	std::atomic<int> readers_left{readers};
	std::vector<std::vector<struct page *>> pages(readers);
	std::vector<std::unique_ptr<std::atomic<bool>[]>> busy(readers);
	for (auto &b : busy) {
		b.reset(new std::atomic<bool>[sets]);
		for (int k = 0; k < sets; k++)
			b[k] = false;
	}
	long total = 0;
	for (auto &o : offs)
		total += (long)o.size();
	auto path = [](int f) { return std::string(RIG_BK_MNT "/direct_") + std::to_string(f); };
	std::function<void(int, struct rig_io &)> prep = [&](int w, struct rig_io &io) {
		if (w < readers) {
			prep_pages(pages[w], sets, io);
			return;
		}
		queue &q = qs[w - readers];
		q.fd = sys_open(path(w - readers).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
		if (q.fd < 0)
			io.errors++;
		io.cleanup = [&q] {
			if (q.fd >= 0)
				sys_close(q.fd);
		};
	};
	double t = r.run_writers(
	    readers + files,
	    [&](int w, struct rig_io &io) {
		    if (w >= readers) {
			    queue &q = qs[w - readers];
			    long used = 0, at = 0;
			    auto flush = [&] {
				    if (used && (q.fd < 0 || sys_pwrite(q.fd, io.buf, used, at) != used))
					    io.errors++;
				    at += used;
				    used = 0;
			    };
			    for (;;) {
				    std::unique_lock<std::mutex> l(q.m);
				    q.cv.wait(l, [&] { return !q.q.empty() || readers_left.load() == 0; });
				    if (q.q.empty())
					    break;
				    item it = q.q.front();
				    q.q.pop_front();
				    l.unlock();
				    for (int p = 0; p < per_chunk; p++)
					    memcpy(io.buf + used + p * PAGE_SIZE, page_address(it.pages[p]),
						   PAGE_SIZE);
				    used += RIG_CHUNK;
				    it.busy->store(false);
				    if (used == RIG_IO_BUF)
					    flush();
			    }
			    flush();
			    return;
		    }
		    if (pages[w].size() < (size_t)sets * per_chunk)
			    return;
		    long i = 0;
		    for (long off : offs[w]) {
			    int k = (int)(i % sets);
			    while (busy[w][k].load())
				    std::this_thread::yield();
			    long chunk = off / RIG_CHUNK;
			    if (!read_chunk(r, &pages[w][(size_t)k * per_chunk], chunk)) {
				    io.errors++;
				    continue;
			    }
			    busy[w][k] = true;
			    queue &q = qs[(i * readers + w) % files];
			    {
				    std::lock_guard<std::mutex> l(q.m);
				    q.q.push_back({&pages[w][(size_t)k * per_chunk], &busy[w][k]});
			    }
			    q.cv.notify_one();
			    if (sys_pwrite(io.fd, io.buf + (off % (RIG_IO_BUF - 4096)) / 4096 * 4096, 4096,
					   off) != 4096)
				    io.errors++;
			    i++;
		    }
		    if (readers_left.fetch_sub(1) == 1)
			    for (queue &q : qs) {
				    std::lock_guard<std::mutex> l(q.m);
				    q.cv.notify_all();
			    }
		    // The page sets stay this thread's until the file threads have
		    // copied them.
		    for (int k = 0; k < sets; k++)
			    while (busy[w][k].load())
				    std::this_thread::yield();
	    },
	    RIG_ORIGIN_NODE, &prep);
	for (int f = 0; f < files; f++)
		sys_unlink(path(f).c_str());
	return t > 0 ? total * RIG_CHUNK / t : NAN;
}

// First writes with 1 and 8 writers (one 4 KiB write into each chunk) and 4
// I/O threads, each repetition alternating: the same writes without a
// session; the chunks' reads into copy pages alone (chunk_read_us); the
// writes under a fresh session, then its stop, which drains the copies
// into the backing files; with 8 writers the preservation baseline
// (copy_rate).
//
// Per repetition, the limit the copy before the write leaves a first write
// is  baseline write / (chunk read + baseline write)  (times per write, of
// all writers together), and the first write's ratio is reported as a
// fraction of it. The preservation rate is the chunks' bytes over the time
// from the writers' release until the stop has drained the copies into the
// files, against copy_rate.
void fig_first_write(rig &r, const sizes &z)
{
	long chunks = z.first_chunks;
	for (int writers : {1, 8}) {
		auto offs = chunk_offsets(writers, 0, chunks);
		std::vector<double> base, with, kept, direct, base_cpu, with_cpu, rd_us, bw_us, limit, frac;
		// Unrecorded: the platform's page frames for this many chunks touched
		// once, so that no repetition's copy pages are the process's first.
		chunk_read_us(r, offs);
		for (int i = 0; i < z.reps; i++) {
			double b = write_rate(r, offs);
			base.push_back(b);
			base_cpu.push_back(last_cpu_us);
			rd_us.push_back(chunk_read_us(r, offs));
			bw_us.push_back(1e6 / b);
			rig_session s;
			if (!r.start(s, 4, "fw"))
				return;
			double w = write_rate(r, offs);
			double t = last_secs;
			with.push_back(w);
			with_cpu.push_back(last_cpu_us);
			// The stop wakes the I/O threads at once and returns when they
			// have written every copy to their files (and closed them).
			double t0 = rig_now();
			r.stop(s);
			t += rig_now() - t0;
			kept.push_back(chunks * RIG_CHUNK / t);
			limit.push_back(bw_us.back() / (rd_us.back() + bw_us.back()));
			frac.push_back(w / b / limit.back());
			if (writers == 8)
				direct.push_back(copy_rate(r, offs));
		}
		std::string n = std::to_string(writers) + " writer" + (writers > 1 ? "s" : "");
		figure fw = paired("first write, " + n, "writes/s", with, base);
		fw.note = cpu_note(with_cpu, base_cpu);
		add(fw);

		figure fl;
		fl.name = "first-write limit, " + n;
		fl.unit = "us";
		fl.value = median(rd_us);
		fl.baseline = median(bw_us);
		spread(fl, limit);
		fl.goal = "report";
		fl.note =
		    "value: a 64 KiB chunk read into copy pages, baseline: a baseline write (per write, all "
		    "writers together); ratio = baseline / (value + baseline)";
		add(fl);

		figure ff;
		ff.name = "first write, " + n + ", fraction of its limit";
		ff.unit = "";
		ff.value = fw.ratio;
		ff.baseline = fl.ratio;
		spread(ff, frac);
		check_goal(ff, ff.ratio);
		ff.note = "first-write ratio / limit, per repetition";
		add(ff);

		if (writers == 8) {
			figure f = paired("preservation rate", "MiB/s", kept, direct);
			f.value /= 1 << 20;
			f.baseline /= 1 << 20;
			f.note = "the writes' release until the stop wrote the copies to the files, against "
				 "8 readers "
				 "handing the chunks to 4 file writers";
			add(f);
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

figure unmeasured(const char *name, const std::string &why)
{
	figure f;
	f.name = name;
	f.unit = "MiB/s";
	check_goal(f, NAN);
	f.met = 0;
	f.note = "not measured: " + why;
	return f;
}

// Sequential 1 MiB reads of the snapshot device, one reader: over chunks no
// write has touched, against the same reads of the same chunks of the
// origin; over chunks copied to the backing files (and drained from
// memory), against one reader reading the backing files themselves, one
// after the other, in pieces of the same size (the files opened before the
// clock, as the device node is).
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
	const long first = RIG_BASE_CHUNK * RIG_CHUNK, second = (RIG_BASE_CHUNK + chunks) * RIG_CHUNK;
	std::vector<double> snap, orig, copied, scattered, direct;
	std::string failed;
	for (int i = 0; i < z.reps && failed.empty(); i++) {
		rig_session s;
		if (!r.start(s, threads, "rd"))
			return;
		std::string node = "/dev/trn" + std::to_string(s.id);
		// Unchanged: the first half of the writers' region.
		double o = read_rate(r, RIG_ORIGIN_NODE, first, bytes);
		double v = read_rate(r, node, first, bytes);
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
		double c = read_rate(r, node, second, bytes);
		// Each backing file holds the chunks of one thread; read them all.
		std::vector<int> fds(threads, -1);
		long moved = 0;
		std::function<void(int, struct rig_io &)> open_files = [&](int, struct rig_io &io) {
			for (int k = 0; k < threads; k++)
				if ((fds[k] = sys_open((RIG_BK_MNT "/rd_" + std::to_string(k)).c_str(),
						       O_RDONLY)) < 0)
					io.errors++;
			io.cleanup = [&fds] {
				for (int fd : fds)
					if (fd >= 0)
						sys_close(fd);
			};
		};
		double t = r.run_writers(
		    1,
		    [&](int, struct rig_io &io) {
			    for (int fd : fds) {
				    long n, at = 0;
				    while (fd >= 0 && (n = sys_pread(fd, io.buf, RIG_IO_BUF, at)) > 0)
					    at += n;
				    moved += at;
			    }
		    },
		    RIG_ORIGIN_NODE, &open_files);
		double d = t > 0 ? moved / t / (1 << 20) : NAN;
		// Copied by 8 writers at once: the first half, read before as
		// unchanged; its first quarter read (every jump refills a whole
		// staging buffer, which on the device model takes long).
		write_rate(r, chunk_offsets(8, 0, chunks));
		r.wait_copies_done(120);
		double sc = read_rate(r, node, first, bytes / 4);
		if (std::isnan(c) || std::isnan(sc) || std::isnan(d)) {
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
		add(unmeasured("snapshot read, unchanged chunks", failed));
	else
		add(paired("snapshot read, unchanged chunks", "MiB/s", snap, orig));
	if (copied.empty()) {
		add(unmeasured("snapshot read, copied chunks", failed));
	} else {
		figure f = paired("snapshot read, copied chunks", "MiB/s", copied, direct);
		f.note = "copies made in device order";
		add(f);
		f = paired("snapshot read, copied chunks, copies by 8 writers", "MiB/s", scattered, direct);
		f.note = "the files hold the chunks in the order 8 racing writers reached them";
		add(f);
	}
}

// A figure of values without a baseline: their median against its goal,
// lo/hi the least and the most.
figure absolute(const std::string &name, const std::string &unit, const std::vector<double> &v,
		const std::string &note)
{
	figure f;
	f.name = name;
	f.unit = unit;
	f.value = median(v);
	f.lo = *std::min_element(v.begin(), v.end());
	f.hi = *std::max_element(v.begin(), v.end());
	f.reps = (int)v.size();
	check_goal(f, f.value);
	f.absolute = true;
	f.note = note;
	return f;
}

// Session starts on the idle file system: the time its writes were held.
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
	add(absolute("freeze window", "ms", ms,
		     "absolute: the median start; lo/hi are the fastest and slowest start"));
}

// Scaling curves, each repetition running every point once in turn: first
// writes by 8 writers with 1 to 64 I/O threads, and rewrites by 8 writers
// with 1 to 16 sessions on the origin (one I/O thread each); each point
// against the first of its curve in the same repetition.
void fig_scaling(rig &r, const sizes &z)
{
	int reps = std::max(1, z.reps / 2 + 1);
	auto offs = chunk_offsets(8, 0, z.first_chunks);
	const std::vector<int> threads = {1, 4, 16, 64};
	std::vector<std::vector<double>> rate(threads.size());
	for (int i = 0; i < reps; i++)
		for (size_t k = 0; k < threads.size(); k++) {
			rig_session s;
			if (!r.start(s, threads[k], "sc"))
				return;
			rate[k].push_back(write_rate(r, offs));
			r.stop(s);
		}
	for (size_t k = 0; k < threads.size(); k++)
		add(paired("scaling, first writes, " + std::to_string(threads[k]) + " I/O thread" +
			       (threads[k] > 1 ? "s" : ""),
			   "writes/s", rate[k], rate[0]));

	long region = z.session_chunks;
	auto rw = random_offsets(8, z.rewrite_writes, region);
	auto prewrite = chunk_offsets(8, 0, region);
	const std::vector<int> sessions = {1, 4, 16};
	std::vector<std::vector<double>> srate(sessions.size());
	for (int i = 0; i < reps; i++)
		for (size_t k = 0; k < sessions.size(); k++) {
			int n = sessions[k];
			std::vector<rig_session> ss(n);
			bool ok = true;
			for (int j = 0; j < n && ok; j++)
				ok = r.start(ss[j], 1, "ms" + std::to_string(j));
			if (ok) {
				write_rate(r, prewrite);
				r.wait_copies_done(120);
				srate[k].push_back(write_rate(r, rw));
			}
			for (auto &s : ss)
				if (s.id > 0)
					r.stop(s);
			if (!ok)
				return;
		}
	for (size_t k = 0; k < sessions.size(); k++)
		add(paired("scaling, rewrites, " + std::to_string(sessions[k]) + " session" +
			       (sessions[k] > 1 ? "s" : ""),
			   "writes/s", srate[k], srate[0]));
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
	long backing_bytes = 0; // written to the backing files' disk during the storm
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
		struct memdisk_stats bk0, bk1;
		memdisk_get_stats(r.backing(), &bk0);
		long rss0 = rig_rss_bytes();
		struct plat_mem_counters m0, m;
		plat_mem_counters(&m0);
		std::atomic<bool> done{false};
		// Copy pages and live pages every 100 us, the process size (a file
		// read) every 2 ms.
		std::thread sampler([&] {
			for (long n = 0; !done.load(); n++) {
				out.peak_pages = std::max(out.peak_pages, rig_cow_pages());
				plat_mem_counters(&m);
				out.peak_live = std::max(out.peak_live, m.pages - m0.pages);
				if (n % 20 == 0)
					out.peak_rss = std::max(out.peak_rss, rig_rss_bytes() - rss0);
				std::this_thread::sleep_for(std::chrono::microseconds(100));
			}
		});
		write_rate(r, chunk_offsets(8, first, chunks));
		r.wait_copies_done(120);
		done = true;
		sampler.join();
		memdisk_get_stats(r.backing(), &bk1);
		out.backing_bytes = (bk1.write_sectors - bk0.write_sectors) * 512;
		r.stop(s);
		out.ok = true;
	}
	plat_dirty_stats_read(&after);
	out.throttled = after.throttled - before.throttled;
	plat_set_dirty_limit(old_limit);
	plat_set_file_faults(RIG_BK_MNT "/st", nullptr);
	return out;
}

// Two storms of n and 2n chunks under the same dirty limit: the peaks of
// both against the bound, and the longer against the shorter (the storm's
// bytes written to the backing disk show it was twice as long); met when
// both peaks keep the bound and the longer storm's peak exceeds the
// shorter's by no more than one chunk per writer (the bound's own slack).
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
	std::string bnd = "<= " + std::to_string(bound);

	for (const storm_result *sr : {&small, &big}) {
		long len = sr == &small ? n : 2 * n;
		figure f =
		    single("memory, peak copy pages, storm of " + std::to_string(sr == &small ? 1 : 2) + "x",
			   "pages", (double)sr->peak_pages, (double)bound, bnd,
			   std::to_string(len) + " chunks, dirty limit " + std::to_string(z.storm_limit) +
			       " pages, " + std::to_string(sr->throttled) + " throttled writes; " +
			       std::to_string(sr->backing_bytes >> 20) +
			       " MiB to the backing disk; bound: limit / 3 + 8 writers x 16 pages");
		f.met = sr->peak_pages <= bound;
		f.absolute = true;
		add(f);
	}
	figure g = single("memory under a first-write storm", "pages", (double)big.peak_pages,
			  (double)small.peak_pages, "bounded, does not grow",
			  "peak copy pages, storm of " + lengths + "; backing bytes " +
			      std::to_string(big.backing_bytes >> 20) + " against " +
			      std::to_string(small.backing_bytes >> 20) + " MiB");
	g.met = small.peak_pages <= bound && big.peak_pages <= bound &&
		big.peak_pages <= small.peak_pages + 8 * 16;
	add(g);
	add(single("memory, peak page growth", "pages", (double)big.peak_live, (double)small.peak_live,
		   "report",
		   "pages live in the platform above their number at the storm's start (copy pages, the "
		   "file systems' page caches, requests' pages), " +
		       lengths));
	add(single("memory, peak process growth", "MiB", big.peak_rss / 1048576.0, small.peak_rss / 1048576.0,
		   "report",
		   "resident size above its value at the storm's start, " + lengths +
		       "; includes the RAM disks' new contents (the backing files); freed page frames stay "
		       "resident for reuse, so growth within what earlier figures freed does not show here"));
	add(single("memory, peak copy pages without throttling", "pages", (double)loose.peak_pages,
		   (double)bound, "report",
		   "the same storm of " + std::to_string(n) +
		       " chunks with no dirty limit, against the bound"));
}

// The same figures on the real stack (trnd, a loop device, ext4, fio and
// an agent process); skipped with one line where the machine lacks what
// it needs. trnd keeps its disks in host files, so these run in the RAM
// setting only.
void fig_trnd(rig &, const sizes &z)
{
	if (cur->dev)
		return;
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
	figure f =
	    paired("trnd: fio rewrites of copied chunks", "writes/s", runs.rewrite_with, runs.rewrite_base);
	f.note = runs.method;
	add(f);
	add(paired("trnd: fio first writes", "writes/s", runs.first_with, runs.first_base));
	f = paired("trnd: snapshot read via loop, unchanged", "MiB/s", runs.read_snap, runs.read_orig);
	f.note = "sequential reads of a loop device over DIR/trnN, no chunk written yet, against the "
		 "origin's loop "
		 "device without a session";
	add(f);
	f = paired("trnd: 4 KiB random writes, depth 16, against the plain device", "writes/s",
		   runs.rand16_base, runs.rand16_plain);
	f.note = "fio libaio O_DIRECT on ext4 over trnd's partition, no session, against the same on ext4 "
		 "over a plain (buffered) loop device over a file beside trnd's image, alternating";
	add(f);
	add(paired("trnd: 4 KiB random writes, depth 1, against the plain device", "writes/s",
		   runs.rand1_base, runs.rand1_plain));
	f = paired("trnd: 4 KiB random writes, depth 16, with a session", "writes/s", runs.rand16_with,
		   runs.rand16_base);
	f.note = "the same writes while the plain-C agent holds a session (first writes of a chunk copy it), "
		 "against them without one";
	add(f);
	add(paired("trnd: 4 KiB random writes, depth 1, with a session", "writes/s", runs.rand1_with,
		   runs.rand1_base));
	f = paired("trnd: sequential read of the origin, against the plain device", "MiB/s", runs.read_orig,
		   runs.read_plain);
	f.note = "1 MiB O_DIRECT reads of the partition's loop device against the plain loop device (whose "
		 "file the host's page cache holds)";
	add(f);
	f = paired("trnd: trnctl backup read rate, against dd of the plain device", "MiB/s", runs.backup_rate,
		   runs.dd_rate);
	f.note = "the partition's size over the time of `trnctl backup` (session, snapshot read, image "
		 "written) against dd bs=1M conv=fsync of the plain device to a file beside it";
	add(f);
	const std::string cpu_note = "absolute: trnd's user + system time (/proc/PID/stat) over the GiB fio "
				     "wrote at depth 16; lo/hi the least and most";
	add(absolute("trnd: CPU per GiB of 4 KiB writes, no session", "s", runs.cpu_base, cpu_note));
	add(absolute("trnd: CPU per GiB of 4 KiB writes, with a session", "s", runs.cpu_with, cpu_note));

	trnd_repo_sizes rz = {z.reps, z.trnd.part_mib, std::max(8L, z.trnd.part_mib / 8)};
	trnd_repo_runs rr;
	why = trnd_repo_measure(rz, rr);
	if (!why.empty() || rr.inc_s.empty()) {
		fprintf(stderr, "bench: trnd repository figures %s\n",
			why.empty() ? "not measured (see above)" : ("skipped: " + why).c_str());
		return;
	}
	f = paired("trnd: incremental point, against reading its changed chunks", "s", rr.inc_s,
		   rr.inc_read_s);
	char fz[160];
	snprintf(fz, sizeof(fz), "; the freeze call inside the point took a median %.1f ms",
		 median(rr.inc_freeze_s) * 1e3);
	f.note = rr.method + "; the chunks whose digests differ from the parent's, a median of " +
		 std::to_string((long)median(rr.inc_chunks)) + "; the point's time is trnctl's whole run" +
		 fz;
	add(f);
	f = paired("trnd: full point of a half-used ext4, against reading the device", "s", rr.full_s,
		   rr.whole_read_s);
	f.note = "a first point of the device (another machine name each time); it reads the chunks the "
		 "ext4's block bitmaps mark in use";
	add(f);
}

// Adds the repository measurements' series as figures.
void add_repo_series(const std::vector<repo_series> &runs)
{
	for (const repo_series &s : runs) {
		figure f;
		if (!s.base.empty()) {
			f = paired(s.name, s.unit, s.value, s.base);
		} else {
			f.name = s.name;
			f.unit = s.unit;
			f.value = median(s.value);
			f.absolute = true;
			if (!s.value.empty()) {
				f.lo = *std::min_element(s.value.begin(), s.value.end());
				f.hi = *std::max_element(s.value.begin(), s.value.end());
			}
			f.reps = (int)s.value.size();
			check_goal(f, NAN);
		}
		f.note = s.note;
		add(f);
	}
}

// The repository's figures, once (they run on the host's file system, not
// on the rig's disks).
void fig_repo(rig &, const sizes &z)
{
	if (cur->dev)
		return;
	repo_sizes rz = z.repo;
	rz.reps = std::min(rz.reps, z.reps);
	std::vector<repo_series> runs;
	std::string why = repo_measure(rz, runs);
	if (!why.empty()) {
		fprintf(stderr, "bench: repo figures not measured: %s\n", why.c_str());
		return;
	}
	add_repo_series(runs);
}

bool smoke_run; // --smoke

// The Ceph backend against the directory, once: on the cluster
// TRN_TEST_CEPH_URL names, else (not in a smoke run) on a throw-away one
// started for it.
void fig_repo_ceph(rig &, const sizes &z)
{
	if (cur->dev)
		return;
	const char *env = getenv("TRN_TEST_CEPH_URL");
	std::string url = env && *env ? env : "", dir;
#ifdef TRN_CEPH_FIXTURE_SH
	if (url.empty() && !smoke_run) {
		char tmpl[] = "/tmp/trn-bench-ceph-XXXXXX";
		if (!mkdtemp(tmpl)) {
			fprintf(stderr, "bench: repo-ceph figures not measured: no scratch directory\n");
			return;
		}
		dir = std::string(tmpl) + "/cluster";
		std::string cmd = "bash '" TRN_CEPH_FIXTURE_SH "' start '" + dir + "' --watch " +
				  std::to_string(getpid()) + " 2>&1";
		FILE *f = popen(cmd.c_str(), "r");
		char line[4096];
		while (f && fgets(line, sizeof line, f))
			if (!strncmp(line, "url ", 4))
				url = std::string(line + 4, strcspn(line + 4, "\n"));
		if (!f || pclose(f) != 0 || url.empty()) {
			fprintf(stderr,
				"bench: repo-ceph figures not measured: the Ceph fixture did not start\n");
			rmdir(tmpl);
			return;
		}
	}
#endif
	if (url.empty()) {
		fprintf(stderr,
			"bench: repo-ceph figures not measured: no Ceph cluster (TRN_TEST_CEPH_URL is "
			"not set%s)\n",
			smoke_run ? ", and a smoke run starts none" : ", and this build has no Ceph fixture");
		return;
	}
	repo_sizes rz = z.repo;
	rz.reps = std::min(rz.reps, z.reps);
	std::vector<repo_series> runs;
	std::string why = repo_ceph_measure(rz, url, runs);
#ifdef TRN_CEPH_FIXTURE_SH
	if (!dir.empty()) {
		std::string cmd = "bash '" TRN_CEPH_FIXTURE_SH "' stop '" + dir +
				  "' >/dev/null 2>&1; rmdir '" + dir.substr(0, dir.rfind('/')) + "'";
		if (system(cmd.c_str()) != 0)
			fprintf(stderr, "bench: cannot stop the Ceph fixture in %s\n", dir.c_str());
	}
#endif
	if (!why.empty()) {
		fprintf(stderr, "bench: repo-ceph figures not measured: %s\n", why.c_str());
		return;
	}
	add_repo_series(runs);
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

const setting settings[] = {
    {"ram", "RAM disk", nullptr, false},
    {"nvme", "device model (NVMe)", &memdisk_model_nvme, true},
};

const figure *find(const std::string &setting, const std::string &name)
{
	for (const figure &g : figures)
		if (g.setting == setting && g.name == name)
			return &g;
	return nullptr;
}

// Names in the order they were first measured.
std::vector<std::string> names()
{
	std::vector<std::string> out;
	for (const figure &g : figures)
		if (std::find(out.begin(), out.end(), g.name) == out.end())
			out.push_back(g.name);
	return out;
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
			"  {\"setting\": %s, \"name\": %s, \"unit\": %s, \"value\": %s, \"baseline\": %s, "
			"\"ratio\": %s, "
			"\"ratio_lo\": %s, \"ratio_hi\": %s, \"reps\": %d, \"goal\": %s, \"met\": %s, "
			"\"note\": %s}%s\n",
			json_str(g.setting).c_str(), json_str(g.name).c_str(), json_str(g.unit).c_str(),
			json_num(g.value).c_str(), json_num(g.baseline).c_str(), json_num(g.ratio).c_str(),
			json_num(g.lo).c_str(), json_num(g.hi).c_str(), g.reps, json_str(g.goal).c_str(),
			g.met < 0 ? "null" : (g.met ? "true" : "false"), json_str(g.note).c_str(),
			i + 1 < figures.size() ? "," : "");
	}
	fprintf(f, "]\n");
	return fclose(f) == 0;
}

std::string dat_num(double v)
{
	if (std::isnan(v) || std::isinf(v))
		return "?";
	char b[64];
	snprintf(b, sizeof(b), "%.6g", v);
	return b;
}

// The chart's data: <stem>_ratios.dat, one line per ratio figure with a goal
// (label, then ratio, lowest, highest and goal per setting); and
// <stem>_scaling.dat, two blocks (first writes per I/O thread count,
// rewrites per session count) of lines "x, then ratio, lowest and highest
// per setting"; and <stem>_ceph.dat, the repository on Ceph against the
// directory. "?" marks what was not measured.
bool write_chart_data(const std::string &stem)
{
	FILE *f = fopen((stem + "_ratios.dat").c_str(), "w");
	if (!f)
		return false;
	fprintf(f, "# figure");
	for (const setting &st : settings)
		fprintf(f, " %s_ratio %s_lo %s_hi %s_goal", st.name, st.name, st.name, st.name);
	fprintf(f, "\n");
	for (const goal_row &gr : goals) {
		if (gr.below)
			continue;
		fprintf(f, "\"%s\"", gr.name);
		for (const setting &st : settings) {
			const figure *g = find(st.name, gr.name);
			fprintf(f, " %s %s %s %g", g ? dat_num(g->ratio).c_str() : "?",
				g ? dat_num(g->lo).c_str() : "?", g ? dat_num(g->hi).c_str() : "?",
				st.dev ? gr.dev : gr.ram);
		}
		fprintf(f, "\n");
	}
	bool ok = fclose(f) == 0;
	f = fopen((stem + "_scaling.dat").c_str(), "w");
	if (!f)
		return false;
	const struct {
		const char *prefix;
		std::vector<int> xs;
		const char *one, *many;
	} curves[] = {{"scaling, first writes, ", {1, 4, 16, 64}, " I/O thread", " I/O threads"},
		      {"scaling, rewrites, ", {1, 4, 16}, " session", " sessions"}};
	for (const auto &c : curves) {
		fprintf(f, "# %sx\n", c.prefix);
		for (int x : c.xs) {
			std::string name = c.prefix + std::to_string(x) + (x > 1 ? c.many : c.one);
			fprintf(f, "%d", x);
			for (const setting &st : settings) {
				const figure *g = find(st.name, name);
				fprintf(f, " %s %s %s", g ? dat_num(g->ratio).c_str() : "?",
					g ? dat_num(g->lo).c_str() : "?", g ? dat_num(g->hi).c_str() : "?");
			}
			fprintf(f, "\n");
		}
		fprintf(f, "\n\n");
	}
	ok = fclose(f) == 0 && ok;
	// <stem>_ceph.dat: the repository on Ceph against the directory, one
	// line per figure (label, then ratio, lowest and highest per setting).
	const std::string ceph = "repo-ceph: ", against = ", Ceph against the directory";
	f = fopen((stem + "_ceph.dat").c_str(), "w");
	if (!f)
		return false;
	fprintf(f, "# figure");
	for (const setting &st : settings)
		fprintf(f, " %s_ratio %s_lo %s_hi", st.name, st.name, st.name);
	fprintf(f, "\n");
	for (const std::string &name : names()) {
		if (name.compare(0, ceph.size(), ceph) != 0)
			continue;
		std::string label = name.substr(ceph.size());
		if (label.size() > against.size() &&
		    label.compare(label.size() - against.size(), against.size(), against) == 0)
			label.resize(label.size() - against.size());
		fprintf(f, "\"%s\"", label.c_str());
		for (const setting &st : settings) {
			const figure *g = find(st.name, name);
			fprintf(f, " %s %s %s", g ? dat_num(g->ratio).c_str() : "?",
				g ? dat_num(g->lo).c_str() : "?", g ? dat_num(g->hi).c_str() : "?");
		}
		fprintf(f, "\n");
	}
	return fclose(f) == 0 && ok;
}

// Each setting's figures in full, then one table of all of them side by
// side: the ratio (or the value of an absolute figure), its spread, the
// setting's goal and whether it was met.
void print_table()
{
	for (const setting &st : settings) {
		bool any = false;
		for (const figure &g : figures)
			any |= g.setting == st.name;
		if (!any)
			continue;
		printf("\n%s (%s)\n%-50s %12s %12s %8s %13s  %-4s %s\n", st.title, st.name, "figure", "value",
		       "baseline", "ratio", "spread", "met", "unit; note");
		for (const figure &g : figures) {
			if (g.setting != st.name)
				continue;
			char sp[40] = "";
			if (!std::isnan(g.lo))
				snprintf(sp, sizeof(sp), "%.3f..%.3f", g.lo, g.hi);
			printf("%-50s %12s %12s %8s %13s  %-4s %s%s%s\n", g.name.c_str(),
			       json_num(g.value).c_str(), json_num(g.baseline).c_str(),
			       json_num(g.ratio).c_str(), sp, g.met < 0 ? "-" : (g.met ? "yes" : "NO"),
			       g.unit.c_str(), g.note.empty() ? "" : "; ", g.note.c_str());
		}
	}
	printf("\n%-50s", "summary: median [lowest..highest] goal met");
	for (const setting &st : settings)
		printf(" | %-38s", st.title);
	printf("\n");
	for (const std::string &n : names()) {
		printf("%-50s", n.c_str());
		for (const setting &st : settings) {
			const figure *g = find(st.name, n);
			char c[96] = "not run";
			if (g) {
				bool absolute =
				    g->absolute || (std::isnan(g->ratio) && !std::isnan(g->value));
				double x = absolute ? g->value : g->ratio;
				char sp[40] = "";
				if (!std::isnan(g->lo))
					snprintf(sp, sizeof(sp), " [%.3g..%.3g]", g->lo, g->hi);
				snprintf(c, sizeof(c), absolute ? "%.4g%s%s %s %s" : "%.3g%s%s %s %s", x,
					 absolute ? (" " + g->unit).c_str() : "", sp,
					 g->goal.compare(0, 6, "report") == 0 ? "" : g->goal.c_str(),
					 g->met < 0 ? "" : (g->met ? "met" : "MISSED"));
			}
			printf(" | %-38s", c);
		}
		printf("\n");
	}
}

} // namespace

int main(int argc, char **argv)
{
	bool smoke = false;
	std::string out, only, which;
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
		else if (!strcmp(argv[i], "--setting") && i + 1 < argc)
			which = argv[++i];
		else {
			fprintf(stderr,
				"usage: %s [--smoke] [--reps N] [--out results.json] [--only figure] "
				"[--setting ram|nvme]\n",
				argv[0]);
			return 2;
		}
	}
	sizes z = smoke ? smoke_sizes : full_sizes;
	smoke_run = smoke;
	if (reps > 0)
		z.reps = reps;
	// The I/O threads' 5 s pacing sleep and the write-back period run at a
	// tenth of their length, so a drain does not dominate a short run; the
	// measured work itself is never scaled.
	if (!getenv("TRN_TIME_SCALE"))
		plat_set_time_scale(0.1);

	struct {
		const char *name;
		void (*fn)(rig &, const sizes &);
	} all[] = {{"rewrite", fig_rewrite}, {"first", fig_first_write}, {"snapshot", fig_snapshot_read},
		   {"freeze", fig_freeze},   {"scaling", fig_scaling},	 {"memory", fig_memory},
		   {"trnd", fig_trnd},	     {"repo", fig_repo},	 {"repo-ceph", fig_repo_ceph}};
	for (const setting &st : settings) {
		if (!which.empty() && which != st.name)
			continue;
		cur = &st;
		rig r;
		// Staging buffers of 1 MiB, as the reference agent lends its threads.
		rig_config cfg = {z.origin_chunks, smoke ? 64 : 768, 1 << 20, st.model};
		if (!r.up(cfg)) {
			r.down();
			return 1;
		}
		for (auto &a : all) {
			if (!only.empty() && only != a.name)
				continue;
			double t = rig_now();
			a.fn(r, z);
			fprintf(stderr, "bench: %s %s done in %.1f s\n", st.name, a.name, rig_now() - t);
		}
		r.down();
	}

	if (smoke)
		for (figure &g : figures)
			g.met = -1; // a smoke run is too short for any goal
	print_table();
	if (!out.empty()) {
		std::string stem = out.size() > 5 && out.compare(out.size() - 5, 5, ".json") == 0
				       ? out.substr(0, out.size() - 5)
				       : out;
		if (!write_json(out) || !write_chart_data(stem)) {
			fprintf(stderr, "bench: cannot write %s\n", out.c_str());
			return 1;
		}
	}
	return 0;
}
