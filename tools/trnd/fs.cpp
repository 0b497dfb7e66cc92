// The FUSE file system of trnd: DIR/trndriver, DIR/disks/*, DIR/trnN and
// DIR/devices.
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
#include <fuse3/fuse_lowlevel.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <deque>
#include <set>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/blkdev.h"
#include "platform/fs.h"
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
// Enough workers that lent I/O threads (64 per session, 16 sessions), which
// stay inside their command, never starve the requests of the disks.
const int max_workers = 64 * 16 + 128;
// Snapshot devices trn1 .. trn254.
const int snap_max = 254;

enum : fuse_ino_t {
	ino_root = FUSE_ROOT_ID,
	ino_ctl = 2,
	ino_disks = 3,
	ino_devices = 4,
	ino_disk0 = 100,  // + index of the disk file
	ino_snap0 = 1000, // + N of trnN
};

const char *const worker_comm = "trnd-fuse";

struct fs_state {
	options opt;
	std::vector<disk_file> *files = nullptr;
	uid_t uid = 0;
	struct fuse_session *se = nullptr;
	std::thread loop;
	std::atomic<long> handles{0};
	struct timespec start; // every file's times: agents tell daemons apart by the root's
};
fs_state st;

// ---- callers ----

struct caller {
	pid_t tid = 0, tgid = 0;
	uid_t uid = 0;
	gid_t gid = 0;
	char comm[TASK_COMM_LEN] = "?";
};

caller caller_of(fuse_req_t req)
{
	caller c;
	const struct fuse_ctx *ctx = fuse_req_ctx(req);
	c.tid = c.tgid = ctx->pid;
	c.uid = ctx->uid;
	c.gid = ctx->gid;
	if (c.tid <= 0)
		return c;
	std::string base = "/proc/" + std::to_string(c.tid);
	std::ifstream status(base + "/status");
	for (std::string line; std::getline(status, line);)
		if (line.compare(0, 5, "Tgid:") == 0) {
			c.tgid = atoi(line.c_str() + 5);
			break;
		}
	std::ifstream cf(base + "/comm");
	std::string comm;
	if (std::getline(cf, comm))
		snprintf(c.comm, sizeof(c.comm), "%s", comm.c_str());
	return c;
}

// The access rule: root, the daemon's uid, and members of --allow-gid.
bool allowed(fuse_req_t req, const caller &c, const char *what, const std::string &name)
{
	if (c.uid == 0 || c.uid == st.uid)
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
	tlog("access denied: %s of %s by uid %u gid %u, pid %d (%s)", what, name.c_str(), (unsigned)c.uid,
	     (unsigned)c.gid, (int)c.tgid, c.comm);
	return false;
}

// The first signal pending for real thread tid (SIGKILL before any other),
// or SIGINT when none can be read: what a FUSE interrupt stands for.
int pending_signal(pid_t tid)
{
	std::ifstream status("/proc/" + std::to_string(tid) + "/status");
	unsigned long long pend = 0, blocked = 0;
	for (std::string line; std::getline(status, line);) {
		if (line.compare(0, 7, "SigPnd:") == 0 || line.compare(0, 7, "ShdPnd:") == 0)
			pend |= strtoull(line.c_str() + 7, nullptr, 16);
		else if (line.compare(0, 7, "SigBlk:") == 0)
			blocked = strtoull(line.c_str() + 7, nullptr, 16);
	}
	if (pend & (1ULL << (SIGKILL - 1)))
		return SIGKILL;
	pend &= ~blocked;
	for (int s = 1; s <= KERNEL_NSIG; s++)
		if (pend & (1ULL << (s - 1)))
			return s;
	return SIGINT;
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
	standing(struct process *p, const caller &c) { task = plat_task_stand_for(p, c.tid, c.tgid, c.comm); }
	~standing()
	{
		flush_signals(task);
		plat_task_stand_down(worker_comm);
	}
};

// ---- the files ----

enum kind { k_ctl, k_disk, k_snap, k_devices };

struct handle {
	kind k;
	std::string name;	     // for fs_open_files
	struct file *file = nullptr; // the platform's open file (control, disk, snapshot)
	std::string text;	     // DIR/devices as read at open
	caller opener;		     // who opened it
	std::atomic<int> ops{0};     // requests running on it (in_op)
};

// A request on a handle. The kernel may send the release of a file while a
// worker still runs an earlier request of it (one whose caller was
// interrupted or killed): the release waits for the requests counted here,
// and frees the record only after a grace period, for a worker that has read
// its request from the channel but not yet counted it.
struct in_op {
	handle *h;
	explicit in_op(handle *h) : h(h) { h->ops++; }
	~in_op() { h->ops--; }
};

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

std::mutex open_mu;
std::set<handle *> open_set; // handles between open and release, under open_mu

void track(handle *h, bool opened)
{
	std::lock_guard<std::mutex> g(open_mu);
	if (opened)
		open_set.insert(h);
	else
		open_set.erase(h);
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
		a->st_mode = S_IFREG | 0600;
		break;
	case k_devices:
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

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	fuse_ino_t ino = 0;
	if (parent == ino_root) {
		if (!strcmp(name, "trndriver"))
			ino = ino_ctl;
		else if (!strcmp(name, "disks"))
			ino = ino_disks;
		else if (!strcmp(name, "devices"))
			ino = ino_devices;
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
	std::vector<std::pair<std::string, fuse_ino_t>> ents = {{".", ino}, {"..", ino_root}};
	if (ino == ino_root) {
		ents.push_back({"trndriver", ino_ctl});
		ents.push_back({"disks", ino_disks});
		ents.push_back({"devices", ino_devices});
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
	if (n.k == k_devices) {
		if ((fi->flags & O_ACCMODE) != O_RDONLY) {
			delete h;
			fuse_reply_err(req, EACCES);
			return;
		}
		h->text = fs_devices_text();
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
	track(h, true);
	if (fuse_reply_open(req, fi) == -ENOENT) {
		// The caller was interrupted and is gone: nobody will release it.
		track(h, false);
		if (h->file)
			fput(h->file);
		delete h;
		st.handles--;
	}
}

void op_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
	auto *h = (handle *)(uintptr_t)fi->fh;
	while (h->ops.load() > 0)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	if (h->file) {
		// The last reference runs the device's release in the closing task;
		// a thread that has ended meanwhile is known by what it was at open.
		caller c = caller_of(req);
		if (!strcmp(c.comm, "?") && c.tid == h->opener.tid)
			c = h->opener;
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
		} else {
			io_proc *io = io_get();
			if (io) {
				standing s(io->p, c);
				fput(h->file);
			} else {
				fput(h->file);
			}
		}
	}
	track(h, false);
	retire(h);
	st.handles--;
	fuse_reply_err(req, 0);
}

int io_result(ssize_t r)
{
	return r >= 0 ? 0 : (int)-r;
}

// The worker for a read or write (what) of a disk file by caller c, when
// the access rule lets c in; otherwise null, the request answered.
io_proc *io_for(fuse_req_t req, handle *h, const caller &c, const char *what)
{
	if (!allowed(req, c, what, h->file->f_path.dentry->d_name)) {
		fuse_reply_err(req, EACCES);
		return nullptr;
	}
	io_proc *io = io_get();
	if (!io)
		fuse_reply_err(req, ENOMEM);
	return io;
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi)
{
	auto *h = (handle *)(uintptr_t)fi->fh;
	in_op op(h);
	if (h->k == k_devices) {
		size_t at = off < 0 ? 0 : std::min((size_t)off, h->text.size());
		fuse_reply_buf(req, h->text.data() + at, std::min(size, h->text.size() - at));
		return;
	}
	if (h->k == k_ctl) {
		fuse_reply_buf(req, nullptr, 0);
		return;
	}
	caller c = caller_of(req);
	io_proc *io = io_for(req, h, c, "read");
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
	auto *h = (handle *)(uintptr_t)fi->fh;
	in_op op(h);
	if (h->k == k_devices) {
		fuse_reply_err(req, EBADF);
		return;
	}
	if (h->k == k_ctl) {
		fuse_reply_write(req, 0);
		return;
	}
	caller c = caller_of(req);
	io_proc *io = io_for(req, h, c, "write");
	if (!io)
		return;
	ssize_t r;
	{
		standing s(io->p, c);
		if (!(off & 511) && !(size & 511)) {
			// The request's data is user memory of the worker's process
			// while the write runs.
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
			// write them back.
			size = std::min(size, max_io);
			loff_t start = off & ~(loff_t)511;
			size_t len = (size_t)(((off + (loff_t)size + 511) & ~(loff_t)511) - start);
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
	auto *h = (handle *)(uintptr_t)fi->fh;
	in_op op(h);
	if (h->k != k_disk && h->k != k_snap) {
		fuse_reply_err(req, 0);
		return;
	}
	caller c = caller_of(req);
	io_proc *io = io_get();
	if (!io) {
		fuse_reply_err(req, ENOMEM);
		return;
	}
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
	send_sig(pending_signal(in->tid), in->task, 0);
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

void op_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *arg, struct fuse_file_info *fi,
	      unsigned flags, const void *in_buf, size_t in_bufsz, size_t out_bufsz)
{
	auto *h = (handle *)(uintptr_t)fi->fh;
	in_op op(h);
	// The driver has no 32-bit entry; disk and snapshot files no ioctls.
	if ((flags & FUSE_IOCTL_COMPAT) || h->k != k_ctl) {
		fuse_reply_err(req, ENOTTY);
		return;
	}
	caller c = caller_of(req);
	if (!allowed(req, c, "ioctl", "trndriver")) {
		fuse_reply_err(req, EACCES);
		return;
	}
	rproc *r = rp_get(c);
	if (!r) {
		fuse_reply_err(req, ESRCH);
		return;
	}
	long res;
	{
		standing s(r->p, c);
		intr in = {s.task, c.tid};
		fuse_req_interrupt_func(req, on_interrupt, &in);
		res = h->file->f_op->unlocked_ioctl(h->file, cmd, (unsigned long)arg);
		// No interrupt reaches the task once this returns.
		fuse_req_interrupt_func(req, nullptr, nullptr);
	}
	rp_put(r);
	if (res < 0)
		fuse_reply_err(req, errno_of(res));
	else
		fuse_reply_ioctl(req, (int)res, nullptr, 0);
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

long fs_open_handles()
{
	return st.handles.load();
}

std::vector<open_file> fs_open_files()
{
	std::vector<open_file> out;
	std::lock_guard<std::mutex> g(open_mu);
	for (handle *h : open_set)
		if (h->k == k_disk || h->k == k_snap)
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
	clock_gettime(CLOCK_REALTIME, &st.start);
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
	st.loop = std::thread([] {
		struct fuse_loop_config *cfg = fuse_loop_cfg_create();
		fuse_loop_cfg_set_max_threads(cfg, max_workers);
		// Idle workers stay: each carries a platform task and process.
		fuse_loop_cfg_set_idle_threads(cfg, max_workers);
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
	std::lock_guard<std::mutex> g(rp_lock);
	for (auto &e : rp_map)
		if (!e.second->refs)
			rp_free(e.second);
	rp_map.clear();
}

} // namespace trnd
