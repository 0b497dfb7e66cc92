// Block-device node files: user I/O split into requests within the queue's
// limits, sector alignment, the device end, errors, flush and sizes.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/drivers/memdisk.h"
#include "platform/syscalls.h"
#include "tests/platform/blk_util.h"
#include "tests/support/fixture.h"

namespace {

// Checks reads and writes on block-device nodes against a RAM disk, comparing what the system
// calls return with the disk's own counters and contents. Each test builds a disk through
// make_disk, takes buffers from user and opens the node by path. Data then goes through sys_pread
// and sys_pwrite, while memdisk_read_direct and memdisk_write_direct reach the same sectors
// without the file. The fixture tracks one disk at a time in md_, so a test that destroys its disk
// early must null md_ before TearDown runs. Buffers pile up in user_ and are freed together at the
// end.
class BlkFileTest : public PlatformTest {
protected:
	void TearDown() override
	{
		// Null when the test has already destroyed its disk, which keeps it from being destroyed
		// twice.
		if (md_)
			memdisk_destroy(md_);
		for (void *u : user_)
			sys_user_free(u);
		PlatformTest::TearDown();
	}
	// A RAM disk named name (node "/dev/<name>") with the given limits.
	struct memdisk *make_disk(const char *name, sector_t nr_sects, unsigned int max_sectors = 0,
				  unsigned short max_segments = 0, int completion = MEMDISK_COMPLETE_INLINE,
				  std::vector<memdisk_part> parts = {})
	{
		// The helper zeroes the whole configuration, so a limit left at 0 here means the driver's
		// default rather than a limit of zero.
		struct memdisk_config cfg = test_memdisk_config(name, nr_sects, completion);
		cfg.first_minor = 32;
		cfg.max_sectors = max_sectors;
		cfg.max_hw_sectors = max_sectors;
		cfg.max_segments = max_segments;
		cfg.nr_parts = (int)parts.size();
		for (size_t i = 0; i < parts.size(); i++)
			cfg.parts[i] = parts[i];
		// Overwrites md_ without destroying an earlier disk; a caller making several must destroy
		// each one first.
		md_ = memdisk_create(&cfg);
		return md_;
	}
	unsigned char *user(size_t len)
	{
		auto *u = (unsigned char *)sys_user_alloc(len);
		user_.push_back(u);
		return u;
	}
	// Returns a snapshot by value, so a test must call it again after further I/O to see new
	// counts.
	struct memdisk_stats stats()
	{
		struct memdisk_stats s;
		memdisk_get_stats(md_, &s);
		return s;
	}
	struct memdisk *md_ = nullptr;
	std::vector<void *> user_;
};

TEST_F(BlkFileTest, TransfersAreSplitWithinTheQueueLimits)
{
	struct {
		const char *what;
		unsigned int max_sectors;
		unsigned short max_segments;
		int completion;
		// 64 KiB is 128 sectors or 16 pages. A limit of 8 sectors gives 128 / 8 = 16 requests, and
		// 2 segments of one page each give 16 / 2 = 8. With 24 sectors, five full requests cover
		// 120 sectors and a sixth carries the last 8.
		long requests;  // for 64 KiB
	} cases[] = {
		{"default limits", 0, 0, MEMDISK_COMPLETE_INLINE, 1},
		{"8 sectors a request", 8, 0, MEMDISK_COMPLETE_INLINE, 16},
		{"8 sectors a request, completion thread", 8, 0, MEMDISK_COMPLETE_THREAD, 16},
		{"2 segments a request", 0, 2, MEMDISK_COMPLETE_INLINE, 8},
		{"24 sectors a request", 24, 0, MEMDISK_COMPLETE_THREAD, 6},
	};
	const size_t len = 65536;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_NE(make_disk("bfsplit", 2048, c.max_sectors, c.max_segments, c.completion), nullptr);
		unsigned char *u = user(len);
		ASSERT_NE(u, nullptr);
		std::vector<unsigned char> data = test_pattern(len, 3);
		memcpy(u, data.data(), len);
		int fd = sys_open("/dev/bfsplit", O_RDWR);
		ASSERT_GE(fd, 0);

		// Byte offset 4096 is sector 8, the sector the direct read below starts from.
		EXPECT_EQ(sys_pwrite(fd, u, len, 4096), (ssize_t)len);
		struct memdisk_stats s = stats();
		EXPECT_EQ(s.writes, c.requests);
		EXPECT_EQ(s.write_sectors, (long)(len >> 9));
		std::vector<unsigned char> disk(len);
		memdisk_read_direct(md_, 8, disk.data(), len);
		EXPECT_TRUE(disk == data);

		// Cleared so that the comparison after the read can't pass on data left over from the
		// write.
		memset(u, 0, len);
		EXPECT_EQ(sys_pread(fd, u, len, 4096), (ssize_t)len);
		s = stats();
		EXPECT_EQ(s.reads, c.requests);
		EXPECT_EQ(s.read_sectors, (long)(len >> 9));
		EXPECT_EQ(memcmp(u, data.data(), len), 0);
		EXPECT_EQ(sys_close(fd), 0);
		// The next case reuses the same name and needs counters starting from zero, so the disk
		// goes away inside the loop.
		memdisk_destroy(md_);
		md_ = nullptr;
	}
}

// The disk is 64 sectors, 32768 bytes. Misaligned offsets or lengths fail outright, while
// transfers crossing the end are cut short: a 4096-byte write starting 1024 bytes before the end
// returns 1024. Exactly at the end, a read returns 0 but a write fails with ENOSPC.
TEST_F(BlkFileTest, WholeSectorsWithinTheDevice)
{
	const long size = 64 * 512;
	ASSERT_NE(make_disk("bfalign", 64, 8), nullptr);
	unsigned char *u = user(8192);
	ASSERT_NE(u, nullptr);
	int fd = sys_open("/dev/bfalign", O_RDWR);
	ASSERT_GE(fd, 0);
	struct {
		const char *what;
		bool write;
		long off;
		size_t len;
		long result;
		int err;
	} cases[] = {
		{"unaligned offset", false, 100, 512, -1, EINVAL},
		{"unaligned length", true, 0, 1000, -1, EINVAL},
		{"read at the end", false, size, 512, 0, 0},
		{"read across the end", false, size - 512, 4096, 512, 0},
		{"write at the end", true, size, 512, -1, ENOSPC},
		{"write across the end", true, size - 1024, 4096, 1024, 0},
		{"empty read", false, 0, 0, 0, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Successful calls are expected to leave errno alone, so it has to start at 0 for the
		// cases whose err is 0.
		errno = 0;
		long r = c.write ? sys_pwrite(fd, u, c.len, c.off) : sys_pread(fd, u, c.len, c.off);
		EXPECT_EQ(r, c.result);
		EXPECT_EQ(errno, c.err);
	}
	EXPECT_EQ(sys_fsize(fd), size);
	// read/write follow the file position in sectors.
	EXPECT_EQ(sys_read(fd, u, 1024), 1024);
	EXPECT_EQ(sys_read(fd, u, 512), 512);
	// The length rule holds for plain reads too, even though the position, 1536 by now, is itself
	// aligned.
	EXPECT_EQ(sys_read(fd, u, 100), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(sys_close(fd), 0);
}

// With 8 sectors a request, a bad sector fails the whole 4096-byte request holding it. Sector 16
// opens the third request, so two are done and 8192 bytes are returned; sector 31 closes the
// fourth, so 12288 are. If the first request fails there is nothing to report, and the call gives
// -1 with EIO.
TEST_F(BlkFileTest, ErrorsReturnTheBytesDoneBeforeThem)
{
	ASSERT_NE(make_disk("bferr", 2048, 8), nullptr);
	const size_t len = 65536;
	unsigned char *u = user(len);
	ASSERT_NE(u, nullptr);
	std::vector<unsigned char> data = test_pattern(len, 9);
	memdisk_write_direct(md_, 0, data.data(), len);
	int fd = sys_open("/dev/bferr", O_RDWR);
	ASSERT_GE(fd, 0);
	struct {
		const char *what;
		bool write;
		sector_t bad;
		long result;
		int err;
	} cases[] = {
		{"write failing in the third request", true, 16, 8192, 0},
		{"write failing at once", true, 0, -1, EIO},
		{"read failing in the fourth request", false, 31, 12288, 0},
		{"read failing at once", false, 7, -1, EIO},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		memdisk_clear_faults(md_);
		// The last argument selects the direction that fails: 2 for the write cases, 1 for the
		// read cases.
		memdisk_fail_range(md_, c.bad, 1, c.write ? 2 : 1);
		memset(u, 0, len);
		errno = 0;
		long r = c.write ? sys_pwrite(fd, u, len, 0) : sys_pread(fd, u, len, 0);
		EXPECT_EQ(r, c.result);
		EXPECT_EQ(errno, c.err);
		// The bytes counted as read must be right even though a later request failed.
		if (!c.write && r > 0) {
			EXPECT_EQ(memcmp(u, data.data(), r), 0);
		}
		// The write cases put zeros from u over the first sectors; the pattern has to be back
		// before a read case compares against it.
		if (c.write)
			memdisk_write_direct(md_, 0, data.data(), len);
	}
	memdisk_clear_faults(md_);
	// A buffer outside user memory: nothing reaches the disk.
	memdisk_reset_stats(md_);
	// Ordinary heap memory, not obtained from sys_user_alloc, so the call has to reject the
	// pointer with EFAULT.
	std::vector<unsigned char> outside(4096);
	EXPECT_EQ(sys_pwrite(fd, outside.data(), 4096, 0), -1);
	EXPECT_EQ(errno, EFAULT);
	EXPECT_EQ(stats().writes, 0);
	EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(BlkFileTest, PartitionNodesFlushAndSizes)
{
	// One partition, starting at sector 64 and 128 sectors long, which appears as node bfpart1.
	ASSERT_NE(make_disk("bfpart", 1024, 0, 0, MEMDISK_COMPLETE_INLINE, {{64, 128}}), nullptr);
	unsigned char *u = user(4096);
	ASSERT_NE(u, nullptr);
	memset(u, 0x5a, 4096);
	int disk = sys_open("/dev/bfpart", O_RDONLY);
	int part = sys_open("/dev/bfpart1", O_RDWR);
	ASSERT_GE(disk, 0);
	ASSERT_GE(part, 0);
	EXPECT_EQ(sys_fsize(disk), 1024 * 512);
	EXPECT_EQ(sys_fsize(part), 128 * 512);
	EXPECT_EQ(sys_pwrite(part, u, 4096, 512), 4096);
	std::vector<unsigned char> back(4096);
	// Offset 512 in the partition is its sector 1, which lands on disk sector 64 + 1 = 65.
	memdisk_read_direct(md_, 65, back.data(), 4096);
	EXPECT_EQ(memcmp(back.data(), u, 4096), 0);
	// The disk continues far beyond this point, so ENOSPC shows that the limit comes from the
	// partition's size.
	EXPECT_EQ(sys_pwrite(part, u, 4096, 128 * 512), -1);  // the partition's end
	EXPECT_EQ(errno, ENOSPC);
	EXPECT_EQ(sys_pwrite(disk, u, 512, 0), -1);  // opened read-only
	EXPECT_EQ(errno, EBADF);

	// Counters are cleared after the writes so that the flush count belongs to the fsync alone.
	memdisk_reset_stats(md_);
	EXPECT_EQ(sys_fsync(part), 0);
	EXPECT_EQ(stats().flushes, 1);
	EXPECT_EQ(sys_close(part), 0);
	EXPECT_EQ(sys_close(disk), 0);
}

// Destroying the disk under an open descriptor turns its I/O into EIO, yet the descriptor stays
// valid and closes normally. The node goes with the disk, so a new open finds no path and gets
// ENOENT.
TEST_F(BlkFileTest, HandlesOutliveTheirDisk)
{
	ASSERT_NE(make_disk("bfgone", 256), nullptr);
	unsigned char *u = user(4096);
	ASSERT_NE(u, nullptr);
	int fd = sys_open("/dev/bfgone", O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(sys_pread(fd, u, 4096, 0), 4096);
	memdisk_destroy(md_);
	md_ = nullptr;
	EXPECT_EQ(sys_pread(fd, u, 4096, 0), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(sys_close(fd), 0);
	EXPECT_EQ(sys_open("/dev/bfgone", O_RDWR), -1);
	EXPECT_EQ(errno, ENOENT);

	// A node whose device is not there.
	ASSERT_EQ(plat_mknod("/dev/bfstale", S_IFBLK | 0660, MKDEV(250, 7)), 0);
	EXPECT_EQ(sys_open("/dev/bfstale", O_RDWR), -1);
	EXPECT_EQ(errno, ENXIO);
	EXPECT_EQ(plat_unlink_node("/dev/bfstale"), 0);
}

} // namespace
