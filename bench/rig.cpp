/*
 * Builds an in-process machine of three memory disks and a loaded driver, and runs snapshot
 * sessions and timed writer threads on it. up() comes first, and down() also accepts a rig that
 * was only partly built. Sessions start and stop through one shared control handle, while each
 * lent I/O thread opens its own and blocks in its lend until the session ends; stop() therefore
 * issues the command before it joins them. Writers line up on a ready counter and a go flag, so
 * their setup stays outside the measured time.
 */
#include "bench/rig.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "control/trn.h"
#include "fileio/fc.h"
#include "platform/drivers/memdisk.h"
#include "platform/drivers/simplefs.h"
#include "platform/module.h"
#include "platform/sched.h"
#include "platform/syscalls.h"
#include "session/registry.h"
#include "session/session.h"

#define RIG_MAJOR 8
#define RIG_IDLE_SECTS 16384 // 8 MiB

// One lent I/O thread: its own control handle and backing file.
struct lend_arg {
	int session_id;
	std::string path;
	int buffer_size;
	trn::result r;
};

namespace
{

// Runs on a thread of the agent process. If the control device cannot be opened, r keeps its
// default of -1 and start() notices only because the count of attached threads stays short.
void lend_body(void *p)
{
	auto *a = (lend_arg *)p;
	trn::control ctl;
	if (ctl.open())
		a->r = trn::lend_io_thread(ctl, a->session_id, a->path, a->buffer_size);
}

struct memdisk *make_disk(const char *name, int first_minor, sector_t sects)
{
	struct memdisk_config cfg = {};
	cfg.name = name;
	cfg.major = RIG_MAJOR;
	cfg.first_minor = first_minor;
	cfg.nr_sects = sects;
	cfg.completion = MEMDISK_COMPLETE_INLINE;
	return memdisk_create(&cfg);
}

struct super_block *mount_fs(struct memdisk *md, const char *mnt)
{
	if (simplefs_format(memdisk_devt(md, 0)))
		return nullptr;
	struct simplefs_options o = {};
	struct super_block *sb = simplefs_mount(memdisk_devt(md, 0), mnt, &o);
	// Folds error pointers into null, so up() and down() need only a null test.
	return IS_ERR_OR_NULL(sb) ? nullptr : sb;
}

// Queues handed to I/O threads of session id, read under workLock.
int threads_started(int id)
{
	// The lock is held across both the lookup and the read, so the session pointer is not used
	// outside it. An unknown id gives -1, below any requested thread count, which keeps start()
	// waiting until its deadline.
	down(&workLock);
	struct cow_session *cs = get_cow_session_by_id(id);
	int n = cs ? atomic_read(&cs->thread_info->io_threads_started) : -1;
	up(&workLock);
	return n;
}

} // namespace

double rig_now()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long rig_cow_pages()
{
	return atomic_read(&total_cow_pages);
}

long rig_rss_bytes()
{
	long size = 0, resident = 0;
	FILE *f = fopen("/proc/self/statm", "r");
	if (!f)
		return 0;
	// The first two fields of statm are total and resident size in pages, hence the multiplication
	// by the page size. An unreadable file yields 0.
	if (fscanf(f, "%ld %ld", &size, &resident) != 2)
		resident = 0;
	fclose(f);
	return resident * sysconf(_SC_PAGESIZE);
}

bool rig::up(const rig_config &cfg)
{
	cfg_ = cfg;
	// The disk also covers the chunks before RIG_BASE_CHUNK: 2048 writer chunks give (2048 + 8) *
	// 128 = 263168 sectors.
	origin_ = make_disk("sda", 0, (sector_t)(cfg.origin_chunks + RIG_BASE_CHUNK) * (RIG_CHUNK / 512));
	idle_ = make_disk("sdb", 16, RIG_IDLE_SECTS);
	// Shifting by 11 turns MiB into 512-byte sectors: 768 MiB become 1572864.
	backing_ = make_disk("sdc", 32, (sector_t)cfg.backing_mib << 11);
	if (!origin_ || !idle_ || !backing_) {
		fprintf(stderr, "bench: cannot create the disks\n");
		return false;
	}
	// Old contents the copies carry: a pattern, not zeros.
	std::vector<unsigned char> fill(RIG_CHUNK);
	// Starts past the metadata chunks. The first byte differs between neighbouring chunks: chunk 8
	// begins with 248, chunk 9 with 279 - 256 = 23.
	for (long c = RIG_BASE_CHUNK; c < cfg.origin_chunks + RIG_BASE_CHUNK; c++) {
		for (long i = 0; i < RIG_CHUNK; i++)
			fill[i] = (unsigned char)(c * 31 + i);
		memdisk_write_direct(origin_, c * (RIG_CHUNK / 512), fill.data(), fill.size());
	}
	origin_sb_ = mount_fs(origin_, "/mnt/origin");
	idle_sb_ = mount_fs(idle_, "/mnt/idle");
	bk_sb_ = mount_fs(backing_, RIG_BK_MNT);
	if (!origin_sb_ || !idle_sb_ || !bk_sb_) {
		fprintf(stderr, "bench: cannot mount the file systems\n");
		return false;
	}
	if (plat_module_load(THIS_MODULE)) {
		fprintf(stderr, "bench: cannot load the driver\n");
		return false;
	}
	// Tells down() that there is a module to unload; an earlier failure leaves it false.
	loaded_ = true;
	if (!ctl_.open()) {
		fprintf(stderr, "bench: cannot open the control device\n");
		return false;
	}
	origin_bdev_ = bdget_disk(memdisk_disk(origin_), 0);
	if (!origin_bdev_) {
		fprintf(stderr, "bench: cannot find the origin disk\n");
		return false;
	}
	// Set up at RAM speed; the figures run on the model.
	if (cfg.model)
		for (struct memdisk *md : {origin_, idle_, backing_})
			memdisk_set_model(md, cfg.model);
	writers_ = plat_process_create("bench_writer");
	agent_ = plat_process_create("orb_agent");
	return true;
}

// Releases users before what they use: the control handle before the driver, the block device
// reference and the mounts before the disks. Pointers are cleared on the way, so a second call
// finds nothing to release.
void rig::down()
{
	ctl_.close();
	if (loaded_)
		plat_module_unload(THIS_MODULE);
	loaded_ = false;
	if (writers_)
		plat_process_destroy(writers_);
	if (agent_)
		plat_process_destroy(agent_);
	writers_ = agent_ = nullptr;
	if (origin_bdev_)
		bdput(origin_bdev_);
	origin_bdev_ = nullptr;
	if (bk_sb_)
		simplefs_umount(bk_sb_);
	if (idle_sb_)
		simplefs_umount(idle_sb_);
	if (origin_sb_)
		simplefs_umount(origin_sb_);
	bk_sb_ = idle_sb_ = origin_sb_ = nullptr;
	for (struct memdisk **md : {&origin_, &idle_, &backing_}) {
		if (*md)
			memdisk_destroy(*md);
		*md = nullptr;
	}
}

bool rig::start(rig_session &s, int threads, const std::string &tag, bool idle_fs)
{
	struct memdisk *md = idle_fs ? idle_ : origin_;
	dev_t d = memdisk_devt(md, 0);
	std::string node = idle_fs ? "/dev/sdb" : RIG_ORIGIN_NODE;
	snap_shot_request req = trn::make_start_request((int)MAJOR(d), (int)MINOR(d), USER_SPACE_FILE,
							RIG_BK_MNT "/" + tag, node);
	trn::result r = ctl_.start(req);
	if (!r.ok()) {
		fprintf(stderr, "bench: session start refused (%ld, errno %d)\n", r.ret, r.err);
		return false;
	}
	// The driver returns the new session's id in the request; the lent threads and stop() depend
	// on it.
	s.id = req.id;
	s.froze_ns = req.sec_froze * 1000000000ull + req.nsec_froze;
	for (int i = 0; i < threads; i++) {
		// Allocated on the heap because the thread uses it after start() has returned; stop()
		// deletes it once the thread is joined.
		auto *a =
		    new lend_arg{s.id, RIG_BK_MNT "/" + tag + "_" + std::to_string(i), cfg_.buffer_size, {}};
		s.args.push_back(a);
		s.lenders.push_back(plat_thread_start(agent_, lend_body, a, "orb_agent"));
	}
	// Attachment happens on the other threads, so it is polled for up to 30 seconds. On a timeout
	// s already holds the id, threads and arguments that stop() needs.
	double deadline = rig_now() + 30;
	while (threads_started(s.id) < threads) {
		if (rig_now() > deadline) {
			fprintf(stderr, "bench: lent threads did not attach\n");
			return false;
		}
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	// With no lent threads there is no first I/O thread to wait for, so the command is skipped.
	return threads == 0 || ctl_.thread_wait(s.id).ok();
}

bool rig::stop(rig_session &s)
{
	snap_shot_request req{};
	req.id = s.id;
	trn::result r = ctl_.stop(req);
	// Joining before the stop command would hang, as a lend returns only when its session ends.
	// The arguments are freed after the joins because the threads write their results there.
	for (struct plat_thread *t : s.lenders)
		plat_thread_join(t);
	for (lend_arg *a : s.args) {
		sys_unlink(a->path.c_str());
		delete a;
	}
	s.lenders.clear();
	s.args.clear();
	s.id = -1;
	return r.ok();
}

namespace
{

// The pointers refer to locals of run_writers, which stay valid because it joins every thread
// before returning. end, cpu and errors are written by the thread and read after its join.
struct writer_arg {
	const std::function<void(int, struct rig_io &)> *fn;
	int w;
	const char *node;
	const std::function<void(int, struct rig_io &)> *prep;
	std::atomic<int> *ready;
	std::atomic<bool> *go;
	double end = 0;
	double cpu = 0; // thread CPU seconds of the run
	long errors = 0;
};

double thread_cpu()
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

void writer_body(void *p)
{
	auto *a = (writer_arg *)p;
	struct rig_io io;
	io.fd = sys_open(a->node, O_RDWR);
	io.buf = (char *)sys_user_alloc(RIG_IO_BUF);
	for (long i = 0; i < RIG_IO_BUF; i++)
		io.buf[i] = (char)(i * 131 + a->w);
	if (a->prep)
		(*a->prep)(a->w, io);
	// Reported even when the open failed; otherwise run_writers would spin forever waiting for the
	// full count.
	a->ready->fetch_add(1);
	while (!a->go->load())
		std::this_thread::yield();
	// Sampled after the release, so time spent spinning on go is not charged to the run.
	double cpu0 = thread_cpu();
	if (io.fd >= 0 && io.buf)
		(*a->fn)(a->w, io);
	else
		io.errors++;
	a->end = rig_now();
	a->cpu = thread_cpu() - cpu0;
	if (io.cleanup)
		io.cleanup();
	// Read after cleanup, so errors it adds to io are counted too.
	a->errors = io.errors;
	if (io.fd >= 0)
		sys_close(io.fd);
	sys_user_free(io.buf);
}

} // namespace

double rig::run_writers(int n, const std::function<void(int, struct rig_io &)> &fn, const char *node,
			const std::function<void(int, struct rig_io &)> *prep)
{
	std::atomic<int> ready{0};
	std::atomic<bool> go{false};
	// Sized once up front: each thread keeps the address of its element, so the vector must not
	// reallocate.
	std::vector<writer_arg> args(n);
	std::vector<struct plat_thread *> threads;
	for (int w = 0; w < n; w++) {
		args[w] = writer_arg{&fn, w, node, prep, &ready, &go};
		threads.push_back(plat_thread_start(writers_, writer_body, &args[w], "bench_writer"));
	}
	while (ready.load() < n)
		std::this_thread::yield();
	// Taken before go is set, so no writer can begin ahead of the clock. The result runs to the
	// latest recorded end, not to the last join: ends at 1.2 s and 1.5 s give 1.5 s, and cleanup
	// is left out.
	double t0 = rig_now();
	go = true;
	double end = t0;
	long errors = 0;
	last_cpu_ = 0;
	for (int w = 0; w < n; w++) {
		plat_thread_join(threads[w]);
		end = std::max(end, args[w].end);
		errors += args[w].errors;
		last_cpu_ += args[w].cpu;
	}
	if (errors)
		fprintf(stderr, "bench: %ld writer errors\n", errors);
	return end - t0;
}

// Polls the driver-wide page count, so copies held by any other running session delay it as well.
bool rig::wait_copies_done(double timeout_s)
{
	double deadline = rig_now() + timeout_s;
	while (rig_cow_pages() > 0) {
		if (rig_now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	return true;
}
