// A fleet on Ceph: three trnd daemons (each its own disk image and mount
// directory, one machine each) back up at once into one pool with
// `trnctl backup --repo ceph:... --machine`, files written between points;
// every point of every machine is restored by another machine's trnctl and
// checked (e2fsck -fn, file sums); a trnctl backup killed with SIGKILL
// mid-run leaves the pool verify-clean, and the next backup is right; so does
// a daemon killed with SIGKILL in the middle of its machine's backup.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ceph_url.h"
#include "tests/trnd/trnd_util.h"

namespace
{

using nlohmann::json;
using trnd::child;
using trnd::slurp;
using namespace trndtest;

constexpr int machines = 3;

class RepoFleetTest : public TrndTest
{
      protected:
	void SetUp() override
	{
		const char *url = trntest::ceph_test_url();
		if (!url)
			GTEST_SKIP() << "no Ceph cluster for this run (TRN_TEST_CEPH_URL is not set)";
		TrndTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		// A namespace of the pool for this test, with short leases: the
		// killed backup's locks lapse in seconds.
		repo_ = trntest::ceph_namespace_url(url, "fleet" + dir_.substr(dir_.rfind('.') + 1), 3);
		for (int k = 1; k < machines; k++)
			ASSERT_EQ(add_machine(), k);
		for (int k = 0; k < machines; k++) {
			on(k);
			ASSERT_EQ(mkdir((dir_ + "/bk").c_str(), 0755), 0);
			make_fs(2, "pre.sums");
			sums_[k].push_back("pre.sums");
		}
	}

	std::string machine(int k) { return "host" + std::to_string(k); }

	// Machine k's backup command line.
	std::string backup_cmd(int k)
	{
		on(k);
		return trnctl("backup sda1 --repo '" + repo_ + "' --machine " + machine(k) +
			      " --backing-dir " + dir_ + "/bk --json") +
		       " 2>" + dir_ + "/backup.err";
	}

	// A new file on machine k's origin, and the sums it adds.
	void new_file(int k)
	{
		on(k);
		std::string sums = "n" + std::to_string(++files_) + ".sums";
		write_files("n" + std::to_string(files_) + "-", 1, sums);
		sums_[k].push_back(sums);
	}

	// Every machine backs up at once; each point, with the sums files it
	// holds, is recorded.
	void backup_all(const char *want_kind)
	{
		std::vector<std::string> cmds, outs(machines);
		for (int k = 0; k < machines; k++)
			cmds.push_back(backup_cmd(k));
		std::vector<int> rcs(machines);
		std::vector<std::thread> ts;
		for (int k = 0; k < machines; k++)
			ts.emplace_back([&, k] { rcs[k] = sh(cmds[k], &outs[k], 300); });
		for (auto &t : ts)
			t.join();
		for (int k = 0; k < machines; k++) {
			on(k);
			ASSERT_EQ(rcs[k], 0) << machine(k) << ": " << outs[k] << slurp(dir_ + "/backup.err");
			json j = json::parse(outs[k]);
			EXPECT_EQ(j.value("kind", ""), want_kind) << machine(k) << ": " << j.dump();
			points_[k].push_back({j.at("point"), sums_[k].size()});
		}
	}

	// trnctl verify of the whole pool namespace, from machine 0.
	void verify_clean()
	{
		on(0);
		std::string out;
		EXPECT_EQ(sh(trnctl("verify --repo '" + repo_ + "'"), &out, 300), 0) << out;
	}

	// Machine k's next backup, once the leases of a dead backup's locks
	// lapsed: a second backup of a device is refused at once while the
	// first holds the device's lock, and the lease lasts 3 s here.
	json backup_after_leases(int k)
	{
		std::string out;
		int rc = 0;
		for (int i = 0; i < 20; i++) {
			rc = sh(backup_cmd(k), &out, 300);
			if (rc == 0 ||
			    slurp(dir_ + "/backup.err").find("is running already") == std::string::npos)
				break;
			std::this_thread::sleep_for(std::chrono::seconds(1));
		}
		EXPECT_EQ(rc, 0) << out << slurp(dir_ + "/backup.err");
		return rc == 0 ? json::parse(out) : json::object();
	}

	// Point id of machine k, restored by machine by's trnctl, holds every
	// file of machine k.
	void restore_check(int by, int k, const std::string &id)
	{
		std::string out;
		on(by);
		std::string img = dir_ + "/last.img";
		ASSERT_EQ(sh(trnctl("restore --repo '" + repo_ + "' " + id + " " + img), &out, 300), 0)
		    << out;
		on(k);
		check_image(img, sums_[k]);
		unlink(img.c_str());
	}

	std::string repo_;
	int files_ = 0;
	std::vector<std::string> sums_[machines];
	std::vector<std::pair<std::string, size_t>> points_[machines]; // id, sums it holds
};

TEST_F(RepoFleetTest, ThreeMachinesBackUpAtOnceAndEveryPointRestoresOnAnother)
{
	backup_all("full");
	for (int round = 0; round < 3; round++) {
		for (int k = 0; k < machines; k++)
			new_file(k);
		backup_all("incremental");
	}
	// The catalog holds each machine's points under its own name.
	on(0);
	std::string out;
	ASSERT_EQ(sh(trnctl("points --repo '" + repo_ + "' --json"), &out), 0) << out;
	json all = json::parse(out);
	EXPECT_EQ(all.size(), (size_t)(machines * 4)) << out;
	for (const json &p : all)
		EXPECT_EQ(p.value("device", "").compare(0, 4, "host"), 0) << p.dump();

	// Every point of every machine, restored by the next machine's trnctl.
	for (int k = 0; k < machines; k++)
		for (const auto &[id, n] : points_[k]) {
			SCOPED_TRACE(machine(k) + " point " + id);
			on((k + 1) % machines);
			std::string img = dir_ + "/restored.img";
			ASSERT_EQ(sh(trnctl("restore --repo '" + repo_ + "' " + id + " " + img), &out, 300),
				  0)
			    << out;
			on(k);
			check_image(img,
				    std::vector<std::string>(sums_[k].begin(), sums_[k].begin() + (long)n));
			unlink(img.c_str());
		}
	verify_clean();

	// A backup of machine 1 killed with SIGKILL mid-run, while the others
	// back up.
	for (int k = 0; k < machines; k++)
		new_file(k);
	auto t0 = std::chrono::steady_clock::now();
	std::string cmd = backup_cmd(1);
	ASSERT_EQ(sh(cmd, &out, 300), 0) << out;
	points_[1].push_back({json::parse(out).at("point"), sums_[1].size()});
	double span_us =
	    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
	new_file(1);
	child c;
	cmd = backup_cmd(1);
	ASSERT_TRUE(c.start({"/bin/sh", "-c", "exec " + cmd}, dir_ + "/killed.err"));
	std::vector<std::string> others = {backup_cmd(0), backup_cmd(2)};
	std::vector<std::string> outs(2);
	std::vector<int> rcs(2);
	std::thread t0t([&] { rcs[0] = sh(others[0], &outs[0], 300); });
	std::thread t2t([&] { rcs[1] = sh(others[1], &outs[1], 300); });
	std::this_thread::sleep_for(std::chrono::microseconds((long)(span_us / 2)));
	kill(-c.pid, SIGKILL);
	EXPECT_EQ(c.wait(10000), 128 + SIGKILL) << "the backup ended before the kill";
	t0t.join();
	t2t.join();
	EXPECT_EQ(rcs[0], 0) << outs[0];
	EXPECT_EQ(rcs[1], 0) << outs[1];
	verify_clean();
	// The next backup of machine 1 (waiting out the dead one's leases) is
	// right: it holds every file written, the one written before the kill
	// too.
	json j = backup_after_leases(1);
	ASSERT_FALSE(j.empty());
	restore_check(2, 1, j.at("point"));
	verify_clean();
	for (int k = 0; k < machines; k++) {
		on(k);
		EXPECT_EQ(sh("umount " + dir_ + "/fs", &out), 0) << out;
	}
}

// Machine 1's daemon killed with SIGKILL in the middle of its backup (the
// backup parked once its snapshot is taken, before its read): the backup
// fails saying why, the pool verifies clean, and after the daemon is started
// again the next backup of the device is a resync (the daemon's instance
// changed) that restores with every file.
TEST_F(RepoFleetTest, ADaemonKilledMidBackupLeavesThePoolCleanAndTheNextPointWhole)
{
	backup_all("full");
	on(1);
	new_file(1);
	const std::string park = dir_ + "/park";
	ASSERT_EQ(mkdir(park.c_str(), 0755), 0);
	child c;
	std::string out, cmd = backup_cmd(1);
	ASSERT_TRUE(c.start({"/usr/bin/env", "TRNCTL_PARK=drained:" + park, "/bin/sh", "-c", "exec " + cmd},
			    dir_ + "/killed.out"));
	struct stat sb;
	for (int i = 0; i < 60000 && stat((park + "/drained.parked").c_str(), &sb); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_EQ(stat((park + "/drained.parked").c_str(), &sb), 0)
	    << "never parked: " << slurp(dir_ + "/backup.err");
	daemon_.kill_wait(SIGKILL, 10000);
	ASSERT_EQ(sh("touch " + park + "/drained.go", &out), 0) << out;
	int rc = c.wait(120000);
	std::string err = slurp(dir_ + "/backup.err");
	printf("the backup with its daemon killed: exit %d: %s", rc, err.c_str());
	EXPECT_NE(rc, 0) << err;
	EXPECT_NE(rc, -1) << "the backup hangs with its daemon dead";
	EXPECT_NE(err.find("trnctl: "), std::string::npos) << err;
	verify_clean();

	// The operator's part: the file system on the dead daemon's loop device
	// is unmounted; the daemon, started again, clears its dead mount and stale
	// loops and serves anew.
	on(1);
	EXPECT_EQ(sh("umount " + dir_ + "/fs", &out), 0) << out;
	ASSERT_TRUE(start_daemon());
	std::string log = slurp(dir_ + "/trnd.log");
	EXPECT_NE(log.find(mnt_ + " was the dead mount of a trnd that was killed: unmounted it"), std::string::npos)
	    << log;
	EXPECT_NE(log.find("left by a trnd that was killed"), std::string::npos) << log;
	ASSERT_EQ(sh("mount " + part_loop_ + " " + dir_ + "/fs", &out), 0) << out;
	new_file(1);
	json j = backup_after_leases(1);
	ASSERT_FALSE(j.empty());
	EXPECT_EQ(j.value("kind", ""), "resync") << j.dump();
	EXPECT_NE(j.value("why", "").find("the daemon was restarted"), std::string::npos) << j.dump();
	restore_check(0, 1, j.at("point"));
	verify_clean();
	for (int k = 0; k < machines; k++) {
		on(k);
		EXPECT_EQ(sh("umount " + dir_ + "/fs", &out), 0) << out;
	}
}

} // namespace
