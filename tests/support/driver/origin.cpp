/*
 * Builds a memory disk with a simplefs partition, puts it under snapshot through the driver's
 * command handlers, lends it I/O threads from a simulated agent process and reads data back from
 * the origin, the backing files or the snapshot device. A start that returns an id appends one
 * entry each to started_ids_, oracles_ and session_lenders_, so one index names the same start in
 * all three. SetUp only loads the module and creates the agent; make_origin has to run before
 * start_session. TearDown releases things in order of dependence: sessions, lenders, module,
 * mount, disk, agent and files.
 */
#include "tests/support/driver/origin.h"

#include <fcntl.h>
#include <unistd.h>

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
#include "tests/support/task_util.h"

std::vector<unsigned char> fill_pattern(size_t n, unsigned char seed)
{
	std::vector<unsigned char> v(n);
	// Without the i >> 9 term the pattern would repeat every 256 bytes and all sectors would look
	// alike. With seed 0x10, byte 1 is 0x17 and byte 512 is 0x11, because 512 * 7 is a multiple of
	// 256 and only the added 1 remains.
	for (size_t i = 0; i < n; i++)
		v[i] = (unsigned char)(seed + i * 7 + (i >> 9));
	return v;
}

void OriginTest::SetUp()
{
	PlatformTest::SetUp();
	char tmpl[] = "/tmp/trn_origin_XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	dir_ = tmpl;
	agent_ = plat_process_create(id_.agent);
	ASSERT_NE(agent_, nullptr);
	ASSERT_EQ(plat_module_load(THIS_MODULE), 0);
}

void OriginTest::TearDown()
{
	// Injection a test left must not fail the stops.
	plat_fail_clear();
	plat_fail_only_task(nullptr);
	// stop_session erases the id from sessions_, so the walk goes from the end to keep the
	// remaining indexes valid.
	for (size_t i = sessions_.size(); i-- > 0;)
		EXPECT_EQ(stop_session(sessions_[i]), 0);
	// A lend ends when its session drains, so the lenders are joined after the stops; their
	// threads run a driver command, so they must be gone before the unload.
	for (lender *l : lenders_) {
		EXPECT_TRUE(wait_returned(l)) << "a lender did not return";
		plat_thread_join(l->thread);
		delete l;
	}
	EXPECT_EQ(plat_module_unload(THIS_MODULE), 0) << klog_dump();
	if (part_)
		bdput(part_);
	// sb_ is null when make_origin never ran and an error pointer when the mount failed; neither
	// can be unmounted.
	if (!IS_ERR_OR_NULL(sb_)) {
		EXPECT_EQ(simplefs_umount(sb_), 0);
	}
	if (md_)
		memdisk_destroy(md_);
	if (agent_)
		plat_process_destroy(agent_);
	plat_set_file_faults("", nullptr);
	if (!dir_.empty()) {
		std::string cmd = "rm -rf " + dir_;
		EXPECT_EQ(system(cmd.c_str()), 0);
	}
	if (time_scale_changed_)
		plat_set_time_scale(0.01);
	PlatformTest::TearDown();
}

void OriginTest::make_origin(const origin_shape &shape)
{
	shape_ = shape;
	struct memdisk_config cfg = {};
	cfg.name = id_.disk;
	cfg.major = ORIGIN_T_MAJOR;
	cfg.first_minor = id_.first_minor;
	// An equal gap lies before and after the partition: the default shape gives 2048 + 32768 +
	// 2048 = 36864 sectors.
	cfg.nr_sects = ORIGIN_T_PART_START + shape.part_sects + ORIGIN_T_PART_START;
	cfg.completion = shape.completion;
	cfg.nr_parts = 1;
	cfg.parts[0] = {ORIGIN_T_PART_START, shape.part_sects};
	cfg.max_sectors = shape.max_sectors;
	cfg.max_hw_sectors = shape.max_sectors;
	md_ = memdisk_create(&cfg);
	ASSERT_NE(md_, nullptr);
	ASSERT_EQ(simplefs_format(memdisk_devt(md_, 1)), 0);
	struct simplefs_options o = {};
	// start_session takes its freeze image from simplefs_oracle and returns -1 without one, so
	// recording is switched on at mount time.
	o.record_oracle = true;
	std::string mnt = std::string("/mnt/") + id_.disk + "1";
	sb_ = simplefs_mount(memdisk_devt(md_, 1), mnt.c_str(), &o);
	ASSERT_FALSE(IS_ERR_OR_NULL(sb_));
	part_ = bdget(memdisk_devt(md_, 1));
	ASSERT_NE(part_, nullptr);
}

int OriginTest::start_session(int mode, uint64_t bfree)
{
	struct snap_shot_request *req = (struct snap_shot_request *)calloc(1, sizeof(*req));
	dev_t d = memdisk_devt(md_, 1);
	req->major = (int)MAJOR(d);
	req->minor = (int)MINOR(d);
	req->mode = mode;
	req->bfree = bfree;
	// The number of starts so far makes the name unique: the third start gets s2. Lenders' files
	// begin with t instead, which lets a fault rule select them by prefix.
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
	// stop_session removes the id from sessions_ only; the other three lists keep their entry, so
	// data can still be compared after a stop.
	sessions_.push_back(id);
	started_ids_.push_back(id);
	oracles_.emplace_back(img, img + len);
	session_lenders_.emplace_back();
	return id;
}

int OriginTest::stop_session(int id)
{
	struct snap_shot_request *req = (struct snap_shot_request *)calloc(1, sizeof(*req));
	req->id = id;
	int r = ioctl_stop_trn_session(req);
	free(req);
	// The id is dropped whatever the command returned, so TearDown does not try the same stop
	// again.
	for (size_t i = 0; i < sessions_.size(); i++) {
		if (sessions_[i] == id) {
			sessions_.erase(sessions_.begin() + (long)i);
			break;
		}
	}
	return r;
}

struct cow_session *session_by_id(int id)
{
	// workLock covers the lookup alone. The caller must keep the session from being stopped while
	// it uses the returned pointer.
	down(&workLock);
	struct cow_session *cs = get_cow_session_by_id(id);
	up(&workLock);
	return cs;
}

struct cow_session *OriginTest::session(int id) { return session_by_id(id); }

// The body of a lender thread: opens its backing file, makes its staging
// buffer and record in the agent's memory and issues the lend command.
static void lender_main(void *arg)
{
	lender *l = (lender *)arg;
	int fd = sys_open(l->path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
	l->fd = fd;
	// At least one byte is allocated, so a test can announce a zero or negative buffer_size and
	// still pass a real address.
	void *buf = sys_user_alloc((size_t)(l->buffer_size > 0 ? l->buffer_size : 1));
	struct qx_thread_info *ti = (struct qx_thread_info *)sys_user_alloc(sizeof(*ti));
	ti->id = 7;
	ti->session_id = l->session_id;
	ti->file_fd = l->bad_fd ? 999 : fd;
	ti->buffer_size = l->buffer_size;
	ti->user_addr = l->bad_addr ? l->bad_addr : (uint64_t)(unsigned long)buf;
	// The call lasts as long as the thread is lent, so the record and the staging buffer are freed
	// only after it returns.
	l->result = handel_RunIOThread((unsigned long)ti);
	sys_user_free(ti);
	sys_user_free(buf);
	if (fd >= 0)
		sys_close(fd);
	// Set last, so whoever sees done can read result, and the thread no longer touches the lender.
	l->done = true;
}

lender *OriginTest::lend(int id, int buffer_size, bool bad_fd, unsigned long bad_addr)
{
	lender *l = new lender;
	struct cow_session *cs = session(id);
	// Read before the thread starts; a later reading could already include the new attach and the
	// wait would miss it.
	int before = cs ? atomic_read(&cs->thread_info->io_threads_started) : 0;
	size_t idx = 0;
	// The last match wins, so a reused id means its latest start: with ids 1, 2, 1 a lend to
	// session 1 gets index 2.
	for (size_t i = 0; i < started_ids_.size(); i++)
		if (started_ids_[i] == id)
			idx = i;
	l->path = dir_ + "/t" + std::to_string(id) + "_" + std::to_string(lenders_.size());
	l->buffer_size = buffer_size;
	l->session_id = id;
	l->bad_fd = bad_fd;
	l->bad_addr = bad_addr;
	l->thread = plat_thread_start(agent_, lender_main, l, id_.agent);
	lenders_.push_back(l);
	// Attached once the thread count moved (the thread then owns that id).
	// Polled every millisecond: a test that counts the threads' start
	// signals next relies on that much slack after the attach.
	auto attached = [&] { return cs && atomic_read(&cs->thread_info->io_threads_started) > before; };
	for (int i = 0; i < 30000 && !l->done && !attached(); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	// Only an attached lender gets a place, because backing_chunk uses the driver's thread number
	// as an index into this list. A refused lend would shift the later ones.
	if (attached() && idx < session_lenders_.size())
		session_lenders_[idx].push_back(l);
	return l;
}

bool OriginTest::wait_returned(lender *l, int timeout_ms)
{
	return wait_until_true([&] { return l->done.load(); }, timeout_ms);
}

int OriginTest::write_part(sector_t sector, unsigned int nbytes, unsigned char seed, unsigned long rw,
			   const std::function<void()> &armed, struct block_device *bdev)
{
	// Rounds up: with 4096-byte pages, 6144 bytes take two pages, and the second carries the
	// remaining 2048.
	unsigned int pages = (nbytes + PAGE_SIZE - 1) / PAGE_SIZE;
	struct bio *bio = bio_alloc(GFP_KERNEL, pages ? pages : 1);
	std::vector<struct page *> pgs;
	bio->bi_bdev = bdev ? bdev : part_;
	bio->bi_sector = sector;
	if (rw & REQ_DISCARD) {
		bio->bi_size = nbytes;
	} else {
		std::vector<unsigned char> data = fill_pattern(nbytes, seed);
		for (unsigned int i = 0; i < pages; i++) {
			struct page *pg = alloc_page(GFP_KERNEL);
			unsigned int len =
			    nbytes - i * PAGE_SIZE < PAGE_SIZE ? nbytes - i * PAGE_SIZE : PAGE_SIZE;
			memcpy(page_address(pg), data.data() + (size_t)i * PAGE_SIZE, len);
			pgs.push_back(pg);
			if (bio_add_page(bio, pg, len, 0) != (int)len)
				ADD_FAILURE() << "write bio refused a page";
		}
	}
	// This extra reference keeps the bio valid across the wait and pairs with the second bio_put.
	// The pages are freed after completion because the device reads from them until then.
	bio_get(bio);
	if (armed)
		armed();
	int r = submit_bio_wait((int)rw, bio);
	bio_put(bio);
	bio_put(bio);
	for (struct page *pg : pgs)
		__free_page(pg);
	return r;
}

std::vector<unsigned char> OriginTest::origin_bytes(long long off, size_t len)
{
	std::vector<unsigned char> v(len);
	// The shift keeps whole sectors, so off must be a multiple of 512. Offset 65536 reads from
	// disk sector 2048 + 128 = 2176.
	memdisk_read_direct(md_, ORIGIN_T_PART_START + (sector_t)(off >> 9), v.data(), len);
	return v;
}

std::vector<unsigned char> OriginTest::oracle_bytes(long long off, size_t len, int sess)
{
	const std::vector<unsigned char> &img = oracles_[(size_t)sess];
	std::vector<unsigned char> out(len, 0);
	for (size_t i = 0; i < len && (size_t)off + i < img.size(); i++)
		out[i] = img[(size_t)off + i];
	return out;
}

std::vector<unsigned char> OriginTest::oracle_chunk(unsigned long long chunk, int sess)
{
	return oracle_bytes((long long)chunk * ORIGIN_T_CHUNK, ORIGIN_T_CHUNK, sess);
}

std::vector<unsigned char> OriginTest::backing_chunk(struct cow_session *cs, unsigned long long chunk,
						     int sess)
{
	unsigned long flags;
	// Thread and slot are copied out under chunk_lock so that the file can be read after the
	// spinlock is released; cc is then only tested for null.
	spin_lock_irqsave(&cs->chunk_lock, flags);
	struct cow_chunk *cc = get_cow_chunk(&cs->chunk_table, chunk);
	int thread = cc ? cc->thread : -1;
	unsigned long long slot = cc ? cc->new_chunk : 0;
	spin_unlock_irqrestore(&cs->chunk_lock, flags);
	if (!cc || thread < 0 || (size_t)thread >= session_lenders_[(size_t)sess].size())
		return {};
	std::vector<unsigned char> out(ORIGIN_T_CHUNK);
	int fd = open(session_lenders_[(size_t)sess][(size_t)thread]->path.c_str(), O_RDONLY);
	if (fd < 0)
		return {};
	// Slots are chunk-sized, so slot 3 starts at byte 196608. A short read counts as no chunk.
	ssize_t n = pread(fd, out.data(), out.size(), (off_t)(slot * ORIGIN_T_CHUNK));
	close(fd);
	if (n != (ssize_t)out.size())
		return {};
	return out;
}

bool OriginTest::wait_drained(struct cow_session *cs, int timeout_ms)
{
	// fc_count belongs to cs but total_cow_pages is global, so copy pages of another session keep
	// this waiting too.
	return wait_until_true(
	    [&] { return atomic_read(&cs->fc_count) == 0 && atomic_read(&total_cow_pages) == 0; },
	    timeout_ms);
}

bool OriginTest::wait_chunk_written(struct cow_session *cs, unsigned long long chunk, int timeout_ms)
{
	// Both tests are needed: a chunk whose copy has not begun has no in-flight record either. The
	// two locks are taken one after the other, not nested.
	return wait_until_true([&] { return chunk_copied(cs, chunk) && !chunk_in_flight(cs, chunk); },
			       timeout_ms);
}

bool OriginTest::chunk_copied(struct cow_session *cs, unsigned long long chunk)
{
	unsigned long flags;
	spin_lock_irqsave(&cs->chunk_lock, flags);
	bool r = get_cow_chunk(&cs->chunk_table, chunk) != nullptr;
	spin_unlock_irqrestore(&cs->chunk_lock, flags);
	return r;
}

bool OriginTest::chunk_in_flight(struct cow_session *cs, unsigned long long chunk)
{
	unsigned long flags;
	spin_lock_irqsave(&cs->if_lock, flags);
	bool r = get_if_chunk(&cs->if_table, chunk) != nullptr;
	spin_unlock_irqrestore(&cs->if_lock, flags);
	return r;
}

int OriginTest::copied_chunks(struct cow_session *cs, unsigned long long n)
{
	int count = 0;
	unsigned long flags;
	spin_lock_irqsave(&cs->chunk_lock, flags);
	for (unsigned long long c = 0; c < n; c++)
		if (get_cow_chunk(&cs->chunk_table, c))
			count++;
	spin_unlock_irqrestore(&cs->chunk_lock, flags);
	return count;
}

std::string OriginTest::error_text(struct cow_session *cs)
{
	return std::string(cs->errorMsg);
}

void OriginTest::run_as(const char *comm, const std::function<void()> &fn)
{
	// body lives on this stack, which works because the join returns only after the thread has
	// finished with it.
	task_body body{fn};
	plat_thread_join(start_thread(agent_, &body, comm));
}

user_io OriginTest::snap_io_here(int id, bool write, long long off, std::vector<unsigned char> &buf)
{
	user_io r;
	std::string path = "/dev/trn" + std::to_string(id);
	int fd = sys_open(path.c_str(), write ? O_RDWR : O_RDONLY);
	if (fd < 0) {
		// -2 tells a failed open from a failed transfer, which gives -1.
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
	// The whole buffer is copied back even after a failed or short read, so callers must check ret
	// before using buf.
	if (!write)
		memcpy(buf.data(), ubuf, buf.size());
	sys_user_free(ubuf);
	sys_close(fd);
	return r;
}

user_io OriginTest::snap_io(const char *comm, int id, bool write, long long off,
			    std::vector<unsigned char> &buf)
{
	user_io r;
	run_as(comm, [&] { r = snap_io_here(id, write, off, buf); });
	return r;
}
