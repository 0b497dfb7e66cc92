// trnctl mount / umount on a real ext4 image: the point served through FUSE
// by a server process of its own, a read-only loop device, the file system
// mounted read-only; files read back with their sums, a damaged chunk read
// as EIO, and every way a mount ends (umount, a killed server, a lazy
// unmount, a stale state) leaving no mount, loop device, process or state.
//
// The point here is a reader over a plain image file with chunks that can be
// marked damaged; the repository's own reader plugs into the same opener.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "tests/support/ceph_url.h"
#include "tools/trnctl/mount_cmds.h"
#include "tools/trnd/host_util.h"
#include "tools/trnd/loop.h"

namespace
{

using trnctl::mount_state;
using trnd::quote;

const uint64_t chunk = 64 << 10;

int sh(const std::string &cmd, std::string *out = nullptr)
{
	return trnd::run_sh(cmd, out, 120);
}

std::string missing()
{
	if (geteuid() != 0)
		return "they need root";
	if (access("/dev/fuse", R_OK | W_OK))
		return "they need /dev/fuse";
	if (access("/dev/loop-control", R_OK | W_OK))
		return "they need loop devices (/dev/loop-control)";
	for (const char *c : {"mkfs.ext4", "debugfs", "sha256sum"})
		if (sh(std::string("command -v ") + c + " >/dev/null"))
			return std::string("they need ") + c;
	return "";
}

// A point over a plain image file; a read touching a damaged chunk fails as
// the repository's reader fails a chunk of the wrong digest.
class image_reader : public trn::repo::point_reader
{
      public:
	image_reader(const std::string &path, std::set<uint64_t> damaged) : damaged_(std::move(damaged))
	{
		fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		struct stat st;
		fstat(fd_, &st);
		info_.id = "test-point";
		info_.size = (uint64_t)st.st_size;
		info_.chunk_size = chunk;
		chunks_.resize((info_.size + chunk - 1) / chunk);
	}
	~image_reader() override { close(fd_); }
	const trn::repo::point_info &info() const override { return info_; }
	const std::vector<trn::repo::chunk_ref> &chunks() const override { return chunks_; }
	bool read(uint64_t off, void *buf, size_t len, std::string *err) override
	{
		for (uint64_t c = off / chunk; len && c <= (off + len - 1) / chunk; c++)
			if (damaged_.count(c)) {
				*err = "chunk " + std::to_string(c) + " is damaged";
				return false;
			}
		if (pread(fd_, buf, len, (off_t)off) != (ssize_t)len) {
			*err = "short read";
			return false;
		}
		return true;
	}

      private:
	int fd_;
	trn::repo::point_info info_;
	std::vector<trn::repo::chunk_ref> chunks_;
	std::set<uint64_t> damaged_;
};

bool listed_mount(const std::string &path)
{
	std::ifstream in("/proc/self/mountinfo");
	for (std::string l; std::getline(in, l);) {
		std::istringstream ls(l);
		std::string a, b, c, d, point;
		ls >> a >> b >> c >> d >> point;
		if (point == path)
			return true;
	}
	return false;
}

class MountTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		std::string why = missing();
		if (!why.empty())
			GTEST_SKIP() << "trnctl mount tests skipped: " << why;
		char tmpl[] = "/tmp/trnmount.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		mp_ = dir_ + "/mp";
		img_ = dir_ + "/point.img";
		ASSERT_EQ(mkdir(mp_.c_str(), 0755), 0);
		// The mounts' state stays in the test's directory.
		setenv("TRNCTL_RUN_DIR", (dir_ + "/run").c_str(), 1);
		// A real ext4 written by the kernel through a loop mount.
		std::string out, w = dir_ + "/w";
		ASSERT_EQ(mkdir(w.c_str(), 0755), 0);
		ASSERT_EQ(
		    sh("truncate -s 160M " + img_ + " && mkfs.ext4 -q -F -b 4096 " + img_ +
			   " && mount -o loop " + img_ + " " + w + " && cd " + w +
			   " && for i in 0 1 2 3; do head -c $((i * 1000003 + 4096)) /dev/urandom > f$i; done"
			   " && head -c 64M /dev/urandom > big && sha256sum f* big > " +
			   dir_ + "/sums; r=$?; cd /; umount " + w + "; exit $r",
		       &out),
		    0)
		    << out;
	}
	void TearDown() override
	{
		if (dir_.empty())
			return;
		std::string err;
		mount_state s;
		if (trnctl::read_mount_state(mp_, &s))
			trnctl::umount_point(mp_, &err);
		if (listed_mount(mp_))
			sh("umount -l " + mp_);
		if (s.pid > 0 && trnctl::server_alive(s))
			kill(s.pid, SIGKILL);
		trnd::unmount_below(dir_, "");
		trnd::detach_loops_below(dir_);
		sh("rm -rf " + quote(dir_));
		unsetenv("TRNCTL_RUN_DIR");
	}

	trnctl::point_opener opener(std::set<uint64_t> damaged = {})
	{
		std::string img = img_;
		return [img, damaged](std::string *) { return std::make_unique<image_reader>(img, damaged); };
	}

	bool do_mount(mount_state *s, std::set<uint64_t> damaged = {})
	{
		std::string err;
		bool ok = trnctl::mount_point(opener(std::move(damaged)), "test-point", dir_, mp_, s, &err);
		EXPECT_TRUE(ok) << err;
		return ok;
	}

	// No mount at the mount point or of the FUSE directory, no loop device
	// over the image, no server, no state.
	void expect_nothing_left(const mount_state &s)
	{
		EXPECT_FALSE(listed_mount(mp_)) << mp_ << " is still mounted";
		EXPECT_FALSE(listed_mount(s.dir + "/fuse")) << "the FUSE directory is still mounted";
		EXPECT_EQ(trnd::loop_of(s.image, nullptr), "") << "a loop device is left";
		EXPECT_FALSE(trnctl::server_alive(s)) << "the server is left";
		EXPECT_NE(access(s.dir.c_str(), F_OK), 0) << "the state is left";
		mount_state again;
		EXPECT_FALSE(trnctl::read_mount_state(mp_, &again));
	}

	// The image offset of f2's first block (4 KiB blocks), 0 on failure.
	uint64_t f2_offset()
	{
		std::string out;
		sh("debugfs -R 'blocks /f2' " + img_ + " 2>/dev/null", &out);
		uint64_t blk = strtoull(out.c_str(), nullptr, 10);
		EXPECT_GT(blk, 0u) << out;
		return blk * 4096;
	}

	// Reading f2 fails with EIO; the other files read right.
	void expect_f2_eio()
	{
		std::string out;
		EXPECT_NE(sh("cat " + mp_ + "/f2 > /dev/null 2>" + dir_ + "/cat.err"), 0);
		std::string cerr = trnd::slurp(dir_ + "/cat.err");
		EXPECT_NE(cerr.find("Input/output error"), std::string::npos) << cerr;
		EXPECT_EQ(
		    sh("cd " + mp_ + " && grep -v ' f2$' " + dir_ + "/sums | sha256sum -c --quiet", &out), 0)
		    << out;
	}

	// kill -9 of the server, waited for.
	void kill_server(const mount_state &s)
	{
		ASSERT_EQ(kill(s.pid, SIGKILL), 0);
		for (int i = 0; i < 500 && trnctl::server_alive(s); i++)
			usleep(10000);
		ASSERT_FALSE(trnctl::server_alive(s));
	}

	std::string dir_, mp_, img_;
};

TEST_F(MountTest, FilesReadBackAndUmountLeavesNothing)
{
	mount_state s;
	ASSERT_TRUE(do_mount(&s));
	EXPECT_TRUE(listed_mount(mp_));
	EXPECT_TRUE(trnctl::server_alive(s));
	EXPECT_FALSE(s.loop.empty());
	std::string out;
	auto t0 = std::chrono::steady_clock::now();
	ASSERT_EQ(sh("cat " + mp_ + "/big > /dev/null", &out), 0) << out;
	double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	printf("read 64 MiB through the mount (cold) at %.0f MiB/s\n", 64 / secs);
	EXPECT_EQ(sh("cd " + mp_ + " && sha256sum -c --quiet " + dir_ + "/sums", &out), 0) << out;
	// Read-only, and mounted so.
	EXPECT_NE(sh("touch " + mp_ + "/new 2>&1", &out), 0);
	EXPECT_NE(out.find("Read-only"), std::string::npos) << out;
	EXPECT_EQ(sh("findmnt -n -o OPTIONS " + mp_, &out), 0);
	for (const char *o : {"ro", "nosuid", "nodev"})
		EXPECT_NE(("," + out).find(std::string(",") + o + ","), std::string::npos) << out;
	// A second mount at the same place is refused while this one lives.
	std::string err;
	EXPECT_FALSE(trnctl::mount_point(opener(), "test-point", dir_, mp_, nullptr, &err));
	EXPECT_NE(err.find("already"), std::string::npos) << err;
	EXPECT_TRUE(trnctl::server_alive(s));
	// The command line's umount finds the state by the mount point.
	ASSERT_EQ(sh(std::string(TRNCTL_BIN) + " umount " + mp_ + " 2>&1", &out), 0) << out;
	expect_nothing_left(s);
}

TEST_F(MountTest, DamagedChunkIsEioNotOtherData)
{
	// The chunk of f2's first block.
	uint64_t off = f2_offset();
	ASSERT_GT(off, 0u);
	uint64_t bad = off / chunk;
	mount_state s;
	ASSERT_TRUE(do_mount(&s, {bad}));
	expect_f2_eio();
	EXPECT_NE(trnd::slurp(s.dir + "/server.log").find("chunk " + std::to_string(bad) + " is damaged"),
		  std::string::npos);
	std::string err;
	ASSERT_TRUE(trnctl::umount_point(mp_, &err)) << err;
	expect_nothing_left(s);
}

TEST_F(MountTest, KilledServerIsCleanedByUmount)
{
	mount_state s;
	ASSERT_TRUE(do_mount(&s));
	kill_server(s);
	std::string err, out;
	// Reads of the dead server's file fail; they never hang.
	EXPECT_NE(sh("cat " + mp_ + "/big > /dev/null 2>&1", &out), 0);
	ASSERT_TRUE(trnctl::umount_point(mp_, &err)) << err;
	expect_nothing_left(s);
}

TEST_F(MountTest, StaleStateIsCleanedByTheNextMount)
{
	mount_state s, s2;
	ASSERT_TRUE(do_mount(&s));
	kill_server(s);
	ASSERT_TRUE(do_mount(&s2));
	EXPECT_NE(s2.pid, s.pid);
	EXPECT_EQ(trnd::loop_of(s.image, nullptr), s2.loop) << "one loop device over the image: the new one";
	std::string out, err;
	EXPECT_EQ(sh("cd " + mp_ + " && sha256sum -c --quiet " + dir_ + "/sums", &out), 0) << out;
	ASSERT_TRUE(trnctl::umount_point(mp_, &err)) << err;
	expect_nothing_left(s2);
}

TEST_F(MountTest, LazyUnmountEndsTheServerOnceUnused)
{
	mount_state s;
	ASSERT_TRUE(do_mount(&s));
	int fd = open((mp_ + "/f1").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	std::string out;
	ASSERT_EQ(sh("umount -l " + mp_, &out), 0) << out;
	// Still in use: the server serves on, the open file reads.
	usleep(1000 * 1000);
	EXPECT_TRUE(trnctl::server_alive(s));
	char buf[4096];
	EXPECT_EQ(pread(fd, buf, sizeof(buf), 4096), (ssize_t)sizeof(buf));
	close(fd);
	for (int i = 0; i < 1000 && (trnctl::server_alive(s) || !access(s.dir.c_str(), F_OK)); i++)
		usleep(10000);
	expect_nothing_left(s);
	std::string err;
	EXPECT_FALSE(trnctl::umount_point(mp_, &err));
	EXPECT_NE(err.find("mounted nothing"), std::string::npos) << err;
}

// The system's own umount (not trnctl's) of the file system: the server
// sees it gone, detaches its loop device and ends, taking its state along.
TEST_F(MountTest, PlainUmountEndsTheServer)
{
	mount_state s;
	ASSERT_TRUE(do_mount(&s));
	std::string out;
	ASSERT_EQ(sh("umount " + mp_, &out), 0) << out;
	for (int i = 0; i < 1000 && (trnctl::server_alive(s) || !access(s.dir.c_str(), F_OK)); i++)
		usleep(10000);
	expect_nothing_left(s);
}

TEST_F(MountTest, BusyUmountKeepsTheMount)
{
	mount_state s;
	ASSERT_TRUE(do_mount(&s));
	int fd = open((mp_ + "/f0").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	std::string err;
	EXPECT_FALSE(trnctl::umount_point(mp_, &err));
	EXPECT_NE(err.find("busy"), std::string::npos) << err;
	EXPECT_TRUE(listed_mount(mp_));
	EXPECT_TRUE(trnctl::server_alive(s));
	close(fd);
	ASSERT_TRUE(trnctl::umount_point(mp_, &err)) << err;
	expect_nothing_left(s);
}

TEST_F(MountTest, PointThatCannotBeOpenedLeavesNothing)
{
	std::string err;
	mount_state s;
	EXPECT_FALSE(trnctl::mount_point(
	    [](std::string *e) -> std::unique_ptr<trn::repo::point_reader> {
		    *e = "chunk index damaged";
		    return nullptr;
	    },
	    "p", dir_, mp_, &s, &err));
	EXPECT_NE(err.find("chunk index damaged"), std::string::npos) << err;
	EXPECT_FALSE(listed_mount(mp_));
	EXPECT_EQ(trnd::loop_of(dir_ + "/run", nullptr), "");
	std::string out;
	sh("ls " + dir_ + "/run/mounts", &out);
	EXPECT_EQ(out, "");
}

} // namespace

namespace
{

// The same mount against a real repository: the image put in as a point,
// mounted by the command line (`trnctl mount --repo DIR latest MP`), whose
// server reads and checks the chunks through the repository's own reader.
class RepoMountTest : public MountTest
{
      protected:
	void SetUp() override
	{
		MountTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		repo_ = repo_url();
		std::string err;
		auto r = trn::repo::repository::open(repo_, true, &err);
		ASSERT_TRUE(r) << err;
		int fd = open(img_.c_str(), O_RDONLY);
		ASSERT_GE(fd, 0);
		struct stat st;
		fstat(fd, &st);
		auto w = r->begin("testhost/sda1", (uint64_t)st.st_size, nullptr, &err);
		ASSERT_TRUE(w) << err;
		const uint64_t cs = r->chunk_size();
		std::vector<char> buf(cs);
		for (uint64_t i = 0; i < w->chunk_count(); i++) {
			size_t n = (size_t)std::min<uint64_t>(cs, (uint64_t)st.st_size - i * cs);
			ASSERT_EQ(pread(fd, buf.data(), n, (off_t)(i * cs)), (ssize_t)n);
			ASSERT_TRUE(w->put(i, buf.data(), n, &err)) << err;
		}
		close(fd);
		trn::repo::point_info f;
		f.kind = "full";
		f.source = "trnctl mount test";
		ASSERT_TRUE(w->commit(f, &point_, &err)) << err;
		w.reset();
		chunk_size_ = cs;
	}

	// Where the point is put: a repository directory in the test's own.
	virtual std::string repo_url() { return dir_ + "/repo"; }

	std::string trnctl(const std::string &args) { return std::string(TRNCTL_BIN) + " " + args + " 2>&1"; }

	// The object file of the chunk that holds byte off of the image.
	std::string chunk_file(uint64_t off)
	{
		std::string err;
		auto r = trn::repo::repository::open(repo_, false, &err);
		EXPECT_TRUE(r) << err;
		auto pr = r->open_point(point_, &err);
		EXPECT_TRUE(pr) << err;
		const trn::repo::chunk_ref &c = pr->chunks().at(off / chunk_size_);
		EXPECT_FALSE(c.empty);
		char hex[65];
		for (int i = 0; i < 32; i++)
			snprintf(hex + 2 * i, 3, "%02x", c.digest[i]);
		std::string out;
		sh("find " + repo_ + " -name '" + std::string(hex) + "*' | head -1", &out);
		while (!out.empty() && out.back() == '\n')
			out.pop_back();
		return out;
	}

	std::string repo_;
	trn::repo::point_info point_;
	uint64_t chunk_size_ = 0;
};

TEST_F(RepoMountTest, MountedPointReadsBackAndUmountLeavesNothing)
{
	std::string out;
	ASSERT_EQ(sh(trnctl("mount --repo " + repo_ + " latest " + mp_), &out), 0) << out;
	printf("%s", out.c_str());
	mount_state s;
	ASSERT_TRUE(trnctl::read_mount_state(mp_, &s));
	EXPECT_EQ(s.point, point_.id);
	EXPECT_TRUE(listed_mount(mp_));
	auto t0 = std::chrono::steady_clock::now();
	ASSERT_EQ(sh("cat " + mp_ + "/big > /dev/null", &out), 0) << out;
	double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	printf(
	    "read 64 MiB through the mounted point (cold, chunks decompressed and checked) at %.0f MiB/s\n",
	    64 / secs);
	EXPECT_EQ(sh("cd " + mp_ + " && sha256sum -c --quiet " + dir_ + "/sums", &out), 0) << out;
	// A second mount there is refused; a point that does not exist too.
	EXPECT_NE(sh(trnctl("mount --repo " + repo_ + " latest " + mp_), &out), 0);
	EXPECT_NE(out.find("already"), std::string::npos) << out;
	EXPECT_NE(sh(trnctl("mount --repo " + repo_ + " nosuchpoint " + dir_), &out), 0);
	ASSERT_EQ(sh(trnctl("umount " + mp_), &out), 0) << out;
	expect_nothing_left(s);
}

TEST_F(RepoMountTest, DamagedChunkIsEio)
{
	std::string out;
	uint64_t off = f2_offset();
	ASSERT_GT(off, 0u);
	std::string obj = chunk_file(off);
	ASSERT_FALSE(obj.empty());
	// One byte of the chunk's object flipped.
	int fd = open(obj.c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	struct stat st;
	fstat(fd, &st);
	char c;
	ASSERT_EQ(pread(fd, &c, 1, st.st_size / 2), 1);
	c ^= 0x40;
	ASSERT_EQ(pwrite(fd, &c, 1, st.st_size / 2), 1);
	close(fd);
	ASSERT_EQ(sh(trnctl("mount --repo " + repo_ + " latest " + mp_), &out), 0) << out;
	mount_state s;
	ASSERT_TRUE(trnctl::read_mount_state(mp_, &s));
	expect_f2_eio();
	printf("server log: %s", trnd::slurp(s.dir + "/server.log").c_str());
	ASSERT_EQ(sh(trnctl("umount " + mp_), &out), 0) << out;
	expect_nothing_left(s);
}

TEST_F(RepoMountTest, KilledServerThenUmountCleansUp)
{
	std::string out;
	ASSERT_EQ(sh(trnctl("mount --repo " + repo_ + " " + point_.id + " " + mp_), &out), 0) << out;
	mount_state s;
	ASSERT_TRUE(trnctl::read_mount_state(mp_, &s));
	kill_server(s);
	ASSERT_EQ(sh(trnctl("umount " + mp_), &out), 0) << out;
	expect_nothing_left(s);
}

} // namespace

namespace
{

// A mounted point holds the repository's lock shared: a prune that would
// remove it is refused with the mount named, and the point reads on.
TEST_F(RepoMountTest, PruneIsRefusedWhileAPointIsMounted)
{
	std::string out, err;
	ASSERT_EQ(sh(trnctl("mount --repo " + repo_ + " " + point_.id + " " + mp_), &out), 0) << out;
	mount_state s;
	ASSERT_TRUE(trnctl::read_mount_state(mp_, &s));
	{
		auto r = trn::repo::repository::open(repo_, false, &err);
		ASSERT_TRUE(r) << err;
		// Any prune takes the lock exclusive.
		trn::repo::prune_policy pol;
		pol.keep_last = 1;
		trn::repo::prune_report rep;
		EXPECT_FALSE(r->prune(pol, &rep, &err));
		EXPECT_NE(err.find("trnctl mount"), std::string::npos) << err;
		printf("prune while mounted: %s\n", err.c_str());
	}
	EXPECT_EQ(sh("cd " + mp_ + " && sha256sum -c --quiet " + dir_ + "/sums", &out), 0) << out;
	ASSERT_EQ(sh(trnctl("umount " + mp_), &out), 0) << out;
	expect_nothing_left(s);
	// Unmounted, the lock is free again.
	auto r = trn::repo::repository::open(repo_, false, &err);
	ASSERT_TRUE(r) << err;
	trn::repo::prune_policy pol;
	pol.keep_last = 1;
	trn::repo::prune_report rep;
	EXPECT_TRUE(r->prune(pol, &rep, &err)) << err;
}

} // namespace

// The same mount from a Ceph repository (a namespace of its own in the test
// cluster's pool): the server opens the store itself after it detached.
class CephRepoMountTest : public RepoMountTest
{
      protected:
	void SetUp() override
	{
		const char *url = trntest::ceph_test_url();
		if (!url)
			GTEST_SKIP() << "no Ceph cluster for this run (TRN_TEST_CEPH_URL is not set)";
		url_ = url;
		RepoMountTest::SetUp();
	}
	std::string repo_url() override
	{
		return trntest::ceph_namespace_url(url_, "mount" + dir_.substr(dir_.rfind('.') + 1));
	}
	std::string url_;
};

TEST_F(CephRepoMountTest, MountedPointReadsBackAndUmountLeavesNothing)
{
	std::string out;
	ASSERT_EQ(sh(trnctl("mount --repo '" + repo_ + "' latest " + mp_), &out), 0) << out;
	mount_state s;
	ASSERT_TRUE(trnctl::read_mount_state(mp_, &s));
	EXPECT_EQ(s.point, point_.id);
	EXPECT_EQ(sh("cd " + mp_ + " && sha256sum -c --quiet " + dir_ + "/sums", &out), 0) << out;
	ASSERT_EQ(sh(trnctl("umount " + mp_), &out), 0) << out;
	expect_nothing_left(s);
}
