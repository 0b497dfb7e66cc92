// Detaching the loop devices trnd and the tests attached: a device that
// someone else detached meanwhile, and that now serves another file, is
// left alone. Needs root and loop devices; skips otherwise.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/support/fixture.h"
#include "tools/trnd/host_util.h"
#include "tools/trnd/loop.h"

namespace
{

class LoopTest : public PlatformTest
{
      protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
		if (ctl < 0)
			GTEST_SKIP() << "loop tests skipped: no /dev/loop-control";
		close(ctl);
		char tmpl[] = "/tmp/looptest.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		for (const char *n : {"a", "b"}) {
			std::string p = dir_ + "/" + n;
			int fd = open(p.c_str(), O_RDWR | O_CREAT, 0600);
			ASSERT_GE(fd, 0);
			ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
			close(fd);
		}
	}
	void TearDown() override
	{
		if (!dir_.empty()) {
			trnd::detach_loops_below(dir_);
			unlink((dir_ + "/a").c_str());
			unlink((dir_ + "/b").c_str());
			rmdir(dir_.c_str());
		}
		PlatformTest::TearDown();
	}
	static std::string backing(const std::string &dev)
	{
		std::ifstream in("/sys/block/" + dev.substr(dev.rfind('/') + 1) + "/loop/backing_file");
		std::string s;
		std::getline(in, s);
		return s;
	}
	// Binds dev to path directly, as another process would.
	static bool bind(const std::string &dev, const std::string &path)
	{
		int bfd = open(path.c_str(), O_RDWR | O_CLOEXEC), lfd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
		struct loop_config cfg = {};
		cfg.fd = (unsigned)bfd;
		bool ok = bfd >= 0 && lfd >= 0 && ioctl(lfd, LOOP_CONFIGURE, &cfg) == 0;
		close(bfd);
		close(lfd);
		return ok;
	}
	std::string dir_;
};

TEST_F(LoopTest, DetachLeavesADeviceThatServesAnotherFileNow)
{
	std::string a = dir_ + "/a", b = dir_ + "/b", err;
	std::string dev = trnd::loop_attach(a, false, &err);
	ASSERT_FALSE(dev.empty()) << err;
	EXPECT_EQ(backing(dev), a);

	// Someone else detaches it and binds the same device to their file.
	{
		int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(ioctl(fd, LOOP_CLR_FD, 0), 0);
		close(fd);
	}
	// The clear completes once nobody holds the device (udev may, briefly).
	ASSERT_TRUE(wait_until_true([&] { return bind(dev, b); })) << dev;
	ASSERT_EQ(backing(dev), b);

	// The owner of a, detaching what it attached, leaves b's device alone.
	EXPECT_TRUE(trnd::loop_detach(dev, a, &err)) << err;
	EXPECT_EQ(backing(dev), b) << "the detach took another file's device";

	// Its own owner's detach does detach it.
	EXPECT_TRUE(trnd::loop_detach(dev, b, &err)) << err;
	EXPECT_TRUE(wait_until_true([&] { return backing(dev).empty(); })) << backing(dev);
}

// A device attached with direct I/O says so in sysfs, or the attach says why
// not; either way what is written through it with O_DIRECT is in the file,
// and a flush of the device succeeds.
TEST_F(LoopTest, DirectIoAttachCarriesWritesToTheFileOrSaysWhyNot)
{
	std::string a = dir_ + "/a", err, note;
	std::string dev = trnd::loop_attach(a, false, &err, true, &note);
	ASSERT_FALSE(dev.empty()) << err;
	std::ifstream dio("/sys/block/" + dev.substr(dev.rfind('/') + 1) + "/loop/dio");
	std::string on;
	std::getline(dio, on);
	if (note.empty())
		EXPECT_EQ(on, "1") << dev << " is not in direct I/O mode and the attach said nothing";
	else
		EXPECT_NE(note.find(dev), std::string::npos) << note;

	void *buf = nullptr;
	ASSERT_EQ(posix_memalign(&buf, 4096, 8192), 0);
	memset(buf, 0x5a, 8192);
	int fd = open(dev.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(pwrite(fd, buf, 8192, 65536), 8192);
	EXPECT_EQ(fsync(fd), 0);
	close(fd);
	char back[8192];
	int ffd = open(a.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(ffd, 0);
	EXPECT_EQ(pread(ffd, back, sizeof(back), 65536), 8192);
	close(ffd);
	EXPECT_EQ(memcmp(back, buf, sizeof(back)), 0) << "the write through " << dev << " is not in " << a;
	free(buf);
	EXPECT_TRUE(trnd::loop_detach(dev, a, &err)) << err;
}

} // namespace
