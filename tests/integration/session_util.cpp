/*
 * Builds the world the session integration tests run in and offers small helpers to drive it.
 * SetUp works from the bottom up: the memory disk, the file systems on its partitions, the driver
 * module, then the control handle that start and stop send their requests through. TearDown takes
 * these down in reverse. Apart from the sessions, submit_wait and write_page put single requests
 * straight on a block device, and the thread helpers play the agent's or the driver's part.
 */
#include "tests/integration/session_util.h"

#include <fcntl.h>

#include <chrono>
#include <vector>

#include "control/trn.h"
#include "fileio/fc.h"
#include "platform/drivers/simplefs.h"
#include "platform/module.h"
#include "platform/printk.h"
#include "session/registry.h"
#include "session/session.h"
#include "tests/support/driver/origin.h"

namespace {

// A mounted file system whose freeze always fails.
int failing_freeze(struct super_block *) { return -EIO; }
const struct super_operations failing_ops = {nullptr, failing_freeze, nullptr, nullptr};

}  // namespace

static struct super_block failing_sb;

void SessionTest::SetUp()
{
	PlatformTest::SetUp();
	struct memdisk_config cfg = {};
	cfg.name = "sdb";
	cfg.major = ORIGIN_MAJOR;
	cfg.first_minor = ORIGIN_FIRST_MINOR;
	// One partition's length is left free in front: with 4 partitions of 4096 sectors the disk has
	// 20480, and partition p starts at sector p * 4096.
	cfg.nr_sects = (ORIGIN_PARTS + 1) * ORIGIN_PART_SECTS;
	cfg.completion = MEMDISK_COMPLETE_INLINE;
	cfg.nr_parts = ORIGIN_PARTS;
	for (int i = 0; i < ORIGIN_PARTS; i++)
		cfg.parts[i] = {(sector_t)(i + 1) * ORIGIN_PART_SECTS, ORIGIN_PART_SECTS};
	md_ = memdisk_create(&cfg);
	ASSERT_NE(md_, nullptr);
	// Taken before the module loads, so tests can compare it with origin_mrf() later.
	own_mrf_ = memdisk_disk(md_)->queue->make_request_fn;
	struct simplefs_options o = {};
	for (int p = 1; p <= 2; p++) {
		ASSERT_EQ(simplefs_format(part_dev(p)), 0);
		std::string mnt = "/mnt/sdb" + std::to_string(p);
		sb_[p] = simplefs_mount(part_dev(p), mnt.c_str(), &o);
		ASSERT_FALSE(IS_ERR_OR_NULL(sb_[p]));
	}
	// The object is static and outlives a test, so each SetUp clears what the previous one left.
	failing_sb = {};
	failing_sb.s_bdev = bdget(part_dev(3));
	failing_sb.s_op = &failing_ops;
	snprintf(failing_sb.s_id, sizeof(failing_sb.s_id), "failfs");
	plat_register_super(&failing_sb);
	sb_[3] = &failing_sb;
	ASSERT_EQ(plat_module_load(THIS_MODULE), 0);
	ASSERT_TRUE(ctl_.open());
}

void SessionTest::TearDown()
{
	ctl_.close();
	EXPECT_EQ(plat_module_unload(THIS_MODULE), 0) << klog_dump();
	// SetUp may have stopped at a failed assertion, so entries can still be null, or hold an error
	// pointer from a failed mount.
	if (sb_[3]) {
		plat_unregister_super(sb_[3]);
		bdput(failing_sb.s_bdev);
	}
	for (int p = 1; p <= 2; p++) {
		if (!IS_ERR_OR_NULL(sb_[p])) {
			EXPECT_EQ(simplefs_umount(sb_[p]), 0);
		}
	}
	if (md_)
		memdisk_destroy(md_);
	PlatformTest::TearDown();
}

snap_shot_request SessionTest::request(int partno, int mode, const std::string &backing) const
{
	dev_t d = part_dev(partno);
	std::string path = "/dev/sdb" + (partno ? std::to_string(partno) : std::string());
	return trn::make_start_request((int)MAJOR(d), (int)MINOR(d), mode, backing, path);
}

int SessionTest::start(int partno, int mode, const std::string &backing, snap_shot_request *out)
{
	snap_shot_request req = request(partno, mode, backing);
	trn::result r = ctl_.start(req);
	if (out)
		*out = req;
	return r.ok() ? req.id : -1;
}

trn::result SessionTest::stop(int id, snap_shot_request *out)
{
	snap_shot_request req{};
	req.id = id;
	trn::result r = ctl_.stop(req);
	if (out)
		*out = req;
	return r;
}

struct cow_session *SessionTest::session(int id) { return session_by_id(id); }

make_request_fn *SessionTest::origin_mrf() const { return memdisk_disk(md_)->queue->make_request_fn; }

int submit_wait(struct block_device *bdev, unsigned long rw, sector_t sector, unsigned int bytes)
{
	// Rounds up: 5000 bytes take two pages, filled with 4096 and 904 bytes. Zero bytes take none,
	// which makes the empty bio of a flush.
	unsigned int pages = (rw & REQ_DISCARD) ? 0 : (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
	struct bio *bio = bio_alloc(GFP_KERNEL, pages ? pages : 1);
	std::vector<struct page *> pgs;
	if (!bio)
		return -ENOMEM;
	bio->bi_bdev = bdev;
	bio->bi_sector = sector;
	// A discard has a length but no pages, so no bio_add_page call raises bi_size for it.
	if (rw & REQ_DISCARD)
		bio->bi_size = bytes;
	for (unsigned int i = 0; i < pages; i++) {
		struct page *pg = alloc_page(GFP_KERNEL);
		unsigned int len = bytes - i * PAGE_SIZE < PAGE_SIZE ? bytes - i * PAGE_SIZE : PAGE_SIZE;
		pgs.push_back(pg);
		bio_add_page(bio, pg, len, 0);
	}
	int r = submit_bio_wait((int)rw, bio);
	bio_put(bio);
	for (struct page *pg : pgs)
		__free_page(pg);
	return r;
}

int write_page(dev_t dev, sector_t sector)
{
	struct block_device *bdev = bdget(dev);
	int r = submit_wait(bdev, WRITE, sector, PAGE_SIZE);
	bdput(bdev);
	return r;
}

signaller::signaller()
{
	t_ = std::thread([this] {
		while (!stop_) {
			trn_lock_signal();
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	});
}

signaller::~signaller()
{
	stop_ = true;
	t_.join();
}

void agent_lend_main(void *arg)
{
	agent_lender *l = (agent_lender *)arg;
	trn::control ctl;
	if (ctl.open())
		l->r = trn::lend_io_thread(ctl, l->session_id, l->path, 65536);
	// Set last, and also when the open failed, so whoever sees done may read r.
	l->done = true;
}

void test_attach_io_thread(struct cow_session *cs)
{
	// Counted before the completion, so a woken waiter finds the thread in the count.
	atomic_inc(&cs->thread_info->io_threads_started);
	complete(&cs->thread_info->io_thread_done);
}
