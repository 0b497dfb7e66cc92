// trnd against the host it runs on: an outside thaw while it holds a file
// system frozen, a file system mounted over the origin's mount point, a
// SIGTERM refused for a file held open, restarts after kill -9, second users
// of an image file or of a served directory, and disk arguments that cannot
// work. Each drives a real trnd with real processes.
//
// The fixture (tests/trnd/trnd_util.h) skips each test where what it needs
// is missing.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/trnd/trnd_util.h"

namespace
{

using trnd::child;
using trnd::quote;
using trnd::slurp;
using namespace trndtest;

// The loop devices attached to path now.
int loops_over(const std::string &path)
{
	std::string out;
	sh("cat /sys/block/loop*/loop/backing_file 2>/dev/null | grep -cxF " + quote(path) + " || true",
	   &out);
	return atoi(out.c_str());
}

// An image of a snapshot taken frozen needs no journal recovery (a freeze
// writes the journal out; an ext4 mounted and not frozen is marked for it).
void expect_frozen(const std::string &img)
{
	std::string out;
	ASSERT_EQ(sh("dumpe2fs -h " + img + " 2>/dev/null | grep -i 'features'", &out), 0) << out;
	EXPECT_EQ(out.find("needs_recovery"), std::string::npos) << img << " was taken unfrozen: " << out;
}

// Runs trnd with args until it exits (a start that must be refused) or, when
// it starts, until it is stopped; its exit status, and stderr in *err.
int trnd_once(const std::string &dir, const std::vector<std::string> &args, std::string *err)
{
	std::vector<std::string> argv = {trnd_bin()};
	argv.insert(argv.end(), args.begin(), args.end());
	std::string ef = dir + "/once.err";
	unlink(ef.c_str());
	child c;
	if (!c.start(argv, ef))
		return -1;
	std::string l;
	while (c.line(&l, 20000))
		if (l.compare(0, 6, "ready ") == 0) {
			c.kill_wait(SIGTERM, 30000);
			*err = "started: " + slurp(ef);
			return 0;
		}
	int st = c.wait(20000);
	*err = slurp(ef);
	return st;
}

TEST_F(TrndTest, AnOutsideThawWhileFrozenLeavesLaterSnapshotsFrozenAndSigtermEnds)
{
	ASSERT_TRUE(stop_daemon());
	setenv("TRND_TEST_HOLD", "thaw", 1);
	bool started = start_daemon();
	unsetenv("TRND_TEST_HOLD");
	ASSERT_TRUE(started);
	make_fs(4, "pre.sums");

	// The first backup parks between its freeze and its thaw; the file
	// system is thawed from outside meanwhile.
	child b1;
	ASSERT_TRUE(b1.start({"/bin/sh", "-c", trnctl("backup sda1 " + dir_ + "/b1.img")}, dir_ + "/b1.err"));
	ASSERT_TRUE(log_says("test hold thaw: parked")) << slurp(dir_ + "/trnd.log");
	std::string out;
	EXPECT_EQ(sh("fsfreeze -u " + dir_ + "/fs", &out), 0) << out;
	unlink((dir_ + "/hold.thaw").c_str());
	EXPECT_EQ(b1.wait(60000), 0) << slurp(dir_ + "/b1.err");
	EXPECT_TRUE(log_says("was thawed by someone else")) << slurp(dir_ + "/trnd.log");

	// Later snapshots are frozen again: the image needs no journal
	// recovery and holds what was synced before it.
	for (int i = 2; i <= 3; i++) {
		std::string img = dir_ + "/b" + std::to_string(i) + ".img";
		std::string sums = "post" + std::to_string(i) + ".sums";
		write_files("g" + std::to_string(i) + "_", 2, sums);
		ASSERT_EQ(sh(trnctl("backup sda1 " + img), &out), 0) << out;
		expect_frozen(img);
		check_image(img, {"pre.sums", sums});
	}
	ASSERT_EQ(sh("umount " + dir_ + "/fs", &out), 0) << out;
	EXPECT_TRUE(stop_daemon()) << "SIGTERM did not end trnd: " << slurp(dir_ + "/trnd.log");
}

TEST_F(TrndTest, TheFreezeReachesTheOriginThroughAnyOfItsMountsOrTheStartIsRefused)
{
	make_fs(2, "pre.sums");
	std::string out;
	// Another ext4 over the origin's mount point; the origin stays
	// reachable through a bind mount.
	ASSERT_EQ(sh("mkdir -p " + dir_ + "/bind && mount --bind " + dir_ + "/fs " + dir_ +
			 "/bind && truncate -s 32M " + dir_ + "/cover.img && mkfs.ext4 -q -F " + dir_ +
			 "/cover.img && mount -o loop " + dir_ + "/cover.img " + dir_ + "/fs",
		     &out),
		  0)
	    << out;
	ASSERT_EQ(sh("cd " + dir_ +
			 "/bind && for i in 0 1 2; do head -c 262144 /dev/urandom > late$i; done && "
			 "sync && sha256sum late* > " +
			 dir_ + "/late.sums",
		     &out),
		  0)
	    << out;
	ASSERT_EQ(sh(trnctl("backup sda1 " + dir_ + "/b.img"), &out), 0) << out << slurp(dir_ + "/trnd.log");
	expect_frozen(dir_ + "/b.img");
	check_image(dir_ + "/b.img", {"pre.sums", "late.sums"});

	// With the bind mount gone no mount of the origin can be reached: the
	// start is refused with the reason.
	ASSERT_EQ(sh("umount " + dir_ + "/bind", &out), 0) << out;
	EXPECT_NE(sh(trnctl("backup sda1 " + dir_ + "/c.img"), &out), 0) << out;
	EXPECT_TRUE(log_says("no mount of its file system can be reached: " + dir_ +
			     "/fs (another file system is mounted over it)"))
	    << slurp(dir_ + "/trnd.log");
	EXPECT_EQ(sh("umount " + dir_ + "/fs && umount " + dir_ + "/fs", &out), 0) << out;
}

TEST_F(TrndTest, ASigtermRefusedForAFileHeldOpenStopsNothing)
{
	child holder;
	ASSERT_TRUE(
	    holder.start({"/bin/sh", "-c", "exec 3<" + mnt_ + "/disks/sda; echo open; exec sleep 600"},
			 dir_ + "/holder.err"));
	std::string l, out;
	ASSERT_TRUE(holder.line(&l, 10000)) << slurp(dir_ + "/holder.err");
	kill(daemon_.pid, SIGTERM);
	ASSERT_TRUE(log_says("still serving")) << slurp(dir_ + "/trnd.log");
	std::string log = slurp(dir_ + "/trnd.log");
	EXPECT_NE(log.find("not stopping: " + mnt_ + "/disks/sda is open by pid "), std::string::npos) << log;
	EXPECT_EQ(log.find("stopping every session"), std::string::npos) << log;

	// Everything still serves: the loop devices, new sessions.
	EXPECT_EQ(loops_over(mnt_ + "/disks/sda1"), 1);
	make_fs(2, "pre.sums");
	EXPECT_EQ(sh(trnctl("backup sda1 " + dir_ + "/b.img"), &out), 0) << out << slurp(dir_ + "/trnd.log");
	ASSERT_EQ(sh("umount " + dir_ + "/fs", &out), 0) << out;
	holder.kill_wait(SIGKILL, 5000);
	EXPECT_TRUE(stop_daemon()) << slurp(dir_ + "/trnd.log");
	EXPECT_EQ(loops_over(mnt_ + "/disks/sda1"), 0);
}

TEST_F(TrndTest, ARestartAfterKill9CleansUpOrSaysWhatToUnmount)
{
	make_fs(2, "pre.sums");
	std::string out, err;
	ASSERT_TRUE(stop_daemon(SIGKILL));
	std::string loop = part_loop_;

	// Its ext4 is still mounted on a stale loop device: it says what to do.
	std::vector<std::string> args = {
	    "--mount", mnt_,	"--disk",	   "sda=" + dir_ + "/sda.img," + disk_spec_,
	    "--loop",  "--log", dir_ + "/trnd.log"};
	EXPECT_NE(trnd_once(dir_, args, &err), 0) << err;
	EXPECT_NE(err.find(loop + " over " + mnt_ +
			   "/disks/sda1 (left by a trnd that was killed) carries the "
			   "file system mounted on " +
			   dir_ + "/fs: unmount it (umount " + dir_ + "/fs)"),
		  std::string::npos)
	    << err;

	// Unmounted: the restart unmounts the dead FUSE mount, detaches the
	// stale loop devices and serves the data again.
	ASSERT_EQ(sh("umount " + dir_ + "/fs", &out), 0) << out;
	ASSERT_TRUE(start_daemon()) << slurp(dir_ + "/trnd.err");
	EXPECT_TRUE(log_says("was the dead mount of a trnd that was killed: unmounted it"));
	EXPECT_TRUE(
	    log_says("detached " + loop + " from " + mnt_ + "/disks/sda1, left by a trnd that was killed"))
	    << slurp(dir_ + "/trnd.log");
	EXPECT_EQ(loops_over(mnt_ + "/disks/sda1"), 1);
	EXPECT_EQ(loops_over(mnt_ + "/disks/sda"), 1);
	ASSERT_EQ(sh("mount " + part_loop_ + " " + dir_ + "/fs && cd " + dir_ +
			 "/fs && sha256sum -c --quiet " + dir_ + "/pre.sums && cd / && umount " + dir_ +
			 "/fs",
		     &out),
		  0)
	    << out;
	EXPECT_TRUE(stop_daemon()) << slurp(dir_ + "/trnd.log");
	sh("grep -c " + quote(mnt_) + " /proc/mounts || true", &out);
	EXPECT_EQ(atoi(out.c_str()), 0) << "mounts left";
}

TEST_F(TrndTest, TheUnitsStopUnmountsWhatIsMountedOnTrndsDevicesThenStopsIt)
{
	make_fs(2, "pre.sums");
	std::string out;
	// A busy file system stays mounted: the stop fails and trnd serves on.
	child busy;
	ASSERT_TRUE(busy.start({"/bin/sh", "-c", "cd " + dir_ + "/fs && echo in && exec sleep 600"},
			       dir_ + "/busy.err"));
	std::string l;
	ASSERT_TRUE(busy.line(&l, 10000));
	std::string stop = std::string(trnd_stop_bin()) + " " + mnt_ + " " + std::to_string(daemon_.pid);
	EXPECT_NE(sh(stop, &out, 120), 0) << out;
	EXPECT_NE(out.find("cannot unmount " + dir_ + "/fs (on " + part_loop_ + ")"), std::string::npos)
	    << out;
	EXPECT_EQ(sh(trnctl("version"), &out), 0) << out;
	busy.kill_wait(SIGKILL, 5000);

	EXPECT_EQ(sh(stop, &out, 120), 0) << out << slurp(dir_ + "/trnd.log");
	EXPECT_EQ(daemon_.wait(10000), 0);
	EXPECT_EQ(slurp("/proc/mounts").find(dir_ + "/"), std::string::npos) << slurp("/proc/mounts");
	EXPECT_EQ(loops_over(mnt_ + "/disks/sda1"), 0);
}

TEST_F(TrndTest, ASecondUseOfAnImageOrOfAServedDirectoryIsRefused)
{
	std::string err;
	ASSERT_EQ(mkdir((dir_ + "/mnt2").c_str(), 0755), 0);
	const std::string pid = std::to_string(daemon_.pid);
	struct {
		const char *what;
		std::vector<std::string> args;
		std::string says;
	} cases[] = {
	    {"another daemon over the image",
	     {"--mount", dir_ + "/mnt2", "--disk", "sdb=" + dir_ + "/sda.img,size=160M"},
	     "the image is in use by pid " + pid + " (trnd)"},
	    {"two disks over one image",
	     {"--mount", dir_ + "/mnt2", "--disk", "sdb=" + dir_ + "/x.img,size=8M", "--disk",
	      "sdc=" + dir_ + "/x.img,size=8M"},
	     "cannot make disk sdc over " + dir_ + "/x.img: the image is in use by disk sdb of this daemon"},
	    {"a served directory",
	     {"--mount", mnt_, "--disk", "sdb=" + dir_ + "/y.img,size=8M"},
	     mnt_ + " is already served by a running trnd"},
	};
	for (auto &c : cases) {
		c.args.push_back("--log");
		c.args.push_back(dir_ + "/other.log");
		EXPECT_NE(trnd_once(dir_, c.args, &err), 0) << c.what << ": " << err;
		EXPECT_NE(err.find(c.says), std::string::npos) << c.what << ": " << err;
	}
	std::string out;
	EXPECT_EQ(sh(trnctl("version"), &out), 0) << out;
	EXPECT_NE(slurp(mnt_ + "/devices").find("sda1 "), std::string::npos) << "the first daemon's devices";
}

TEST_F(TrndTest, DiskArgumentsThatCannotWorkSayWhy)
{
	std::string out, err;
	ASSERT_EQ(sh("mkdir -p " + dir_ + "/ro " + dir_ + "/small " + dir_ + "/m " + dir_ +
			 "/adir && mount -t tmpfs -o ro,size=1M tmpfs " + dir_ +
			 "/ro && mount -t tmpfs -o size=64M tmpfs " + dir_ + "/small",
		     &out),
		  0)
	    << out;
	std::string parts = "parts=1M";
	for (int i = 1; i < 20; i++)
		parts += ":1M";
	struct {
		const char *what;
		std::vector<std::string> disks;
		std::string says;
	} cases[] = {
	    {"a directory",
	     {"sdb=" + dir_ + "/adir,size=8M"},
	     "cannot make disk sdb over " + dir_ + "/adir: Is a directory"},
	    {"a read-only file system", {"sdb=" + dir_ + "/ro/a.img,size=8M"}, "Read-only file system"},
	    {"a name twice",
	     {"sdb=" + dir_ + "/a.img,size=8M", "sdb=" + dir_ + "/b.img,size=8M"},
	     "the name sdb is given twice"},
	    {"twenty partitions",
	     {"sdb=" + dir_ + "/a.img,size=64M," + parts},
	     "sdb has 20 partitions; at most 15"},
	};
	for (auto &c : cases) {
		std::vector<std::string> args = {"--mount", dir_ + "/m", "--log", dir_ + "/other.log"};
		for (auto &d : c.disks) {
			args.push_back("--disk");
			args.push_back(d);
		}
		EXPECT_NE(trnd_once(dir_, args, &err), 0) << c.what << ": " << err;
		EXPECT_NE(err.find(c.says), std::string::npos) << c.what << ": " << err;
	}

	// A sparse image larger than its file system's free space starts (most
	// images are never filled) with a warning, and the first write that
	// finds the file system full is logged with its cause.
	ASSERT_TRUE(stop_daemon());
	disk_spec_ = "size=1G,parts=900M";
	ASSERT_EQ(sh("ln -s " + dir_ + "/small/sda.img " + dir_ + "/sda.img.small && rm -f " + dir_ +
			 "/sda.img && mv " + dir_ + "/sda.img.small " + dir_ + "/sda.img",
		     &out),
		  0)
	    << out;
	ASSERT_TRUE(start_daemon());
	EXPECT_TRUE(log_says("warning: disk sda may grow to 1024 MiB but the file system of"))
	    << slurp(dir_ + "/trnd.log");
	EXPECT_NE(sh("dd if=/dev/urandom of=" + mnt_ + "/disks/sda1 bs=1M count=100 oflag=direct 2>&1", &out),
		  0)
	    << out;
	EXPECT_TRUE(log_says("memdisk: sda: writing the image failed: No space left on device"))
	    << slurp(dir_ + "/trnd.log");
	EXPECT_TRUE(stop_daemon()) << slurp(dir_ + "/trnd.log");
}

} // namespace
