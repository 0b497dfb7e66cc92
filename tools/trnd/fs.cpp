// The FUSE file system of trnd: DIR/trndriver, DIR/disks/*, DIR/trnN,
// DIR/devices and DIR/consumer.
//
// Each request is served by a FUSE worker thread whose platform task stands
// for the calling thread while the request runs (realproc.h): its thread id,
// process id and command name. Control-device requests run in the caller's
// real-process record, so the driver's user copies reach the caller's memory
// and its fget the caller's descriptors. Disk and snapshot-device reads and
// writes run in the worker's own in-process process, whose registered memory
// holds the request's data, so they become block requests through the
// platform's block layer exactly as in-process I/O does.
#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <set>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "control/trndriver.h"
#include "platform/blkdev.h"
#include "platform/fs.h"
#include "platform/printk.h"
#include "platform/realproc.h"
#include "platform/sched.h"
#include "platform/uaccess.h"
#include "tools/trnd/trnd.h"

namespace trnd
{

namespace
{

// Largest read or write of one request.
const size_t max_io = 1 << 20;
// FUSE workers by default: lent I/O threads (64 per session, 16 sessions)
// stay inside their command, and the disks' requests keep a reserve of
// their own besides (see limits).
const int default_workers = 64 * 16 + 256;
// Snapshot devices trn1 .. trn254.
const int snap_max = 254;

enum : fuse_ino_t {
	ino_root = FUSE_ROOT_ID,
	ino_ctl = 2,
	ino_disks = 3,
	ino_devices = 4,
	ino_consumer = 5,
	ino_lasterror = 6,
	ino_disk0 = 100,  // + index of the disk file
	ino_snap0 = 1000, // + N of trnN
};

const char *const worker_comm = "trnd-fuse";

// How many workers the commands that wait may hold. Control-device ioctls
// (fetches, lends and thread waits stay; starts and stops wait for each
// other) are counted while they run; the rest of the workers is kept for
// the disks' and snapshot devices' requests, among them the writes of a
// file system's flush while its freeze waits.
struct limits {
	int workers = default_workers;
	int reserve = 0;     // never held by control commands
	int commands = 0;    // control commands at once, all callers
	int per_process = 0; // of one process: a session's 64 lends and a few more
	int per_uid = 0;     // of one uid other than root and the daemon's
};

// TRND_WORKERS (16 to 8192) sets the number of workers, for tests.
limits make_limits()
{
	limits l;
	if (const char *e = getenv("TRND_WORKERS")) {
		char *end;
		long v = strtol(e, &end, 10);
		if (!*end && v >= 16 && v <= 8192)
			l.workers = (int)v;
		else
			tlog("TRND_WORKERS=%s ignored (16 to 8192)", e);
	}
	l.reserve = std::max(8, l.workers / 8);
	l.commands = l.workers - l.reserve;
	l.per_process = std::min(l.commands, 64 + 16);
	l.per_uid = std::max(1, l.commands / 2);
	return l;
}

struct fs_state {
	limits lim;
	std::atomic<int> busy{0}; // workers inside a request now
	options opt;
	std::vector<disk_file> *files = nullptr;
	uid_t uid = 0;
	struct fuse_session *se = nullptr;
	std::thread loop;
	std::atomic<long> handles{0};
	std::vector<int> file_disk;	// per disk file: the disk its sectors belong to
	std::vector<uint64_t> file_base; // and the byte of that disk where it begins
	struct timespec start; // every file's times: agents tell daemons apart by the root's
};
fs_state st;

// ---- the driver's last error lines for each caller ----
// A refusal's reason is often only in the kernel log (a start's "please
// check that the device (8,0) is mounted!" before its "could not create new
// session"): the error lines the driver logged in the last request of a
// process that logged any are kept for it, and DIR/lasterror gives them to
// that process once. A new process with a reused id starts without any.
// lasterr_mu guards the table; it is taken under the log's lock and takes
// nothing itself.
const size_t lasterr_max = 256;	   // processes remembered, oldest forgotten first
const size_t lasterr_bytes = 1000; // of one request's lines
struct lasterr_entry {
	uint64_t scope = 0; // the request that logged them
	std::string text;   // its error lines, "; " between them
};
std::mutex lasterr_mu;
std::map<pid_t, lasterr_entry> lasterr;
std::deque<pid_t> lasterr_order;
std::atomic<uint64_t> standing_scopes{0};
thread_local pid_t tl_standing_tgid = 0; // the process this worker stands for, or 0
thread_local uint64_t tl_standing_scope = 0;

void lasterr_forget(pid_t tgid)
{
	std::lock_guard<std::mutex> g(lasterr_mu);
	lasterr.erase(tgid);
}

std::string lasterr_take(pid_t tgid)
{
	std::lock_guard<std::mutex> g(lasterr_mu);
	auto it = lasterr.find(tgid);
	if (it == lasterr.end())
		return "";
	std::string text = it->second.text + "\n";
	lasterr.erase(it);
	return text;
}

// ---- callers ----

struct caller {
	pid_t tid = 0, tgid = 0;
	uid_t uid = 0;
	gid_t gid = 0;
	char comm[TASK_COMM_LEN] = "?";
};

// What /proc tells of a thread the daemon has served: its process and an
// open /proc/TID/comm. The descriptor stays bound to that thread: once it
// has exited (and its id may name another thread) reads of it fail, and the
// entry is made again. A thread's process never changes while it lives (an
// exec by another thread of the process leaves the process id as it was).
struct proc_entry {
	int comm_fd = -1;
	pid_t tgid = 0;
	~proc_entry()
	{
		if (comm_fd >= 0)
			close(comm_fd);
	}
};
const size_t proc_cache_max = 256; // threads remembered; all forgotten when full
std::mutex proc_cache_mu;	   // guards proc_cache
std::map<pid_t, std::shared_ptr<proc_entry>> proc_cache;

// The command name read from e's descriptor into comm; false when the
// thread is gone.
bool read_comm(const proc_entry &e, char *comm)
{
	char buf[TASK_COMM_LEN + 1];
	ssize_t n = pread(e.comm_fd, buf, sizeof(buf) - 1, 0);
	if (n <= 0)
		return false;
	if (buf[n - 1] == '\n')
		n--;
	n = std::min(n, (ssize_t)TASK_COMM_LEN - 1);
	memcpy(comm, buf, (size_t)n);
	comm[n] = 0;
	return true;
}

// A new entry for thread tid: its status and comm read through one
// directory descriptor, so both are of the same thread.
std::shared_ptr<proc_entry> proc_entry_of(pid_t tid)
{
	int dfd = open(("/proc/" + std::to_string(tid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dfd < 0)
		return nullptr;
	auto e = std::make_shared<proc_entry>();
	e->tgid = tid;
	int sfd = openat(dfd, "status", O_RDONLY | O_CLOEXEC);
	e->comm_fd = openat(dfd, "comm", O_RDONLY | O_CLOEXEC);
	close(dfd);
	if (sfd >= 0) {
		char buf[4096];
		ssize_t n = read(sfd, buf, sizeof(buf) - 1);
		close(sfd);
		buf[n > 0 ? n : 0] = 0;
		if (const char *t = strstr(buf, "\nTgid:"))
			e->tgid = atoi(t + 6);
	}
	return e->comm_fd >= 0 ? e : nullptr;
}

// The request's caller: uid and gid as the kernel gave them, the thread's
// process and command name from /proc (one read of a kept descriptor for a
// thread seen before).
caller caller_of(fuse_req_t req)
{
	caller c;
	const struct fuse_ctx *ctx = fuse_req_ctx(req);
	c.tid = c.tgid = ctx->pid;
	c.uid = ctx->uid;
	c.gid = ctx->gid;
	if (c.tid <= 0)
		return c;
	std::shared_ptr<proc_entry> e;
	{
		std::lock_guard<std::mutex> g(proc_cache_mu);
		auto it = proc_cache.find(c.tid);
		if (it != proc_cache.end())
			e = it->second;
	}
	if (e && read_comm(*e, c.comm)) {
		c.tgid = e->tgid;
		return c;
	}
	e = proc_entry_of(c.tid);
	{
		std::lock_guard<std::mutex> g(proc_cache_mu);
		if (e) {
			if (proc_cache.size() >= proc_cache_max)
				proc_cache.clear();
			proc_cache[c.tid] = e;
		} else {
			proc_cache.erase(c.tid);
		}
	}
	if (e) {
		c.tgid = e->tgid;
		read_comm(*e, c.comm);
	}
	return c;
}

// Root and the daemon's uid: they may act on every user's sessions.
bool privileged(const caller &c)
{
	return c.uid == 0 || c.uid == st.uid;
}

// A worker inside a request, counted for fs_flush_can_run.
struct op_guard {
	op_guard() { st.busy++; }
	~op_guard() { st.busy--; }
};

// ---- refusals in the log: a few lines per uid, then a count ----

// Each uid gets refusal_lines lines a window; later refusals in the window
// are counted and told in one line when it ends. At most refusal_uids uids
// are kept apart; the rest share one count.
const int refusal_lines = 5;
const auto refusal_window = std::chrono::seconds(10);
const size_t refusal_uids = 1024;
const uid_t other_uids = (uid_t)-1;

struct refusal_count {
	std::chrono::steady_clock::time_point since;
	int logged = 0;
	unsigned long more = 0;
};
std::mutex refusal_lock; // guards refusals
std::map<uid_t, refusal_count> refusals;

void tell_more(uid_t uid, unsigned long more)
{
	if (uid == other_uids)
		tlog("%lu more refused for other uids", more);
	else
		tlog("%lu more refused for uid %u", more, (unsigned)uid);
}

// Logs the refusal of a request of uid, or counts it when uid had its lines.
void log_refusal(uid_t uid, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_refusal(uid_t uid, const char *fmt, ...)
{
	auto now = std::chrono::steady_clock::now();
	unsigned long ended = 0;
	uid_t key = uid;
	bool log_it;
	{
		std::lock_guard<std::mutex> g(refusal_lock);
		if (!refusals.count(key) && refusals.size() >= refusal_uids)
			key = other_uids;
		refusal_count &r = refusals[key];
		if (now - r.since > refusal_window) {
			ended = r.more;
			r = refusal_count{now, 0, 0};
		}
		log_it = r.logged < refusal_lines;
		if (log_it)
			r.logged++;
		else
			r.more++;
	}
	if (ended)
		tell_more(key, ended);
	if (!log_it)
		return;
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	tlog("%s", buf);
}

// Tells the counts of windows that have ended and forgets quiet uids.
void refusals_tick()
{
	auto now = std::chrono::steady_clock::now();
	std::vector<std::pair<uid_t, unsigned long>> told;
	{
		std::lock_guard<std::mutex> g(refusal_lock);
		for (auto it = refusals.begin(); it != refusals.end();) {
			if (now - it->second.since <= refusal_window) {
				++it;
				continue;
			}
			if (it->second.more)
				told.push_back({it->first, it->second.more});
			it = refusals.erase(it);
		}
	}
	for (auto &t : told)
		tell_more(t.first, t.second);
}

// The access rule: root, the daemon's uid, and members of --allow-gid.
// Logs nothing; allowed() logs the refusal.
bool permitted(fuse_req_t req, const caller &c)
{
	if (privileged(c))
		return true;
	if (st.opt.allow_gid_set) {
		if (c.gid == st.opt.allow_gid)
			return true;
		gid_t groups[256];
		int n = fuse_req_getgroups(req, 256, groups);
		for (int i = 0; i < n && i < 256; i++)
			if (groups[i] == st.opt.allow_gid)
				return true;
	}
	return false;
}

bool allowed(fuse_req_t req, const caller &c, const char *what, const std::string &name)
{
	if (permitted(req, c))
		return true;
	log_refusal(c.uid, "access denied: %s of %s by uid %u gid %u, pid %d (%s)", what, name.c_str(),
		    (unsigned)c.uid, (unsigned)c.gid, (int)c.tgid, c.comm);
	return false;
}

// The signals pending for real thread tid and its process, and those it
// blocks; false when its status cannot be read (the thread is gone).
bool signals_of(pid_t tid, unsigned long long *pend, unsigned long long *blocked)
{
	std::ifstream status("/proc/" + std::to_string(tid) + "/status");
	if (!status)
		return false;
	*pend = *blocked = 0;
	for (std::string line; std::getline(status, line);) {
		if (line.compare(0, 7, "SigPnd:") == 0 || line.compare(0, 7, "ShdPnd:") == 0)
			*pend |= strtoull(line.c_str() + 7, nullptr, 16);
		else if (line.compare(0, 7, "SigBlk:") == 0)
			*blocked = strtoull(line.c_str() + 7, nullptr, 16);
	}
	return true;
}

const unsigned long long sigkill_bit = 1ULL << (SIGKILL - 1);

// The first signal pending for real thread tid (SIGKILL before any other),
// or SIGINT when none can be read: what a FUSE interrupt stands for.
int pending_signal(pid_t tid)
{
	unsigned long long pend = 0, blocked = 0;
	signals_of(tid, &pend, &blocked);
	if (pend & sigkill_bit)
		return SIGKILL;
	pend &= ~blocked;
	for (int s = 1; s <= KERNEL_NSIG; s++)
		if (pend & (1ULL << (s - 1)))
			return s;
	return SIGINT;
}

// Whether real thread tid is being killed: SIGKILL pending for it or its
// process (a fatal signal of the process becomes SIGKILL for every
// thread), or the thread gone.
bool being_killed(pid_t tid)
{
	unsigned long long pend, blocked;
	if (tid <= 0)
		return false;
	return !signals_of(tid, &pend, &blocked) || (pend & sigkill_bit);
}

// When process tgid started (clock ticks since boot), or 0 when it is
// gone: a process id with its start time names one process, also after the
// id is reused.
uint64_t start_time_of(pid_t tgid)
{
	std::ifstream stat("/proc/" + std::to_string(tgid) + "/stat");
	std::string line;
	if (!std::getline(stat, line))
		return 0;
	size_t at = line.rfind(')');
	if (at == std::string::npos)
		return 0;
	std::istringstream fields(line.substr(at + 2));
	std::string f;
	// Field 22 of stat; the fields after the command name begin at 3.
	for (int i = 3; i <= 22 && fields >> f; i++)
		if (i == 22)
			return strtoull(f.c_str(), nullptr, 10);
	return 0;
}

// ---- real-process records, one per calling process ----

struct rproc {
	struct process *p;
	int pidfd;
	int refs;  // requests running in it, under rp_lock
	bool dead; // its process ended: no new requests, freed at the last put
};

std::mutex rp_lock; // guards rp_map and every rproc's refs and dead
std::map<pid_t, rproc *> rp_map;

bool rp_exited(rproc *r)
{
	struct pollfd pfd = {r->pidfd, POLLIN, 0};
	return poll(&pfd, 1, 0) > 0;
}

void rp_free(rproc *r)
{
	plat_real_process_destroy(r->p);
	close(r->pidfd);
	delete r;
}

// Retires records whose process has ended. rp_lock held.
void rp_sweep_locked()
{
	for (auto it = rp_map.begin(); it != rp_map.end();) {
		rproc *r = it->second;
		if (!rp_exited(r)) {
			++it;
			continue;
		}
		it = rp_map.erase(it);
		r->dead = true;
		if (!r->refs)
			rp_free(r);
	}
}

// The record of process tgid with a reference, made on first use; null
// when the process is gone.
rproc *rp_get(const caller &c)
{
	std::lock_guard<std::mutex> g(rp_lock);
	auto it = rp_map.find(c.tgid);
	if (it != rp_map.end() && !rp_exited(it->second)) {
		it->second->refs++;
		return it->second;
	}
	// A new process (or one that reuses the id of an ended one).
	rp_sweep_locked();
	int pidfd = (int)syscall(SYS_pidfd_open, c.tgid, 0);
	if (pidfd < 0)
		return nullptr;
	struct process *p = plat_real_process_create(c.tgid, c.comm);
	if (!p) {
		close(pidfd);
		return nullptr;
	}
	auto *r = new rproc{p, pidfd, 1, false};
	rp_map[c.tgid] = r;
	lasterr_forget(c.tgid);
	return r;
}

void rp_put(rproc *r)
{
	std::lock_guard<std::mutex> g(rp_lock);
	if (--r->refs == 0 && r->dead)
		rp_free(r);
}

// ---- the worker's own process, for disk and snapshot-device I/O ----

// Room for a request widened to whole sectors at both ends.
const size_t io_buf_size = max_io + 2 * 4096;

struct io_proc {
	struct process *p = nullptr;
	char *buf = nullptr; // io_buf_size bytes of its registered memory
	~io_proc()
	{
		if (p) {
			plat_user_free(p, buf);
			plat_process_destroy(p);
		}
	}
};
thread_local io_proc tl_io;

io_proc *io_get()
{
	if (!tl_io.p) {
		tl_io.p = plat_process_create("trnd-io");
		if (tl_io.p)
			tl_io.buf = (char *)plat_user_alloc(tl_io.p, io_buf_size);
		if (tl_io.p && !tl_io.buf) {
			plat_process_destroy(tl_io.p);
			tl_io.p = nullptr;
		}
	}
	return tl_io.p ? &tl_io : nullptr;
}

// The worker's task stands for the caller in p for a scope.
struct standing {
	struct task_struct *task;
	pid_t was;
	uint64_t was_scope;
	standing(struct process *p, const caller &c)
	{
		task = plat_task_stand_for(p, c.tid, c.tgid, c.comm);
		was = tl_standing_tgid;
		was_scope = tl_standing_scope;
		tl_standing_tgid = c.tgid;
		tl_standing_scope = ++standing_scopes;
	}
	~standing()
	{
		tl_standing_tgid = was;
		tl_standing_scope = was_scope;
		flush_signals(task);
		plat_task_stand_down(worker_comm);
	}
};

// ---- the files ----

enum kind { k_ctl, k_disk, k_snap, k_devices, k_consumer, k_lasterror };

struct handle {
	kind k;
	std::string name;	     // for fs_open_files
	struct file *file = nullptr; // the platform's open file (control, disk, snapshot)
	std::string text;	     // DIR/devices as read at open
	caller opener;		     // who opened it: its release runs as that caller
	uint64_t opener_start = 0;   // when the opener's process started (start_time_of)
	int disk = -1;		     // disk and snapshot files: the device the sectors belong to
	uint64_t base = 0;	     // and the byte of that device where this file begins
	std::atomic<int> ops{0};     // requests running on it (in_op)
	// DIR/consumer: the process this handle registered with the holder, and
	// the generation it registered in (a registration counts only while
	// that generation lasts). Under consumer_mu.
	pid_t claim_tgid = 0;
	uint64_t claim_gen = 0;
	bool claimed = false;
	std::atomic<bool> revoked{false}; // its opener was killed: no more requests
	std::atomic<bool> put{false};	  // file has been put (by the release or the reaper)
};

// ---- the consumer claim of the change-record stream ----
// The driver's record queue is module-wide and a fetch takes records for
// good, so a consumer that keeps a history of the records must learn when
// anybody else took some. DIR/consumer reads "INSTANCE GEN HOLDER": the
// daemon's identity (new at each start), a generation counted from 0 that
// grows whenever the stream passes to another holder, and the holder's id
// (or "-"). Writing "ID\n" claims the stream for ID, and registers the
// writing process with it; a fetch by a process not registered with the
// holder passes the stream to "pid:TGID".
//
// consumer_mu guards everything below and every handle's claim fields. An
// outsider's fetch passes the stream to itself before it enters the driver,
// so a reader that sees the generation unchanged knows that no outsider can
// have taken a record before its read.
std::mutex consumer_mu;
std::string consumer_instance;
uint64_t consumer_gen = 0;
std::string consumer_holder = "-";
std::map<pid_t, int> consumer_procs; // processes registered with the holder: their handles

std::string consumer_text_locked()
{
	return consumer_instance + " " + std::to_string(consumer_gen) + " " + consumer_holder + "\n";
}

// A holder's id: 1 to 128 characters of [A-Za-z0-9._:-].
bool consumer_id_ok(const std::string &id)
{
	if (id.empty() || id.size() > 128)
		return false;
	for (char ch : id)
		if (!isalnum((unsigned char)ch) && ch != '.' && ch != '_' && ch != ':' && ch != '-')
			return false;
	return true;
}

// Handle h of process tgid claims the stream for id. consumer_mu held.
void consumer_claim_locked(handle *h, pid_t tgid, const std::string &id)
{
	if (id != consumer_holder) {
		consumer_gen++;
		consumer_holder = id;
		consumer_procs.clear();
	} else if (h->claimed && h->claim_gen == consumer_gen) {
		if (h->claim_tgid == tgid)
			return;
		if (--consumer_procs[h->claim_tgid] <= 0)
			consumer_procs.erase(h->claim_tgid);
	}
	consumer_procs[tgid]++;
	h->claimed = true;
	h->claim_tgid = tgid;
	h->claim_gen = consumer_gen;
}

// Ends h's registration. consumer_mu held.
void consumer_release_locked(handle *h)
{
	if (!h->claimed || h->claim_gen != consumer_gen)
		return;
	if (--consumer_procs[h->claim_tgid] <= 0)
		consumer_procs.erase(h->claim_tgid);
	h->claimed = false;
}

// Process tgid is about to fetch records. An outsider takes the stream over
// before it enters the driver, so that no reader of the claim can see the
// old generation once records may be in its hands; it then holds the stream
// itself (its later fetches pass nothing). consumer_mu held.
void consumer_fetching_locked(pid_t tgid)
{
	if (consumer_procs.count(tgid))
		return;
	consumer_gen++;
	consumer_holder = "pid:" + std::to_string(tgid);
	consumer_procs.clear();
	consumer_procs[tgid] = 1;
}

// A request on a handle. The kernel may send the release of a file while a
// worker still runs an earlier request of it (one whose caller was
// interrupted or killed): the release waits for the requests counted here,
// and frees the record only after a grace period, for a worker that has read
// its request from the channel but not yet counted it.
struct in_op {
	handle *h;
	explicit in_op(handle *h) : h(h) { h->ops++; }
	~in_op() { h->ops--; }
	// False once the handle was taken from its killed opener.
	bool usable() const { return !h->revoked.load(); }
};

// Waits (real time, at most ms) until no request runs on h.
bool ops_drained(handle *h, int ms)
{
	for (int i = 0; h->ops.load() > 0; i++) {
		if (i >= ms)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

struct retired_handle {
	std::chrono::steady_clock::time_point at;
	std::unique_ptr<handle> h;
};
std::mutex retired_mu;
std::deque<retired_handle> retired; // oldest first; freed at exit at the latest

// Frees handles released longer ago than the grace period, then keeps h.
void retire(handle *h)
{
	auto now = std::chrono::steady_clock::now();
	std::lock_guard<std::mutex> g(retired_mu);
	while (!retired.empty() && now - retired.front().at > std::chrono::seconds(60))
		retired.pop_front();
	retired.push_back({now, std::unique_ptr<handle>(h)});
}

// Open handles, for the reaper: from a successful open to the release.
std::mutex live_mu; // guards live
std::set<handle *> live;

// Puts h's platform file once, in the opener's name: the driver counts a
// snapshot device's closers by the name and process they opened it with.
void put_file(handle *h)
{
	if (!h->file || h->put.exchange(true))
		return;
	const caller &c = h->opener;
	if (h->k == k_ctl) {
		rproc *r = rp_get(c);
		struct process *p = r ? r->p : nullptr;
		io_proc *io = p ? nullptr : io_get();
		if (!p && io)
			p = io->p;
		if (p) {
			standing s(p, c);
			fput(h->file);
		} else {
			fput(h->file);
		}
		if (r)
			rp_put(r);
		return;
	}
	io_proc *io = io_get();
	if (io) {
		standing s(io->p, c);
		fput(h->file);
	} else {
		fput(h->file);
	}
}

// ---- part-sector writes: one read-modify-write of a sector range at a time ----

// Byte ranges of a device (a disk with its partitions, or a snapshot
// device) being written. A read-modify-write holds its whole sectors
// alone; whole-sector writes may overlap each other but not a
// read-modify-write, which would write their data back as it was.
struct range {
	int disk;
	uint64_t start, end; // bytes, whole sectors
	bool alone;
};
std::mutex ranges_mu;
std::condition_variable ranges_cv;
std::list<range> ranges;

bool ranges_clash(const range &a, const range &b)
{
	return a.disk == b.disk && a.start < b.end && b.start < a.end && (a.alone || b.alone);
}

struct range_lock {
	std::list<range>::iterator it;
	range_lock(int disk, uint64_t start, uint64_t end, bool alone)
	{
		range me{disk, start, end, alone};
		std::unique_lock<std::mutex> g(ranges_mu);
		ranges_cv.wait(g, [&] {
			for (const range &o : ranges)
				if (ranges_clash(me, o))
					return false;
			return true;
		});
		it = ranges.insert(ranges.end(), me);
	}
	~range_lock()
	{
		{
			std::lock_guard<std::mutex> g(ranges_mu);
			ranges.erase(it);
		}
		ranges_cv.notify_all();
	}
};

bool snap_exists(int n, dev_t *dev);

// ---- control commands in the workers: shares, killed callers, owners ----

// A control command while it runs.
struct command {
	caller c;
	unsigned cmd = 0;
	int session = 0;		    // a lend: the session it serves
	struct task_struct *task = nullptr; // while it runs in the driver
	bool killed = false;		    // its caller is being killed (told once)
};

// Who started a session: members may stop only their own.
struct owner {
	uid_t uid;
	pid_t tgid;
};

std::mutex cmd_lock; // guards commands, per_tgid, per_uid, owners and the reaper's state
std::list<command *> commands;
std::map<pid_t, int> per_tgid;
std::map<uid_t, int> per_uid;
std::map<int, owner> owners; // by session id
std::condition_variable reaper_cv;
bool reaper_stop = false;
bool reaper_kick = false;
std::thread reaper;
std::map<pid_t, std::chrono::steady_clock::time_point> reaped; // killed processes seen, when last reaped

const char *command_name(unsigned cmd)
{
	switch (cmd) {
	case IOCTL_GET_CHANGED_RECORDS:
	case IOCTL_GET_CHANGED_RECORDS_V2:
		return "change-record fetch";
	case IOCTL_RUN_IO_THREAD:
		return "lend";
	case IOCTL_THREAD_WAIT_TIMEOUT:
		return "thread wait";
	case IOCTL_START_TN2:
		return "start";
	case IOCTL_STOP_TN:
		return "stop";
	case IOCTL_NO_THREAD_SHUTDOWN:
		return "no-thread shutdown";
	case IOCTL_UNLOAD:
		return "unload";
	case IOCTL_LIST_LOCKS:
		return "lock listing";
	default:
		return "command";
	}
}

// Counts cm in, or 0 past a share: EAGAIN, logged (rate-limited).
int command_enter(command *cm)
{
	const limits &l = st.lim;
	const caller &c = cm->c;
	const char *why = nullptr;
	int held;
	{
		std::lock_guard<std::mutex> g(cmd_lock);
		held = per_tgid[c.tgid];
		if ((int)commands.size() >= l.commands)
			why = "every worker for commands is taken";
		else if (held >= l.per_process)
			why = "the process has its share of workers";
		else if (!privileged(c) && per_uid[c.uid] >= l.per_uid)
			why = "the uid has its share of workers", held = per_uid[c.uid];
		if (!why) {
			commands.push_back(cm);
			per_tgid[c.tgid]++;
			per_uid[c.uid]++;
			return 0;
		}
		if (!per_tgid[c.tgid])
			per_tgid.erase(c.tgid);
	}
	log_refusal(c.uid, "refused (EAGAIN): %s by uid %u, pid %d (%s): %s (%d held)", command_name(cm->cmd),
		    (unsigned)c.uid, (int)c.tgid, c.comm, why, held);
	return EAGAIN;
}

void command_leave(command *cm)
{
	std::lock_guard<std::mutex> g(cmd_lock);
	commands.remove(cm);
	if (--per_tgid[cm->c.tgid] <= 0)
		per_tgid.erase(cm->c.tgid);
	if (--per_uid[cm->c.uid] <= 0)
		per_uid.erase(cm->c.uid);
}

// Whether caller c may stop session id: its starter's uid, root or the
// daemon's. A session whose starter is not known (started before it was
// recorded) is root's.
bool may_stop(const caller &c, int id)
{
	if (privileged(c) || !snap_exists(id, nullptr))
		return true;
	std::lock_guard<std::mutex> g(cmd_lock);
	auto it = owners.find(id);
	return it != owners.end() && it->second.uid == c.uid;
}

// The daemon's own stop of session id, for a killed agent whose lent
// threads would otherwise stay in it: the stop ends their lends, and the
// agent's backing files stay where they are. Runs in the reaper.
void stop_for_killed(int id, pid_t tgid)
{
	io_proc *io = io_get();
	if (!io)
		return;
	caller self;
	self.tid = (pid_t)syscall(SYS_gettid);
	self.tgid = getpid();
	snprintf(self.comm, sizeof(self.comm), "trnd");
	standing s(io->p, self);
	struct file *ctl = plat_open_path(TRN_CTL_PATH, O_RDWR, 0);
	if (IS_ERR(ctl)) {
		tlog("cannot stop trn%d for killed pid %d: no control device (%ld)", id, (int)tgid, PTR_ERR(ctl));
		return;
	}
	auto *req = (struct snap_shot_request *)io->buf;
	memset(req, 0, sizeof(*req));
	req->id = id;
	long r = ctl->f_op->unlocked_ioctl(ctl, IOCTL_STOP_TN, (unsigned long)req);
	req->backing_file[sizeof(req->backing_file) - 1] = 0;
	if (r == 0)
		tlog("stopped trn%d: pid %d was killed inside its lend; its backing files stay (%s)", id, (int)tgid,
		     req->backing_file[0] ? req->backing_file : "no name recorded");
	else
		tlog("cannot stop trn%d for killed pid %d (result %ld); its lent threads stay", id, (int)tgid, r);
	fput(ctl);
}

// What a killed process leaves: its snapshot-device and disk handles are
// put (the kernel releases them only once its blocked requests end), then
// the sessions its lends serve are stopped, which ends those lends.
void reap(pid_t tgid)
{
	std::vector<handle *> hs;
	uint64_t started = start_time_of(tgid);
	{
		std::lock_guard<std::mutex> g(live_mu);
		for (handle *h : live)
			if (h->opener.tgid == tgid && started && h->opener_start == started &&
			    (h->k == k_snap || h->k == k_disk) && !h->revoked.exchange(true))
				hs.push_back(h);
	}
	for (handle *h : hs) {
		if (!ops_drained(h, 10000)) {
			tlog("a request of killed pid %d on %s does not end; its handle stays", (int)tgid,
			     h->file->f_path.dentry->d_name);
			continue;
		}
		tlog("released %s of killed pid %d (%s)", h->file->f_path.dentry->d_name, (int)tgid,
		     h->opener.comm);
		put_file(h);
	}
	std::set<int> ids;
	{
		std::lock_guard<std::mutex> g(cmd_lock);
		for (command *cm : commands)
			if (cm->c.tgid == tgid && cm->cmd == IOCTL_RUN_IO_THREAD && cm->session > 0)
				ids.insert(cm->session);
	}
	for (int id : ids)
		stop_for_killed(id, tgid);
}

// The reaper: finds callers being killed inside their commands (a FUSE
// interrupt wakes it; it also looks twice a second, since a caller
// interrupted before gets no second interrupt), makes their waits end and
// reaps their processes; tells the counts of folded refusals.
void reaper_run()
{
	std::unique_lock<std::mutex> g(cmd_lock);
	while (!reaper_stop) {
		reaper_cv.wait_for(g, std::chrono::milliseconds(500), [] { return reaper_stop || reaper_kick; });
		reaper_kick = false;
		if (reaper_stop)
			break;
		std::vector<std::pair<pid_t, pid_t>> look; // tid, tgid of commands not yet known killed
		for (command *cm : commands)
			if (!cm->killed)
				look.push_back({cm->c.tid, cm->c.tgid});
		g.unlock();
		refusals_tick();
		std::set<pid_t> killed_tids;
		for (auto &t : look)
			if (being_killed(t.first))
				killed_tids.insert(t.first);
		g.lock();
		auto now = std::chrono::steady_clock::now();
		std::set<pid_t> to_reap;
		std::set<pid_t> lending;
		for (command *cm : commands) {
			if (killed_tids.count(cm->c.tid) && !cm->killed) {
				cm->killed = true;
				if (cm->task)
					send_sig(SIGKILL, cm->task, 0);
			}
			if (cm->killed && cm->cmd == IOCTL_RUN_IO_THREAD)
				lending.insert(cm->c.tgid);
		}
		for (pid_t tgid : lending) {
			auto it = reaped.find(tgid);
			if (it == reaped.end() || now - it->second > std::chrono::seconds(5)) {
				reaped[tgid] = now;
				to_reap.insert(tgid);
			}
		}
		for (auto it = reaped.begin(); it != reaped.end();)
			it = lending.count(it->first) ? std::next(it) : reaped.erase(it);
		if (to_reap.empty())
			continue;
		g.unlock();
		for (pid_t tgid : to_reap)
			reap(tgid);
		g.lock();
	}
}

struct node {
	fuse_ino_t ino = 0;
	kind k = k_ctl;
	std::string name;     // for messages
	std::string dev_node; // platform node opened
	uint64_t bytes = 0;
};

// The snapshot device number N's node in the platform, or false.
bool snap_exists(int n, dev_t *dev)
{
	umode_t mode;
	dev_t d;
	if (n < 1 || n > snap_max || plat_lookup_node(("/dev/trn" + std::to_string(n)).c_str(), &mode, &d))
		return false;
	if (dev)
		*dev = d;
	return true;
}

uint64_t snap_bytes(dev_t dev)
{
	struct block_device *b = bdget(dev);
	if (!b)
		return 0;
	uint64_t n = (uint64_t)bdev_nr_sects(b) << SECTOR_SHIFT;
	bdput(b);
	return n;
}

bool node_of(fuse_ino_t ino, node *n)
{
	n->ino = ino;
	if (ino == ino_ctl) {
		*n = {ino, k_ctl, "trndriver", "/dev/trndriver", 0};
		return true;
	}
	if (ino == ino_devices) {
		*n = {ino, k_devices, "devices", "", fs_devices_text().size()};
		return true;
	}
	if (ino == ino_lasterror) {
		*n = {ino, k_lasterror, "lasterror", "", 0};
		return true;
	}
	if (ino == ino_consumer) {
		std::lock_guard<std::mutex> g(consumer_mu);
		*n = {ino, k_consumer, "consumer", "", consumer_text_locked().size()};
		return true;
	}
	if (ino >= ino_disk0 && ino < ino_disk0 + st.files->size()) {
		const disk_file &f = (*st.files)[ino - ino_disk0];
		*n = {ino, k_disk, "disks/" + f.name, f.node, f.bytes};
		return true;
	}
	if (ino > ino_snap0 && ino <= ino_snap0 + snap_max) {
		int id = (int)(ino - ino_snap0);
		dev_t dev;
		if (!snap_exists(id, &dev))
			return false;
		*n = {ino, k_snap, "trn" + std::to_string(id), "/dev/trn" + std::to_string(id),
		      snap_bytes(dev)};
		return true;
	}
	return false;
}

void fill_attr(fuse_ino_t ino, struct stat *a)
{
	memset(a, 0, sizeof(*a));
	a->st_ino = ino;
	a->st_uid = st.uid;
	a->st_gid = getegid();
	a->st_nlink = 1;
	a->st_blksize = 4096;
	a->st_atim = a->st_mtim = a->st_ctim = st.start;
	if (ino == ino_root || ino == ino_disks) {
		a->st_mode = S_IFDIR | 0755;
		a->st_nlink = 2;
		return;
	}
	node n;
	if (!node_of(ino, &n))
		return;
	a->st_size = (off_t)n.bytes;
	a->st_blocks = (blkcnt_t)(n.bytes / 512);
	switch (n.k) {
	case k_ctl:
	case k_consumer:
		a->st_mode = S_IFREG | 0600;
		break;
	case k_devices:
	case k_lasterror:
		a->st_mode = S_IFREG | 0444;
		break;
	default:
		a->st_mode = S_IFREG | 0660;
		break;
	}
}

bool ino_exists(fuse_ino_t ino)
{
	node n;
	return ino == ino_root || ino == ino_disks || node_of(ino, &n);
}

void reply_entry(fuse_req_t req, fuse_ino_t ino)
{
	struct fuse_entry_param e;
	memset(&e, 0, sizeof(e));
	e.ino = ino;
	// Snapshot devices come and go, DIR/devices changes: nothing is cached.
	e.attr_timeout = 0;
	e.entry_timeout = 0;
	fill_attr(ino, &e.attr);
	fuse_reply_entry(req, &e);
}

void op_init(void *userdata, struct fuse_conn_info *conn)
{
	conn->max_write = max_io;
	conn->max_read = max_io;
	conn->want &= ~FUSE_CAP_SPLICE_READ;
}

// The name of a node for messages: "/", "disks", "disks/sda1", "trn1".
std::string name_of(fuse_ino_t ino)
{
	node n;
	if (ino == ino_root)
		return "/";
	if (ino == ino_disks)
		return "disks";
	return node_of(ino, &n) ? n.name : "inode " + std::to_string(ino);
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	op_guard busy;
	caller c = caller_of(req);
	if (!allowed(req, c, "lookup", name)) {
		fuse_reply_err(req, EACCES);
		return;
	}
	fuse_ino_t ino = 0;
	if (parent == ino_root) {
		if (!strcmp(name, "trndriver"))
			ino = ino_ctl;
		else if (!strcmp(name, "disks"))
			ino = ino_disks;
		else if (!strcmp(name, "devices"))
			ino = ino_devices;
		else if (!strcmp(name, "consumer"))
			ino = ino_consumer;
		else if (!strcmp(name, "lasterror"))
			ino = ino_lasterror;
		else if (!strncmp(name, "trn", 3) && name[3] >= '1' && name[3] <= '9') {
			char *end;
			long n = strtol(name + 3, &end, 10);
			if (!*end && snap_exists((int)n, nullptr))
				ino = ino_snap0 + n;
		}
	} else if (parent == ino_disks) {
		for (size_t i = 0; i < st.files->size(); i++)
			if ((*st.files)[i].name == name)
				ino = ino_disk0 + i;
	}
	if (!ino) {
		fuse_reply_err(req, ENOENT);
		return;
	}
	reply_entry(req, ino);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
	op_guard busy;
	caller c = caller_of(req);
	if (!allowed(req, c, "getattr", name_of(ino))) {
		fuse_reply_err(req, EACCES);
		return;
	}
	if (!ino_exists(ino)) {
		fuse_reply_err(req, ENOENT);
		return;
	}
	struct stat a;
	fill_attr(ino, &a);
	fuse_reply_attr(req, &a, 0);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi)
{
	op_guard busy;
	caller c = caller_of(req);
	if (!allowed(req, c, "readdir", name_of(ino))) {
		fuse_reply_err(req, EACCES);
		return;
	}
	std::vector<std::pair<std::string, fuse_ino_t>> ents = {{".", ino}, {"..", ino_root}};
	if (ino == ino_root) {
		ents.push_back({"trndriver", ino_ctl});
		ents.push_back({"disks", ino_disks});
		ents.push_back({"devices", ino_devices});
		ents.push_back({"consumer", ino_consumer});
		ents.push_back({"lasterror", ino_lasterror});
		for (int n = 1; n <= snap_max; n++)
			if (snap_exists(n, nullptr))
				ents.push_back({"trn" + std::to_string(n), ino_snap0 + n});
	} else if (ino == ino_disks) {
		for (size_t i = 0; i < st.files->size(); i++)
			ents.push_back({(*st.files)[i].name, ino_disk0 + i});
	} else {
		fuse_reply_err(req, ENOTDIR);
		return;
	}
	std::string buf;
	for (size_t i = (size_t)off; i < ents.size(); i++) {
		struct stat a;
		memset(&a, 0, sizeof(a));
		a.st_ino = ents[i].second;
		a.st_mode = (ents[i].second == ino_root || ents[i].second == ino_disks) ? S_IFDIR : S_IFREG;
		size_t need = fuse_add_direntry(req, nullptr, 0, ents[i].first.c_str(), &a, (off_t)(i + 1));
		if (buf.size() + need > size)
			break;
		size_t at = buf.size();
		buf.resize(at + need);
		fuse_add_direntry(req, &buf[at], need, ents[i].first.c_str(), &a, (off_t)(i + 1));
	}
	fuse_reply_buf(req, buf.data(), buf.size());
}

void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
	op_guard busy;
	node n;
	if (ino == ino_root || ino == ino_disks) {
		fuse_reply_err(req, EISDIR);
		return;
	}
	if (!node_of(ino, &n)) {
		fuse_reply_err(req, ENOENT);
		return;
	}
	caller c = caller_of(req);
	if (!allowed(req, c, "open", n.name)) {
		fuse_reply_err(req, EACCES);
		return;
	}
	auto *h = new handle{n.k};
	h->name = n.name;
	h->opener = c;
	h->opener_start = start_time_of(c.tgid);
	if (n.k == k_disk) {
		h->disk = st.file_disk[ino - ino_disk0];
		h->base = st.file_base[ino - ino_disk0];
	} else if (n.k == k_snap) {
		h->disk = (int)ino; // a device of its own
	}
	if (n.k == k_devices) {
		if ((fi->flags & O_ACCMODE) != O_RDONLY) {
			delete h;
			fuse_reply_err(req, EACCES);
			return;
		}
		h->text = fs_devices_text();
	} else if (n.k == k_lasterror) {
		if ((fi->flags & O_ACCMODE) != O_RDONLY) {
			delete h;
			fuse_reply_err(req, EACCES);
			return;
		}
		h->text = lasterr_take(c.tgid);
	} else if (n.k == k_consumer) {
		// Nothing of the platform: the claim lives in the daemon.
	} else if (n.k == k_ctl) {
		// The control device's open runs in the caller's task.
		rproc *r = rp_get(c);
		if (!r) {
			delete h;
			fuse_reply_err(req, ESRCH);
			return;
		}
		{
			standing s(r->p, c);
			h->file = plat_open_path(n.dev_node.c_str(), fi->flags & O_ACCMODE, 0);
		}
		rp_put(r);
	} else {
		io_proc *io = io_get();
		if (!io) {
			delete h;
			fuse_reply_err(req, ENOMEM);
			return;
		}
		standing s(io->p, c);
		h->file = plat_open_path(n.dev_node.c_str(), fi->flags & O_ACCMODE, 0);
	}
	if (IS_ERR(h->file)) {
		int err = (int)-PTR_ERR(h->file);
		delete h;
		fuse_reply_err(req, err);
		return;
	}
	fi->fh = (uint64_t)(uintptr_t)h;
	fi->direct_io = 1;
	fi->keep_cache = 0;
	fi->nonseekable = n.k == k_ctl;
	st.handles++;
	{
		std::lock_guard<std::mutex> g(live_mu);
		live.insert(h);
	}
	if (fuse_reply_open(req, fi) == -ENOENT) {
		// The caller was interrupted and is gone: nobody will release it.
		{
			std::lock_guard<std::mutex> g(live_mu);
			live.erase(h);
		}
		put_file(h);
		delete h;
		st.handles--;
	}
}

void op_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
	op_guard busy;
	auto *h = (handle *)(uintptr_t)fi->fh;
	{
		std::lock_guard<std::mutex> g(live_mu);
		live.erase(h);
	}
	while (h->ops.load() > 0)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	if (h->k == k_consumer) {
		std::lock_guard<std::mutex> g(consumer_mu);
		consumer_release_locked(h);
	}
	// The last reference runs the device's release as the task that opened
	// it (the kernel sends the release later, from any task, under any
	// name); the reaper may have put it already.
	put_file(h);
	retire(h);
	st.handles--;
	fuse_reply_err(req, 0);
}

int io_result(ssize_t r)
{
	return r >= 0 ? 0 : (int)-r;
}

// The caller of a request on handle h when the access rule lets it in and
// the handle is still its opener's; otherwise false, the request answered.
bool may_use(fuse_req_t req, const in_op &op, const caller &c, const char *what)
{
	handle *h = op.h;
	if (!permitted(req, c) &&
	    !allowed(req, c, what,
		     h->file		   ? std::string(h->file->f_path.dentry->d_name)
		     : h->k == k_devices   ? "devices"
		     : h->k == k_consumer  ? "consumer"
		     : h->k == k_lasterror ? "lasterror"
					   : "trndriver")) {
		fuse_reply_err(req, EACCES);
		return false;
	}
	if (!op.usable()) {
		fuse_reply_err(req, EIO);
		return false;
	}
	return true;
}

// The worker's process for disk and snapshot I/O, or null with the request
// answered.
io_proc *io_for(fuse_req_t req)
{
	io_proc *io = io_get();
	if (!io)
		fuse_reply_err(req, ENOMEM);
	return io;
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi)
{
	op_guard busy;
	auto *h = (handle *)(uintptr_t)fi->fh;
	in_op op(h);
	caller c = caller_of(req);
	if (!may_use(req, op, c, "read"))
		return;
	if (h->k == k_devices || h->k == k_lasterror) {
		size_t at = off < 0 ? 0 : std::min((size_t)off, h->text.size());
		fuse_reply_buf(req, h->text.data() + at, std::min(size, h->text.size() - at));
		return;
	}
	if (h->k == k_consumer) {
		std::lock_guard<std::mutex> g(consumer_mu);
		std::string text = consumer_text_locked();
		size_t at = off < 0 ? 0 : std::min((size_t)off, text.size());
		fuse_reply_buf(req, text.data() + at, std::min(size, text.size() - at));
		return;
	}
	if (h->k == k_ctl) {
		fuse_reply_buf(req, nullptr, 0);
		return;
	}
	io_proc *io = io_for(req);
	if (!io)
		return;
	// Devices move whole sectors: the range is widened to them and the
	// caller gets its part.
	size = std::min(size, max_io);
	loff_t start = off & ~(loff_t)511;
	size_t len = (size_t)(((off + (loff_t)size + 511) & ~(loff_t)511) - start);
	ssize_t r;
	{
		standing s(io->p, c);
		loff_t pos = start;
		r = h->file->f_op->read(h->file, io->buf, len, &pos);
	}
	size_t skip = (size_t)(off - start);
	if (r < 0)
		fuse_reply_err(req, io_result(r));
	else if ((size_t)r <= skip)
		fuse_reply_buf(req, nullptr, 0);
	else
		fuse_reply_buf(req, io->buf + skip, std::min(size, (size_t)r - skip));
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off,
	      struct fuse_file_info *fi)
{
	op_guard busy;
	auto *h = (handle *)(uintptr_t)fi->fh;
	in_op op(h);
	caller c = caller_of(req);
	if (!may_use(req, op, c, "write"))
		return;
	if (h->k == k_devices || h->k == k_lasterror) {
		fuse_reply_err(req, EBADF);
		return;
	}
	if (h->k == k_ctl) {
		fuse_reply_write(req, 0);
		return;
	}
	if (h->k == k_consumer) {
		std::string id(buf, size);
		if (id.empty() || id.back() != '\n' || !consumer_id_ok(id.substr(0, id.size() - 1))) {
			fuse_reply_err(req, EINVAL);
			return;
		}
		id.pop_back();
		std::lock_guard<std::mutex> g(consumer_mu);
		consumer_claim_locked(h, c.tgid, id);
		tlog("change records claimed by %s (pid %d, generation %llu)", id.c_str(), (int)c.tgid,
		     (unsigned long long)consumer_gen);
		fuse_reply_write(req, size);
		return;
	}
	io_proc *io = io_for(req);
	if (!io)
		return;
	ssize_t r;
	{
		standing s(io->p, c);
		if (!(off & 511) && !(size & 511)) {
			// The request's data is user memory of the worker's process
			// while the write runs; a part-sector write of these sectors
			// waits for it.
			range_lock rl(h->disk, h->base + (uint64_t)off, h->base + (uint64_t)off + size, false);
			int err = size ? plat_user_register(io->p, (void *)buf, size) : 0;
			if (err) {
				r = err;
			} else {
				loff_t pos = off;
				r = h->file->f_op->write(h->file, buf, size, &pos);
				if (size)
					plat_user_unregister(io->p, (void *)buf);
			}
		} else {
			// Part sectors: read the whole sectors, lay the data over them,
			// write them back, with no other write of them in between
			// (through this file or another over the same sectors).
			size = std::min(size, max_io);
			loff_t start = off & ~(loff_t)511;
			size_t len = (size_t)(((off + (loff_t)size + 511) & ~(loff_t)511) - start);
			range_lock rl(h->disk, h->base + (uint64_t)start, h->base + (uint64_t)start + len, true);
			loff_t pos = start;
			r = h->file->f_op->read(h->file, io->buf, len, &pos);
			if (r == (ssize_t)len) {
				memcpy(io->buf + (off - start), buf, size);
				pos = start;
				r = h->file->f_op->write(h->file, io->buf, len, &pos);
				r = r == (ssize_t)len ? (ssize_t)size : r < 0 ? r : -EIO;
			} else if (r >= 0) {
				r = -ENOSPC; // beyond the end of the device
			}
		}
	}
	if (r < 0)
		fuse_reply_err(req, io_result(r));
	else
		fuse_reply_write(req, (size_t)r);
}

void op_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
	fuse_reply_err(req, 0);
}

void op_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info *fi)
{
	op_guard busy;
	auto *h = (handle *)(uintptr_t)fi->fh;
	in_op op(h);
	caller c = caller_of(req);
	if (!may_use(req, op, c, "fsync"))
		return;
	if (h->k != k_disk && h->k != k_snap) {
		fuse_reply_err(req, 0);
		return;
	}
	io_proc *io = io_for(req);
	if (!io)
		return;
	int r;
	{
		// A flush request to the device.
		standing s(io->p, c);
		r = h->file->f_op->fsync ? h->file->f_op->fsync(h->file, 0, LLONG_MAX, datasync) : 0;
	}
	fuse_reply_err(req, r < 0 ? -r : 0);
}

// What an interrupted command's task is sent.
struct intr {
	struct task_struct *task;
	pid_t tid;
};

void on_interrupt(fuse_req_t req, void *data)
{
	auto *in = (intr *)data;
	int sig = pending_signal(in->tid);
	send_sig(sig, in->task, 0);
	if (sig == SIGKILL) {
		// A lend ignores it: the reaper ends it.
		{
			std::lock_guard<std::mutex> g(cmd_lock);
			reaper_kick = true;
		}
		reaper_cv.notify_one();
	}
}

// The kernel's result rule: a negative result is an error number, the
// kernel-internal restart codes become EINTR.
int errno_of(long r)
{
	long e = -r;
	if (e >= 512 && e <= 516)
		return EINTR;
	return e > 0 && e < 512 ? (int)e : EIO;
}

// Change records the driver handed to a caller that never got them (its
// reply failed, or it is being killed): the change stream has a gap, so
// change tracking is marked broken as the driver does for a failed copy.
void records_lost(handle *h, const caller &c, long n, int reply)
{
	tlog("change records lost: %ld fetched by pid %d (%s) did not reach it (%s); change tracking marked "
	     "broken",
	     n, (int)c.tgid, c.comm, reply < 0 ? strerror(-reply) : "it is being killed");
	io_proc *io = io_get();
	if (!io) {
		tlog("cannot mark change tracking broken: no memory");
		return;
	}
	standing s(io->p, c);
	h->file->f_op->unlocked_ioctl(h->file, IOCTL_ERROR_CTS, 0);
}

void op_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *arg, struct fuse_file_info *fi,
	      unsigned flags, const void *in_buf, size_t in_bufsz, size_t out_bufsz)
{
	op_guard busy;
	auto *h = (handle *)(uintptr_t)fi->fh;
	in_op op(h);
	caller c = caller_of(req);
	if (!may_use(req, op, c, "ioctl"))
		return;
	// The driver has no 32-bit entry; disk and snapshot files no ioctls.
	if ((flags & FUSE_IOCTL_COMPAT) || h->k != k_ctl) {
		fuse_reply_err(req, ENOTTY);
		return;
	}
	// What affects every user's sessions is root's and the daemon's. These
	// refusals are EACCES, as the access rule's: EPERM is what the driver's
	// own -1 results become.
	if (!privileged(c) && (cmd == IOCTL_UNLOAD || cmd == IOCTL_LIST_LOCKS)) {
		log_refusal(c.uid, "refused: %s by uid %u, pid %d (%s): root's or the daemon's", command_name(cmd),
			    (unsigned)c.uid, (int)c.tgid, c.comm);
		fuse_reply_err(req, EACCES);
		return;
	}
	command cm;
	cm.c = c;
	cm.cmd = cmd;
	int e = command_enter(&cm);
	if (e) {
		fuse_reply_err(req, e);
		return;
	}
	rproc *r = rp_get(c);
	if (!r) {
		command_leave(&cm);
		fuse_reply_err(req, ESRCH);
		return;
	}
	long res;
	{
		standing s(r->p, c);
		int32_t id = 0;
		bool stops = cmd == IOCTL_STOP_TN || cmd == IOCTL_NO_THREAD_SHUTDOWN;
		if (stops && copy_from_user(&id, (const void __user *)arg, sizeof(id)))
			id = 0;
		if (cmd == IOCTL_RUN_IO_THREAD) {
			struct qx_thread_info ti;
			if (!copy_from_user(&ti, (const void __user *)arg, sizeof(ti)))
				cm.session = ti.session_id;
		}
		if (stops && !may_stop(c, id)) {
			log_refusal(c.uid, "refused: %s of trn%d by uid %u, pid %d (%s): not its session",
				    command_name(cmd), (int)id, (unsigned)c.uid, (int)c.tgid, c.comm);
			res = -EACCES;
		} else {
			intr in = {s.task, c.tid};
			{
				std::lock_guard<std::mutex> g(cmd_lock);
				cm.task = s.task;
			}
			if (cmd == IOCTL_GET_CHANGED_RECORDS || cmd == IOCTL_GET_CHANGED_RECORDS_V2) {
				std::lock_guard<std::mutex> g(consumer_mu);
				consumer_fetching_locked(c.tgid);
			}
			fuse_req_interrupt_func(req, on_interrupt, &in);
			res = h->file->f_op->unlocked_ioctl(h->file, cmd, (unsigned long)arg);
			// No interrupt reaches the task once this returns.
			fuse_req_interrupt_func(req, nullptr, nullptr);
			{
				std::lock_guard<std::mutex> g(cmd_lock);
				cm.task = nullptr;
			}
		}
		if (cmd == IOCTL_START_TN2 && res == 0 &&
		    !copy_from_user(&id, (const void __user *)arg, sizeof(id)) && id > 0) {
			std::lock_guard<std::mutex> g(cmd_lock);
			owners[id] = owner{c.uid, c.tgid};
		}
	}
	rp_put(r);
	command_leave(&cm);
	if (cmd == IOCTL_START_TN2 || cmd == IOCTL_STOP_TN || cmd == IOCTL_NO_THREAD_SHUTDOWN ||
	    cmd == IOCTL_UNLOAD) {
		// Owners of sessions that are gone are forgotten.
		std::lock_guard<std::mutex> g(cmd_lock);
		for (auto it = owners.begin(); it != owners.end();)
			it = snap_exists(it->first, nullptr) ? std::next(it) : owners.erase(it);
	}
	if (res < 0) {
		fuse_reply_err(req, errno_of(res));
		return;
	}
	int reply = fuse_reply_ioctl(req, (int)res, nullptr, 0);
	bool fetch = cmd == IOCTL_GET_CHANGED_RECORDS || cmd == IOCTL_GET_CHANGED_RECORDS_V2;
	if (fetch && res > 0 && (reply < 0 || being_killed(c.tid)))
		records_lost(h, c, res, reply);
}

const struct fuse_lowlevel_ops ops = [] {
	struct fuse_lowlevel_ops o;
	memset(&o, 0, sizeof(o));
	o.init = op_init;
	o.lookup = op_lookup;
	o.getattr = op_getattr;
	o.readdir = op_readdir;
	o.open = op_open;
	o.release = op_release;
	o.read = op_read;
	o.write = op_write;
	o.flush = op_flush;
	o.fsync = op_fsync;
	o.ioctl = op_ioctl;
	return o;
}();

} // namespace

void fs_log_line(int level, const char *text, size_t len)
{
	pid_t tgid = tl_standing_tgid;
	if (!tgid || level > LOGLEVEL_ERR)
		return;
	while (len && (text[len - 1] == '\n' || text[len - 1] == '\r'))
		len--;
	std::lock_guard<std::mutex> g(lasterr_mu);
	if (!lasterr.count(tgid)) {
		lasterr_order.push_back(tgid);
		while (lasterr_order.size() > lasterr_max) {
			lasterr.erase(lasterr_order.front());
			lasterr_order.pop_front();
		}
	}
	lasterr_entry &e = lasterr[tgid];
	if (e.scope != tl_standing_scope) {
		e.scope = tl_standing_scope;
		e.text.clear();
	}
	if (e.text.size() + len + 2 <= lasterr_bytes)
		e.text += (e.text.empty() ? "" : "; ") + std::string(text, len);
}

bool fs_flush_can_run(const char *what)
{
	int free = st.lim.workers - st.busy.load();
	if (free >= 1)
		return true;
	tlog("not starting %s: no FUSE worker is free to serve its writes (%d of %d busy)", what, st.busy.load(),
	     st.lim.workers);
	return false;
}

long fs_open_handles()
{
	return st.handles.load();
}

std::vector<open_file> fs_open_files()
{
	std::vector<open_file> out;
	std::lock_guard<std::mutex> g(live_mu);
	for (handle *h : live)
		if ((h->k == k_disk || h->k == k_snap) && !h->put.load())
			out.push_back({h->name, h->opener.tgid, h->opener.comm});
	return out;
}

std::string fs_devices_text()
{
	std::ostringstream os;
	for (const disk_file &f : *st.files) {
		std::string loop = loop_of(f.path, nullptr);
		os << f.name << " " << MAJOR(f.dev) << ":" << MINOR(f.dev) << " " << f.bytes << " "
		   << (loop.empty() ? "-" : loop) << "\n";
	}
	for (int n = 1; n <= snap_max; n++) {
		dev_t dev;
		if (!snap_exists(n, &dev))
			continue;
		std::string loop = loop_of(st.opt.mount + "/trn" + std::to_string(n), nullptr);
		os << "trn" << n << " " << MAJOR(dev) << ":" << MINOR(dev) << " " << snap_bytes(dev) << " "
		   << (loop.empty() ? "-" : loop) << "\n";
	}
	return os.str();
}

bool fs_start(const options &opt, std::vector<disk_file> *files, std::string *err)
{
	st.opt = opt;
	st.files = files;
	st.uid = geteuid();
	st.lim = make_limits();
	// Disk files in the order main makes them: each disk, then its
	// partitions from 1 MiB on.
	st.file_disk.clear();
	st.file_base.clear();
	for (size_t d = 0; d < opt.disks.size(); d++) {
		st.file_disk.push_back((int)d);
		st.file_base.push_back(0);
		uint64_t at = 1 << 20;
		for (uint64_t p : opt.disks[d].parts) {
			st.file_disk.push_back((int)d);
			st.file_base.push_back(at);
			at += p;
		}
	}
	if (st.file_disk.size() != files->size()) {
		*err = "the disk files do not match the disks";
		return false;
	}
	clock_gettime(CLOCK_REALTIME, &st.start);
	{
		unsigned char rnd[16];
		if (getrandom(rnd, sizeof(rnd), 0) != (ssize_t)sizeof(rnd)) {
			*err = std::string("cannot draw the daemon's identity: ") + strerror(errno);
			return false;
		}
		char hex[33];
		for (size_t i = 0; i < sizeof(rnd); i++)
			snprintf(hex + 2 * i, 3, "%02x", rnd[i]);
		std::lock_guard<std::mutex> g(consumer_mu);
		consumer_instance = hex;
		consumer_gen = 0;
		consumer_holder = "-";
		consumer_procs.clear();
	}
	std::vector<std::string> argv = {"trnd", "-o",
					 "allow_other,fsname=trnd,subtype=trnd,max_read=1048576"};
	std::vector<char *> args;
	for (auto &a : argv)
		args.push_back(a.data());
	struct fuse_args fa = FUSE_ARGS_INIT((int)args.size(), args.data());
	st.se = fuse_session_new(&fa, &ops, sizeof(ops), nullptr);
	fuse_opt_free_args(&fa);
	if (!st.se) {
		*err = "cannot create the FUSE session";
		return false;
	}
	if (fuse_session_mount(st.se, opt.mount.c_str())) {
		*err = "cannot mount " + opt.mount + " (is /dev/fuse there?)";
		fuse_session_destroy(st.se);
		st.se = nullptr;
		return false;
	}
	{
		std::lock_guard<std::mutex> g(cmd_lock);
		reaper_stop = false;
	}
	reaper = std::thread(reaper_run);
	st.loop = std::thread([] {
		struct fuse_loop_config *cfg = fuse_loop_cfg_create();
		fuse_loop_cfg_set_max_threads(cfg, st.lim.workers);
		// Idle workers stay: each carries a platform task and process.
		fuse_loop_cfg_set_idle_threads(cfg, st.lim.workers);
		fuse_session_loop_mt(st.se, cfg);
		fuse_loop_cfg_destroy(cfg);
	});
	return true;
}

void fs_stop()
{
	if (!st.se)
		return;
	fuse_session_exit(st.se);
	// Unmounting ends the connection: the workers' reads of /dev/fuse
	// fail and the loop returns; only then is the descriptor closed. A
	// daemon that may not unmount leaves it to libfuse (fusermount3).
	if (umount2(st.opt.mount.c_str(), MNT_DETACH) == 0) {
		if (st.loop.joinable())
			st.loop.join();
		fuse_session_unmount(st.se);
	} else {
		fuse_session_unmount(st.se);
		if (st.loop.joinable())
			st.loop.join();
	}
	fuse_session_destroy(st.se);
	st.se = nullptr;
	{
		std::lock_guard<std::mutex> g(cmd_lock);
		reaper_stop = true;
	}
	reaper_cv.notify_one();
	if (reaper.joinable())
		reaper.join();
	refusals_tick();
	std::lock_guard<std::mutex> g(rp_lock);
	for (auto &e : rp_map)
		if (!e.second->refs)
			rp_free(e.second);
	rp_map.clear();
}

} // namespace trnd
