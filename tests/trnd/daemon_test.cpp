// trnd and trnctl on real devices for real processes: ext4 on a disk's loop
// device written by real programs while it is backed up, incremental
// backups, an agent in plain C, the access rule, SIGTERM and bad input.
//
// The fixture (tests/trnd/trnd_util.h) skips each test where what it needs
// is missing.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/trnd/trnd_util.h"

namespace
{

using trnd::child;
using trnd::quote;
using trnd::slurp;
using namespace trndtest;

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
	ASSERT_TRUE(agent.start({c_agent_bin(), mnt_, "8", "1", dir_ + "/live", "hold"}, dir_ + "/agent.err"));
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
	ASSERT_EQ(sh(std::string(c_agent_bin()) + " " + mnt_ + " 8 1 " + dir_ + "/cagent", &out), 0)
	    << out << slurp(dir_ + "/trnd.log");
	EXPECT_EQ(sh(std::string(c_agent_bin()) + " " + mnt_ + " 8 1 " + dir_ + "/bad bad", &out), 0) << out;
	std::string log = slurp(dir_ + "/trnd.log");
	EXPECT_NE(log.find("could not get file for fd: 999"), std::string::npos) << log;

	// A caller that dies inside a lend: the daemon stops the session its
	// lend serves, which ends the lend, so the process goes.
	child agent;
	ASSERT_TRUE(agent.start({c_agent_bin(), mnt_, "8", "1", dir_ + "/dies", "hold"}, dir_ + "/agent.err"));
	std::string l;
	ASSERT_TRUE(agent.line(&l, 60000)) << slurp(dir_ + "/agent.err");
	int id = 0;
	ASSERT_EQ(sscanf(l.c_str(), "id %d", &id), 1) << l;
	kill(agent.pid, SIGKILL);
	EXPECT_EQ(agent.wait(30000), 128 + SIGKILL);
	EXPECT_NE(slurp(dir_ + "/trnd.log").find("stopped trn" + std::to_string(id) + ": pid"), std::string::npos)
	    << slurp(dir_ + "/trnd.log");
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
	EXPECT_NE(slurp(dir_ + "/trnd.log").find("access denied: lookup of trndriver by uid 65534"),
		  std::string::npos);
	EXPECT_EQ(sh(trnctl("version"), &out), 0) << out;
}

TEST_F(TrndTest, SigtermStopsEverythingAndARestartFindsTheData)
{
	make_fs(3, "pre.sums");
	child agent;
	ASSERT_TRUE(agent.start({c_agent_bin(), mnt_, "8", "1", dir_ + "/held", "hold"}, dir_ + "/agent.err"));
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
