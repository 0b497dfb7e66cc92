// The origin pages one write request reads for several sessions: a session
// whose last chunk runs past its partition's end must not hand the zeroes of
// that tail to another session (the whole disk) as the origin's bytes.
#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/trn_agent.h"
#include "platform/drivers/memdisk.h"
#include "platform/module.h"
#include "platform/syscalls.h"
#include "tests/support/fixture.h"

namespace
{

#define CACHE_DISK_SECTS 8192
#define CACHE_P1_START 2048
#define CACHE_P1_SECTS 1000 // its last chunk, disk sectors [2944, 3072), ends at 3048

// A stand-in file system whose freeze always succeeds: a session needs one.
const struct super_operations standin_ops = {nullptr, nullptr, nullptr, nullptr};

class OriginCacheTest : public PlatformTest
{
      protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		struct memdisk_config cfg = {};
		cfg.name = "sdc";
		cfg.major = 8;
		cfg.first_minor = 48;
		cfg.nr_sects = CACHE_DISK_SECTS;
		cfg.completion = MEMDISK_COMPLETE_INLINE;
		cfg.nr_parts = 1;
		cfg.parts[0] = {CACHE_P1_START, CACHE_P1_SECTS};
		md_ = memdisk_create(&cfg);
		ASSERT_NE(md_, nullptr);
		origin_.resize((size_t)CACHE_DISK_SECTS * 512);
		for (size_t i = 0; i < origin_.size(); i++)
			origin_[i] = (unsigned char)(1 + (i * 7 + i / 512) % 251);
		memdisk_write_direct(md_, 0, origin_.data(), origin_.size());
		for (int p = 0; p < 2; p++) {
			sb_[p] = {};
			sb_[p].s_bdev = bdget(memdisk_devt(md_, p));
			sb_[p].s_op = &standin_ops;
			snprintf(sb_[p].s_id, sizeof(sb_[p].s_id), "standin%d", p);
			plat_register_super(&sb_[p]);
		}
		ASSERT_EQ(plat_module_load(THIS_MODULE), 0);
		ASSERT_TRUE(ctl_.open());
	}

	void TearDown() override
	{
		ctl_.close();
		EXPECT_EQ(plat_module_unload(THIS_MODULE), 0) << klog_dump();
		for (int p = 0; p < 2; p++) {
			if (sb_[p].s_bdev) {
				plat_unregister_super(&sb_[p]);
				bdput(sb_[p].s_bdev);
			}
		}
		if (md_)
			memdisk_destroy(md_);
		PlatformTest::TearDown();
	}

	int start(int partno, const std::string &backing)
	{
		dev_t d = memdisk_devt(md_, partno);
		snap_shot_request req = trn::make_start_request((int)MAJOR(d), (int)MINOR(d), USER_SPACE_FILE,
								backing, "/dev/sdc");
		return ctl_.start(req).ok() ? req.id : -1;
	}

	struct memdisk *md_ = nullptr;
	struct super_block sb_[2] = {};
	std::vector<unsigned char> origin_;
	trn::control ctl_;
};

TEST_F(OriginCacheTest, TheZeroedTailOfAPartitionsLastChunkIsNotAnotherSessionsOrigin)
{
	// The partition's session is registered first, so the write copies its
	// chunk first and the whole disk's chunk over the same sectors second.
	int part = start(1, "/tmp/trn_origin_cache_p1");
	ASSERT_GT(part, 0);
	int whole = start(0, "/tmp/trn_origin_cache_disk");
	ASSERT_GT(whole, 0);

	const size_t len = 4096;
	const off_t at = 3040 * 512; // inside both last chunks
	unsigned char *u = (unsigned char *)sys_user_alloc(32 * 512);
	ASSERT_NE(u, nullptr);
	memset(u, 0xee, len);
	int fd = sys_open("/dev/sdc", O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(sys_pwrite(fd, u, len, at), (ssize_t)len);
	EXPECT_EQ(sys_close(fd), 0);

	// The whole disk's image of its chunk [2944, 3072) past the partition's
	// end is the origin's, not zeroes.
	std::string node = "/dev/trn" + std::to_string(whole);
	int sfd = sys_open(node.c_str(), O_RDONLY);
	ASSERT_GE(sfd, 0);
	EXPECT_EQ(sys_pread(sfd, u, 32 * 512, 3040 * 512), (ssize_t)(32 * 512));
	EXPECT_EQ(memcmp(u, origin_.data() + 3040 * 512, 32 * 512), 0)
	    << "first bytes past the partition's end: " << (int)u[8 * 512] << " " << (int)u[8 * 512 + 1];
	EXPECT_EQ(sys_close(sfd), 0);
	sys_user_free(u);

	for (int id : {whole, part}) {
		snap_shot_request req{};
		req.id = id;
		EXPECT_TRUE(ctl_.stop(req).ok());
	}
}

} // namespace
