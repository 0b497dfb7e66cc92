// libFuzzer harness of the control interface: each input is decoded into a
// sequence of operations an agent (or a hostile user) can issue against the
// loaded module through the syscall surface: every command code and unknown
// ones with records of arbitrary bytes at valid, unmapped, partly mapped and
// read-only addresses, session starts and stops, lent I/O threads, origin
// writes, snapshot reads and writes, change-record fetches and unblocks.
//
// After each input every session is stopped and every lender must return,
// with no context violation. The module is loaded once and kept across
// inputs while it proves itself idle after each (no session, no
// change-tracking session or record, no snapshot device or opener, no
// intercepted disk or saved entry, no lent thread, no control handle, no
// copy page, no pending unblock or listing, the origin queue's own
// function back) and every live counter of the platform is at its value
// right after the load: a leak is found by the input that made it. An
// input that leaves the module otherwise (a change-tracking session, an
// unload command), and every FZ_RELOAD_EVERY inputs, the module is unloaded,
// which must succeed with every live counter back at its value before the
// load, and loaded afresh for the next. Any of these failing aborts, so
// libFuzzer keeps the input. Every wait is bounded (real time): a hang
// aborts too.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "control/trn.h"
#include "control/trndriver.h"
#include "control/watchdog.h"
#include "cow/changes.h"
#include "intercept/mrf.h"
#include "platform/drivers/memdisk.h"
#include "platform/drivers/simplefs.h"
#include "platform/live.h"
#include "platform/module.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/sync.h"
#include "platform/syscalls.h"
#include "platform/uaccess.h"
#include "session/cts.h"
#include "snapshot/clone.h"

namespace
{

#define FZ_DISK "fza"
#define FZ_MAJOR 8
#define FZ_FIRST_MINOR 0
#define FZ_PART_START 2048
#define FZ_PART_SECTS 16384 // 8 MiB: 128 chunks
#define FZ_MAX_OPS 48
#define FZ_MAX_LENDERS 8 // lent threads and fetchers of one input
#define FZ_USER_LEN (64 * 1024)
#define FZ_RO_LEN 16384
#define FZ_REC_MAX ((int)sizeof(struct snap_shot_request))
#define FZ_RELOAD_EVERY 200 // inputs a loaded module serves at most

// Real-time bounds: an input's operations, a lender's return after the stops.
int hang_ms()
{
	return getenv("FUZZ_HANG_MS") ? atoi(getenv("FUZZ_HANG_MS")) : 30000;
}

// FUZZ_TRACE=1 prints every command and its result (to read what an input does).
bool tracing()
{
	static bool t = getenv("FUZZ_TRACE") != nullptr;
	return t;
}

long fz_ioctl(int fd, unsigned int code, unsigned long arg)
{
	long ret = sys_ioctl(fd, code, arg);
	if (tracing())
		fprintf(stderr, "  ioctl(%d, %#x, %#lx) = %ld errno %d\n", fd, code, arg, ret,
			ret < 0 ? errno : 0);
	return ret;
}

const unsigned int kCodes[] = {
    IOCTL_START_TN,
    IOCTL_STOP_TN,
    IOCTL_GET_TN_LIST,
    IOCTL_GET_TN_DEV,
    IOCTL_GET_DEV_PATH,
    IOCTL_GET_BACKING_FILE,
    IOCTL_GET_SESSION_ERROR,
    IOCTL_GET_CHANGED_RECORDS,
    IOCTL_UNBLOCK_CHANGE_RECORDS,
    IOCTL_LIST_LOCKS,
    IOCTL_GET_VERSION,
    IOCTL_GET_TN_LIST2,
    IOCTL_GET_TN_LIST_COUNT,
    IOCTL_UNLOAD,
    IOCTL_ERROR_CTS,
    IOCTL_SET_COW_FILE,
    IOCTL_START_TN2,
    IOCTL_RUN_IO_THREAD,
    IOCTL_THREAD_WAIT_TIMEOUT,
    IOCTL_NO_THREAD_SHUTDOWN,
    IOCTL_GET_CHANGED_RECORDS_V2,
};
const int kNumCodes = (int)(sizeof(kCodes) / sizeof(kCodes[0]));

// Reads the input front to back; past its end every value is 0.
struct reader {
	const uint8_t *p;
	size_t n;
	bool empty() const { return n == 0; }
	uint8_t u8()
	{
		if (!n)
			return 0;
		n--;
		return *p++;
	}
	uint16_t u16() { return (uint16_t)(u8() | (u8() << 8)); }
	uint32_t u32() { return (uint32_t)u16() | ((uint32_t)u16() << 16); }
	uint64_t u64() { return (uint64_t)u32() | ((uint64_t)u32() << 32); }
	// A count that is mostly small, sometimes an edge.
	int32_t count()
	{
		static const int32_t edges[] = {
		    0, 1, 2, 3, 8, 64, -1, -2, 0x7fffffff, (int32_t)0x80000000, 1 << 20, 4096};
		uint8_t b = u8();
		if (b < 0x80)
			return b & 0x1f;
		if (b < 0xf0)
			return edges[b % (sizeof(edges) / sizeof(edges[0]))];
		return (int32_t)u32();
	}
};

struct harness {
	struct memdisk *md = nullptr;
	struct super_block *sb = nullptr;
	struct process *agent = nullptr;
	std::string dir;
	dev_t part = 0;
	make_request_fn *own_mrf = nullptr; // the origin queue's own function
	bool loaded = false;
	long served = 0;	      // inputs since the load
	struct plat_live before_load; // live counters without the module
	struct plat_live idle;	      // with the module loaded and idle
};
harness H;

// A lent thread or a fetcher: its record, its backing file, whether its command returned.
struct lender {
	struct qx_thread_info ti;
	int fd_mode; // 0 a file it opens, 1 a closed number, 2 the control device, 3 as decoded
	std::string path;
	uint8_t addr_mode;
	uint32_t addr_arg;
	std::atomic<bool> done{false};
	struct plat_thread *thread = nullptr;
};

// The state of one input, in the agent's first thread.
struct run {
	reader in;
	int ctl = -1;
	unsigned char *ubuf = nullptr;	// FZ_USER_LEN bytes of user memory
	unsigned char *robuf = nullptr; // FZ_RO_LEN read-only bytes of user memory
	unsigned char unmapped[256];	// host memory the process does not have
	std::vector<int> ids;		// ids the starts returned
	std::vector<lender *> lenders;
	long ops = 0;
	int file = -1; // a host file of the process, opened on first use
	int open_file()
	{
		if (file < 0)
			file = sys_open((H.dir + "/cf").c_str(), O_RDWR | O_CREAT, 0644);
		return file;
	}
};

// A user address for a record of len bytes, per mode: the record's bytes are
// placed there when the memory is the process's.
uint64_t place(run &r, uint8_t mode, uint32_t arg, const void *rec, size_t len)
{
	switch (mode % 8) {
	case 0:
	default:
		memcpy(r.ubuf, rec, len < FZ_USER_LEN ? len : FZ_USER_LEN);
		return (uint64_t)(unsigned long)r.ubuf;
	case 1: { // partly mapped: the record runs past the end of the block
		size_t in = 1 + arg % (len ? len : 1);
		if (in > FZ_USER_LEN)
			in = FZ_USER_LEN;
		unsigned char *at = r.ubuf + FZ_USER_LEN - in;
		memcpy(at, rec, in);
		return (uint64_t)(unsigned long)at;
	}
	case 2: // read-only: readable, every write-back faults
		plat_user_protect(H.agent, r.robuf, false);
		memcpy(r.robuf, rec, len < FZ_RO_LEN ? len : FZ_RO_LEN);
		plat_user_protect(H.agent, r.robuf, true);
		return (uint64_t)(unsigned long)r.robuf;
	case 3: // host memory the process never registered
		return (uint64_t)(unsigned long)r.unmapped;
	case 4:
		return 0;
	case 5:
		return arg & 0xfff;
	case 6: // a wild address, perhaps in the block
		return ((uint64_t)arg << 12) ^ (uint64_t)(unsigned long)r.ubuf;
	case 7: // just below the block: its tail is mapped
		return (uint64_t)(unsigned long)r.ubuf - (arg % 64);
	}
}

// A session id: one a start returned, a stale one, or a decoded number.
int32_t pick_id(run &r)
{
	uint8_t b = r.in.u8();
	if (b < 0xc0 && !r.ids.empty())
		return r.ids[b % r.ids.size()];
	if (b < 0xe0)
		return (int32_t)(b & 0xf);
	return (int32_t)r.in.u32();
}

// A start request on the fuzz partition (or, by the decoded bits, on a
// number beside it) into a heap record the caller frees.
struct snap_shot_request *start_request(run &r)
{
	auto *req = (struct snap_shot_request *)calloc(1, sizeof(struct snap_shot_request));
	uint8_t sel = r.in.u8();
	req->major = (int32_t)MAJOR(H.part);
	req->minor = (int32_t)MINOR(H.part);
	if (sel & 1)
		req->major +=
		    (int32_t)(r.in.u8() % 3 == 0 ? 4096 : (r.in.u8() % 2 ? -4096 : (int32_t)r.in.u16()));
	if (sel & 2)
		req->minor = (int32_t)r.in.u32();
	req->mode = (int32_t)(r.in.u8() & 7);
	if (sel & 4)
		req->mode = (int32_t)r.in.u32();
	snprintf(req->backing_file, sizeof(req->backing_file), "%s/b", H.dir.c_str());
	if (sel & 8) // no terminator anywhere in the strings
		memset(req->backing_file, 'a', sizeof(req->backing_file));
	if (sel & 16)
		memset(req->device_name, 'n', sizeof(req->device_name));
	if (sel & 32)
		memset(req->device_path, 'p', sizeof(req->device_path));
	if (sel & 64)
		req->bfree = r.in.u64();
	if (sel & 128) {
		uint8_t k = r.in.u8();
		if (k % 3 == 0) // the snapshot devices' own major (121)
			req->major = 121;
		else if (k % 3 == 1) // the backing file of a running session, by its driver-made name
			snprintf(req->backing_file, sizeof(req->backing_file), "%s/b.cow_trn%d",
				 H.dir.c_str(), (int)(k >> 2) % 4);
		else // a backing file of its own name, so that many sessions may run
			snprintf(req->backing_file, sizeof(req->backing_file), "%s/b%d", H.dir.c_str(),
				 (int)(k >> 2));
	}
	return req;
}

void note_id(run &r, long ret, uint64_t uaddr, bool valid)
{
	if (ret == 0 && valid) {
		int32_t id = ((struct snap_shot_request *)(unsigned long)uaddr)->id;
		if (r.ids.size() < 32)
			r.ids.push_back(id);
	}
}

void lender_main(void *arg)
{
	auto *l = (lender *)arg;
	int fd = -1;
	if (l->fd_mode == 0) {
		fd = sys_open(l->path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
		l->ti.file_fd = fd;
	} else if (l->fd_mode == 1) {
		l->ti.file_fd = 999;
	} else if (l->fd_mode == 2) {
		fd = sys_open(TRN_CTL_PATH, O_RDWR);
		l->ti.file_fd = fd;
	}
	size_t blen =
	    l->ti.buffer_size > 0 && l->ti.buffer_size <= (1 << 20) ? (size_t)l->ti.buffer_size : 4096;
	void *buf = sys_user_alloc(blen);
	auto *rec = (struct qx_thread_info *)sys_user_alloc(sizeof(struct qx_thread_info));
	if (l->addr_mode % 4 == 0)
		l->ti.user_addr = (uint64_t)(unsigned long)buf;
	else if (l->addr_mode % 4 == 1) // the buffer's tail is unmapped
		l->ti.user_addr = (uint64_t)(unsigned long)buf + blen / 2;
	else if (l->addr_mode % 4 == 2)
		l->ti.user_addr = l->addr_arg;
	if (buf && rec) {
		*rec = l->ti;
		int ctl = sys_open(TRN_CTL_PATH, O_RDWR);
		if (ctl >= 0) {
			fz_ioctl(ctl, IOCTL_RUN_IO_THREAD, (unsigned long)rec);
			sys_close(ctl);
		}
	}
	sys_user_free(rec);
	sys_user_free(buf);
	if (fd >= 0)
		sys_close(fd);
	l->done = true;
}

// Gives a lent thread or fetcher a moment to get into the driver: until its
// command returned or it sleeps there (attached and waiting for work, or
// waiting for records), at most ms milliseconds.
void settle(lender *l, int ms)
{
	struct task_struct *t = plat_thread_task(l->thread);
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (!l->done && std::chrono::steady_clock::now() < end) {
		if (__atomic_load_n(&t->state, __ATOMIC_ACQUIRE) != TASK_RUNNING)
			return;
		std::this_thread::sleep_for(std::chrono::microseconds(20));
	}
}

void op_lend(run &r)
{
	if (r.lenders.size() >= FZ_MAX_LENDERS)
		return;
	auto *l = new lender;
	memset(&l->ti, 0, sizeof(l->ti));
	l->ti.id = (int32_t)r.in.u8();
	l->ti.session_id = pick_id(r);
	static const int32_t sizes[] = {65536, 4096, 0, -1, 65535, 1 << 20, 131072, 512};
	uint8_t s = r.in.u8();
	l->ti.buffer_size = s < 0xf0 ? sizes[s % 8] : (int32_t)r.in.u32();
	uint8_t f = r.in.u8();
	l->fd_mode = f % 4;
	if (l->fd_mode == 3)
		l->ti.file_fd = (int32_t)r.in.u32();
	l->addr_mode = r.in.u8();
	l->addr_arg = r.in.u32();
	l->path = H.dir + "/t" + std::to_string(r.lenders.size());
	l->thread = plat_thread_start(H.agent, lender_main, l, "fz_lend");
	if (!l->thread) {
		delete l;
		return;
	}
	r.lenders.push_back(l);
	settle(l, 20);
}

// A fetch command on a record already placed at ua, in a thread of its own.
void raw_fetch_main(void *arg)
{
	auto *l = (lender *)arg;
	int ctl = sys_open(TRN_CTL_PATH, O_RDWR);
	if (ctl >= 0) {
		fz_ioctl(ctl, (unsigned int)l->ti.id, (unsigned long)l->ti.user_addr);
		sys_close(ctl);
	}
	l->done = true;
}

void op_raw_fetch(run &r, unsigned int code, uint64_t ua)
{
	if (r.lenders.size() >= FZ_MAX_LENDERS)
		return;
	auto *l = new lender;
	memset(&l->ti, 0, sizeof(l->ti));
	l->ti.id = (int32_t)code;
	l->ti.user_addr = ua;
	l->thread = plat_thread_start(H.agent, raw_fetch_main, l, "fz_fetch");
	if (!l->thread) {
		delete l;
		return;
	}
	r.lenders.push_back(l);
	settle(l, 5);
}

// Any command: a code from the table or decoded, its record from a
// template or raw bytes, patched by the input, at an address by mode.
void op_ioctl(run &r)
{
	uint8_t c = r.in.u8();
	unsigned int code = c < 0xf0 ? kCodes[c % kNumCodes] : r.in.u32();
	if (c >= 0xf0 && c < 0xf8) // a table code with its size or type bits changed
		code = kCodes[r.in.u8() % kNumCodes] ^ (1U << (r.in.u8() % 32));
	std::vector<unsigned char> rec(FZ_REC_MAX, 0);
	uint8_t tmpl = r.in.u8();
	if (tmpl & 1) {
		struct snap_shot_request *req = start_request(r);
		memcpy(rec.data(), req, sizeof(*req));
		free(req);
	}
	// First field: an id or a size.
	if (tmpl & 2) {
		int32_t v = (tmpl & 4) ? r.in.count() : pick_id(r);
		memcpy(rec.data(), &v, sizeof(v));
	}
	// An open descriptor of the process (offset 4 of set_cow_file), by kind.
	if (tmpl & 16) {
		int32_t fd = (tmpl & 32) ? r.open_file() : r.ctl;
		memcpy(rec.data() + 4, &fd, sizeof(fd));
	}
	// Embedded addresses: listing (offset 8), fetch (16), lend buffer (16).
	size_t rec_len = TRN_IOC_SIZE(code) ? TRN_IOC_SIZE(code) : 32;
	if (code == IOCTL_GET_TN_LIST2 || code == IOCTL_GET_CHANGED_RECORDS ||
	    code == IOCTL_GET_CHANGED_RECORDS_V2 || code == IOCTL_RUN_IO_THREAD || (tmpl & 8)) {
		uint8_t em = r.in.u8();
		uint32_t ea = r.in.u32();
		uint64_t inner;
		// The embedded target sits in the second half of the user block.
		if (em % 8 == 0)
			inner = (uint64_t)(unsigned long)(r.ubuf + FZ_USER_LEN / 2);
		else if (em % 8 == 1)
			inner = (uint64_t)(unsigned long)(r.ubuf + FZ_USER_LEN - (ea % 256));
		else if (em % 8 == 2)
			inner = (uint64_t)(unsigned long)r.robuf;
		else if (em % 8 == 3)
			inner = (uint64_t)(unsigned long)r.unmapped;
		else
			inner = em % 8 == 4 ? 0 : ((uint64_t)ea | ((uint64_t)r.in.u8() << 40));
		size_t off = (code == IOCTL_GET_TN_LIST2) ? 8 : 16;
		memcpy(rec.data() + off, &inner, sizeof(inner));
	}
	// Patches: raw bytes at decoded offsets.
	int np = r.in.u8() % 8;
	for (int i = 0; i < np; i++) {
		size_t off = r.in.u16() % rec.size();
		int len = r.in.u8() % 16;
		for (int k = 0; k < len && off + k < rec.size(); k++)
			rec[off + k] = r.in.u8();
	}
	uint8_t mode = r.in.u8();
	uint32_t arg = r.in.u32();
	uint64_t ua = place(r, mode, arg, rec.data(), rec_len > rec.size() ? rec.size() : rec_len);
	if (code == IOCTL_RUN_IO_THREAD)
		return op_lend(r); // a lend in this thread would hold the input: lent threads do it
	if (code == IOCTL_GET_CHANGED_RECORDS || code == IOCTL_GET_CHANGED_RECORDS_V2)
		return op_raw_fetch(r, code, ua); // it may wait for records: in a thread of its own
	long ret = fz_ioctl(r.ctl, code, (unsigned long)ua);
	if ((code == IOCTL_START_TN2) && mode % 8 == 0)
		note_id(r, ret, ua, true);
	if (code == IOCTL_UNLOAD && ret == 0)
		r.ids.clear();
}

void op_start(run &r)
{
	struct snap_shot_request *req = start_request(r);
	auto *u = (struct snap_shot_request *)r.ubuf;
	memcpy(u, req, sizeof(*req));
	free(req);
	long ret = fz_ioctl(r.ctl, IOCTL_START_TN2, (unsigned long)u);
	note_id(r, ret, (unsigned long)u, true);
}

void op_stop(run &r)
{
	auto *u = (struct snap_shot_request *)r.ubuf;
	memset(u, 0, sizeof(*u));
	u->id = pick_id(r);
	fz_ioctl(r.ctl, IOCTL_STOP_TN, (unsigned long)u);
}

// A write to the origin partition through its device node (the interception
// sees it), from the user block or, by mode, from a faulting buffer.
void op_origin_write(run &r)
{
	int fd = sys_open("/dev/" FZ_DISK "1", O_RDWR);
	if (fd < 0)
		return;
	off_t sector = (off_t)(r.in.u16() % (FZ_PART_SECTS + 16));
	size_t len = (size_t)(1 + r.in.u8() % 64) * 512; // up to 32 KiB
	memset(r.ubuf, r.in.u8(), len);
	long ret = sys_pwrite(fd, r.ubuf, len, sector * 512);
	if (tracing())
		fprintf(stderr, "  origin write at sector %lld, %zu bytes = %ld\n", (long long)sector, len,
			ret);
	sys_close(fd);
}

// A read or write of a snapshot device, into or from a buffer by mode.
void op_snap_io(run &r)
{
	int32_t id = pick_id(r);
	uint8_t how = r.in.u8();
	std::string path = "/dev/trn" + std::to_string(id);
	int fd = sys_open(path.c_str(), (how & 1) ? O_RDWR : O_RDONLY);
	if (fd < 0)
		return;
	off_t off = (off_t)(r.in.u16() % (FZ_PART_SECTS + 16)) * 512;
	if (how & 2)
		off += r.in.u8(); // unaligned
	size_t len = (size_t)(1 + r.in.u8() % 128) * 512;
	if (how & 4)
		len = r.in.u16();
	void *buf = r.ubuf;
	switch ((how >> 3) % 4) {
	case 1:
		buf = r.robuf;
		if (len > FZ_RO_LEN)
			len = FZ_RO_LEN;
		break;
	case 2:
		buf = r.ubuf + FZ_USER_LEN - 512; // the rest is unmapped
		break;
	case 3:
		buf = r.unmapped;
		break;
	}
	if (len > FZ_USER_LEN)
		len = FZ_USER_LEN;
	long ret = (how & 1) ? sys_pwrite(fd, buf, len, off) : sys_pread(fd, buf, len, off);
	if (tracing())
		fprintf(stderr, "  %s %s at %lld, %zu bytes = %ld errno %d\n", (how & 1) ? "write" : "read",
			path.c_str(), (long long)off, len, ret, ret < 0 ? errno : 0);
	sys_close(fd);
}

// A fetch of change records in a thread of its own: it waits until enough
// records are queued or an unblock comes. Its request record and its array
// at addresses by mode, in user memory it allocates.
void fetcher_main(void *arg)
{
	auto *l = (lender *)arg;
	auto *mem = (unsigned char *)sys_user_alloc(8192);
	auto *ro = (unsigned char *)sys_user_alloc(4096);
	int ctl = sys_open(TRN_CTL_PATH, O_RDWR);
	if (mem && ro && ctl >= 0) {
		struct change_recrod_request_v2 crr;
		memset(&crr, 0, sizeof(crr));
		crr.size = l->ti.buffer_size;
		crr.tracking = l->ti.id;
		uint8_t m = (uint8_t)(l->addr_mode >> 2);
		crr.cru = (struct change_record_usr_v2 *)(m % 5 == 0   ? (void *)(mem + 4096)
							  : m % 5 == 1 ? (void *)(mem + 8192 - 40)
							  : m % 5 == 2 ? (void *)ro
							  : m % 5 == 3 ? (void *)(unsigned long)l->addr_arg
								       : (void *)mem);
		unsigned char *at =
		    l->addr_mode % 4 == 1 ? mem + 8192 - 12 : (l->addr_mode % 4 == 2 ? ro : mem);
		memcpy(at, &crr, at == mem + 8192 - 12 ? 12 : sizeof(crr));
		plat_user_protect(H.agent, ro, true);
		unsigned long ua = l->addr_mode % 4 == 3 ? (unsigned long)l->addr_arg : (unsigned long)at;
		fz_ioctl(ctl, l->fd_mode ? IOCTL_GET_CHANGED_RECORDS_V2 : IOCTL_GET_CHANGED_RECORDS, ua);
		plat_user_protect(H.agent, ro, false);
	}
	if (ctl >= 0)
		sys_close(ctl);
	sys_user_free(ro);
	sys_user_free(mem);
	l->done = true;
}

void op_fetch(run &r)
{
	if (r.lenders.size() >= FZ_MAX_LENDERS)
		return;
	auto *l = new lender;
	memset(&l->ti, 0, sizeof(l->ti));
	l->fd_mode = r.in.u8() & 1;
	l->ti.buffer_size = r.in.count();
	l->ti.id = (int32_t)r.in.u8();
	l->addr_mode = r.in.u8();
	l->addr_arg = r.in.u32();
	l->thread = plat_thread_start(H.agent, fetcher_main, l, "fz_fetch");
	if (!l->thread) {
		delete l;
		return;
	}
	r.lenders.push_back(l);
	settle(l, 5);
}

void op_unblock(run &r)
{
	fz_ioctl(r.ctl, IOCTL_UNBLOCK_CHANGE_RECORDS, 0);
}

// Closes the control device (the last close ends change tracking) and opens it again.
void op_reopen(run &r)
{
	if (r.ctl >= 0)
		sys_close(r.ctl);
	r.ctl = sys_open(TRN_CTL_PATH, O_RDWR);
}

// Stops every session the driver lists (bounded).
void stop_all(run &r)
{
	for (int round = 0; round < 8; round++) {
		auto *cnt = (int32_t *)r.ubuf;
		*cnt = 0;
		if (fz_ioctl(r.ctl, IOCTL_GET_TN_LIST_COUNT, (unsigned long)cnt) != 0 || *cnt <= 0)
			return;
		int n = *cnt > 32 ? 32 : *cnt;
		auto *lr = (struct session_list_request *)r.ubuf;
		auto *sl = (struct session_list *)(r.ubuf + 1024);
		lr->size = n;
		lr->sl = sl;
		long got = fz_ioctl(r.ctl, IOCTL_GET_TN_LIST2, (unsigned long)lr);
		std::vector<int32_t> ids;
		for (int i = 0; i < n && got >= 0; i++)
			ids.push_back(sl[i].id);
		for (int32_t id : ids) {
			auto *u = (struct snap_shot_request *)r.ubuf;
			memset(u, 0, sizeof(*u));
			u->id = id;
			fz_ioctl(r.ctl, IOCTL_STOP_TN, (unsigned long)u);
		}
	}
}

[[noreturn]] void fail(const char *what, const std::string &detail)
{
	fprintf(stderr, "control_fuzz: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
	long n = klog_count();
	long from = n > 60 ? n - 60 : 0;
	for (long i = from; i < n; i++) {
		struct klog_record rec;
		if (klog_get(i, &rec))
			fprintf(stderr, "  <%d>%s%s", rec.level, rec.text,
				rec.text[0] && rec.text[strlen(rec.text) - 1] == '\n' ? "" : "\n");
	}
	abort();
}

struct input_body {
	const uint8_t *data;
	size_t size;
	std::atomic<bool> done{false};
	std::vector<lender *> lenders;
};

// The agent's first thread: decodes and runs the operations, then stops
// every session and closes its handles.
void agent_main(void *arg)
{
	auto *b = (input_body *)arg;
	run r;
	r.in = reader{b->data, b->size};
	r.ubuf = (unsigned char *)sys_user_alloc(FZ_USER_LEN);
	r.robuf = (unsigned char *)sys_user_alloc(FZ_RO_LEN);
	if (!r.ubuf || !r.robuf)
		fail("no user memory", "");
	memset(r.unmapped, 0x5a, sizeof(r.unmapped));
	r.ctl = sys_open(TRN_CTL_PATH, O_RDWR);
	while (!r.in.empty() && r.ops < FZ_MAX_OPS) {
		r.ops++;
		uint8_t op = r.in.u8() % 10;
		if (tracing())
			fprintf(stderr, "op %ld: %d\n", r.ops, op);
		switch (op) {
		case 0:
		case 1:
			op_ioctl(r);
			break;
		case 2:
			op_start(r);
			break;
		case 3:
			op_stop(r);
			break;
		case 4:
			op_lend(r);
			break;
		case 5:
			op_origin_write(r);
			break;
		case 6:
			op_snap_io(r);
			break;
		case 7:
			op_fetch(r);
			break;
		case 8:
			op_unblock(r);
			break;
		case 9:
			op_reopen(r);
			break;
		}
	}
	if (r.ctl < 0)
		r.ctl = sys_open(TRN_CTL_PATH, O_RDWR);
	if (r.ctl >= 0) {
		stop_all(r);
		sys_close(r.ctl);
	}
	if (r.file >= 0)
		sys_close(r.file);
	plat_user_protect(H.agent, r.robuf, false);
	sys_user_free(r.robuf);
	sys_user_free(r.ubuf);
	b->lenders = r.lenders;
	b->done = true;
}

bool wait_flag(const std::atomic<bool> &f, int ms)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (!f.load()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::microseconds(500));
	}
	return true;
}

void unblock_main(void *arg)
{
	int ctl = sys_open(TRN_CTL_PATH, O_RDWR);
	if (ctl >= 0) {
		fz_ioctl(ctl, IOCTL_UNBLOCK_CHANGE_RECORDS, 0);
		sys_close(ctl);
	}
}

void unblock_as_agent()
{
	plat_thread_join(plat_thread_start(H.agent, unblock_main, nullptr, "fz_unblock"));
}

// A fetch of no records: it never waits, and takes an unblock left pending
// (as the next agent's first fetch would).
void take_unblock_main(void *arg)
{
	auto *mem = (unsigned char *)sys_user_alloc(sizeof(struct change_recrod_request_v2));
	int ctl = sys_open(TRN_CTL_PATH, O_RDWR);
	if (mem && ctl >= 0) {
		memset(mem, 0, sizeof(struct change_recrod_request_v2));
		fz_ioctl(ctl, IOCTL_GET_CHANGED_RECORDS_V2, (unsigned long)mem);
	}
	if (ctl >= 0)
		sys_close(ctl);
	sys_user_free(mem);
}

// What keeps the module from its idle form after an input, or null.
const char *not_idle()
{
	if (atomic_read(&shutdown_requested))
		return "unloaded by the input";
	if (READ_ONCE(session_count) || !list_empty(&session_list_head))
		return "a session";
	if (!list_empty(&ct_list_head))
		return "a change-tracking session";
	if (atomic_read(&record_list_lenght) || !list_empty(&record_list))
		return "change records";
	if (atomic_read(&record_list_unblock))
		return "a pending unblock";
	if (atomic_read(&clone_count) || device_users_head || atomic_read(&device_users_count))
		return "a snapshot device or opener";
	if (atomic_read(&users))
		return "a control handle";
	if (!list_empty(&cow_pids_list))
		return "a lent thread";
	if (atomic_read(&total_cow_pages))
		return "copy pages";
	if (atomic_read(&lock_print_count))
		return "a pending listing";
	if (memdisk_disk(H.md)->queue->make_request_fn != H.own_mrf)
		return "the origin intercepted";
	bool entries = false;
	spin_lock(&mrf_mapping_lock);
	for (int i = 0; mrf_hash && i < MRF_HASH_SIZE && !entries; i++)
		entries = !list_empty(&mrf_hash[i]);
	spin_unlock(&mrf_mapping_lock);
	return entries ? "a saved request function" : nullptr;
}

void load_module()
{
	plat_live_read(&H.before_load);
	if (int e = plat_module_load(THIS_MODULE))
		fail("module load", std::to_string(e));
	plat_live_read(&H.idle);
	H.loaded = true;
	H.served = 0;
}

void unload_module()
{
	if (int e = plat_module_unload(THIS_MODULE))
		fail("module unload", std::to_string(e));
	H.loaded = false;
	char buf[1024];
	if (plat_live_wait(&H.before_load, 10000, buf, sizeof(buf)))
		fail("leak", buf);
}

void setup()
{
	if (!getenv("TRN_TIME_SCALE"))
		plat_set_time_scale(0.01);
	char tmpl[] = "/tmp/trn_fuzz_XXXXXX";
	if (!mkdtemp(tmpl))
		fail("mkdtemp", strerror(errno));
	H.dir = tmpl;
	struct memdisk_config cfg = {};
	cfg.name = FZ_DISK;
	cfg.major = FZ_MAJOR;
	cfg.first_minor = FZ_FIRST_MINOR;
	cfg.nr_sects = FZ_PART_START + FZ_PART_SECTS + FZ_PART_START;
	cfg.completion = MEMDISK_COMPLETE_THREAD;
	cfg.nr_parts = 1;
	cfg.parts[0] = {FZ_PART_START, FZ_PART_SECTS};
	H.md = memdisk_create(&cfg);
	if (!H.md)
		fail("memdisk_create", "");
	H.part = memdisk_devt(H.md, 1);
	if (simplefs_format(H.part))
		fail("simplefs_format", "");
	struct simplefs_options o = {};
	H.sb = simplefs_mount(H.part, "/mnt/" FZ_DISK "1", &o);
	if (IS_ERR_OR_NULL(H.sb))
		fail("simplefs_mount", "");
	H.agent = plat_process_create("fz_agent");
	if (!H.agent)
		fail("plat_process_create", "");
	H.own_mrf = memdisk_disk(H.md)->queue->make_request_fn;
	atexit([] { std::filesystem::remove_all(H.dir); });
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	setup();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	klog_clear();
	plat_reset_debug_violations();
	if (!H.loaded)
		load_module();
	input_body b;
	b.data = data;
	b.size = size;
	struct plat_thread *t = plat_thread_start(H.agent, agent_main, &b, "fz_agent");
	if (!t)
		fail("thread start", "");
	if (!wait_flag(b.done, hang_ms()))
		fail("hang", "the input's operations did not end");
	plat_thread_join(t);
	// Every session is stopped: lenders return; fetchers are unblocked.
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(hang_ms());
	for (lender *l : b.lenders) {
		while (!l->done) {
			if (std::chrono::steady_clock::now() > end)
				fail("hang",
				     "a lent thread or fetcher did not return after every session stopped");
			unblock_as_agent();
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		plat_thread_join(l->thread);
		delete l;
	}
	if (atomic_read(&record_list_unblock))
		plat_thread_join(plat_thread_start(H.agent, take_unblock_main, nullptr, "fz_take"));
	// A listing the input asked for is the watchdog's to finish.
	while (atomic_read(&lock_print_count) && std::chrono::steady_clock::now() < end)
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	const char *busy = not_idle();
	if (busy || ++H.served >= FZ_RELOAD_EVERY) {
		if (tracing())
			fprintf(stderr, "reload: %s\n", busy ? busy : "served its inputs");
		unload_module();
	} else {
		char buf[1024];
		if (plat_live_wait(&H.idle, 10000, buf, sizeof(buf)))
			fail("leak (module idle)", buf);
	}
	if (long v = plat_debug_violations())
		fail("context violations", std::to_string(v));
	std::error_code ec;
	for (auto &e : std::filesystem::directory_iterator(H.dir, ec))
		std::filesystem::remove_all(e.path(), ec);
	return 0;
}
