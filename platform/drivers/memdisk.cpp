// memdisk: an origin disk in RAM or over a host image file.
//
// Each memdisk owns a disk of 16 minors, its queue and, in thread mode, a
// completion kernel thread. Requests are served whole: checked against the
// capacity and the fault ranges, optionally delayed, then their data moved
// segment by segment and the request consumed before it is ended.
//
// RAM contents live in leaves of 4 MiB of disk, each one contiguous host
// mapping made on the first write that reaches it and published with a
// compare-and-swap, so lookups take no lock; the host gives a page of a leaf
// memory when it is first written, and a page never written reads as zeros.
// A request is served run by run: one lookup and one copy per stretch of
// the request that lies in one leaf and in one segment of its memory.
// Copies hold striped locks chosen by 64 KiB grain of the disk, all grains
// of a run at once, so a request sees every grain either wholly before or
// wholly after a concurrent write to it, and requests on different grains
// do not wait for each other.
//
// Device model: requests go into a queue of the disk (mlock) and a model
// thread ends them at their due times; see memdisk.h.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../hold.h"
#include "../perturb.h"
#include "../printk.h"
#include "../sched.h"
#include "../sched_internal.h"
#include "memdisk.h"

#define MEMDISK_MINORS 16
#define MEMDISK_DEFAULT_MAJOR 8
#define MEMDISK_PAGE 4096UL
#define MEMDISK_LEAF_SHIFT 22  // 4 MiB of disk per leaf
#define MEMDISK_LEAF_BYTES (1UL << MEMDISK_LEAF_SHIFT)
#define MEMDISK_GRAIN_SHIFT 16  // 64 KiB of disk per copy lock
#define MEMDISK_STRIPES 256
// Copy locks one task holds at once: a longer run is copied in pieces of at
// most this many grains (1 MiB). Fewer than MEMDISK_STRIPES, so the grains
// of a piece have distinct locks.
#define MEMDISK_RUN_GRAINS 16

struct memdisk_fault {
	sector_t start, nr;
	int rw_mask;
};

// One copy lock, alone on its cache line.
struct alignas(64) memdisk_stripe {
	std::mutex lock;
};

// Request counters, bumped without a lock; on their own cache line, away
// from the fields every request reads.
struct alignas(64) memdisk_counters {
	std::atomic<long> reads, writes, flushes, discards;
	std::atomic<long> read_sectors, write_sectors;
	std::atomic<long> errors;
};

// A request in the device model. Its due time is set when its service
// starts; seq orders requests by arrival.
struct memdisk_mreq {
	struct bio *bio;
	u64 arrival, due;  // CLOCK_MONOTONIC nanoseconds
	u64 seq;
	unsigned int gen;  // model generation it was accepted under
};

// Device model state of a disk.
struct memdisk_mstate {
	// Set while a model is in effect; read by every request without a lock,
	// written under mlock, which the model path checks it again under.
	std::atomic<bool> on;
	std::mutex switch_lock;  // one memdisk_set_model at a time; guards thread

	std::mutex mlock;  // guards everything below
	struct memdisk_model model;  // the last model set
	std::deque<memdisk_mreq> waiting;  // arrival order
	std::vector<memdisk_mreq> busy;  // in service: a heap, earliest due first
	unsigned int ending;  // in service, taken off busy by the thread to be ended
	u64 chan_free[2];  // when the read (0) and write (1) channel is free
	u64 last_due;  // latest due time given so far: a flush ends after it
	u64 seq;
	// Bumped when the earliest due time moves earlier: the thread's spin
	// watches it without the lock.
	std::atomic<unsigned int> kick;
	// Generation of the model in effect; requests accepted and not ended,
	// by generation parity. A switch waits for its predecessor's count to
	// drain, so no more than two generations have requests at once.
	unsigned int gen;
	long outstanding[2];
	bool stop;  // the thread ends once nothing is left
	std::condition_variable work;  // the thread: an arrival, an earlier due time, stop
	std::condition_variable drained;  // memdisk_set_model: outstanding[] fell to 0
	struct task_struct *thread;  // model thread, or null before the first model
	struct completion thread_started;
};

struct memdisk {
	std::string name;
	unsigned int major;
	int first_minor;
	sector_t nr_sects;
	int completion;
	int fd;  // image file, or -1 for RAM
	std::atomic<bool> io_error_said;  // the first failed image write was logged
	struct gendisk *disk;
	struct request_queue *queue;

	// RAM contents: nr_leaves slots, each null until a page under it is
	// written, then a mapping of MEMDISK_LEAF_BYTES. Leaves are unmapped
	// only with the disk.
	std::atomic<u8 *> *leaves;
	u64 nr_leaves;
	memdisk_stripe stripes[MEMDISK_STRIPES];

	// Read by every request without a lock. nr_faults mirrors
	// faults.size(), so a disk without fault ranges never takes the lock.
	std::atomic<unsigned int> delay_us;
	std::atomic<unsigned int> nr_faults;
	memdisk_counters stats;

	std::mutex lock;  // guards everything below
	struct bio_list pending;      // requests waiting for the completion thread
	struct task_struct *thread;   // completion thread; null once it is being stopped
	std::vector<memdisk_fault> faults;
	long fail_nth; // requests of fail_nth_mask left to the one that fails (0: none)
	int fail_nth_mask;
	wait_queue_head_t wq;  // the completion thread waits here for requests
	struct completion thread_started;

	memdisk_mstate m;
};

// Memdisks alive, and the block majors they registered (major -> users).
static std::mutex memdisk_global_lock;
static std::vector<struct memdisk *> memdisks;
static std::map<unsigned int, int> memdisk_majors;
static unsigned int memdisk_default_major;

static const struct block_device_operations memdisk_fops = {};

// ---- contents ----

static size_t memdisk_host_page = (size_t)sysconf(_SC_PAGESIZE);

// Sizes the leaf table from the capacity; false if it cannot be allocated.
static bool memdisk_alloc_ram(struct memdisk *md)
{
	u64 bytes = (u64)md->nr_sects << SECTOR_SHIFT;
	u64 n = (bytes >> MEMDISK_LEAF_SHIFT) + !!(bytes & (MEMDISK_LEAF_BYTES - 1));
	if (n > PTRDIFF_MAX / sizeof(*md->leaves))
		return false;
	md->leaves = new (std::nothrow) std::atomic<u8 *>[n]();
	if (!md->leaves)
		return false;
	md->nr_leaves = n;
	return true;
}

// Called with no request left that could reach the leaves.
static void memdisk_free_ram(struct memdisk *md)
{
	for (u64 i = 0; i < md->nr_leaves; i++) {
		u8 *leaf = md->leaves[i].load(std::memory_order_acquire);
		if (leaf)
			munmap(leaf, MEMDISK_LEAF_BYTES);
	}
	delete[] md->leaves;
	md->leaves = NULL;
	md->nr_leaves = 0;
}

// The memory of leaf l; null if it was never written and create is false,
// or if it cannot be mapped. The mapping reads as zeros until written and
// takes host memory page by page as it is written.
static u8 *memdisk_leaf(struct memdisk *md, u64 l, bool create)
{
	u8 *leaf = md->leaves[l].load(std::memory_order_acquire);
	if (leaf || !create)
		return leaf;
	void *fresh = mmap(NULL, MEMDISK_LEAF_BYTES, PROT_READ | PROT_WRITE,
			   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (fresh == MAP_FAILED)
		return NULL;
	if (md->leaves[l].compare_exchange_strong(leaf, (u8 *)fresh, std::memory_order_acq_rel,
							  std::memory_order_acquire))
		return (u8 *)fresh;
	munmap(fresh, MEMDISK_LEAF_BYTES);  // another writer's leaf is in place; leaf holds it
	return leaf;
}

// Locks the copy locks of grains [g, g + n), n <= MEMDISK_RUN_GRAINS, in
// ascending lock order, as every holder of several does.
static void memdisk_lock_grains(struct memdisk *md, u64 g, unsigned int n)
{
	unsigned int s = (unsigned int)(g % MEMDISK_STRIPES);
	unsigned int wrap = s + n > MEMDISK_STRIPES ? s + n - MEMDISK_STRIPES : 0;
	for (unsigned int i = 0; i < wrap; i++)
		md->stripes[i].lock.lock();
	for (unsigned int i = s; i < s + n - wrap; i++)
		md->stripes[i].lock.lock();
}

static void memdisk_unlock_grains(struct memdisk *md, u64 g, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		md->stripes[(g + i) % MEMDISK_STRIPES].lock.unlock();
}

// The memory side of a transfer: a flat buffer (null: zeros, for writes)
// or the segments of a request, consumed piece by piece.
struct memdisk_buf {
	struct bio_vec *vec;  // null: flat
	unsigned int nvec;
	unsigned int idx, off;  // segment and offset in it
	u8 *flat;
};

// The next piece of at most max bytes that is contiguous in memory
// (adjacent segments on contiguous memory make one piece); its length
// through *n. The caller asks for no more than the buffer holds.
static u8 *memdisk_buf_next(memdisk_buf *b, size_t max, size_t *n)
{
	if (!b->vec) {
		u8 *p = b->flat;
		if (p)
			b->flat += max;
		*n = max;
		return p;
	}
	struct bio_vec *bv = &b->vec[b->idx];
	u8 *p = (u8 *)page_address(bv->bv_page) + bv->bv_offset + b->off;
	size_t got = 0;
	while (got < max) {
		bv = &b->vec[b->idx];
		u8 *at = (u8 *)page_address(bv->bv_page) + bv->bv_offset + b->off;
		if (at != p + got)
			break;
		size_t k = bv->bv_len - b->off < max - got ? bv->bv_len - b->off : max - got;
		got += k;
		b->off += (unsigned int)k;
		if (b->off == bv->bv_len) {
			b->off = 0;
			if (++b->idx == b->nvec)
				break;
		}
	}
	*n = got;
	return p;
}

// Writes n zeros at dst of a leaf: whole host pages go back to the host
// (they read as zeros again), the rest is cleared.
static void memdisk_zero(u8 *dst, size_t n)
{
	uintptr_t a = ((uintptr_t)dst + memdisk_host_page - 1) & ~(uintptr_t)(memdisk_host_page - 1);
	uintptr_t e = ((uintptr_t)dst + n) & ~(uintptr_t)(memdisk_host_page - 1);
	if (a < e && !madvise((void *)a, e - a, MADV_DONTNEED)) {
		memset(dst, 0, a - (uintptr_t)dst);
		memset((void *)e, 0, (uintptr_t)dst + n - e);
		return;
	}
	memset(dst, 0, n);
}

// Moves len bytes at byte position pos between the RAM contents and b (a
// null flat buffer writes zeros); 0 or -EIO if a leaf cannot be mapped.
static int memdisk_ram_io(struct memdisk *md, u64 pos, memdisk_buf *b, size_t len, bool write)
{
	bool zeros = !b->vec && !b->flat;
	while (len) {
		// One run: inside one leaf and MEMDISK_RUN_GRAINS grains.
		u64 g = pos >> MEMDISK_GRAIN_SHIFT;
		u64 leaf_end = (pos | (MEMDISK_LEAF_BYTES - 1)) + 1;
		u64 lock_end = (g + MEMDISK_RUN_GRAINS) << MEMDISK_GRAIN_SHIFT;
		u64 end = pos + len < leaf_end ? pos + len : leaf_end;
		if (end > lock_end)
			end = lock_end;
		size_t n = (size_t)(end - pos);
		// Zeros need no leaf: a leaf never written already reads as zeros.
		u8 *leaf = memdisk_leaf(md, pos >> MEMDISK_LEAF_SHIFT, write && !zeros);
		if (!leaf && write && !zeros)
			return -EIO;  // no memory for the leaf
		if (!leaf) {
			for (size_t done = 0, k; done < n; done += k) {
				u8 *p = memdisk_buf_next(b, n - done, &k);
				if (!write)
					memset(p, 0, k);
		}
		} else {
			unsigned int ng = (unsigned int)(((end - 1) >> MEMDISK_GRAIN_SHIFT) - g + 1);
			u8 *dst = leaf + (pos & (MEMDISK_LEAF_BYTES - 1));
			memdisk_lock_grains(md, g, ng);
			for (size_t done = 0, k; done < n; done += k) {
				u8 *p = memdisk_buf_next(b, n - done, &k);
			if (!write)
					memcpy(p, dst + done, k);
			else if (p)
					memcpy(dst + done, p, k);
			else
					memdisk_zero(dst + done, k);
			}
			memdisk_unlock_grains(md, g, ng);
		}
		pos += n;
		len -= n;
	}
	return 0;
}

#define MEMDISK_IOV_MAX 64 // segments of a request per vectored call of the image file

// Moves the bytes of iov[0..cnt) at byte position pos of the image file,
// resuming after short transfers; a read past the end of a short image
// gives zeros. The vector is used up. 0 or -EIO.
static int memdisk_file_iov(struct memdisk *md, u64 pos, struct iovec *iov, int cnt, bool write)
{
	while (cnt) {
		ssize_t r = write ? pwritev(md->fd, iov, cnt, (off_t)pos) : preadv(md->fd, iov, cnt, (off_t)pos);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0) {
			// A full file system under a sparse image shows only as EIO to
			// the writer: say the cause once, loudly.
			if (write && !md->io_error_said.exchange(true))
				printk(KERN_ERR "memdisk: %s: writing the image failed: %s; each write "
				       "that fails so ends with EIO (said once)\n",
				       md->name.c_str(), strerror(errno));
			return -EIO;
		}
		if (r == 0) {
			if (write)
				return -EIO;
			for (int i = 0; i < cnt; i++)
				memset(iov[i].iov_base, 0, iov[i].iov_len);
			return 0;
		}
		pos += (u64)r;
		size_t done = (size_t)r;
		for (; cnt && done >= iov->iov_len; iov++, cnt--)
			done -= iov->iov_len;
		if (cnt) {
			iov->iov_base = (u8 *)iov->iov_base + done;
			iov->iov_len -= done;
		}
	}
	return 0;
}

// Moves len bytes at byte position pos of the image file; buf null (for
// writes only) writes zeros. 0 or -EIO.
static int memdisk_file_io(struct memdisk *md, u64 pos, void *buf, size_t len, bool write)
{
	static const u8 zeros[MEMDISK_PAGE] = {};
	if (buf) {
		struct iovec v = {buf, len};
		return memdisk_file_iov(md, pos, &v, 1, write);
	}
	for (size_t n; len; pos += n, len -= n) {
		n = len < sizeof(zeros) ? len : sizeof(zeros);
		struct iovec v = {(void *)zeros, n};
		if (int err = memdisk_file_iov(md, pos, &v, 1, true))
			return err;
	}
	return 0;
}

// Moves len bytes at byte position pos; buf null writes zeros. 0 or -EIO.
static int memdisk_io(struct memdisk *md, u64 pos, void *buf, size_t len, bool write)
{
	if (md->fd >= 0)
		return memdisk_file_io(md, pos, buf, len, write);
	memdisk_buf b = {NULL, 0, 0, 0, (u8 *)buf};
	return memdisk_ram_io(md, pos, &b, len, write);
}

// ---- serving requests ----

static void memdisk_zero_stats(struct memdisk *md)
{
	memdisk_counters *st = &md->stats;
	for (std::atomic<long> *c : {&st->reads, &st->writes, &st->flushes, &st->discards, &st->read_sectors,
				     &st->write_sectors, &st->errors})
		c->store(0, std::memory_order_relaxed);
}

// Called with md->lock held.
static bool memdisk_faulty(struct memdisk *md, sector_t sector, sector_t nr, bool write)
{
	int bit = write ? 2 : 1;
	if (md->fail_nth && (md->fail_nth_mask & bit) && --md->fail_nth == 0) {
		md->nr_faults.store((unsigned int)md->faults.size(), std::memory_order_relaxed);
		return true;
	}
	for (const memdisk_fault &f : md->faults)
		if ((f.rw_mask & bit) && sector < f.start + f.nr && f.start < sector + nr)
			return true;
	return false;
}

// Moves the data of a read or write request; 0 or -EIO (a segment outside
// its page, or segments shorter than the request, fail it moving no data).
static int memdisk_transfer(struct memdisk *md, struct bio *bio, bool write)
{
	unsigned int left = bio->bi_size, end = bio->bi_idx;
	for (; end < bio->bi_vcnt && left; end++) {
		struct bio_vec *bv = &bio->bi_io_vec[end];
		unsigned int n = bv->bv_len < left ? bv->bv_len : left;
		if (!bv->bv_page || bv->bv_offset + (u64)n > (PAGE_SIZE << bv->bv_page->order))
			return -EIO;
		left -= n;
	}
	if (left)
		return -EIO;
	u64 pos = (u64)bio->bi_sector << SECTOR_SHIFT;
	if (md->fd < 0) {
		memdisk_buf b = {&bio->bi_io_vec[0], end, bio->bi_idx, 0, NULL};
		return memdisk_ram_io(md, pos, &b, bio->bi_size, write);
	}
	// The image file: one preadv/pwritev per MEMDISK_IOV_MAX segments.
	struct iovec iov[MEMDISK_IOV_MAX];
	left = bio->bi_size;
	for (unsigned int i = bio->bi_idx; i < end;) {
		int cnt = 0;
		size_t bytes = 0;
		for (; i < end && cnt < MEMDISK_IOV_MAX; i++, cnt++) {
			struct bio_vec *bv = &bio->bi_io_vec[i];
			unsigned int n = bv->bv_len < left ? bv->bv_len : left;
			iov[cnt].iov_base = (u8 *)page_address(bv->bv_page) + bv->bv_offset;
			iov[cnt].iov_len = n;
			left -= n;
			bytes += n;
		}
		int err = memdisk_file_iov(md, pos, iov, cnt, write);
		if (err)
			return err;
		pos += bytes;
	}
	return 0;
}

// Serves and ends one request in the calling task, after the delay if
// delayed. It may sleep (delay, image-file I/O) but takes no platform lock.
static void memdisk_serve(struct memdisk *md, struct bio *bio, bool delayed)
{
	unsigned long rw = bio->bi_rw;
	bool discard = rw & REQ_DISCARD;
	bool write = (rw & REQ_WRITE) || discard;
	bool flush = rw & REQ_FLUSH;
	sector_t sector = bio->bi_sector;
	sector_t nr = bio->bi_size >> SECTOR_SHIFT;
	bool faulty = false;
	int err = 0;

	// Relaxed loads suffice: a setting made before the request was
	// submitted happens before it is served, in either completion mode.
	unsigned int delay = delayed ? md->delay_us.load(std::memory_order_relaxed) : 0;
	if (nr && md->nr_faults.load(std::memory_order_relaxed)) {
		std::lock_guard<std::mutex> g(md->lock);
		faulty = memdisk_faulty(md, sector, nr, write);
	}
	if (delay)
		std::this_thread::sleep_for(std::chrono::microseconds(delay));

	if (rw & REQ_WRITE_SAME)
		err = -EOPNOTSUPP;
	else if ((bio->bi_size & (SECTOR_SIZE - 1)) || sector > md->nr_sects || nr > md->nr_sects - sector)
		err = -EIO;
	else if (faulty)
		err = -EIO;
	else if (discard)
		err = memdisk_io(md, (u64)sector << SECTOR_SHIFT, NULL, bio->bi_size, true);
	else if (nr)
		err = memdisk_transfer(md, bio, write);
	if (!err && flush && md->fd >= 0 && fdatasync(md->fd))
		err = -EIO;

	// Counted before the request ends, so whoever waited for it sees it.
	memdisk_counters *st = &md->stats;
	if (flush)
		st->flushes.fetch_add(1, std::memory_order_relaxed);
	if (discard)
		st->discards.fetch_add(1, std::memory_order_relaxed);
	else if (nr && write)
		st->writes.fetch_add(1, std::memory_order_relaxed);
	else if (nr)
		st->reads.fetch_add(1, std::memory_order_relaxed);
	if (err)
		st->errors.fetch_add(1, std::memory_order_relaxed);
	else if (!discard && write)
		st->write_sectors.fetch_add((long)nr, std::memory_order_relaxed);
	else if (!discard && nr)
		st->read_sectors.fetch_add((long)nr, std::memory_order_relaxed);
	if (!err) {
		bio->bi_sector += nr;
		bio->bi_size = 0;
		bio->bi_idx = bio->bi_vcnt;
	}
	bio_endio(bio, err);
}

// ---- device model ----

const struct memdisk_model memdisk_model_nvme = {80, 20, 3000, 2000, 64};

// Before a due time the model thread sleeps until a margin before it and
// spins the rest. A timed sleep wakes late, by tens of microseconds on a
// virtual or loaded host, so the margin is the oversleep of the thread's
// recent timed sleeps, tracked near the top of their range (it rises fast
// and decays slowly), plus MEMDISK_SPIN_MIN_NS, at most MEMDISK_SPIN_MAX_NS.
#define MEMDISK_SPIN_MIN_NS 2000ULL
#define MEMDISK_SPIN_MAX_NS 200000ULL
#define MEMDISK_OVERSLEEP_START_NS 20000ULL

static u64 memdisk_now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (u64)ts.tv_sec * 1000000000ULL + (u64)ts.tv_nsec;
}

// steady_clock is CLOCK_MONOTONIC.
static std::chrono::steady_clock::time_point memdisk_time_point(u64 ns)
{
	return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

static bool memdisk_mreq_later(const memdisk_mreq &a, const memdisk_mreq &b)
{
	return a.due != b.due ? a.due > b.due : a.seq > b.seq;
}

static unsigned int memdisk_depth(const struct memdisk_mstate *m)
{
	return m->model.queue_depth ? m->model.queue_depth : 1;
}

// Starts the service of r, whose slot is free since t_free: fixes its due
// time and puts it in service. True if it is now the earliest due. Called
// with mlock.
static bool memdisk_model_start(struct memdisk *md, memdisk_mreq r, u64 t_free)
{
	struct memdisk_mstate *m = &md->m;
	struct bio *bio = r.bio;
	bool discard = bio->bi_rw & REQ_DISCARD;
	bool write = (bio->bi_rw & REQ_WRITE) || discard;
	u64 lat = write ? m->model.write_latency_us : m->model.read_latency_us;
	u64 due = (r.arrival > t_free ? r.arrival : t_free) +
		  (lat + md->delay_us.load(std::memory_order_relaxed)) * 1000;
	unsigned int mb_s = write ? m->model.write_mb_s : m->model.read_mb_s;
	if (!discard && bio->bi_size && mb_s) {
		u64 &chan = m->chan_free[write];
		due = (due > chan ? due : chan) + (u64)bio->bi_size * 1000 / mb_s;
		chan = due;
	}
	// Every request accepted before a flush has started (arrival order):
	// the flush ends after them, as it would in order.
	if ((bio->bi_rw & REQ_FLUSH) && due < m->last_due)
		due = m->last_due;
	if (due > m->last_due)
		m->last_due = due;
	r.due = due;
	m->busy.push_back(r);
	std::push_heap(m->busy.begin(), m->busy.end(), memdisk_mreq_later);
	if (m->busy.front().seq != r.seq)
		return false;
	m->kick.fetch_add(1, std::memory_order_relaxed);
	return true;
}

// Starts waiting requests while slots are free; slots free since t_free.
// True if the earliest due changed. Called with mlock.
static bool memdisk_model_fill(struct memdisk *md, u64 t_free)
{
	struct memdisk_mstate *m = &md->m;
	bool earlier = false;
	while (!m->waiting.empty() && m->busy.size() + m->ending < memdisk_depth(m)) {
		earlier |= memdisk_model_start(md, m->waiting.front(), t_free);
		m->waiting.pop_front();
	}
	return earlier;
}

// Accepts bio into the device model; false (bio untouched) when no model
// is in effect. Does not sleep beyond taking mlock.
static bool memdisk_model_submit(struct memdisk *md, struct bio *bio)
{
	struct memdisk_mstate *m = &md->m;
	std::unique_lock<std::mutex> g(m->mlock);
	if (!m->on.load(std::memory_order_relaxed))
		return false;
	memdisk_mreq r = {bio, memdisk_now_ns(), 0, m->seq++, m->gen};
	m->outstanding[r.gen & 1]++;
	bool earlier = false;
	if (m->waiting.empty() && m->busy.size() + m->ending < memdisk_depth(m))
		earlier = memdisk_model_start(md, r, r.arrival);
	else
		m->waiting.push_back(r);
	g.unlock();
	if (earlier)
		m->work.notify_one();
	return true;
}

// The model thread: ends requests in service at their due times, earliest
// first, and starts waiting ones as slots free. On stop it ends everything
// left, each at its time, before it returns.
static int memdisk_model_thread(void *data)
{
	auto *md = (struct memdisk *)data;
	struct memdisk_mstate *m = &md->m;
	prctl(PR_SET_TIMERSLACK, 1UL);  // timed sleeps end on time, not up to 50 us late
	complete(&m->thread_started);
	u64 oversleep = MEMDISK_OVERSLEEP_START_NS;
	std::unique_lock<std::mutex> g(m->mlock);
	for (;;) {
		if (m->busy.empty()) {
			if (m->stop && m->waiting.empty())
				return 0;
			m->work.wait(g);
			continue;
		}
		u64 due = m->busy.front().due, now = memdisk_now_ns();
		u64 margin = oversleep + MEMDISK_SPIN_MIN_NS;
		if (now + margin < due) {
			u64 at = due - margin;
			if (m->work.wait_until(g, memdisk_time_point(at)) == std::cv_status::timeout) {
				u64 late = memdisk_now_ns() - at;
				if (late > oversleep)
					oversleep += (late - oversleep) / 2;
				else
					oversleep -= (oversleep - late) / 64;
				if (oversleep > MEMDISK_SPIN_MAX_NS - MEMDISK_SPIN_MIN_NS)
					oversleep = MEMDISK_SPIN_MAX_NS - MEMDISK_SPIN_MIN_NS;
			}
			continue;
		}
		if (now < due) {
			// Too many tasks spin already: the sleep may end late.
			if (!plat_spin_begin()) {
				m->work.wait_until(g, memdisk_time_point(due));
				continue;
			}
			unsigned int kick = m->kick.load(std::memory_order_relaxed);
			g.unlock();
			while (memdisk_now_ns() < due && m->kick.load(std::memory_order_relaxed) == kick)
				plat_cpu_relax();
			plat_spin_end();
			g.lock();
			continue;  // an arrival may have come due first
		}
		std::pop_heap(m->busy.begin(), m->busy.end(), memdisk_mreq_later);
		memdisk_mreq r = m->busy.back();
		m->busy.pop_back();
		m->ending++;
		g.unlock();
		// Where a test holds a request due for completion while the others
		// stay in service or waiting.
		hold_point("memdisk.model.complete");
		memdisk_serve(md, r.bio, false);
		g.lock();
		// The slot is counted as taken until the request has ended.
		m->ending--;
		memdisk_model_fill(md, r.due);
		if (!--m->outstanding[r.gen & 1])
			m->drained.notify_all();
	}
}

// Starts the model thread if there is none; 0 or an error. Called with
// switch_lock (or before the disk is visible).
static int memdisk_model_thread_start(struct memdisk *md)
{
	struct memdisk_mstate *m = &md->m;
	if (m->thread)
		return 0;
	struct task_struct *t = kthread_run(memdisk_model_thread, md, "memdiskm/%s", md->name.c_str());
	if (IS_ERR(t))
		return (int)PTR_ERR(t);
	wait_for_completion(&m->thread_started);
	m->thread = t;
	return 0;
}

// Ends the model thread after it ended every request left. Called with no
// request function call in progress (none can add to the model).
static void memdisk_model_thread_stop(struct memdisk *md)
{
	struct memdisk_mstate *m = &md->m;
	if (!m->thread)
		return;
	{
		std::lock_guard<std::mutex> g(m->mlock);
		m->stop = true;
	}
	m->work.notify_one();
	kthread_stop(m->thread);
	m->thread = NULL;
}

void memdisk_set_model(struct memdisk *md, const struct memdisk_model *model)
{
	struct memdisk_mstate *m = &md->m;
	std::lock_guard<std::mutex> sw(m->switch_lock);
	if (model && memdisk_model_thread_start(md)) {
		printk(KERN_ERR "memdisk: %s: no model thread, the disk keeps its speed\n", md->name.c_str());
		return;
	}
	std::unique_lock<std::mutex> g(m->mlock);
	unsigned int old = m->gen++;
	if (model)
		m->model = *model;
	m->on.store(model != NULL, std::memory_order_relaxed);
	// A deeper queue starts waiting requests at once.
	bool earlier = memdisk_model_fill(md, memdisk_now_ns());
	g.unlock();
	if (earlier)
		m->work.notify_one();
	// Where a test submits under the new model while the old one's requests
	// are still in service.
	hold_point("memdisk.model.switch");
	g.lock();
	m->drained.wait(g, [&] { return !m->outstanding[old & 1]; });
}

static void memdisk_make_request(struct request_queue *q, struct bio *bio)
{
	auto *md = (struct memdisk *)q->queuedata;
	if (md->m.on.load(std::memory_order_relaxed) && memdisk_model_submit(md, bio))
		return;
	if (md->completion == MEMDISK_COMPLETE_THREAD) {
		std::unique_lock<std::mutex> g(md->lock);
		if (md->thread) {
			bio_list_add(&md->pending, bio);
			g.unlock();
			wake_up(&md->wq);
			return;
		}
	}
	memdisk_serve(md, bio, true);
}

static bool memdisk_has_work(struct memdisk *md)
{
	std::lock_guard<std::mutex> g(md->lock);
	return !bio_list_empty(&md->pending);
}

static struct bio *memdisk_next(struct memdisk *md)
{
	std::lock_guard<std::mutex> g(md->lock);
	return bio_list_pop(&md->pending);
}

// Under schedule perturbation: takes up to `window` queued requests at once
// (those queued now; it waits for no more) and serves them in a random
// order, each after a random hold-back, until the queue is empty. A request
// is thus completed at most window - 1 places away from its place in the
// queue, and every request taken is served once. A flush is served alone,
// after everything queued before it and before anything queued after it,
// as in order.
static void memdisk_serve_perturbed(struct memdisk *md, unsigned int window)
{
	struct bio *batch[PERTURB_MAX_WINDOW];
	for (;;) {
		unsigned int n = 0;
		{
			std::lock_guard<std::mutex> g(md->lock);
			while (n < window && md->pending.head) {
				bool flush = md->pending.head->bi_rw & REQ_FLUSH;
				if (flush && n)
					break;
				batch[n++] = bio_list_pop(&md->pending);
				if (flush)
					break;
			}
		}
		if (!n)
			return;
		while (n) {
			unsigned int i = plat_perturb_pick(n);
			struct bio *bio = batch[i];
			batch[i] = batch[--n];
			plat_perturb_complete_delay();
			memdisk_serve(md, bio, true);
		}
	}
}

// The completion thread: serves queued requests in order (or as the
// schedule perturbation reorders them); on stop it drains what is queued
// before it ends.
static int memdisk_thread(void *data)
{
	auto *md = (struct memdisk *)data;
	complete(&md->thread_started);
	for (;;) {
		wait_event(md->wq, memdisk_has_work(md) || kthread_should_stop());
		// Where a test lets requests pile up in the queue.
		hold_point("memdisk.thread.take");
		struct bio *bio;
		if (plat_perturb_enabled())
			memdisk_serve_perturbed(md, plat_perturb_complete_window());
		else
			while ((bio = memdisk_next(md)))
				memdisk_serve(md, bio, true);
		if (kthread_should_stop() && !memdisk_has_work(md))
			return 0;
	}
}

// ---- creation and destruction ----

static bool memdisk_block_size_ok(unsigned int size)
{
	return size == 0 || (size >= SECTOR_SIZE && size <= PAGE_SIZE && !(size & (size - 1)));
}

static const char *memdisk_check_config(const struct memdisk_config *cfg)
{
	if (!cfg->name || !cfg->name[0] || strlen(cfg->name) >= DISK_NAME_LEN)
		return "bad name";
	if (cfg->completion != MEMDISK_COMPLETE_INLINE && cfg->completion != MEMDISK_COMPLETE_THREAD)
		return "bad completion mode";
	if (cfg->first_minor < 0 || (u64)cfg->first_minor + MEMDISK_MINORS > (u64)MINORMASK + 1)
		return "bad first minor";
	if (cfg->major >= (1U << (32 - MINORBITS)))
		return "bad major";
	if (!cfg->nr_sects && !cfg->image_path)
		return "no capacity";
	if (cfg->nr_parts < 0 || cfg->nr_parts > MEMDISK_MAX_PARTS)
		return "bad number of partitions";
	if (!memdisk_block_size_ok(cfg->physical_block_size) || !memdisk_block_size_ok(cfg->logical_block_size))
		return "bad block size";
	return NULL;
}

// Takes a user of the major (registering it on first use); 0 or an error.
// Called with memdisk_global_lock.
static int memdisk_get_major(unsigned int want, unsigned int *major)
{
	if (!want) {
		if (!memdisk_default_major) {
			int err = register_blkdev(MEMDISK_DEFAULT_MAJOR, "memdisk");
			int m = err ? register_blkdev(0, "memdisk") : MEMDISK_DEFAULT_MAJOR;
			if (m < 0)
				return m;
			memdisk_default_major = (unsigned int)m;
			memdisk_majors[memdisk_default_major] = 0;
		}
		want = memdisk_default_major;
	} else if (!memdisk_majors.count(want)) {
		int err = register_blkdev(want, "memdisk");
		if (err)
			return err;
		memdisk_majors[want] = 0;
	}
	memdisk_majors[want]++;
	*major = want;
	return 0;
}

// Called with memdisk_global_lock.
static void memdisk_put_major(unsigned int major)
{
	if (--memdisk_majors[major] > 0)
		return;
	memdisk_majors.erase(major);
	unregister_blkdev(major, "memdisk");
	if (major == memdisk_default_major)
		memdisk_default_major = 0;
}

// Called with memdisk_global_lock; the reason the new disk clashes, or null.
static const char *memdisk_clash(const struct memdisk_config *cfg, unsigned int major)
{
	for (struct memdisk *o : memdisks) {
		if (o->name == cfg->name)
			return "name in use";
		if (o->major == major && o->first_minor < cfg->first_minor + MEMDISK_MINORS &&
		    cfg->first_minor < o->first_minor + MEMDISK_MINORS)
			return "minors in use";
	}
	return NULL;
}

static int memdisk_open_image(struct memdisk *md, const char *path, sector_t nr_sects)
{
	int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
		return -errno;
	struct stat st;
	if (fstat(fd, &st)) {
		close(fd);
		return -EIO;
	}
	if (!nr_sects)
		nr_sects = (sector_t)st.st_size >> SECTOR_SHIFT;
	else if ((u64)st.st_size < (u64)nr_sects << SECTOR_SHIFT && ftruncate(fd, (off_t)(nr_sects << SECTOR_SHIFT))) {
		close(fd);
		return -EIO;
	}
	if (!nr_sects) {
		close(fd);
		return -EINVAL;
	}
	md->fd = fd;
	md->nr_sects = nr_sects;
	return 0;
}

static void memdisk_apply_limits(struct request_queue *q, const struct memdisk_config *cfg)
{
	if (cfg->logical_block_size)
		blk_queue_logical_block_size(q, (unsigned short)cfg->logical_block_size);
	if (cfg->physical_block_size)
		blk_queue_physical_block_size(q, cfg->physical_block_size);
	if (cfg->max_hw_sectors)
		blk_queue_max_hw_sectors(q, cfg->max_hw_sectors);
	if (cfg->max_sectors)
		blk_queue_max_sectors(q, cfg->max_sectors);
	if (cfg->max_segments)
		blk_queue_max_segments(q, cfg->max_segments);
	if (cfg->max_segment_size)
		blk_queue_max_segment_size(q, cfg->max_segment_size);
	q->limits.max_discard_sectors = UINT_MAX >> SECTOR_SHIFT;
}

struct memdisk *memdisk_create(const struct memdisk_config *cfg)
{
	const char *why = memdisk_check_config(cfg);
	struct memdisk *md;
	int err;

	if (why) {
		printk(KERN_ERR "memdisk: cannot create %s: %s\n", cfg->name ? cfg->name : "(null)", why);
		return NULL;
	}
	plat_internal_alloc_begin();
	md = new memdisk;
	md->name = cfg->name;
	md->first_minor = cfg->first_minor;
	md->nr_sects = cfg->nr_sects;
	md->completion = cfg->completion;
	md->fd = -1;
	md->io_error_said.store(false);
	md->disk = NULL;
	md->queue = NULL;
	md->leaves = NULL;
	md->nr_leaves = 0;
	md->thread = NULL;
	md->delay_us.store(0);
	md->nr_faults.store(0);
	md->fail_nth = 0;
	md->fail_nth_mask = 0;
	memdisk_zero_stats(md);
	bio_list_init(&md->pending);
	init_waitqueue_head(&md->wq);
	init_completion(&md->thread_started);
	md->m.on.store(false);
	md->m.model = {};
	md->m.ending = 0;
	md->m.chan_free[0] = md->m.chan_free[1] = 0;
	md->m.last_due = 0;
	md->m.seq = 0;
	md->m.kick.store(0);
	md->m.gen = 0;
	md->m.outstanding[0] = md->m.outstanding[1] = 0;
	md->m.stop = false;
	md->m.thread = NULL;
	init_completion(&md->m.thread_started);

	{
		std::lock_guard<std::mutex> g(memdisk_global_lock);
		err = memdisk_get_major(cfg->major, &md->major);
		if (err) {
			why = "block major unavailable";
			goto out_unlocked;
		}
		why = memdisk_clash(cfg, md->major);
		if (why) {
			memdisk_put_major(md->major);
			goto out_unlocked;
		}
		memdisks.push_back(md);
	}

	if (cfg->image_path) {
		err = memdisk_open_image(md, cfg->image_path, cfg->nr_sects);
		if (err) {
			why = "cannot open image";
			goto out_unlist;
		}
	}
	for (int i = 0; i < cfg->nr_parts; i++) {
		const struct memdisk_part *p = &cfg->parts[i];
		if (!p->nr_sects || p->start > md->nr_sects || p->nr_sects > md->nr_sects - p->start) {
			why = "partition outside the disk";
			goto out_image;
		}
	}
	if (md->fd < 0 && !memdisk_alloc_ram(md)) {
		why = "no memory for the page table";
		goto out_image;
	}

	md->queue = blk_alloc_queue(GFP_KERNEL);
	if (!md->queue) {
		why = "no queue";
		goto out_image;
	}
	blk_queue_make_request(md->queue, memdisk_make_request);
	memdisk_apply_limits(md->queue, cfg);
	md->queue->queuedata = md;

	md->disk = alloc_disk(MEMDISK_MINORS);
	if (!md->disk) {
		why = "no disk";
		goto out_queue;
	}
	md->disk->major = (int)md->major;
	md->disk->first_minor = cfg->first_minor;
	md->disk->fops = &memdisk_fops;
	md->disk->queue = md->queue;
	md->disk->private_data = md;
	snprintf(md->disk->disk_name, DISK_NAME_LEN, "%s", cfg->name);
	set_capacity(md->disk, md->nr_sects);
	for (int i = 0; i < cfg->nr_parts; i++) {
		if (disk_add_partition(md->disk, i + 1, cfg->parts[i].start, cfg->parts[i].nr_sects)) {
			why = "bad partition";
			goto out_disk;
		}
	}

	if (cfg->completion == MEMDISK_COMPLETE_THREAD) {
		struct task_struct *t = kthread_run(memdisk_thread, md, "memdisk/%s", cfg->name);
		if (IS_ERR(t)) {
			why = "no completion thread";
			goto out_disk;
		}
		// A thread stopped before it first ran would never drain its
		// queue; it is running before any request can reach it.
		wait_for_completion(&md->thread_started);
		std::lock_guard<std::mutex> g(md->lock);
		md->thread = t;
	}
	if (cfg->model) {
		if (memdisk_model_thread_start(md)) {
			why = "no model thread";
			goto out_thread;
		}
		md->m.model = *cfg->model;
		md->m.on.store(true);
	}
	add_disk(md->disk);
	plat_internal_alloc_end();
	return md;

out_thread:
	if (md->thread)
		kthread_stop(md->thread);
out_disk:
	put_disk(md->disk);
out_queue:
	blk_cleanup_queue(md->queue);
out_image:
	if (md->fd >= 0)
		close(md->fd);
out_unlist: {
	std::lock_guard<std::mutex> g(memdisk_global_lock);
	std::erase(memdisks, md);
	memdisk_put_major(md->major);
}
out_unlocked:
	printk(KERN_ERR "memdisk: cannot create %s: %s\n", cfg->name, why);
	memdisk_free_ram(md);
	delete md;
	plat_internal_alloc_end();
	return NULL;
}

void memdisk_destroy(struct memdisk *md)
{
	struct task_struct *t;
	if (!md)
		return;
	del_gendisk(md->disk);
	// No new request can reach the queue now; this waits for the request
	// function calls in progress.
	blk_cleanup_queue(md->queue);
	memdisk_model_thread_stop(md);
	{
		std::lock_guard<std::mutex> g(md->lock);
		t = md->thread;
		md->thread = NULL;
	}
	if (t)
		kthread_stop(t);  // the thread serves what is queued first
	for (struct bio *bio; (bio = memdisk_next(md));)
		memdisk_serve(md, bio, true);  // none left once the thread drained
	put_disk(md->disk);
	if (md->fd >= 0)
		close(md->fd);
	memdisk_free_ram(md);
	{
		std::lock_guard<std::mutex> g(memdisk_global_lock);
		std::erase(memdisks, md);
		memdisk_put_major(md->major);
	}
	delete md;
}

struct gendisk *memdisk_disk(struct memdisk *md) { return md->disk; }

dev_t memdisk_devt(struct memdisk *md, int partno) { return MKDEV(md->major, (unsigned)(md->first_minor + partno)); }

void memdisk_fail_range(struct memdisk *md, sector_t start, sector_t nr, int rw_mask)
{
	std::lock_guard<std::mutex> g(md->lock);
	md->faults.push_back({start, nr, rw_mask});
	md->nr_faults.store((unsigned int)md->faults.size() + (md->fail_nth ? 1 : 0),
			    std::memory_order_relaxed);
}

void memdisk_fail_nth(struct memdisk *md, long nth, int rw_mask)
{
	std::lock_guard<std::mutex> g(md->lock);
	md->fail_nth = nth > 0 ? nth : 0;
	md->fail_nth_mask = rw_mask;
	md->nr_faults.store((unsigned int)md->faults.size() + (md->fail_nth ? 1 : 0),
			    std::memory_order_relaxed);
}

void memdisk_clear_faults(struct memdisk *md)
{
	std::lock_guard<std::mutex> g(md->lock);
	md->faults.clear();
	md->fail_nth = 0;
	md->nr_faults.store(0, std::memory_order_relaxed);
}

void memdisk_set_delay(struct memdisk *md, unsigned int delay_us)
{
	md->delay_us.store(delay_us, std::memory_order_relaxed);
}

// The counters are read one by one: with requests in flight the result may
// count a request in one field and not yet in the next.
void memdisk_get_stats(struct memdisk *md, struct memdisk_stats *out)
{
	const memdisk_counters *st = &md->stats;
	out->reads = st->reads.load(std::memory_order_relaxed);
	out->writes = st->writes.load(std::memory_order_relaxed);
	out->flushes = st->flushes.load(std::memory_order_relaxed);
	out->discards = st->discards.load(std::memory_order_relaxed);
	out->read_sectors = st->read_sectors.load(std::memory_order_relaxed);
	out->write_sectors = st->write_sectors.load(std::memory_order_relaxed);
	out->errors = st->errors.load(std::memory_order_relaxed);
	std::lock_guard<std::mutex> g(md->m.mlock);
	out->in_service = (long)(md->m.busy.size() + md->m.ending);
	out->waiting = (long)md->m.waiting.size();
}

void memdisk_reset_stats(struct memdisk *md) { memdisk_zero_stats(md); }

// Direct access is bounded by the capacity: bytes beyond it read as zeros
// and are not written.
static size_t memdisk_direct_len(struct memdisk *md, sector_t sector, size_t bytes)
{
	u64 cap = (u64)md->nr_sects << SECTOR_SHIFT;
	u64 pos = (u64)sector << SECTOR_SHIFT;
	if (sector >= md->nr_sects)
		return 0;
	return pos + bytes > cap ? (size_t)(cap - pos) : bytes;
}

void memdisk_read_direct(struct memdisk *md, sector_t sector, void *buf, size_t bytes)
{
	size_t n = memdisk_direct_len(md, sector, bytes);
	if (n < bytes) {
		printk(KERN_ERR "memdisk: %s: direct read beyond the end\n", md->name.c_str());
		memset((u8 *)buf + n, 0, bytes - n);
	}
	if (n && memdisk_io(md, (u64)sector << SECTOR_SHIFT, buf, n, false))
		printk(KERN_ERR "memdisk: %s: direct read failed\n", md->name.c_str());
}

void memdisk_write_direct(struct memdisk *md, sector_t sector, const void *buf, size_t bytes)
{
	size_t n = memdisk_direct_len(md, sector, bytes);
	if (n < bytes)
		printk(KERN_ERR "memdisk: %s: direct write beyond the end\n", md->name.c_str());
	if (n && memdisk_io(md, (u64)sector << SECTOR_SHIFT, (void *)buf, n, true))
		printk(KERN_ERR "memdisk: %s: direct write failed\n", md->name.c_str());
}
