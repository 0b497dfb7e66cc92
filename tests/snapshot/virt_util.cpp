/*
 * Test fixture for snapshot sessions over a RAM disk that holds one simplefs partition. A test
 * builds the origin disk first, then starts sessions on the partition; each successful start also
 * keeps a private copy of the filesystem's oracle image, against which later reads can be
 * compared. Lender threads run inside one simulated agent process and hand their buffers to the
 * module, while snapshot I/O can be issued under a chosen task name. Teardown stops sessions
 * before it waits for lenders, and unloads the module before it dismantles the disk.
 */
#include "tests/snapshot/virt_util.h"

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "control/session_ctl.h"
#include "control/trn.h"
#include "fileio/fc.h"
#include "fileio/runio.h"
#include "platform/drivers/simplefs.h"
#include "platform/module.h"
#include "platform/syscalls.h"
#include "session/registry.h"
#include "session/session.h"

long vt_klog_count(const char *needle) { return klog_find(needle, -1); }

// The i >> 9 term makes neighbouring 512-byte sectors differ, since i * 7 alone repeats every 256
// bytes. With seed 1, byte 0 is 31 and byte 512 is 31 + 3584 + 1 = 3616, which truncates to 32.
std::vector<unsigned char> vt_pattern(size_t n, unsigned char seed)
{
	std::vector<unsigned char> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (unsigned char)(seed * 31 + i * 7 + (i >> 9));
	return v;
}

void VirtTest::SetUp()
{
	PlatformTest::SetUp();
	// Must be a writable array, because mkdtemp replaces the X characters in place.
	char tmpl[] = "/tmp/trn_virt_XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	dir_ = tmpl;
	agent_ = plat_process_create("orbagent");
	ASSERT_NE(agent_, nullptr);
	ASSERT_EQ(plat_module_load(THIS_MODULE), 0);
}

void VirtTest::TearDown()
{
	plat_fail_clear();
	plat_fail_only_task(nullptr);
	// stop_session erases the id from sessions_, so walking from the newest down keeps the
	// remaining indexes valid.
	for (size_t i = sessions_.size(); i-- > 0;)
		EXPECT_EQ(stop_session(sessions_[i]), 0);
	// Each lender gets about 30 seconds to return before the test is marked failed. The join comes
	// before the delete because the thread writes to its vt_lender until it ends.
	for (vt_lender *l : lenders_) {
		for (int i = 0; i < 30000 && !l->done; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		EXPECT_TRUE(l->done) << "a lender did not return";
		plat_thread_join(l->thread);
		delete l;
	}
	EXPECT_EQ(plat_module_unload(THIS_MODULE), 0) << klog_dump();
	if (part_)
		bdput(part_);
	if (!IS_ERR_OR_NULL(sb_)) {
		EXPECT_EQ(simplefs_umount(sb_), 0);
	}
	if (md_)
		memdisk_destroy(md_);
	if (agent_)
		plat_process_destroy(agent_);
	if (!dir_.empty()) {
		std::string cmd = "rm -rf " + dir_;
		EXPECT_EQ(system(cmd.c_str()), 0);
	}
	PlatformTest::TearDown();
}

void VirtTest::make_origin(sector_t part_sects, int completion)
{
	struct memdisk_config cfg = {};
	part_sects_ = part_sects;
	cfg.name = "sdd";
	cfg.major = VT_MAJOR;
	cfg.first_minor = VT_FIRST_MINOR;
	cfg.nr_sects = VT_PART_START + part_sects + 2048;
	cfg.completion = completion;
	cfg.nr_parts = 1;
	cfg.parts[0] = {VT_PART_START, part_sects};
	md_ = memdisk_create(&cfg);
	ASSERT_NE(md_, nullptr);
	ASSERT_EQ(simplefs_format(memdisk_devt(md_, 1)), 0);
	struct simplefs_options o = {};
	// start_session needs the recorded image and returns -1 when simplefs_oracle gives none.
	o.record_oracle = true;
	sb_ = simplefs_mount(memdisk_devt(md_, 1), "/mnt/sdd1", &o);
	ASSERT_FALSE(IS_ERR_OR_NULL(sb_));
	part_ = bdget(memdisk_devt(md_, 1));
	ASSERT_NE(part_, nullptr);
}

int VirtTest::start_session(int mode)
{
	struct snap_shot_request *req = (struct snap_shot_request *)calloc(1, sizeof(*req));
	dev_t d = memdisk_devt(md_, 1);
	req->major = (int)MAJOR(d);
	req->minor = (int)MINOR(d);
	req->mode = mode;
	// Numbered by oracles_, which never shrinks when a session stops, so names do not repeat:
	// after two starts and one stop the next file is s2, not s1.
	snprintf(req->backing_file, sizeof(req->backing_file), "%s/s%zu", dir_.c_str(), oracles_.size());
	struct cow_session *cs = ioctl_start_trn_session(req);
	int id = cs ? req->id : -1;
	free(req);
	if (id < 0)
		return -1;
	size_t len = 0;
	unsigned int seq = 0;
	const unsigned char *img = simplefs_oracle(sb_, &len, &seq);
	if (!img)
		return -1;
	sessions_.push_back(id);
	oracles_.emplace_back(img, img + len);
	return id;
}

// The id leaves sessions_ whatever the ioctl returns, so TearDown will not stop it again. Its
// oracle stays, which keeps the indexes used by oracle_bytes stable.
int VirtTest::stop_session(int id)
{
	struct snap_shot_request *req = (struct snap_shot_request *)calloc(1, sizeof(*req));
	req->id = id;
	int r = ioctl_stop_trn_session(req);
	free(req);
	for (size_t i = 0; i < sessions_.size(); i++) {
		if (sessions_[i] == id) {
			sessions_.erase(sessions_.begin() + (long)i);
			break;
		}
	}
	return r;
}

// workLock covers the lookup only, and no reference is taken here for the caller.
struct cow_session *VirtTest::session(int id)
{
	down(&workLock);
	struct cow_session *cs = get_cow_session_by_id(id);
	up(&workLock);
	return cs;
}

static void vt_lender_main(void *arg)
{
	vt_lender *l = (vt_lender *)arg;
	int fd = sys_open(l->path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
	void *buf = sys_user_alloc((size_t)l->buffer_size);
	struct qx_thread_info *ti = (struct qx_thread_info *)sys_user_alloc(sizeof(*ti));
	ti->id = 1;
	ti->session_id = l->session_id;
	ti->file_fd = fd;
	ti->buffer_size = l->buffer_size;
	ti->user_addr = (uint64_t)(unsigned long)buf;
	// The thread stays in this call while its buffer is lent, so ti and buf are freed only after
	// it returns.
	handel_RunIOThread((unsigned long)ti);
	sys_user_free(ti);
	sys_user_free(buf);
	if (fd >= 0)
		sys_close(fd);
	l->done = true;
}

vt_lender *VirtTest::lend(int id, int buffer_size)
{
	vt_lender *l = new vt_lender;
	struct cow_session *cs = session(id);
	// Sampled before the thread starts, so a rise in the counter shows that a new I/O thread has
	// registered. If the session is not found, the wait ends only when the lender finishes or
	// about 30 seconds pass.
	int before = cs ? atomic_read(&cs->thread_info->io_threads_started) : 0;
	l->path = dir_ + "/t" + std::to_string(id) + "_" + std::to_string(lenders_.size());
	l->buffer_size = buffer_size;
	l->session_id = id;
	l->thread = plat_thread_start(agent_, vt_lender_main, l, "orbagent");
	lenders_.push_back(l);
	for (int i = 0; i < 30000 && !l->done; i++) {
		if (cs && atomic_read(&cs->thread_info->io_threads_started) > before)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return l;
}

namespace {
struct run_ctx {
	const std::function<void()> *fn;
};
void run_main(void *arg) { (*((run_ctx *)arg)->fn)(); }
}  // namespace

void VirtTest::run_as(const char *comm, const std::function<void()> &fn)
{
	// ctx and fn are passed by address from this stack frame, which is sound because the join
	// precedes the return.
	run_ctx ctx = {&fn};
	struct plat_thread *t = plat_thread_start(agent_, run_main, &ctx, comm);
	plat_thread_join(t);
}

vt_io VirtTest::snap_io_here(int id, bool write, long long off, std::vector<unsigned char> &buf)
{
	vt_io r;
	std::string path = "/dev/trn" + std::to_string(id);
	int fd = sys_open(path.c_str(), write ? O_RDWR : O_RDONLY);
	if (fd < 0) {
		// -2 marks a failed open, with the reason in err.
		r.ret = -2;
		r.err = errno;
		return r;
	}
	void *ubuf = sys_user_alloc(buf.size() ? buf.size() : 1);
	if (write)
		memcpy(ubuf, buf.data(), buf.size());
	errno = 0;
	r.ret = write ? sys_pwrite(fd, ubuf, buf.size(), off) : sys_pread(fd, ubuf, buf.size(), off);
	r.err = r.ret < 0 ? errno : 0;
	if (!write)
		memcpy(buf.data(), ubuf, buf.size());
	sys_user_free(ubuf);
	sys_close(fd);
	return r;
}

vt_io VirtTest::snap_io(const char *comm, int id, bool write, long long off, std::vector<unsigned char> &buf)
{
	vt_io r;
	run_as(comm, [&] { r = snap_io_here(id, write, off, buf); });
	return r;
}

int VirtTest::write_part(sector_t sector, unsigned int nbytes, unsigned char seed, struct block_device *bdev)
{
	// Rounds up to whole pages: with 4096-byte pages, 5000 bytes take two, filled with 4096 and
	// 904 bytes.
	unsigned int pages = (nbytes + PAGE_SIZE - 1) / PAGE_SIZE;
	struct bio *bio = bio_alloc(GFP_KERNEL, pages);
	std::vector<struct page *> pgs;
	std::vector<unsigned char> data = vt_pattern(nbytes, seed);
	bio->bi_bdev = bdev ? bdev : part_;
	bio->bi_sector = sector;
	for (unsigned int i = 0; i < pages; i++) {
		struct page *pg = alloc_page(GFP_KERNEL);
		unsigned int len = nbytes - i * PAGE_SIZE < PAGE_SIZE ? nbytes - i * PAGE_SIZE : PAGE_SIZE;
		memcpy(page_address(pg), data.data() + (size_t)i * PAGE_SIZE, len);
		pgs.push_back(pg);
		if (bio_add_page(bio, pg, len, 0) != (int)len)
			ADD_FAILURE() << "write bio refused a page";
	}
	// Adds a second reference to the one from bio_alloc, hence the two bio_put calls below.
	bio_get(bio);
	int r = submit_bio_wait(WRITE, bio);
	bio_put(bio);
	bio_put(bio);
	for (struct page *pg : pgs)
		__free_page(pg);
	return r;
}

// off is a byte offset within the partition and should be a multiple of 512, as the shift drops
// any remainder; 1024 reads from VT_PART_START + 2.
std::vector<unsigned char> VirtTest::origin_bytes(long long off, size_t len)
{
	std::vector<unsigned char> v(len);
	memdisk_read_direct(md_, VT_PART_START + (sector_t)(off >> 9), v.data(), len);
	return v;
}

// sess is the position in start order, not the session id, and the range must lie inside the
// image.
std::vector<unsigned char> VirtTest::oracle_bytes(long long off, size_t len, int sess)
{
	const std::vector<unsigned char> &img = oracles_[(size_t)sess];
	return std::vector<unsigned char>(img.begin() + off, img.begin() + off + (long long)len);
}

// total_cow_pages is global, so pages held for another session also delay success.
bool VirtTest::wait_drained(struct cow_session *cs, int timeout_ms)
{
	for (int i = 0; i < timeout_ms; i++) {
		if (atomic_read(&cs->fc_count) == 0 && atomic_read(&total_cow_pages) == 0)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return false;
}

bool VirtTest::chunk_copied(struct cow_session *cs, unsigned long long chunk)
{
	unsigned long flags;
	spin_lock_irqsave(&cs->chunk_lock, flags);
	bool r = get_cow_chunk(&cs->chunk_table, chunk) != nullptr;
	spin_unlock_irqrestore(&cs->chunk_lock, flags);
	return r;
}

bool VirtTest::chunk_in_flight(struct cow_session *cs, unsigned long long chunk)
{
	unsigned long flags;
	spin_lock_irqsave(&cs->if_lock, flags);
	bool r = get_if_chunk(&cs->if_table, chunk) != nullptr;
	spin_unlock_irqrestore(&cs->if_lock, flags);
	return r;
}

// Both tests are needed: a chunk can be in the table while its in-flight entry still exists. Polls
// about once per millisecond, and a timeout of 0 returns false without checking.
bool VirtTest::wait_chunk_written(struct cow_session *cs, unsigned long long chunk, int timeout_ms)
{
	for (int i = 0; i < timeout_ms; i++) {
		if (chunk_copied(cs, chunk) && !chunk_in_flight(cs, chunk))
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return false;
}

std::string VirtTest::error_text(struct cow_session *cs) { return std::string(cs->errorMsg); }
