// trn_soak: the workload and its oracles.
//
// Oracles:
// - Snapshot image. A session's image is the region's bytes at its freeze.
//   File-system regions: the image simplefs records when the freeze
//   completes. Raw regions and whole disks carry a stand-in file system of
//   the soak's own, whose freeze takes every zone lock of the region (raw
//   writers hold the locks of the zones they write, so none is in flight and
//   none starts), freezes the simplefs partitions inside a whole disk, and
//   copies the region from the memdisk; its thaw releases them. The bytes at
//   the freeze are the bytes at the moment the interception is installed.
//   The soak's own writes to a snapshot device are laid over the image; a
//   write that failed leaves its sectors unknown.
// - Every read of a snapshot device that succeeds must equal the image; a
//   read, write or open may fail only while the session is being stopped or
//   has been shut down by 41.
// - Change records. A tracking period of a region runs from the freeze of
//   one start with change tracking to the freeze of the next. Its records
//   (all records fetched while it was open, as disk sectors) must cover
//   every raw write made to the region in the period (known exactly: a raw
//   write is ordered against the freeze by the zone locks) and every sector
//   that differs between the images of the two freezes (this covers the
//   file systems' own writes), or a fetch made while the period was open
//   must have said tracking 0: the soak fails allocations and backing-file
//   writes now and then (seeded), so records are lost, and every loss must
//   be reported. A period during which 36 ran must be reported broken. Only
//   a period without a freeze image is not checked.
// - Injected faults may fail a session (the driver's reason, command 28):
//   its snapshot I/O may fail from then on, as while it is stopped.
// - Origin writes of ordinary processes never fail; every operation ends
//   within a bound (monitor.h); at the end nothing is leaked and every error
//   line of the kernel log is one the workload provoked.
#include "tools/soak/soak.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/changes.h"
#include "agent/trn_agent.h"
#include "platform/blkdev.h"
#include "platform/drivers/memdisk.h"
#include "platform/drivers/simplefs.h"
#include "platform/fs.h"
#include "platform/live.h"
#include "platform/module.h"
#include "platform/perturb.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/syscalls.h"
#include "tools/soak/extents.h"
#include "tools/soak/monitor.h"

namespace soak
{

namespace
{

const sector_t chunk_sects = 128;
const unsigned snap_major = 121;

// ---- randomness: every actor draws from a stream of its own ----

struct rng {
	uint64_t s;
	rng(uint64_t seed, uint64_t stream)
	{
		s = mix(seed ^ mix(stream * 0x9e3779b97f4a7c15ull + 1));
		if (!s)
			s = 1;
	}
	static uint64_t mix(uint64_t z)
	{
		z += 0x9e3779b97f4a7c15ull;
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
		return z ^ (z >> 31);
	}
	uint64_t next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return s;
	}
	uint64_t below(uint64_t n) { return n ? next() % n : 0; }
	uint64_t range(uint64_t a, uint64_t b) { return b <= a ? a : a + below(b - a + 1); }
	bool chance(unsigned pct) { return below(100) < pct; }
	void fill(unsigned char *p, size_t n)
	{
		size_t i = 0;
		for (; i + 8 <= n; i += 8) {
			uint64_t v = next();
			memcpy(p + i, &v, 8);
		}
		for (; i < n; i++)
			p[i] = (unsigned char)next();
	}
};

long long now_ns()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(
		   std::chrono::steady_clock::now().time_since_epoch())
	    .count();
}

void sleep_us(uint64_t us)
{
	std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// ---- failures and counters ----

struct counters {
	std::atomic<long> reads_verified{0}, read_bytes_verified{0}, snap_writes_applied{0};
	std::atomic<long> snap_refused_while_ending{0}, opens_refused_while_ending{0};
	std::atomic<long> snoop_reads_verified{0}, reads_racing_stop{0};
	std::atomic<long> periods_verified{0}, periods_skipped{0}, changed_sectors_covered{0};
	std::atomic<long> write_extents_covered{0};
	std::atomic<long> raw_writes_ok{0}, fs_writes_ok{0};
	std::atomic<long> records{0}, records_snapshot_form{0}, fetches_tracking_off{0};
	std::atomic<long> stops_refused_explained{0}, starts_ok{0}, starts_ct{0};
	std::atomic<long> lends_done{0}, shutdowns_41{0}, waits_timed_out{0};
	std::atomic<long> stale_closes{0};
	std::atomic<long> periods_reported_broken{0}, periods_loss_reported{0};
	std::atomic<long> fault_windows{0}, allocs_failed{0}, sessions_failed_by_faults{0};
};
counters C;

std::mutex fail_mu;
std::vector<std::string> failures;
std::atomic<bool> failed{false};
uint64_t run_seed = 0;

void fail(const std::string &msg)
{
	std::lock_guard<std::mutex> g(fail_mu);
	if (failures.size() < 40)
		failures.push_back(msg);
	failed = true;
	fprintf(stderr, "trn_soak: FAILURE: %s (seed %llu)\n", msg.c_str(), (unsigned long long)run_seed);
}

std::string errtext(long ret, int err)
{
	return "result " + std::to_string(ret) +
	       (ret < 0 ? std::string(", ") + strerror(err) : std::string());
}

// ---- locks of the soak's own ----

// A shared/exclusive lock that lets a waiting exclusive taker in before new
// shared takers (the freeze of a region must not starve behind its writers).
struct zone_lock {
	std::mutex m;
	std::condition_variable cv;
	int shared = 0, excl_waiting = 0;
	bool excl = false;
	void lock_shared()
	{
		std::unique_lock<std::mutex> l(m);
		cv.wait(l, [&] { return !excl && excl_waiting == 0; });
		shared++;
	}
	void unlock_shared()
	{
		std::lock_guard<std::mutex> l(m);
		if (--shared == 0)
			cv.notify_all();
	}
	void lock()
	{
		std::unique_lock<std::mutex> l(m);
		excl_waiting++;
		cv.wait(l, [&] { return !excl && shared == 0; });
		excl_waiting--;
		excl = true;
	}
	void unlock()
	{
		std::lock_guard<std::mutex> l(m);
		excl = false;
		cv.notify_all();
	}
};

// ---- the devices ----

struct part_def {
	sector_t start, nr;
	bool fs;
};

struct disk_def {
	const char *name;
	int first_minor;
	sector_t nr;
	int completion;
	std::vector<part_def> parts;
};

// sda: raw partitions 1 and 2 side by side (2 starts off the disk's chunk
// grid), simplefs on 3; sdb: simplefs on 1, a raw partition 2 off the grid.
// Unpartitioned gaps are raw too.
const disk_def disk_defs[] = {
    {"sda",
     0,
     49152,
     MEMDISK_COMPLETE_THREAD,
     {{2048, 10000, false}, {12048, 10040, false}, {22528, 24576, true}}},
    {"sdb", 16, 32768, MEMDISK_COMPLETE_INLINE, {{2048, 16384, true}, {18532, 12000, false}}},
};

struct zone {
	sector_t start, end;
	bool fs;
};

struct window;

// A session target: a whole disk (partno 0) or a partition.
struct region {
	int index = 0, disk = 0, partno = 0;
	std::string name, node;
	sector_t start = 0, nr = 0;
	dev_t dev = 0;
	bool fs = false;		   // simplefs is mounted on it
	struct super_block *sfs = nullptr; // that file system
	struct super_block raw_sb = {};	   // the stand-in file system of a raw region or disk
	bool raw_registered = false;
	struct block_device *bdev = nullptr; // reference for freezes
	std::vector<int> zones;		     // zones of its disk that it overlaps
	std::vector<int> frozen;	     // fs regions the stand-in's freeze froze
	// Guarded by world::ct_mu.
	bool ever_ct = false, cts_broken = false;
	std::vector<std::shared_ptr<window>>
	    windows;			 // open periods (the current one and any awaiting its check)
	std::shared_ptr<window> current; // the current period
	std::shared_ptr<window> expect;	 // receives raw writes: switched by the freeze
	std::shared_ptr<window> pending; // set by a start with change tracking before its freeze
	// Written by the stand-in's freeze, read by the start after it returned.
	std::vector<unsigned char> capture;
	bool captured = false;
	bool overlaps(sector_t a, sector_t b) const { return a < start + nr && start < b; }
};

struct disk {
	const disk_def *def = nullptr;
	struct memdisk *md = nullptr;
	int major = 8;
	std::vector<zone> zones;
	std::unique_ptr<zone_lock[]> locks;
	std::vector<int> regions;
	std::vector<std::pair<sector_t, sector_t>> raw_runs; // runs of adjacent raw zones
};

// One tracking period of a region.
struct window {
	long serial = 0;
	int region = 0;
	std::shared_ptr<const std::vector<unsigned char>> image_start, image_end;
	extent_set recorded, expected; // disk sectors
	bool tainted = false;
	std::string why;
	bool reported_broken = false; // a fetch said tracking 0 while it was open
	bool must_report = false;     // 36 ran while it was open
};

enum { S_RUNNING, S_CLAIMED, S_GONE };

struct session {
	long serial = 0;
	int id = 0, region = 0;
	bool ct = false;
	std::string backing;
	sector_t nr = 0;
	std::vector<unsigned char> img;	   // the oracle, with the soak's own snapshot writes
	std::vector<unsigned char> poison; // per sector: unknown after a failed snapshot write
	std::shared_mutex stripes[64];	   // by chunk: readers share, snapshot writers exclude
	std::atomic<int> ending{0};	   // stops and 41s in progress
	std::atomic<bool> invalid{false};  // shut down by 41 but still registered
	std::atomic<bool> stopped{false};  // the stop returned: no more I/O on it
	std::atomic<bool> faulted{false};  // the driver failed it after an injected fault
	std::shared_mutex io_gate; // taken shared around each I/O; a start that may reuse the id excludes
	std::atomic<int> snoopers{0};
	std::atomic<long> snoops{0};
	int threads = 0;		// I/O threads lent to it
	std::atomic<int> shutdowns{0};	// 41s issued on it
	std::atomic<int> lends_back{0}; // lends that returned
	int state = S_RUNNING;		// world::table_mu
	long long started_ns = 0;
	double lifetime_s = 0;
	bool may_fail() const
	{
		return ending.load() > 0 || invalid.load() || stopped.load() || faulted.load();
	}
};

struct spawned {
	std::function<void()> fn;
	std::string name;
	std::atomic<bool> done{false};
	struct plat_thread *t = nullptr;
};

struct world {
	options opt;
	std::string dir;
	std::vector<disk> disks;
	std::vector<region> regions;
	struct process *agent = nullptr, *writer = nullptr;
	std::mutex ct_mu;
	std::mutex table_mu;
	std::vector<std::shared_ptr<session>> live, retired;
	std::mutex starts_mu;
	std::atomic<bool> stop_work{false}, stop_writers{false}, stop_drain{false}, unloaded{false};
	// The raw writers' tasks, the targets of injected allocation failures.
	std::unique_ptr<std::atomic<struct task_struct *>[]> raw_tasks;
	std::atomic<bool> faults_fired{false}; // some fault was armed
	std::atomic<bool> id_live[256];
	std::atomic<long long> id_dead_ns[256];
	std::mutex drain_mu;
	std::condition_variable drain_cv;
	long fetch_started = 0, fetch_done = 0;
	int last_inqueue = -1;
	bool draining_hard = false;
	std::mutex spawn_mu;
	std::vector<std::unique_ptr<spawned>> threads;
	std::atomic<long> session_serial{0}, window_serial{0};
	long long deadline_ns = 0;
	bool avoid(const char *what) const { return opt.avoid.count(what) > 0; }
};
world *W;

// ---- threads ----

void spawned_main(void *arg)
{
	spawned *s = (spawned *)arg;
	monitor_thread_name(s->name.c_str());
	s->fn();
	s->done = true;
}

// Starts fn in a platform thread of process p named name.
void spawn(struct process *p, const std::string &name, std::function<void()> fn)
{
	auto s = std::make_unique<spawned>();
	s->fn = std::move(fn);
	s->name = name;
	// Listed only once its handle is set: a reaper must never see a record
	// whose thread it cannot join (s keeps the record alive until then).
	s->t = plat_thread_start(p, spawned_main, s.get(), name.c_str());
	std::lock_guard<std::mutex> g(W->spawn_mu);
	W->threads.push_back(std::move(s));
}

// Joins the spawned threads that ended (all of them when all is set).
void reap(bool all)
{
	std::vector<std::unique_ptr<spawned>> done;
	{
		std::lock_guard<std::mutex> g(W->spawn_mu);
		for (auto it = W->threads.begin(); it != W->threads.end();) {
			if (all || (*it)->done.load()) {
				done.push_back(std::move(*it));
				it = W->threads.erase(it);
			} else {
				++it;
			}
		}
	}
	for (auto &s : done)
		plat_thread_join(s->t);
}

// ---- the stand-in file system of raw regions ----

int raw_freeze(struct super_block *sb)
{
	region &r = *(region *)sb->s_fs_info;
	disk &d = W->disks[(size_t)r.disk];
	r.frozen.clear();
	if (r.partno == 0) {
		for (int q : d.regions) {
			region &f = W->regions[(size_t)q];
			if (!f.fs)
				continue;
			struct super_block *got = freeze_bdev(f.bdev);
			if (IS_ERR_OR_NULL(got)) {
				fail("the whole-disk freeze could not freeze " + f.name);
				continue;
			}
			r.frozen.push_back(q);
		}
	}
	for (int z : r.zones)
		if (!d.zones[(size_t)z].fs)
			d.locks[(size_t)z].lock();
	r.capture.resize((size_t)r.nr * 512);
	memdisk_read_direct(d.md, r.start, r.capture.data(), r.capture.size());
	r.captured = true;
	std::lock_guard<std::mutex> g(W->ct_mu);
	if (r.pending)
		r.expect = r.pending;
	return 0;
}

int raw_unfreeze(struct super_block *sb)
{
	region &r = *(region *)sb->s_fs_info;
	disk &d = W->disks[(size_t)r.disk];
	for (auto it = r.zones.rbegin(); it != r.zones.rend(); ++it)
		if (!d.zones[(size_t)*it].fs)
			d.locks[(size_t)*it].unlock();
	for (int q : r.frozen)
		thaw_bdev(W->regions[(size_t)q].bdev, W->regions[(size_t)q].sfs);
	r.frozen.clear();
	return 0;
}

const struct super_operations raw_ops = {nullptr, raw_freeze, raw_unfreeze, nullptr};

// ---- set-up ----

bool setup_devices(std::string *err)
{
	for (const disk_def &dd : disk_defs) {
		disk d;
		d.def = &dd;
		memdisk_config cfg = {};
		cfg.name = dd.name;
		cfg.major = 8;
		cfg.first_minor = dd.first_minor;
		cfg.nr_sects = dd.nr;
		cfg.completion = dd.completion;
		cfg.nr_parts = (int)dd.parts.size();
		for (size_t i = 0; i < dd.parts.size(); i++)
			cfg.parts[i] = {dd.parts[i].start, dd.parts[i].nr};
		d.md = memdisk_create(&cfg);
		if (!d.md) {
			*err = std::string("cannot create ") + dd.name;
			return false;
		}
		// Zones: the partitions and the gaps around them.
		sector_t at = 0;
		for (const part_def &p : dd.parts) {
			if (p.start > at)
				d.zones.push_back({at, p.start, false});
			d.zones.push_back({p.start, p.start + p.nr, p.fs});
			at = p.start + p.nr;
		}
		if (at < dd.nr)
			d.zones.push_back({at, dd.nr, false});
		d.locks.reset(new zone_lock[d.zones.size()]);
		for (size_t z = 0; z < d.zones.size();) {
			if (d.zones[z].fs) {
				z++;
				continue;
			}
			size_t e = z;
			while (e + 1 < d.zones.size() && !d.zones[e + 1].fs)
				e++;
			d.raw_runs.push_back({d.zones[z].start, d.zones[e].end});
			z = e + 1;
		}
		W->disks.push_back(std::move(d));
	}
	for (size_t di = 0; di < W->disks.size(); di++) {
		disk &d = W->disks[di];
		for (int partno = 0; partno <= (int)d.def->parts.size(); partno++) {
			region r;
			r.index = (int)W->regions.size();
			r.disk = (int)di;
			r.partno = partno;
			r.name = std::string(d.def->name) + (partno ? std::to_string(partno) : "");
			r.node = "/dev/" + r.name;
			r.dev = memdisk_devt(d.md, partno);
			if (partno) {
				r.start = d.def->parts[(size_t)partno - 1].start;
				r.nr = d.def->parts[(size_t)partno - 1].nr;
				r.fs = d.def->parts[(size_t)partno - 1].fs;
			} else {
				r.nr = d.def->nr;
			}
			for (size_t z = 0; z < d.zones.size(); z++)
				if (d.zones[z].start < r.start + r.nr && r.start < d.zones[z].end)
					r.zones.push_back((int)z);
			d.regions.push_back(r.index);
			W->regions.push_back(std::move(r));
		}
	}
	for (region &r : W->regions) {
		r.bdev = bdget(r.dev);
		if (!r.bdev) {
			*err = "no block device " + r.name;
			return false;
		}
		if (r.fs) {
			int e = simplefs_format(r.dev);
			if (e) {
				*err = "cannot format " + r.name + ": " + std::to_string(e);
				return false;
			}
			simplefs_options so = {};
			so.record_oracle = true;
			std::string mnt = "/mnt/" + r.name;
			r.sfs = simplefs_mount(r.dev, mnt.c_str(), &so);
			if (IS_ERR_OR_NULL(r.sfs)) {
				r.sfs = nullptr;
				*err = "cannot mount " + r.name;
				return false;
			}
		} else {
			r.raw_sb.s_bdev = r.bdev;
			r.raw_sb.s_op = &raw_ops;
			r.raw_sb.s_fs_info = &r;
			snprintf(r.raw_sb.s_id, sizeof(r.raw_sb.s_id), "soakraw-%s", r.name.c_str());
			plat_register_super(&r.raw_sb);
			r.raw_registered = true;
		}
	}
	return true;
}

void teardown_devices(std::string *err)
{
	for (region &r : W->regions) {
		if (r.raw_registered)
			plat_unregister_super(&r.raw_sb);
		r.raw_registered = false;
		if (r.sfs && simplefs_umount(r.sfs) != 0 && err->empty())
			*err = "cannot unmount " + r.name;
		r.sfs = nullptr;
		if (r.bdev)
			bdput(r.bdev);
		r.bdev = nullptr;
	}
	for (disk &d : W->disks)
		if (d.md)
			memdisk_destroy(d.md);
}

region *region_of_dev(uint64_t major, uint64_t minor)
{
	for (region &r : W->regions)
		if (MAJOR(r.dev) == major && MINOR(r.dev) == minor)
			return &r;
	return nullptr;
}

// ---- writers of the origin ----

// A length in sectors: small, medium, up to 256 KiB, or whole chunks.
// The longest snapshot I/O pick_len gives, in sectors: every reader's buffer
// holds this much.
constexpr sector_t max_io_sects = 512;

sector_t pick_len(rng &R)
{
	switch (R.below(4)) {
	case 0:
		return R.range(1, 8);
	case 1:
		return R.range(8, 128);
	case 2:
		return R.range(128, 512);
	default:
		return chunk_sects * R.range(1, 4);
	}
}

// Chooses a raw write: its region (node), offset in the node and the disk
// sectors [*a, *b). False when none fits.
bool pick_raw_write(rng &R, disk &d, int *node_region, sector_t *a, sector_t *b)
{
	if (R.chance(50)) {
		std::vector<int> raws;
		for (int q : d.regions)
			if (W->regions[(size_t)q].partno && !W->regions[(size_t)q].fs)
				raws.push_back(q);
		region &q = W->regions[(size_t)raws[R.below(raws.size())]];
		sector_t len = std::min<sector_t>(pick_len(R), q.nr);
		sector_t off;
		if (R.chance(35)) {
			// Ends on a chunk boundary of the partition.
			sector_t c = R.range(1, q.nr / chunk_sects);
			off = c * chunk_sects >= len ? c * chunk_sects - len : 0;
		} else {
			off = R.below(q.nr - len + 1);
		}
		*node_region = q.index;
		*a = q.start + off;
		*b = *a + len;
		return true;
	}
	auto run = d.raw_runs[R.below(d.raw_runs.size())];
	sector_t len = pick_len(R);
	std::vector<sector_t> inner;
	for (const zone &z : d.zones)
		if (z.start > run.first && z.start < run.second)
			inner.push_back(z.start);
	sector_t s;
	if (!inner.empty() && R.chance(50) && !W->avoid("cross")) {
		// Across the start of a zone (a partition start, or a partition's end).
		sector_t at = inner[R.below(inner.size())];
		sector_t before = R.range(1, std::min<sector_t>(len > 1 ? len - 1 : 1, 256));
		s = at > run.first + before ? at - before : run.first;
		if (R.chance(30)) {
			// Ends on a chunk boundary of the zone it runs into.
			sector_t c = R.range(1, 3);
			len = at + c * chunk_sects - s;
		} else if (s + len <= at) {
			len = at - s + R.range(1, 64);
		}
	} else if (R.chance(30)) {
		// Ends on a chunk boundary of the disk.
		sector_t c = R.range(run.first / chunk_sects + 1, run.second / chunk_sects);
		sector_t end = c * chunk_sects;
		s = end > len ? end - len : 0;
	} else {
		s = run.first + R.below(run.second - run.first);
	}
	if (s < run.first)
		s = run.first;
	sector_t e = std::min<sector_t>(s + std::min<sector_t>(len, 512), run.second);
	if (W->avoid("cross"))
		for (const zone &z : d.zones)
			if (z.start <= s && s < z.end)
				e = std::min(e, z.end);
	if (e <= s)
		return false;
	*node_region = d.regions[0];
	*a = s;
	*b = e;
	return true;
}

void raw_writer(int k)
{
	rng R(run_seed, 100 + (uint64_t)k);
	W->raw_tasks[(size_t)k] = current;
	const size_t max = 512 * 512;
	unsigned char *buf = (unsigned char *)sys_user_alloc(max);
	std::vector<int> fds(W->regions.size(), -1);
	for (region &r : W->regions)
		if (!r.fs)
			fds[(size_t)r.index] = sys_open(r.node.c_str(), O_RDWR);
	while (!W->stop_writers.load()) {
		disk &d = W->disks[R.below(W->disks.size())];
		int node;
		sector_t a, b;
		if (!pick_raw_write(R, d, &node, &a, &b))
			continue;
		region &nr = W->regions[(size_t)node];
		size_t len = (size_t)(b - a) * 512;
		R.fill(buf, len);
		std::vector<int> zs;
		for (size_t z = 0; z < d.zones.size(); z++)
			if (d.zones[z].start < b && a < d.zones[z].end)
				zs.push_back((int)z);
		for (int z : zs)
			d.locks[(size_t)z].lock_shared();
		{
			std::lock_guard<std::mutex> g(W->ct_mu);
			for (int q : d.regions) {
				region &rq = W->regions[(size_t)q];
				if (rq.expect && rq.overlaps(a, b))
					rq.expect->expected.add(std::max(a, rq.start),
								std::min(b, rq.start + rq.nr));
			}
		}
		ssize_t ret;
		{
			op_guard g(OP_RAW_WRITE);
			ret = sys_pwrite(fds[(size_t)node], buf, len, (off_t)((a - nr.start) * 512));
		}
		int e = errno;
		for (auto it = zs.rbegin(); it != zs.rend(); ++it)
			d.locks[(size_t)*it].unlock_shared();
		if (ret != (ssize_t)len)
			fail("raw write of " + std::to_string(b - a) + " sectors at disk sector " +
			     std::to_string(a) + " through " + nr.node + " failed: " + errtext(ret, e));
		else
			C.raw_writes_ok++;
		if (R.chance(70))
			sleep_us(R.range(20, 400));
	}
	for (int fd : fds)
		if (fd >= 0)
			sys_close(fd);
	sys_user_free(buf);
}

void fs_writer(int region_index, int k)
{
	region &r = W->regions[(size_t)region_index];
	rng R(run_seed, 200 + (uint64_t)region_index * 16 + (uint64_t)k);
	const size_t file_bytes = 1 << 20, max = 128 * 1024;
	unsigned char *buf = (unsigned char *)sys_user_alloc(max);
	std::string path = "/mnt/" + r.name + "/w" + std::to_string(k);
	int fd = sys_open(path.c_str(), O_CREAT | O_RDWR, 0644);
	if (fd < 0) {
		fail("cannot create " + path + ": " + strerror(errno));
		sys_user_free(buf);
		return;
	}
	for (size_t off = 0; off < file_bytes; off += max) {
		R.fill(buf, max);
		op_guard g(OP_FS_WRITE);
		if (sys_pwrite(fd, buf, max, (off_t)off) != (ssize_t)max)
			fail("cannot lay out " + path + ": " + strerror(errno));
	}
	unsigned n = 0;
	while (!W->stop_writers.load()) {
		size_t len = R.chance(50) ? (size_t)R.range(1, max) : (size_t)R.range(1, 8) * 4096;
		size_t off = (size_t)R.below(file_bytes - len + 1);
		if (R.chance(50))
			off &= ~(size_t)4095;
		R.fill(buf, len);
		ssize_t ret;
		{
			op_guard g(OP_FS_WRITE);
			ret = sys_pwrite(fd, buf, len, (off_t)off);
		}
		if (ret != (ssize_t)len)
			fail("file write of " + std::to_string(len) + " bytes at " + std::to_string(off) +
			     " of " + path + " failed: " + errtext(ret, errno));
		else
			C.fs_writes_ok++;
		if (++n % 8 == 0) {
			op_guard g(OP_FS_FSYNC);
			if (sys_fsync(fd) != 0)
				fail("fsync of " + path + " failed: " + strerror(errno));
		}
		if (R.chance(70))
			sleep_us(R.range(50, 500));
	}
	sys_close(fd);
	sys_user_free(buf);
}

// ---- the change-record drain and the period checks ----

// A fetch said tracking 0: every period open now was reported broken (the
// report is module-wide). ct_mu held.
void report_broken()
{
	for (region &r : W->regions)
		for (auto &w : r.windows)
			w->reported_broken = true;
}

void drain_main()
{
	rng R(run_seed, 300);
	trn::control ctl;
	if (!ctl.open()) {
		fail("the drain cannot open the control device");
		return;
	}
	std::vector<change_record_usr> v1;
	std::vector<change_record_usr_v2> v2;
	while (!W->stop_drain.load()) {
		long seq;
		int size;
		{
			std::lock_guard<std::mutex> g(W->drain_mu);
			seq = ++W->fetch_started;
			size = W->draining_hard ? 8192 : (int)R.range(1, 300);
		}
		bool longform = R.chance(50);
		change_recrod_request req{};
		req.size = size;
		trn::result r;
		std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::pair<uint64_t, uint64_t>>> got;
		{
			op_guard g(OP_FETCH);
			g.unbounded();
			if (longform) {
				change_recrod_request_v2 r2{};
				r2.size = size;
				v2.assign((size_t)size, change_record_usr_v2{});
				r = trn::get_changed_records_v2(ctl, r2, v2);
				req.tracking = r2.tracking;
				req.inqueue = r2.inqueue;
				for (long i = 0; i < r.ret; i++)
					got.push_back(
					    {{v2[(size_t)i].major, v2[(size_t)i].minor},
					     {v2[(size_t)i].start_sector, v2[(size_t)i].num_sectors}});
			} else {
				v1.assign((size_t)size, change_record_usr{});
				r = trn::get_changed_records(ctl, req, v1);
				for (long i = 0; i < r.ret; i++)
					got.push_back(
					    {{v1[(size_t)i].major, v1[(size_t)i].minor},
					     {v1[(size_t)i].start_sector, v1[(size_t)i].num_sectors}});
			}
		}
		if (r.ret < 0) {
			fail("change-record fetch failed: " + errtext(r.ret, r.err));
			sleep_us(1000);
			continue;
		}
		if (!req.tracking)
			C.fetches_tracking_off++;
		{
			std::lock_guard<std::mutex> g(W->ct_mu);
			if (!req.tracking)
				report_broken();
			for (auto &rec : got) {
				C.records++;
				if (rec.first.first == snap_major) {
					C.records_snapshot_form++;
					continue;
				}
				region *from = region_of_dev(rec.first.first, rec.first.second);
				if (!from) {
					fail("a change record names device (" +
					     std::to_string(rec.first.first) + "," +
					     std::to_string(rec.first.second) + "), which has no region");
					continue;
				}
				uint64_t a = from->start + rec.second.first, b = a + rec.second.second;
				for (int q : W->disks[(size_t)from->disk].regions)
					for (auto &w : W->regions[(size_t)q].windows)
						w->recorded.add(a, b);
			}
		}
		{
			std::lock_guard<std::mutex> g(W->drain_mu);
			W->fetch_done = seq;
			W->last_inqueue = req.inqueue;
		}
		W->drain_cv.notify_all();
	}
}

// Returns when every record queued before the call has been fetched and
// laid into the open windows.
void drain_sync(trn::control &ctl)
{
	op_guard g(OP_SYNC);
	std::unique_lock<std::mutex> lk(W->drain_mu);
	long s = W->fetch_started;
	W->draining_hard = true;
	while (!(W->fetch_done > s && W->last_inqueue == 0)) {
		lk.unlock();
		{
			op_guard u(OP_UNBLOCK);
			trn::unblock_change_records(ctl);
		}
		lk.lock();
		W->drain_cv.wait_for(lk, std::chrono::milliseconds(5));
	}
	W->draining_hard = false;
}

std::string sect_range(uint64_t a, uint64_t b)
{
	return "[" + std::to_string(a) + ", " + std::to_string(b) + ")";
}

// What a period's records missed is a failure unless a fetch made while it
// was open said tracking 0; then the period is counted as a loss reported.
// True when the miss was reported.
bool miss_reported(const window &w, const region &r, const std::string &what)
{
	if (w.reported_broken) {
		C.periods_loss_reported++;
		return true;
	}
	fail("change records of period " + std::to_string(w.serial) + " of " + r.name + " " + what +
	     ", and no fetch made while it was open said tracking 0");
	return false;
}

// Checks a closed period: a 36 during it was reported, and its records cover
// its raw writes and the sectors that changed between its two images, or
// the loss was reported.
void check_window(std::shared_ptr<window> w)
{
	region &r = W->regions[(size_t)w->region];
	if (w->tainted) {
		C.periods_skipped++;
		if (W->opt.verbose)
			fprintf(stderr, "trn_soak: period %ld of %s not checked: %s\n", w->serial,
				r.name.c_str(), w->why.c_str());
		return;
	}
	if (w->must_report && !w->reported_broken) {
		fail("36 ran during period " + std::to_string(w->serial) + " of " + r.name +
		     " and no fetch made while it was open said tracking 0");
		return;
	}
	for (auto &e : w->expected.ranges()) {
		uint64_t gap;
		if (!w->recorded.covers(e.first, e.second, &gap)) {
			miss_reported(*w, r,
				      "do not cover the raw write extent " + sect_range(e.first, e.second) +
					  " (disk sectors; first uncovered " + std::to_string(gap) + ")");
			return;
		}
		C.write_extents_covered++;
	}
	const unsigned char *a = w->image_start->data(), *b = w->image_end->data();
	long changed = 0, uncovered = 0;
	uint64_t first = 0;
	for (sector_t c = 0; c < r.nr; c += chunk_sects) {
		sector_t n = std::min<sector_t>(chunk_sects, r.nr - c);
		if (!memcmp(a + c * 512, b + c * 512, (size_t)n * 512))
			continue;
		for (sector_t i = c; i < c + n; i++) {
			if (!memcmp(a + i * 512, b + i * 512, 512))
				continue;
			changed++;
			if (!w->recorded.covers(r.start + i, r.start + i + 1)) {
				if (!uncovered++)
					first = r.start + i;
			}
		}
	}
	if (uncovered) {
		miss_reported(*w, r,
			      "miss " + std::to_string(uncovered) + " of the " + std::to_string(changed) +
				  " sectors that changed between its freezes (first: disk sector " +
				  std::to_string(first) + ")");
		return;
	}
	C.changed_sectors_covered += changed;
	C.periods_verified++;
	if (w->reported_broken)
		C.periods_reported_broken++;
}

// ---- injected faults ----

// True when the driver failed s (command 28 gives a reason other than the
// one 41 gives) after a fault was injected: its I/O may fail from then on.
// A session the query no longer finds was stopped meanwhile: may_fail
// tells. Called where an I/O of s failed or differed.
bool failed_by_fault(session &s)
{
	if (s.may_fail())
		return true;
	if (!W->faults_fired.load())
		return false;
	thread_local trn::control ctl;
	thread_local bool opened = false;
	if (!opened && !(opened = ctl.open()))
		return false;
	get_string gs{};
	gs.id = s.id;
	if (!ctl.session_error(gs).ok())
		return s.may_fail();
	gs.string[sizeof(gs.string) - 1] = 0;
	// "NO ERROR" is also the answer for an id no longer running.
	if (!strcmp(gs.string, "NO ERROR") || !strcmp(gs.string, "NO THREADS") || !gs.string[0])
		return s.may_fail();
	if (!s.faulted.exchange(true))
		C.sessions_failed_by_faults++;
	return true;
}

// Now and then, for a few milliseconds, the allocations of one raw writer
// fail (the nth of a kind, once or twice in a row: its change record, its
// copy, its session node), or the backing files opened meanwhile fail one
// of their writes. Every choice comes from the seed.
void faulter()
{
	rng R(run_seed, 900);
	std::string cow = W->dir + "/cow/";
	while (!W->stop_work.load()) {
		// Rare enough that most periods see no break, so that a lost
		// record is not excused by another period's report.
		sleep_us(R.range(300000, 2000000));
		if (W->stop_work.load())
			break;
		klog_explain_faults();
		W->faults_fired = true;
		C.fault_windows++;
		if (W->opt.raw_writers > 0 && R.chance(75)) {
			struct task_struct *t = W->raw_tasks[R.below((uint64_t)W->opt.raw_writers)].load();
			if (!t)
				continue;
			plat_fail_only_task(t);
			plat_fail_nth_alloc(R.chance(50) ? PLAT_ALLOC_CACHE : PLAT_ALLOC_ANY,
					    (long)R.range(1, 40), (long)R.range(1, 2));
			sleep_us(R.range(2000, 20000));
			C.allocs_failed += plat_failed_allocs();
			plat_fail_clear();
			plat_fail_only_task(nullptr);
		} else {
			struct plat_file_faults f = {};
			f.short_after = -1;
			f.nospace_after = -1;
			f.fail_nth_write = (long)R.range(1, 40);
			plat_set_file_faults(cow.c_str(), &f);
			sleep_us(R.range(20000, 200000));
			plat_set_file_faults(cow.c_str(), nullptr);
		}
	}
	plat_fail_clear();
	plat_fail_only_task(nullptr);
}

// ---- sessions ----

std::shared_ptr<session> pick_session(rng &R, bool running_only)
{
	std::lock_guard<std::mutex> g(W->table_mu);
	std::vector<std::shared_ptr<session>> c;
	for (auto &s : W->live)
		if (s->state != S_GONE && (!running_only || (s->state == S_RUNNING && !s->may_fail())))
			c.push_back(s);
	if (c.empty())
		return nullptr;
	return c[R.below(c.size())];
}

// The session left the driver: its id is free again.
void finish_session(const std::shared_ptr<session> &s)
{
	std::lock_guard<std::mutex> g(W->table_mu);
	s->stopped = true;
	s->state = S_GONE;
	W->live.erase(std::remove(W->live.begin(), W->live.end(), s), W->live.end());
	W->retired.push_back(s);
	W->id_dead_ns[s->id] = now_ns();
	W->id_live[s->id] = false;
}

bool registered(trn::control &ctl, int id)
{
	session_list sl[16] = {};
	op_guard g(OP_QUERY);
	trn::result r = ctl.list16(sl);
	if (!r.ok())
		return true;
	for (auto &e : sl)
		if (e.id == id)
			return true;
	return false;
}

// Lends one I/O thread to session id after delay_us.
void lend(const std::shared_ptr<session> &s, int k, uint64_t delay_us, int32_t bufsize)
{
	sleep_us(delay_us);
	trn::control ctl;
	if (!ctl.open()) {
		fail("a lend cannot open the control device");
		return;
	}
	std::string path = W->dir + "/cow/s" + std::to_string(s->serial) + ".io" + std::to_string(k);
	trn::result r;
	{
		op_guard g(OP_LEND, s->id);
		r = trn::lend_io_thread(ctl, s->id, path, bufsize, k);
	}
	if (r.ret != 0)
		fail("lend " + std::to_string(k) + " to trn" + std::to_string(s->id) + " ended with " +
		     errtext(r.ret, r.err));
	C.lends_done++;
	s->lends_back++;
	std::error_code ec;
	std::filesystem::remove(path, ec);
}

void thread_wait(const std::shared_ptr<session> &s)
{
	trn::control ctl;
	if (!ctl.open())
		return;
	op_guard g(OP_THREAD_WAIT, s->id, 40 * W->opt.time_scale);
	trn::result r = ctl.thread_wait(s->id);
	if (!r.ok())
		C.waits_timed_out++;
}

// 41 on s: shuts it down when no thread serves it.
void no_thread_shutdown(const std::shared_ptr<session> &s, uint64_t delay_us)
{
	sleep_us(delay_us);
	{
		std::lock_guard<std::mutex> g(W->table_mu);
		if (s->state != S_RUNNING)
			return;
		s->state = S_CLAIMED;
	}
	trn::control ctl;
	if (!ctl.open())
		return;
	std::lock_guard<std::mutex> sg(W->starts_mu);
	s->ending++;
	s->shutdowns++;
	trn::result r;
	{
		op_guard g(OP_NO_THREAD_SHUTDOWN, s->id, 40 * W->opt.time_scale);
		r = ctl.no_thread_shutdown(s->id);
	}
	if (r.ret == 0) {
		s->ending--;
		std::lock_guard<std::mutex> g(W->table_mu);
		s->state = S_RUNNING;
		return;
	}
	C.shutdowns_41++;
	if (registered(ctl, s->id)) {
		// Its stop was refused (an ordinary process held the device): it
		// stays, invalid, until a stop.
		s->invalid = true;
		s->ending--;
		std::lock_guard<std::mutex> g(W->table_mu);
		s->state = S_RUNNING;
		return;
	}
	finish_session(s);
}

void reader_io(rng &R, const std::shared_ptr<session> &s, int fd, unsigned char *buf, bool orb,
	       const char *who);

// Opens, reads and closes s while it is being stopped.
void racing_opener(std::shared_ptr<session> s, uint64_t stream)
{
	rng R(run_seed, stream);
	unsigned char *buf = (unsigned char *)sys_user_alloc(max_io_sects * 512);
	std::string node = "/dev/trn" + std::to_string(s->id);
	for (int i = 0; i < 40 && !s->stopped.load(); i++) {
		int fd;
		{
			std::shared_lock<std::shared_mutex> gate(s->io_gate);
			if (s->stopped.load())
				break;
			op_guard g(OP_SNAP_OPEN, s->id);
			fd = sys_open(node.c_str(), O_RDWR);
		}
		if (fd < 0) {
			int e = errno;
			if (!failed_by_fault(*s))
				fail("open of " + node + " failed on a running session: " + strerror(e));
			C.opens_refused_while_ending++;
			sleep_us(R.range(100, 2000));
			continue;
		}
		reader_io(R, s, fd, buf, true, "racing opener");
		op_guard g(OP_SNAP_CLOSE, s->id);
		if (sys_close(fd) != 0)
			fail("close of " + node + " failed: " + strerror(errno));
	}
	sys_user_free(buf);
}

void stop_session(rng &R, trn::control &ctl, const std::shared_ptr<session> &s)
{
	{
		std::lock_guard<std::mutex> g(W->table_mu);
		if (s->state != S_RUNNING)
			return;
		s->state = S_CLAIMED;
	}
	s->ending++;
	if (R.chance(30))
		spawn(W->agent, "orbrace", [s, st = R.next()] { racing_opener(s, st); });
	int snoopers = s->snoopers.load();
	long snoops = s->snoops.load();
	snap_shot_request req{};
	req.id = s->id;
	trn::result r;
	{
		op_guard g(OP_STOP, s->id, 40 * W->opt.time_scale);
		r = ctl.stop(req);
	}
	if (r.ok()) {
		std::string want = s->backing + ".cow_trn" + std::to_string(s->id);
		if (strncmp(req.backing_file, want.c_str(), sizeof(req.backing_file)) != 0)
			fail("stop of trn" + std::to_string(s->id) + " returned the backing file `" +
			     std::string(req.backing_file,
					 strnlen(req.backing_file, sizeof(req.backing_file))) +
			     "', not `" + want + "'");
		finish_session(s);
		return;
	}
	if (snoopers > 0 || s->snoops.load() != snoops || s->snoopers.load() > 0) {
		C.stops_refused_explained++;
	} else {
		fail("stop of trn" + std::to_string(s->id) + " failed: " + errtext(r.ret, r.err));
	}
	s->ending--;
	std::lock_guard<std::mutex> g(W->table_mu);
	s->state = S_RUNNING;
}

// Opens a tracking period of r for a start with change tracking; a start
// without it opens none (its writes are recorded for every tracked region
// they meet all the same). ct_mu held.
std::shared_ptr<window> open_window(region &r, bool ct)
{
	if (!ct)
		return nullptr;
	auto w = std::make_shared<window>();
	w->serial = ++W->window_serial;
	w->region = r.index;
	r.windows.push_back(w);
	r.pending = w;
	return w;
}

void start_session(rng &R, trn::control &ctl)
{
	region &r = W->regions[R.below(W->regions.size())];
	bool ct = R.chance(60);
	std::shared_ptr<window> to_check;
	std::shared_ptr<session> s;
	{
		std::lock_guard<std::mutex> sg(W->starts_mu);
		{
			std::lock_guard<std::mutex> g(W->table_mu);
			if ((int)W->live.size() >= W->opt.max_sessions)
				return;
		}
		// The new session may take the id of a stopped one: no reader of
		// a stopped session may be inside an I/O when it does.
		std::vector<std::shared_ptr<session>> old;
		{
			std::lock_guard<std::mutex> g(W->table_mu);
			old.swap(W->retired);
		}
		for (auto &o : old) {
			o->stopped = true;
			std::unique_lock<std::shared_mutex> gate(o->io_gate);
		}
		std::shared_ptr<window> w;
		{
			std::lock_guard<std::mutex> g(W->ct_mu);
			w = open_window(r, ct);
		}
		unsigned seq0 = r.fs ? simplefs_freeze_count(r.sfs) : 0;
		long serial = ++W->session_serial;
		std::string backing = W->dir + "/cow/s" + std::to_string(serial);
		snap_shot_request req =
		    trn::make_start_request((int32_t)MAJOR(r.dev), (int32_t)MINOR(r.dev),
					    USER_SPACE_FILE | (ct ? CHANGE_TRACKING : 0), backing, r.node);
		trn::result res;
		{
			op_guard g(OP_START);
			res = ctl.start(req);
		}
		{
			std::lock_guard<std::mutex> g(W->ct_mu);
			r.pending = nullptr;
			if (!res.ok() && w)
				r.windows.erase(std::remove(r.windows.begin(), r.windows.end(), w),
						r.windows.end());
		}
		if (!res.ok()) {
			fail("start on " + r.name + " failed: " + errtext(res.ret, res.err) + ", id " +
			     std::to_string(req.id));
			r.captured = false;
			return;
		}
		C.starts_ok++;
		std::vector<unsigned char> image;
		if (r.fs) {
			size_t len = 0;
			unsigned seq = 0;
			const unsigned char *o = simplefs_oracle(r.sfs, &len, &seq);
			if (!o || seq != seq0 + 1 || len != (size_t)r.nr * 512)
				fail("no freeze image of " + r.name + " for the start (freeze " +
				     std::to_string(seq) + ", expected " + std::to_string(seq0 + 1) + ")");
			else
				image.assign(o, o + len);
		} else if (r.captured) {
			image.swap(r.capture);
		} else {
			fail("the start on " + r.name + " did not freeze it");
		}
		r.captured = false;
		s = std::make_shared<session>();
		s->serial = serial;
		s->id = req.id;
		s->region = r.index;
		s->ct = ct;
		s->backing = backing;
		s->nr = r.nr;
		s->img = image;
		s->poison.assign((size_t)r.nr, image.empty() ? 1 : 0);
		if (image.empty())
			s->img.assign((size_t)r.nr * 512, 0);
		s->threads = R.chance(15) ? 0 : (int)R.range(1, 8);
		s->started_ns = now_ns();
		s->lifetime_s =
		    R.chance(20) ? (double)R.range(300, 1500) / 1000 : (double)R.range(20, 300) / 1000;
		if (ct) {
			C.starts_ct++;
			std::lock_guard<std::mutex> g(W->ct_mu);
			r.ever_ct = true;
			r.cts_broken = false;
			auto img = std::make_shared<const std::vector<unsigned char>>(std::move(image));
			w->image_start = img;
			if (r.current) {
				r.current->image_end = img;
				to_check = r.current;
			}
			r.current = w;
			if (img->empty()) {
				w->tainted = true;
				w->why = "no image";
			}
		}
		{
			std::lock_guard<std::mutex> g(W->table_mu);
			W->live.push_back(s);
			W->id_live[s->id] = true;
		}
	}
	// Its I/O threads: none (then 41), or 1 to 8, some of them late; a
	// thread wait racing them; now and then a 41 racing them.
	int threads = s->threads;
	for (int k = 0; k < threads; k++) {
		uint64_t delay = 0;
		if (R.chance(30))
			delay = R.range(0, 20000);
		else if (R.chance(10) && !W->avoid("late-lend"))
			delay = R.range(50000, 400000);
		int32_t bufsize = (int32_t)(65536u << R.below(5));
		spawn(W->agent, "orbio/" + std::to_string(k),
		      [s, k, delay, bufsize] { lend(s, k, delay, bufsize); });
	}
	if (R.chance(50))
		spawn(W->agent, "orbwait", [s] { thread_wait(s); });
	if (threads == 0)
		spawn(W->agent, "orbnothr", [s, d = R.range(0, 30000)] { no_thread_shutdown(s, d); });
	else if (R.chance(10) && !W->avoid("race-41"))
		spawn(W->agent, "orbnothr", [s, d = R.range(0, 3000)] { no_thread_shutdown(s, d); });
	if (to_check) {
		drain_sync(ctl);
		{
			std::lock_guard<std::mutex> g(W->ct_mu);
			auto &ws = W->regions[(size_t)to_check->region].windows;
			ws.erase(std::remove(ws.begin(), ws.end(), to_check), ws.end());
		}
		check_window(to_check);
	}
}

void controller(int k)
{
	rng R(run_seed, 400 + (uint64_t)k);
	trn::control ctl;
	if (!ctl.open()) {
		fail("a controller cannot open the control device");
		return;
	}
	while (!W->stop_work.load()) {
		reap(false);
		std::shared_ptr<session> expired;
		size_t n;
		{
			std::lock_guard<std::mutex> g(W->table_mu);
			n = W->live.size();
			long long now = now_ns();
			std::vector<std::shared_ptr<session>> c;
			for (auto &s : W->live)
				if (s->state == S_RUNNING &&
				    (double)(now - s->started_ns) / 1e9 > s->lifetime_s)
					c.push_back(s);
			if (!c.empty())
				expired = c[R.below(c.size())];
		}
		if (expired)
			stop_session(R, ctl, expired);
		else if ((int)n < W->opt.max_sessions && R.chance(60))
			start_session(R, ctl);
		else
			sleep_us(R.range(500, 10000));
	}
}

// ---- snapshot readers ----

// Locks the stripes of sectors [a, b) of s, shared or exclusive.
struct stripe_guard {
	session &s;
	std::vector<int> idx;
	bool excl;
	stripe_guard(session &ss, sector_t a, sector_t b, bool x) : s(ss), excl(x)
	{
		for (sector_t c = a / chunk_sects; c <= (b - 1) / chunk_sects; c++)
			idx.push_back((int)(c % 64));
		std::sort(idx.begin(), idx.end());
		idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
		for (int i : idx)
			excl ? s.stripes[i].lock() : s.stripes[i].lock_shared();
	}
	~stripe_guard()
	{
		for (auto it = idx.rbegin(); it != idx.rend(); ++it)
			excl ? s.stripes[*it].unlock() : s.stripes[*it].unlock_shared();
	}
};

// What a failure message says of s.
std::string context(const session &s)
{
	char b[256];
	snprintf(b, sizeof(b), " [session: %d threads lent (%d returned), %d 41s, %s%s%s%s, up %.0f ms]",
		 s.threads, s.lends_back.load(), s.shutdowns.load(), s.ct ? "tracked" : "untracked",
		 s.ending.load() ? ", stopping" : "", s.invalid.load() ? ", invalid" : "",
		 s.stopped.load() ? ", stopped" : "", (double)(now_ns() - s.started_ns) / 1e6);
	return b;
}

// Compares what a read of s at sector a returned with the image; "" or the
// first difference.
std::string compare(const session &s, sector_t a, const unsigned char *got, size_t bytes)
{
	for (size_t i = 0; i < bytes; i += 512) {
		sector_t sec = a + i / 512;
		if (s.poison[(size_t)sec])
			continue;
		const unsigned char *want = s.img.data() + sec * 512;
		size_t n = std::min<size_t>(512, bytes - i);
		if (memcmp(want, got + i, n)) {
			size_t j = 0;
			while (want[j] == got[i + j])
				j++;
			region &r = W->regions[(size_t)s.region];
			unsigned char now[512];
			memdisk_read_direct(W->disks[(size_t)r.disk].md, r.start + sec, now, 512);
			char b[512];
			snprintf(b, sizeof(b), "at sector %llu byte %zu: expected 0x%02x, got 0x%02x%s",
				 (unsigned long long)sec, j, want[j], got[i + j],
				 !memcmp(now, got + i, n) ? " (the origin's current bytes)" : "");
			return b + context(s);
		}
	}
	return "";
}

void reader_io(rng &R, const std::shared_ptr<session> &s, int fd, unsigned char *buf, bool orb,
	       const char *who)
{
	std::string node = "/dev/trn" + std::to_string(s->id);
	int ops = (int)R.range(1, 6);
	for (int i = 0; i < ops && !W->stop_work.load(); i++) {
		std::shared_lock<std::shared_mutex> gate(s->io_gate);
		if (s->stopped.load())
			return;
		bool write = orb && R.chance(25);
		sector_t len = std::min<sector_t>(write ? R.range(1, 64) : pick_len(R), s->nr);
		sector_t a;
		if (R.chance(30)) {
			// Across a chunk boundary.
			sector_t c = R.range(1, (s->nr - 1) / chunk_sects);
			a = c * chunk_sects > len / 2 ? c * chunk_sects - len / 2 : 0;
			if (a + len > s->nr)
				a = s->nr - len;
		} else {
			a = R.below(s->nr - len + 1);
		}
		size_t bytes = (size_t)len * 512;
		bool ending_before = s->may_fail();
		if (write) {
			stripe_guard sg(*s, a, a + len, true);
			R.fill(buf, bytes);
			ssize_t ret;
			{
				op_guard g(OP_SNAP_WRITE, s->id);
				ret = sys_pwrite(fd, buf, bytes, (off_t)(a * 512));
			}
			int e = errno;
			if (ret == (ssize_t)bytes) {
				memcpy(s->img.data() + a * 512, buf, bytes);
				memset(s->poison.data() + a, 0, (size_t)len);
				C.snap_writes_applied++;
			} else {
				memset(s->poison.data() + a, 1, (size_t)len);
				if (!failed_by_fault(*s))
					fail(std::string(who) + ": write of " + std::to_string(len) +
					     " sectors at " + std::to_string(a) + " of " + node +
					     " failed on a valid session: " + errtext(ret, e) + context(*s));
				C.snap_refused_while_ending++;
			}
		} else {
			stripe_guard sg(*s, a, a + len, false);
			ssize_t ret;
			{
				op_guard g(OP_SNAP_READ, s->id);
				ret = sys_pread(fd, buf, bytes, (off_t)(a * 512));
			}
			int e = errno;
			if (ret == (ssize_t)bytes) {
				// An ordinary process reads the origin once the session is
				// no longer valid: check it only when it stayed valid.
				if (orb || (!ending_before && !s->may_fail())) {
					std::string d = compare(*s, a, buf, bytes);
					// A piece that finds its session no longer valid once
					// past the entry's test is read from the origin, for
					// the agent too: a read that raced a stop may differ.
					if (!d.empty() && failed_by_fault(*s))
						C.reads_racing_stop++;
					else if (!d.empty())
						fail(std::string(who) + ": read of " + std::to_string(len) +
						     " sectors at " + std::to_string(a) + " of " + node +
						     " (" + W->regions[(size_t)s->region].name +
						     ", session " + std::to_string(s->serial) +
						     ") differs from its image " + d);
					else if (orb)
						C.reads_verified++, C.read_bytes_verified += (long)bytes;
					else
						C.snoop_reads_verified++;
				}
			} else {
				if (!failed_by_fault(*s))
					fail(std::string(who) + ": read of " + std::to_string(len) +
					     " sectors at " + std::to_string(a) + " of " + node +
					     " failed on a valid session: " + errtext(ret, e) + context(*s));
				C.snap_refused_while_ending++;
			}
		}
		if (R.chance(20))
			sleep_us(R.range(10, 2000));
	}
}

void reader(int k)
{
	rng R(run_seed, 500 + (uint64_t)k);
	unsigned char *buf = (unsigned char *)sys_user_alloc(max_io_sects * 512);
	while (!W->stop_work.load()) {
		auto s = pick_session(R, false);
		if (!s) {
			sleep_us(1000);
			continue;
		}
		std::string node = "/dev/trn" + std::to_string(s->id);
		int fd;
		{
			std::shared_lock<std::shared_mutex> gate(s->io_gate);
			if (s->stopped.load())
				continue;
			op_guard g(OP_SNAP_OPEN, s->id);
			fd = sys_open(node.c_str(), O_RDWR);
		}
		if (fd < 0) {
			int e = errno;
			if (!failed_by_fault(*s))
				fail("open of " + node + " failed on a running session: " + strerror(e) +
				     context(*s));
			C.opens_refused_while_ending++;
			sleep_us(R.range(200, 2000));
			continue;
		}
		reader_io(R, s, fd, buf, true, "reader");
		if (s->stopped.load())
			C.stale_closes++;
		op_guard g(OP_SNAP_CLOSE, s->id);
		if (sys_close(fd) != 0)
			fail("close of " + node + " failed: " + strerror(errno));
	}
	sys_user_free(buf);
}

// An ordinary process that opens a snapshot device now and then: a stop
// meanwhile is refused.
void snoop()
{
	rng R(run_seed, 600);
	unsigned char *buf = (unsigned char *)sys_user_alloc(max_io_sects * 512);
	while (!W->stop_work.load()) {
		sleep_us(R.range(300000, 1500000));
		auto s = pick_session(R, true);
		if (!s || W->stop_work.load())
			continue;
		std::string node = "/dev/trn" + std::to_string(s->id);
		s->snoopers++;
		s->snoops++;
		int fd;
		{
			std::shared_lock<std::shared_mutex> gate(s->io_gate);
			op_guard g(OP_SNAP_OPEN, s->id);
			fd = s->stopped.load() ? -1 : sys_open(node.c_str(), O_RDONLY);
		}
		if (fd >= 0) {
			reader_io(R, s, fd, buf, false, "ordinary reader");
			sleep_us(R.range(0, 150000));
			op_guard g(OP_SNAP_CLOSE, s->id);
			sys_close(fd);
		}
		s->snoopers--;
	}
	sys_user_free(buf);
}

// Keeps a snapshot device open through the unload.
void holder(int k, std::atomic<int> *opened)
{
	rng R(run_seed, 700 + (uint64_t)k);
	unsigned char *buf = (unsigned char *)sys_user_alloc(512);
	std::shared_ptr<session> s;
	for (int i = 0; i < 50 && !s; i++) {
		s = pick_session(R, false);
		if (!s)
			sleep_us(2000);
	}
	int fd = -1;
	if (s) {
		std::shared_lock<std::shared_mutex> gate(s->io_gate);
		if (!s->stopped.load())
			fd = sys_open(("/dev/trn" + std::to_string(s->id)).c_str(), O_RDONLY);
	}
	(*opened)++;
	while (!W->unloaded.load())
		sleep_us(1000);
	if (fd >= 0) {
		ssize_t ret = sys_pread(fd, buf, 512, 0);
		if (ret >= 0)
			fail("a read of a snapshot device after the unload succeeded");
		sys_close(fd);
	}
	sys_user_free(buf);
}

// ---- the other commands ----

void misc()
{
	rng R(run_seed, 800);
	trn::control ctl;
	if (!ctl.open()) {
		fail("misc cannot open the control device");
		return;
	}
	while (!W->stop_work.load()) {
		sleep_us(R.range(2000, 40000));
		unsigned p = (unsigned)R.below(100);
		if (p < 6) {
			op_guard g(OP_LIST_LOCKS);
			trn::list_locks(ctl);
		} else if (p < 8 && !W->avoid("error-cts")) {
			// Every period open now is broken, and so is every change
			// tracking until its next start.
			std::lock_guard<std::mutex> sg(W->starts_mu);
			{
				std::lock_guard<std::mutex> g(W->ct_mu);
				for (region &r : W->regions) {
					// Only the open period: an older one still in
					// windows ended with a start and awaits its check
					// (outside starts_mu).
					if (r.current)
						r.current->must_report = true;
					if (r.ever_ct)
						r.cts_broken = true;
				}
			}
			op_guard g(OP_ERROR_CTS);
			trn::result r = ctl.error_cts();
			if (!r.ok())
				fail("36 failed: " + errtext(r.ret, r.err));
		} else if (p < 20) {
			op_guard g(OP_UNBLOCK);
			trn::unblock_change_records(ctl);
		} else if (p < 25) {
			change_recrod_request req{};
			std::vector<change_record_usr> v;
			op_guard g(OP_FETCH);
			// It never waits; its report goes to the periods open when
			// it is made.
			std::lock_guard<std::mutex> cg(W->ct_mu);
			trn::result r = trn::get_changed_records(ctl, req, v);
			if (r.ret != 0)
				fail("a fetch of 0 records returned " + errtext(r.ret, r.err));
			if (!req.tracking)
				report_broken();
		} else {
			op_guard g(OP_QUERY);
			int32_t n = 0;
			session_list sl[16];
			std::vector<session_list> v((size_t)R.range(0, 8));
			get_string gs{};
			version_info vi{};
			switch (R.below(6)) {
			case 0:
				if (!ctl.count(n).ok() || n < 0 || n > 16)
					fail("34 returned " + std::to_string(n));
				break;
			case 1:
				if (!ctl.list16(sl).ok())
					fail("23 failed");
				break;
			case 2:
				if (!ctl.list((int32_t)v.size(), v).ok())
					fail("33 failed");
				break;
			case 3: {
				auto s = pick_session(R, false);
				gs.id = s ? s->id : (int)R.range(1, 20);
				ctl.session_error(gs);
				gs.id = s ? s->id : 1;
				ctl.device_path(gs);
				ctl.backing_file(gs);
				break;
			}
			case 4:
				if (!ctl.version(vi).ok() || vi.major != 4 || vi.minor != 6 ||
				    vi.build != 270)
					fail("32 returned a wrong version");
				break;
			default: {
				region &r = W->regions[R.below(W->regions.size())];
				snap_shot_request req{};
				req.major = (int32_t)MAJOR(r.dev);
				req.minor = (int32_t)MINOR(r.dev);
				ctl.get_device(req);
				break;
			}
			}
		}
	}
}

// ---- the run ----

void print_counts(FILE *f)
{
	fprintf(f, "operations:\n");
	for (int k = 0; k < OP_NKINDS; k++)
		fprintf(f, "  %-26s %ld\n", op_name(k), op_count[k].load());
	fprintf(f, "checks passed:\n");
	fprintf(f, "  snapshot reads verified    %ld (%.1f MiB)\n", C.reads_verified.load(),
		(double)C.read_bytes_verified.load() / (1 << 20));
	fprintf(f, "  ordinary reads verified    %ld\n", C.snoop_reads_verified.load());
	fprintf(f, "  reads racing a stop        %ld read the origin (not checked)\n",
		C.reads_racing_stop.load());
	fprintf(f, "  snapshot writes applied    %ld\n", C.snap_writes_applied.load());
	fprintf(f, "  refused while stopping     %ld I/Os, %ld opens\n", C.snap_refused_while_ending.load(),
		C.opens_refused_while_ending.load());
	fprintf(f, "  origin writes              %ld raw, %ld file, none failed%s\n", C.raw_writes_ok.load(),
		C.fs_writes_ok.load(), failed.load() ? " (see failures)" : "");
	fprintf(f,
		"  sessions                   %ld started (%ld with change tracking), %ld shut down by 41, "
		"%ld stops refused while an ordinary process held the device\n",
		C.starts_ok.load(), C.starts_ct.load(), C.shutdowns_41.load(),
		C.stops_refused_explained.load());
	fprintf(f, "  lends returned             %ld; thread waits that timed out %ld\n", C.lends_done.load(),
		C.waits_timed_out.load());
	fprintf(f,
		"  change records             %ld (%ld of snapshot devices); fetches reporting tracking off "
		"%ld\n",
		C.records.load(), C.records_snapshot_form.load(), C.fetches_tracking_off.load());
	fprintf(f,
		"  tracking periods verified  %ld (%ld raw extents, %ld changed sectors covered; %ld of them "
		"reported broken), %ld with lost records reported broken; %ld not checked\n",
		C.periods_verified.load(), C.write_extents_covered.load(), C.changed_sectors_covered.load(),
		C.periods_reported_broken.load(), C.periods_loss_reported.load(), C.periods_skipped.load());
	fprintf(f, "  injected faults            %ld windows, %ld allocations failed, %ld sessions failed\n",
		C.fault_windows.load(), C.allocs_failed.load(), C.sessions_failed_by_faults.load());
	long hits[PERTURB_NKINDS] = {}, pert[PERTURB_NKINDS] = {};
	plat_perturb_stats(hits, pert);
	static const char *const kinds[PERTURB_NKINDS] = {"lock",     "wake",	 "submit",
							  "complete", "kthread", "hold"};
	fprintf(f, "perturbation:\n");
	for (int k = 0; k < PERTURB_NKINDS; k++)
		fprintf(f, "  %-9s %ld points, %ld perturbed\n", kinds[k], hits[k], pert[k]);
}

} // namespace

int run(const options &opt)
{
	run_seed = opt.seed;
	world w;
	W = &w;
	w.opt = opt;
	for (int i = 0; i < 256; i++) {
		w.id_live[i] = false;
		w.id_dead_ns[i] = 0;
	}
	printf(
	    "trn_soak: seed %llu, %.0f s, perturbation %u ppm (sleeps up to %u us, completions held up to %u "
	    "us in windows of %u), time scale %g\n",
	    (unsigned long long)opt.seed, opt.duration, opt.perturb_rate, opt.perturb_sleep_us,
	    opt.complete_delay_us, opt.complete_window, opt.time_scale);
	fflush(stdout);

	std::string dir = opt.workdir;
	bool own_dir = dir.empty();
	if (own_dir) {
		char tmpl[] = "/tmp/trn_soak.XXXXXX";
		if (!mkdtemp(tmpl)) {
			fprintf(stderr, "trn_soak: cannot make a work directory: %s\n", strerror(errno));
			return 2;
		}
		dir = tmpl;
	}
	dir = std::filesystem::absolute(dir).lexically_normal().string();
	std::error_code ec;
	std::filesystem::create_directories(dir + "/cow", ec);
	w.dir = dir;

	plat_set_time_scale(opt.time_scale);
	klog_clear();
	plat_reset_debug_violations();
	plat_live base{};
	plat_live_read(&base);

	std::string err;
	klog_tally tally;
	std::mutex tally_mu;
	if (!setup_devices(&err)) {
		fprintf(stderr, "trn_soak: %s\n", err.c_str());
		return 2;
	}
	int e = plat_module_load(THIS_MODULE);
	if (e) {
		fprintf(stderr, "trn_soak: cannot load the driver: %d\n", e);
		return 2;
	}
	w.agent = plat_process_create("orbagent");
	w.writer = plat_process_create("writer");

	monitor_config mc;
	mc.bound_s = opt.bound_s;
	mc.seed = opt.seed;
	mc.on_hang = [] { print_counts(stderr); };
	mc.lend_may_run = [](int id, double bound) {
		if (id <= 0 || id > 255)
			return false;
		if (W->id_live[id].load())
			return true;
		return (double)(now_ns() - W->id_dead_ns[id].load()) / 1e9 < bound;
	};
	monitor_start(mc);
	if (opt.perturb_rate) {
		plat_perturb_config pc = {};
		pc.seed = opt.seed;
		pc.rate_ppm = opt.perturb_rate;
		pc.max_sleep_us = opt.perturb_sleep_us;
		pc.complete_delay_us = opt.complete_delay_us;
		pc.complete_window = opt.complete_window;
		plat_perturb_start(&pc);
	}

	// The main control handle stays open to the end: its last close would
	// break change tracking.
	trn::control ctl;
	auto start_fixed = [](struct process *p, const std::string &name, std::function<void()> fn) {
		spawn(p, name, std::move(fn));
	};
	bool opened = false;
	{
		std::atomic<bool> done{false};
		spawn(w.agent, "orbmain", [&] {
			opened = ctl.open();
			done = true;
		});
		while (!done.load())
			sleep_us(1000);
	}
	if (!opened) {
		fprintf(stderr, "trn_soak: cannot open the control device\n");
		return 2;
	}

	w.raw_tasks.reset(new std::atomic<struct task_struct *>[(size_t)std::max(opt.raw_writers, 1)]);
	for (int k = 0; k < opt.raw_writers; k++)
		w.raw_tasks[(size_t)k] = nullptr;
	for (int k = 0; k < opt.raw_writers; k++)
		start_fixed(w.writer, "rawwr" + std::to_string(k), [k] { raw_writer(k); });
	if (!w.avoid("faults"))
		start_fixed(w.writer, "faults", [] { faulter(); });
	for (region &r : w.regions)
		if (r.fs)
			for (int k = 0; k < opt.fs_writers; k++)
				start_fixed(w.writer, "fswr" + r.name + "." + std::to_string(k),
					    [i = r.index, k] { fs_writer(i, k); });
	start_fixed(w.agent, "orbdrain", [] { drain_main(); });
	for (int k = 0; k < opt.controllers; k++)
		start_fixed(w.agent, "orbctl" + std::to_string(k), [k] { controller(k); });
	for (int k = 0; k < opt.readers; k++)
		start_fixed(w.agent, "orbread" + std::to_string(k), [k] { reader(k); });
	start_fixed(w.agent, "orbmisc", [] { misc(); });
	if (!w.avoid("snoop"))
		start_fixed(w.writer, "snoop", [] { snoop(); });

	auto t0 = std::chrono::steady_clock::now();
	w.deadline_ns = now_ns() + (long long)(opt.duration * 1e9);
	long long last_report = now_ns();
	while (now_ns() < w.deadline_ns && !failed.load()) {
		sleep_us(100000);
		klog_scan(&tally, &tally_mu);
		if (tally.unexplained_count)
			fail("the kernel log has an unexplained error line: " + tally.unexplained[0]);
		if (now_ns() - last_report > 10000000000ll) {
			last_report = now_ns();
			printf("trn_soak: %.0f s: %ld starts, %ld reads verified, %ld raw and %ld file "
			       "writes, %ld periods "
			       "verified\n",
			       std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
			       C.starts_ok.load(), C.reads_verified.load(), C.raw_writes_ok.load(),
			       C.fs_writes_ok.load(), C.periods_verified.load());
			fflush(stdout);
		}
	}

	// The end: holders keep snapshot devices open, the writers go on, I/O
	// threads and a fetch are inside the driver while it unloads.
	std::atomic<int> held{0};
	int holders = w.avoid("unload-open") ? 0 : 2;
	for (int k = 0; k < holders; k++)
		spawn(w.agent, "orbhold" + std::to_string(k), [k, &held] { holder(k, &held); });
	while (held.load() < holders)
		sleep_us(1000);
	w.stop_work = true;
	// Wait for the actors of the workload (not the holders, lends, writers, drain).
	for (;;) {
		bool busy = false;
		{
			std::lock_guard<std::mutex> g(w.spawn_mu);
			for (auto &s : w.threads)
				if (!s->done.load() &&
				    (s->name.rfind("orbctl", 0) == 0 || s->name.rfind("orbread", 0) == 0 ||
				     s->name == "orbmisc" || s->name == "snoop" || s->name == "orbrace" ||
				     s->name == "faults" || s->name == "orbnothr"))
					busy = true;
		}
		if (!busy)
			break;
		sleep_us(2000);
	}
	{
		std::atomic<bool> done{false};
		spawn(w.agent, "orbunload", [&] {
			op_guard g(OP_UNLOAD, 0, 60 * opt.time_scale);
			trn::result r = ctl.unload();
			if (!r.ok())
				fail("35 failed: " + errtext(r.ret, r.err));
			done = true;
		});
		while (!done.load())
			sleep_us(1000);
	}
	{
		std::lock_guard<std::mutex> g(w.table_mu);
		for (auto &s : w.live) {
			s->stopped = true;
			s->state = S_GONE;
			w.id_dead_ns[s->id] = now_ns();
			w.id_live[s->id] = false;
		}
		w.live.clear();
		w.retired.clear();
	}
	w.unloaded = true;
	w.stop_drain = true;
	{
		std::atomic<bool> done{false};
		spawn(w.agent, "orbunblock", [&] {
			while (!done.load()) {
				trn::unblock_change_records(ctl);
				bool all = true;
				{
					std::lock_guard<std::mutex> g(w.spawn_mu);
					for (auto &s : w.threads)
						if (s->name == "orbdrain" && !s->done.load())
							all = false;
				}
				if (all)
					break;
				sleep_us(2000);
			}
		});
		// Lends, thread waits and holders end on their own now.
		for (;;) {
			bool busy = false;
			{
				std::lock_guard<std::mutex> g(w.spawn_mu);
				for (auto &s : w.threads)
					if (!s->done.load() && s->name.rfind("rawwr", 0) != 0 &&
					    s->name.rfind("fswr", 0) != 0)
						busy = true;
			}
			if (!busy)
				break;
			sleep_us(2000);
		}
		done = true;
	}
	w.stop_writers = true;
	reap(true);
	{
		std::atomic<bool> done{false};
		spawn(w.agent, "orbclose", [&] {
			ctl.close();
			done = true;
		});
		while (!done.load())
			sleep_us(1000);
		reap(true);
	}
	plat_perturb_stop();
	monitor_stop();
	e = plat_module_unload(THIS_MODULE);
	if (e)
		fail("the driver could not be removed: " + std::to_string(e));
	plat_process_destroy(w.agent);
	plat_process_destroy(w.writer);
	teardown_devices(&err);
	if (!err.empty())
		fail(err);
	char leaks[2048];
	if (plat_live_wait(&base, 10000, leaks, sizeof(leaks)))
		fail(std::string("leaked: ") + leaks);
	if (plat_debug_violations())
		fail("the platform reported " + std::to_string(plat_debug_violations()) +
		     " context violations");
	klog_scan(&tally, &tally_mu);
	if (tally.unexplained_count)
		fail("the kernel log has " + std::to_string(tally.unexplained_count) +
		     " unexplained error lines");
	if (own_dir && !opt.keep)
		std::filesystem::remove_all(dir, ec);

	double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	printf("\ntrn_soak: %.1f s, seed %llu\n", secs, (unsigned long long)opt.seed);
	print_counts(stdout);
	printf("kernel log: %ld lines%s; error lines the workload provoked:\n", tally.lines,
	       tally.lost ? (", " + std::to_string(tally.lost) + " lost before they were read").c_str() : "");
	for (auto &x : tally.explained)
		printf("  %-62s %ld\n", x.first.c_str(), x.second);
	if (tally.unexplained_count) {
		printf("unexplained error lines (%ld):\n", tally.unexplained_count);
		for (auto &l : tally.unexplained)
			printf("  %s\n", l.c_str());
	}
	printf("leaks: %s\n", failed.load() && strstr(leaks, ":") ? leaks : "none");
	if (failed.load()) {
		printf("failures:\n");
		for (auto &f : failures)
			printf("  %s\n", f.c_str());
		printf("trn_soak: FAILED, seed %llu\n", (unsigned long long)opt.seed);
		return 1;
	}
	printf("trn_soak: PASSED, seed %llu\n", (unsigned long long)opt.seed);
	return 0;
}

} // namespace soak
