// trnd and trnctl on real devices for real processes: ext4 on a disk's loop
// device written by real programs while it is backed up, incremental
// backups, an agent in plain C, the access rule, SIGTERM and bad input.
//
// They need root, /dev/fuse, loop devices, mkfs.ext4, e2fsck and fio; where
// any is missing each test skips with one line saying what.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixture.h"
#include "tools/trnd/host_util.h"

namespace
{

using trnd::child;
using trnd::quote;
using trnd::slurp;

int sh(const std::string &cmd, std::string *out = nullptr, int timeout_s = 120)
{
	return trnd::run_sh(cmd, out, timeout_s);
}

bool have(const char *cmd)
{
	return sh(std::string("command -v ") + cmd + " >/dev/null") == 0;
}

// Why these tests cannot run here, or empty.
std::string missing()
{
	if (geteuid() != 0)
		return "they need root";
	if (access("/dev/fuse", R_OK | W_OK))
		return "they need /dev/fuse";
	if (access("/dev/loop-control", R_OK | W_OK))
		return "they need loop devices (/dev/loop-control)";
	for (const char *c : {"mkfs.ext4", "e2fsck", "fio", "setpriv", "sha256sum", "timeout"})
		if (!have(c))
			return std::string("they need ") + c;
	return "";
}

class TrndTest : public PlatformTest
{
      protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		std::string why = missing();
		if (!why.empty())
			GTEST_SKIP() << "trnd tests skipped: " << why;
		char tmpl[] = "/tmp/trndtest.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		chmod(dir_.c_str(), 0755); // others reach the mount: the refusals are the daemon's
		mnt_ = dir_ + "/mnt";
		ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
		ASSERT_EQ(mkdir((dir_ + "/fs").c_str(), 0755), 0);
		ASSERT_EQ(mkdir((dir_ + "/img").c_str(), 0755), 0);
		ASSERT_TRUE(start_daemon());
	}

	void TearDown() override
	{
		if (!dir_.empty()) {
			for (child *c : helpers_)
				c->kill_wait(SIGKILL, 5000);
			// Whatever a failed test left: mounts, loops, the daemon.
			trnd::unmount_below(dir_, mnt_);
			trnd::detach_loops_below(dir_);
			daemon_.kill_wait(SIGTERM, 40000);
			umount2(mnt_.c_str(), MNT_DETACH);
			trnd::detach_loops_below(dir_);
			if (getenv("TRND_TEST_KEEP"))
				fprintf(stderr, "kept %s\n", dir_.c_str());
			else
				sh("rm -rf " + quote(dir_));
		}
		PlatformTest::TearDown();
	}

	bool start_daemon()
	{
		daemon_ = child();
		if (!daemon_.start({TRND_BIN, "--mount", mnt_, "--disk",
				    "sda=" + dir_ + "/sda.img,size=160M,parts=144M", "--loop", "--log",
				    dir_ + "/trnd.log"},
				   dir_ + "/trnd.err"))
			return false;
		std::string l;
		while (daemon_.line(&l, 30000)) {
			std::istringstream ls(l);
			std::string a, b;
			ls >> a >> b;
			if (a == "sda1")
				part_loop_ = b;
			if (a == "ready")
				return !part_loop_.empty();
		}
		ADD_FAILURE() << "trnd did not start: " << slurp(dir_ + "/trnd.err")
			      << slurp(dir_ + "/trnd.log");
		return false;
	}

	std::string trnctl(const std::string &args)
	{
		return std::string(TRNCTL_BIN) + " --mount " + mnt_ + " " + args;
	}

	// ext4 on the partition's loop device, mounted at DIR/fs, with files
	// f0..f(n-1) of random data whose sums are in DIR/<sums>.
	void make_fs(int files, const std::string &sums)
	{
		std::string out;
		ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + part_loop_ +
				 " && mount " + part_loop_ + " " + dir_ + "/fs",
			     &out),
			  0)
		    << out;
		write_files("f", files, sums);
	}

	void write_files(const std::string &prefix, int files, const std::string &sums)
	{
		std::string out;
		ASSERT_EQ(sh("cd " + dir_ + "/fs && for i in $(seq 0 " + std::to_string(files - 1) +
				 "); do head -c " + "262144 /dev/urandom > " + prefix +
				 "$i; done && sync && sha256sum " + prefix + "* > " + dir_ + "/" + sums,
			     &out),
			  0)
		    << out;
	}

	// Real writers on the origin for about `seconds`: fio with verification
	// and a loop of cp and sha256sum.
	void start_writers(int seconds)
	{
		auto *fio = new child;
		fio->start(
		    {"/bin/sh", "-c",
		     "cd " + dir_ + " && fio --name=w --filename=" + dir_ +
			 "/fs/fio.dat --size=16M --rw=randwrite --bs=4k "
			 "--ioengine=psync --verify=crc32c --verify_fatal=1 --do_verify=1 --time_based "
			 "--runtime=" +
			 std::to_string(seconds) + " --output=" + dir_ + "/fio.out"},
		    dir_ + "/fio.err");
		auto *cp = new child;
		cp->start({"/bin/sh", "-c",
			   "cd " + dir_ + "/fs && end=$(($(date +%s) + " + std::to_string(seconds) +
			       ")); i=0; while [ $(date +%s) -lt $end ]; do cp f0 c$i && sha256sum c$i "
			       ">/dev/null && "
			       "rm c$i || exit 1; i=$((i+1)); done"},
			  dir_ + "/cp.err");
		helpers_.push_back(fio);
		helpers_.push_back(cp);
	}

	// Waits for the writers; each must have ended well.
	void join_writers()
	{
		for (child *c : helpers_) {
			EXPECT_EQ(c->wait(120000), 0) << slurp(dir_ + "/fio.out") << slurp(dir_ + "/fio.err")
						      << slurp(dir_ + "/cp.err");
			delete c;
		}
		helpers_.clear();
	}

	// Checks an ext4 image or device: e2fsck clean, mounts read-only, and
	// the files in each sums file have their sums.
	void check_image(const std::string &what, const std::vector<std::string> &sums)
	{
		std::string out;
		EXPECT_EQ(sh("e2fsck -fn " + what, &out), 0) << out;
		std::string opts = what.compare(0, 9, "/dev/loop") == 0 ? "ro,noload" : "ro,loop,noload";
		ASSERT_EQ(sh("mount -o " + opts + " " + what + " " + dir_ + "/img", &out), 0) << out;
		for (auto &s : sums)
			EXPECT_EQ(sh("cd " + dir_ + "/img && sha256sum -c --quiet " + dir_ + "/" + s, &out),
				  0)
			    << out;
		EXPECT_EQ(sh("umount " + dir_ + "/img", &out), 0) << out;
	}

	std::string dir_, mnt_, part_loop_;
	child daemon_;
	std::vector<child *> helpers_;
};

TEST_F(TrndTest, Ext4BackupsWhileRealProcessesWriteAndTheLiveSnapshotMounts)
{
	make_fs(8, "pre.sums");
	std::string out;

	// A full backup while fio and cp write.
	start_writers(5);
	std::this_thread::sleep_for(std::chrono::seconds(1));
	ASSERT_EQ(sh(trnctl("backup sda1 " + dir_ + "/full.img"), &out), 0) << out;
	join_writers();
	check_image(dir_ + "/full.img", {"pre.sums"});

	// An incremental one against it, and the whole snapshot beside it.
	write_files("g", 4, "post.sums");
	start_writers(4);
	std::this_thread::sleep_for(std::chrono::seconds(1));
	ASSERT_EQ(sh(trnctl("backup sda1 " + dir_ + "/inc --incremental " + dir_ +
			    "/full.img.json --also-full " + dir_ + "/whole.img"),
		     &out),
		  0)
	    << out;
	join_writers();
	EXPECT_NE(slurp(dir_ + "/inc.json").find("\"kind\": \"incremental\""), std::string::npos)
	    << slurp(dir_ + "/inc.json");
	ASSERT_EQ(sh("cp --sparse=always " + dir_ + "/full.img " + dir_ + "/applied.img && " +
			 trnctl("apply " + dir_ + "/inc " + dir_ + "/applied.img") + " && cmp " + dir_ +
			 "/applied.img " + dir_ + "/whole.img",
		     &out),
		  0)
	    << out;
	check_image(dir_ + "/applied.img", {"pre.sums", "post.sums"});

	// The live snapshot through trnctl attach while the origin is written.
	child agent;
	ASSERT_TRUE(agent.start({C_AGENT_BIN, mnt_, "8", "1", dir_ + "/live", "hold"}, dir_ + "/agent.err"));
	std::string l;
	ASSERT_TRUE(agent.line(&l, 60000)) << slurp(dir_ + "/agent.err");
	int id = 0;
	ASSERT_EQ(sscanf(l.c_str(), "id %d", &id), 1) << l;
	start_writers(4);
	std::string loop;
	ASSERT_EQ(sh(trnctl("attach " + std::to_string(id)), &loop), 0) << loop;
	loop.erase(loop.find_last_not_of("\n") + 1);
	EXPECT_NE(slurp(mnt_ + "/devices").find("trn" + std::to_string(id) + " "), std::string::npos);
	check_image(loop, {"pre.sums", "post.sums"});
	EXPECT_EQ(sh(trnctl("detach " + std::to_string(id)), &out), 0) << out;
	join_writers();
	agent.close_stdin();
	EXPECT_EQ(agent.wait(60000), 0) << slurp(dir_ + "/agent.err");
	EXPECT_EQ(sh("umount " + dir_ + "/fs", &out), 0) << out;
}

TEST_F(TrndTest, APlainCAgentAndBadInputThroughTheRealInterface)
{
	make_fs(2, "pre.sums");
	std::string out;
	ASSERT_EQ(sh(std::string(C_AGENT_BIN) + " " + mnt_ + " 8 1 " + dir_ + "/cagent", &out), 0)
	    << out << slurp(dir_ + "/trnd.log");
	EXPECT_EQ(sh(std::string(C_AGENT_BIN) + " " + mnt_ + " 8 1 " + dir_ + "/bad bad", &out), 0) << out;
	std::string log = slurp(dir_ + "/trnd.log");
	EXPECT_NE(log.find("could not get file for fd: 999"), std::string::npos) << log;

	// A caller that dies inside a lend: its session can still be stopped.
	child agent;
	ASSERT_TRUE(agent.start({C_AGENT_BIN, mnt_, "8", "1", dir_ + "/dies", "hold"}, dir_ + "/agent.err"));
	std::string l;
	ASSERT_TRUE(agent.line(&l, 60000)) << slurp(dir_ + "/agent.err");
	int id = 0;
	ASSERT_EQ(sscanf(l.c_str(), "id %d", &id), 1) << l;
	kill(agent.pid, SIGKILL);
	EXPECT_EQ(sh(trnctl("stop " + std::to_string(id)), &out), 0) << out;
	EXPECT_EQ(agent.wait(30000), 128 + SIGKILL);
	EXPECT_EQ(sh(trnctl("list"), &out), 0) << out;
	EXPECT_NE(out.find("no sessions"), std::string::npos) << out;
	EXPECT_EQ(sh(trnctl("version"), &out), 0) << out;
	EXPECT_EQ(sh("umount " + dir_ + "/fs", &out), 0) << out;
}

TEST_F(TrndTest, AnotherUidIsRefusedOnTheControlAndDeviceFiles)
{
	std::string out;
	const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
	struct {
		const char *what;
		std::string cmd;
	} cases[] = {
	    {"control file", "cat " + mnt_ + "/trndriver"},
	    {"disk file", "head -c 4096 " + mnt_ + "/disks/sda1"},
	    {"device list", "cat " + mnt_ + "/devices"},
	};
	for (auto &c : cases) {
		EXPECT_NE(sh(nobody + c.cmd, &out), 0) << c.what;
		EXPECT_NE(out.find("Permission denied"), std::string::npos) << c.what << ": " << out;
		EXPECT_EQ(sh(c.cmd, &out), 0) << c.what << " as root: " << out;
	}
	EXPECT_NE(slurp(dir_ + "/trnd.log").find("access denied: open of trndriver by uid 65534"),
		  std::string::npos);
	EXPECT_EQ(sh(trnctl("version"), &out), 0) << out;
}

TEST_F(TrndTest, SigtermStopsEverythingAndARestartFindsTheData)
{
	make_fs(3, "pre.sums");
	child agent;
	ASSERT_TRUE(agent.start({C_AGENT_BIN, mnt_, "8", "1", dir_ + "/held", "hold"}, dir_ + "/agent.err"));
	std::string l, out;
	ASSERT_TRUE(agent.line(&l, 60000)) << slurp(dir_ + "/agent.err");

	// A file system on one of its devices: it says which and keeps serving.
	kill(daemon_.pid, SIGTERM);
	for (int i = 0; i < 100 && slurp(dir_ + "/trnd.log").find("not stopping") == std::string::npos; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_NE(slurp(dir_ + "/trnd.log").find("not stopping: " + part_loop_), std::string::npos)
	    << slurp(dir_ + "/trnd.log");
	EXPECT_EQ(sh(trnctl("list"), &out), 0) << out;
	EXPECT_NE(out.find("healthy"), std::string::npos) << out;

	ASSERT_EQ(sh("umount " + dir_ + "/fs", &out), 0) << out;
	kill(daemon_.pid, SIGTERM);
	EXPECT_EQ(daemon_.wait(60000), 0) << slurp(dir_ + "/trnd.log");
	ASSERT_TRUE(agent.line(&l, 10000));
	EXPECT_EQ(l.compare(0, 13, "lend returned"), 0) << l;
	EXPECT_EQ(agent.wait(10000), 0);
	std::string log = slurp(dir_ + "/trnd.log");
	EXPECT_NE(log.find("driver unloaded"), std::string::npos) << log;
	EXPECT_NE(log.find("stopped; leaks none"), std::string::npos) << log;
	EXPECT_EQ(slurp("/proc/mounts").find(mnt_), std::string::npos);
	sh("cat /sys/block/loop*/loop/backing_file 2>/dev/null | grep -F " + quote(dir_) + " || true", &out);
	EXPECT_EQ(out, "") << "loop devices left attached";

	// The images keep the data.
	ASSERT_TRUE(start_daemon());
	ASSERT_EQ(sh("mount " + part_loop_ + " " + dir_ + "/fs && cd " + dir_ +
			 "/fs && sha256sum -c --quiet " + dir_ + "/pre.sums && cd / && umount " + dir_ +
			 "/fs",
		     &out),
		  0)
	    << out;
}

} // namespace
