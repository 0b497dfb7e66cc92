// Restore points of ext4 on a real trnd (trnctl backup --repo): a long chain
// of incremental points, each restored and checked; a resync for each cause
// that breaks the change-record history, with its reason; trnctl killed at
// each step of a backup, after which nothing is lost.
//
// trnctl parks at a named step of its backup when TRNCTL_PARK="STEP:DIR"
// (it creates DIR/STEP.parked and waits for DIR/STEP.go).
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "repository/journal.h"
#include "repository/repository.h"
#include "tests/trnd/trnd_util.h"

namespace
{

using nlohmann::json;
using trnd::child;
using trnd::quote;
using trnd::slurp;
using namespace trndtest;

class RepoBackupTest : public TrndTest
{
      protected:
	void SetUp() override
	{
		TrndTest::SetUp();
		if (IsSkipped())
			return;
		repo_ = dir_ + "/repo";
		ASSERT_EQ(mkdir((dir_ + "/bk").c_str(), 0755), 0);
	}

	std::string backup_cmd(const std::string &dev = "sda1")
	{
		return trnctl("backup " + dev + " --repo " + repo_ + " --machine m --backing-dir " + dir_ +
			      "/bk --json");
	}

	// One backup; its JSON report (empty on failure, with the output
	// reported).
	json backup(const std::string &dev = "sda1")
	{
		std::string out;
		int rc = sh(backup_cmd(dev) + " 2>" + dir_ + "/backup.err", &out);
		EXPECT_EQ(rc, 0) << out << slurp(dir_ + "/backup.err");
		if (rc)
			return json();
		try {
			json j = json::parse(out);
			EXPECT_FALSE(j.contains("warning")) << j.dump();
			return j;
		} catch (const std::exception &e) {
			ADD_FAILURE() << e.what() << ": " << out;
			return json();
		}
	}

	std::unique_ptr<trn::repo::repository> open_repo()
	{
		std::string err;
		auto r = trn::repo::repository::open(repo_, false, &err);
		EXPECT_TRUE(r) << err;
		return r;
	}

	// Restores point id into the file img.
	void restore_to(const std::string &id, const std::string &img)
	{
		auto r = open_repo();
		ASSERT_TRUE(r);
		trn::repo::point_info p;
		std::string err;
		ASSERT_TRUE(r->resolve(id, &p, &err)) << err;
		ASSERT_TRUE(r->restore(p, img, nullptr, &err)) << err;
	}

	// Restores point id into a file and checks it holds ext4 with sums.
	void restore_check(const std::string &id, const std::vector<std::string> &sums)
	{
		const std::string img = dir_ + "/restored.img";
		ASSERT_NO_FATAL_FAILURE(restore_to(id, img));
		check_image(img, sums);
		unlink(img.c_str());
	}

	// The loop device of partition name (e.g. "sda2") of the daemon.
	std::string loop_of(const std::string &name)
	{
		std::istringstream devs(slurp(mnt_ + "/devices"));
		for (std::string line; std::getline(devs, line);) {
			std::istringstream ls(line);
			std::string n, mm, bytes, loop;
			ls >> n >> mm >> bytes >> loop;
			if (n == name && loop.compare(0, 9, "/dev/loop") == 0)
				return loop;
		}
		ADD_FAILURE() << "no loop device of " << name << ": " << slurp(mnt_ + "/devices");
		return "";
	}

	void verify_clean()
	{
		auto r = open_repo();
		ASSERT_TRUE(r);
		trn::repo::verify_report rep;
		std::string err;
		ASSERT_TRUE(r->verify({}, &rep, &err)) << err;
		EXPECT_TRUE(rep.broken_chunks.empty() && rep.broken_points.empty())
		    << rep.broken_chunks.size() << " broken chunks, " << rep.broken_points.size()
		    << " broken points";
	}

	// No session in the driver; with files, no backing file either.
	void no_session_left(bool files = true)
	{
		std::string out;
		EXPECT_EQ(sh(trnctl("list"), &out), 0) << out;
		EXPECT_NE(out.find("no sessions"), std::string::npos) << out;
		if (!files)
			return;
		EXPECT_EQ(sh("ls " + dir_ + "/bk", &out), 0);
		EXPECT_EQ(out, "") << "backing files left";
	}

	// Makes a new file on the origin; its sums file's name.
	std::string new_file()
	{
		std::string sums = "n" + std::to_string(++files_) + ".sums";
		write_files("n" + std::to_string(files_) + "-", 1, sums);
		all_sums_.push_back(sums);
		return sums;
	}

	// Waits until trnctl parked at step in park.
	void wait_parked(const std::string &park, const std::string &step, const std::string &err_file)
	{
		struct stat sb;
		for (int i = 0; i < 60000 && stat((park + "/" + step + ".parked").c_str(), &sb); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		ASSERT_EQ(stat((park + "/" + step + ".parked").c_str(), &sb), 0)
		    << "never parked: " << slurp(err_file);
	}

	void kill_and_check(child &c, int sig, bool may_lose, bool must_lose);

	std::string repo_;
	int files_ = 0;
	int lent_kills_ = 0;
	std::vector<std::string> all_sums_;
};

TEST_F(RepoBackupTest, AChainOfThirtyIncrementalPointsEachRestoresWhole)
{
	make_fs(4, "pre.sums");
	all_sums_.push_back("pre.sums");
	json j = backup();
	ASSERT_EQ(j.value("kind", ""), "full") << j.dump();
	uint64_t full_read = j["bytes_read"].get<uint64_t>();
	restore_check(j["point"], all_sums_);
	std::vector<std::pair<std::string, size_t>> points; // id, sums it must hold
	for (int i = 0; i < 30; i++) {
		new_file();
		json k = backup();
		ASSERT_EQ(k.value("kind", ""), "incremental") << k.dump();
		EXPECT_LT(k["bytes_read"].get<uint64_t>(), full_read / 4) << k.dump();
		points.push_back({k["point"], all_sums_.size()});
	}
	// Every point, not only the last: each holds exactly its files.
	for (const auto &[id, n] : points)
		restore_check(id, std::vector<std::string>(all_sums_.begin(), all_sums_.begin() + (long)n));
	verify_clean();
	no_session_left();
	std::string out;
	EXPECT_EQ(sh("umount " + dir_ + "/fs", &out), 0) << out;
}

TEST_F(RepoBackupTest, EachBreakOfTheHistoryMakesAResyncThatSaysWhy)
{
	make_fs(2, "pre.sums");
	all_sums_.push_back("pre.sums");
	ASSERT_EQ(backup().value("kind", ""), "full");
	std::string out;

	struct cause {
		std::string name, want;
		std::function<void()> make;
	};
	std::vector<cause> causes = {
	    {"trnctl records", "another consumer took change records (pid:",
	     [&] { ASSERT_EQ(sh(trnctl("records --json"), &out), 0) << out; }},
	    {"another id's claim", "another consumer claimed the change records (other-repo)",
	     [&] { ASSERT_EQ(sh("exec 3<>" + mnt_ + "/consumer && echo other-repo >&3", &out), 0) << out; }},
	    {"a stale fetch marker", trn::repo::journal_set::stale_reason,
	     [&] {
		     // A process that died inside a fetch: its marker stays, its lock goes.
		     std::string err;
		     auto st = trn::repo::open_store(repo_, false, &err);
		     ASSERT_TRUE(st) << err;
		     trn::repo::journal_set dead(*st, "dead-process");
		     ASSERT_TRUE(dead.begin_fetch(1000, &err)) << err;
	     }},
	    {"a daemon restart", "the daemon was restarted",
	     [&] {
		     ASSERT_EQ(sh("umount " + dir_ + "/fs", &out), 0) << out;
		     daemon_.kill_wait(SIGTERM, 40000);
		     trnd::detach_loops_below(dir_);
		     ASSERT_TRUE(start_daemon());
		     ASSERT_EQ(sh("mount " + part_loop_ + " " + dir_ + "/fs", &out), 0) << out;
	     }},
	};
	for (const cause &c : causes) {
		SCOPED_TRACE(c.name);
		new_file();
		c.make();
		new_file();
		json j = backup();
		EXPECT_EQ(j.value("kind", ""), "resync") << j.dump();
		EXPECT_NE(j.value("why", "").find(c.want), std::string::npos) << j.dump();
		restore_check(j.value("point", ""), all_sums_);
		// And the chain goes on incrementally.
		new_file();
		json k = backup();
		EXPECT_EQ(k.value("kind", ""), "incremental") << k.dump();
		restore_check(k.value("point", ""), all_sums_);
	}
	verify_clean();
	no_session_left();
	EXPECT_EQ(sh("umount " + dir_ + "/fs", &out), 0) << out;
}

// Kills c (a trnctl backup) with sig and checks what it left: its exit
// status, no session, a clean repository; then the next backup holds every
// file written so far. lost: the kill may have taken records it had not made
// durable, or between its commit and its journal's replacement (the next
// point may then be a resync that says so); must_lose: it did.
void RepoBackupTest::kill_and_check(child &c, int sig, bool may_lose, bool must_lose)
{
	std::string out;
	kill(c.pid, sig);
	int rc = c.wait(sig == SIGKILL ? 5000 : 60000);
	if (rc == -1 && sig == SIGKILL) {
		// Killed with its threads lent to a session: they stay in the
		// driver until the session ends, which an operator's stop does.
		ASSERT_EQ(sh(trnctl("list --json"), &out), 0) << out;
		for (auto &sess : json::parse(out))
			EXPECT_EQ(sh(trnctl("stop " + std::to_string(sess["id"].get<int>())), &out), 0)
			    << out;
		rc = c.wait(60000);
		lent_kills_++;
	}
	// Timed: it may have finished before the signal came.
	if (rc != 0) {
		EXPECT_EQ(rc, 128 + sig) << slurp(dir_ + "/killed.err");
	}
	// A killed process leaves its lent files, and a session when it was
	// killed before its threads were lent; the next backup of the device
	// removes both.
	if (sig != SIGKILL)
		no_session_left();
	verify_clean();
	new_file();
	json j = backup();
	const std::string kind = j.value("kind", "");
	if (must_lose) {
		EXPECT_EQ(kind, "resync") << j.dump();
		EXPECT_EQ(j.value("why", ""), trn::repo::journal_set::stale_reason) << j.dump();
	} else if (may_lose && kind == "resync") {
		// Killed inside a fetch, or between its commit and its journal's
		// replacement.
		const std::string why = j.value("why", "");
		EXPECT_TRUE(why == trn::repo::journal_set::stale_reason ||
			    why.find("did not finish replacing it") != std::string::npos)
		    << j.dump();
	} else {
		EXPECT_EQ(kind, "incremental") << j.dump();
	}
	restore_check(j.value("point", ""), all_sums_);
	no_session_left();
	printf("killed with %s: exit %d, next point %s%s\n", sig == SIGKILL ? "SIGKILL" : "SIGTERM", rc,
	       kind.c_str(), kind == "resync" ? (" (" + j.value("why", "") + ")").c_str() : "");
}

TEST_F(RepoBackupTest, ABackupKilledAtAnyStepLosesNothing)
{
	make_fs(2, "pre.sums");
	all_sums_.push_back("pre.sums");
	ASSERT_EQ(backup().value("kind", ""), "full");
	const std::string park = dir_ + "/park";
	ASSERT_EQ(mkdir(park.c_str(), 0755), 0);
	std::string out;
	for (const char *step :
	     {"claimed", "fetched", "started", "drained", "read", "before-commit", "committed"}) {
		for (int sig : {SIGKILL, SIGTERM}) {
			SCOPED_TRACE(std::string(step) + (sig == SIGKILL ? " SIGKILL" : " SIGTERM"));
			new_file();
			sh("rm -f " + park + "/*");
			child c;
			ASSERT_TRUE(c.start({"/usr/bin/env", std::string("TRNCTL_PARK=") + step + ":" + park,
					     "/bin/sh", "-c", "exec " + backup_cmd()},
					    dir_ + "/killed.err"));
			wait_parked(park, step, dir_ + "/killed.err");
			// Written while the killed run holds its snapshot (or before it).
			new_file();
			// Killed holding records it had not made durable: the marker it
			// left says so, and the next point reads everything.
			kill_and_check(c, sig, false, sig == SIGKILL && std::string(step) == "fetched");
		}
	}
	printf("%d of 7 parked SIGKILLs found threads of trnctl lent to its session\n", lent_kills_);

	// Timed kills over the span of one backup, unparked: during the drains,
	// the reads and the commit as they come.
	new_file();
	auto t0 = std::chrono::steady_clock::now();
	ASSERT_EQ(backup().value("kind", ""), "incremental");
	double span_ms =
	    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
	for (int k = 1; k <= 8; k++) {
		int sig = k % 2 ? SIGKILL : SIGTERM;
		SCOPED_TRACE("timed kill " + std::to_string(k) + (sig == SIGKILL ? " SIGKILL" : " SIGTERM"));
		new_file();
		child c;
		ASSERT_TRUE(c.start({"/bin/sh", "-c", "exec " + backup_cmd()}, dir_ + "/killed.err"));
		std::this_thread::sleep_for(std::chrono::microseconds((long)(span_ms * 1000 * k / 9)));
		new_file();
		kill_and_check(c, sig, sig == SIGKILL, false);
	}
	EXPECT_EQ(sh("umount " + dir_ + "/fs", &out), 0) << out;
}

// Another consumer takes records while a backup runs (after its claim,
// before its drain): that point reads everything and says why.
TEST_F(RepoBackupTest, RecordsTakenDuringABackupMakeItAResync)
{
	make_fs(2, "pre.sums");
	all_sums_.push_back("pre.sums");
	ASSERT_EQ(backup().value("kind", ""), "full");
	const std::string park = dir_ + "/park";
	ASSERT_EQ(mkdir(park.c_str(), 0755), 0);
	new_file();
	child c;
	ASSERT_TRUE(
	    c.start({"/usr/bin/env", "TRNCTL_PARK=claimed:" + park, "/bin/sh", "-c", "exec " + backup_cmd()},
		    dir_ + "/c.err"));
	wait_parked(park, "claimed", dir_ + "/c.err");
	std::string out;
	ASSERT_EQ(sh(trnctl("records --json"), &out), 0) << out;
	ASSERT_EQ(sh("touch " + park + "/claimed.go", &out), 0);
	std::string text, l;
	while (c.line(&l, 60000))
		text += l + "\n";
	EXPECT_EQ(c.wait(60000), 0) << slurp(dir_ + "/c.err");
	json j = json::parse(text);
	EXPECT_EQ(j.value("kind", ""), "resync") << text;
	EXPECT_NE(j.value("why", "").find("another consumer took change records during the backup (pid:"),
		  std::string::npos)
	    << text;
	restore_check(j.value("point", ""), all_sums_);
	new_file();
	json k = backup();
	EXPECT_EQ(k.value("kind", ""), "resync")
	    << "the journal after it was kept under the old claim: " << k.dump();
	restore_check(k.value("point", ""), all_sums_);
	EXPECT_EQ(sh("umount " + dir_ + "/fs", &out), 0) << out;
}

class TwoDeviceTest : public RepoBackupTest
{
      protected:
	TwoDeviceTest() { disk_spec_ = "size=320M,parts=144M:144M"; }
};

// A fetch of another device's backup brings records of sda1 written after
// sda1's point committed, while that backup has not yet replaced its
// journal: the replacement keeps them, and the next point holds the file.
TEST_F(TwoDeviceTest, RecordsAnotherBackupFetchesWhileAJournalIsReplacedAreKept)
{
	make_fs(2, "pre.sums");
	all_sums_.push_back("pre.sums");
	std::string out, loop2 = loop_of("sda2");
	ASSERT_FALSE(loop2.empty());
	ASSERT_EQ(mkdir((dir_ + "/fs2").c_str(), 0755), 0);
	ASSERT_EQ(sh("mkfs.ext4 -q -F " + loop2 + " && mount " + loop2 + " " + dir_ + "/fs2", &out), 0)
	    << out;
	ASSERT_EQ(backup("sda1").value("kind", ""), "full");
	ASSERT_EQ(backup("sda2").value("kind", ""), "full");

	new_file();
	const std::string park = dir_ + "/park";
	ASSERT_EQ(mkdir(park.c_str(), 0755), 0);
	child a;
	ASSERT_TRUE(a.start(
	    {"/usr/bin/env", "TRNCTL_PARK=committed:" + park, "/bin/sh", "-c", "exec " + backup_cmd()},
	    dir_ + "/a.err"));
	wait_parked(park, "committed", dir_ + "/a.err");
	// After a's snapshot: in no point yet, and its records are queued.
	new_file();
	json b = backup("sda2");
	EXPECT_EQ(b.value("kind", ""), "incremental") << b.dump();
	ASSERT_EQ(sh("touch " + park + "/committed.go", &out), 0);
	std::string l;
	ASSERT_TRUE(a.line(&l, 60000)) << slurp(dir_ + "/a.err");
	EXPECT_EQ(a.wait(60000), 0) << slurp(dir_ + "/a.err");
	json next = backup("sda1");
	EXPECT_EQ(next.value("kind", ""), "incremental") << next.dump();
	restore_check(next.value("point", ""), all_sums_);
	verify_clean();
	no_session_left();
	EXPECT_EQ(sh("umount " + dir_ + "/fs && umount " + dir_ + "/fs2", &out), 0) << out;
}

// Partitions with room for a file system with mostly free space: 190 MiB
// for ext4, 320 MiB for XFS (whose least size is 300 MiB).
class LargeFreeSpaceTest : public RepoBackupTest
{
      protected:
	LargeFreeSpaceTest() { disk_spec_ = "size=560M,parts=190M:320M"; }

	// A field "NAME: VALUE" of dumpe2fs -h of an image, as a number.
	uint64_t sb_field(const std::string &img, const std::string &name)
	{
		std::string out;
		EXPECT_EQ(sh("dumpe2fs -h " + img + " 2>/dev/null | sed -n 's/^" + name + ": *//p'", &out),
			  0);
		return std::strtoull(out.c_str(), nullptr, 10);
	}
};

// A full point of ext4 reads only the chunks the bitmaps mark in use; a
// partition that holds no file system is read whole, and the point says why.
TEST_F(LargeFreeSpaceTest, AFullPointReadsTheUsedBlocksOnlyAndAStrangeDeviceWhole)
{
	make_fs(16, "pre.sums"); // 4 MiB of files
	all_sums_.push_back("pre.sums");
	json j = backup();
	ASSERT_EQ(j.value("kind", ""), "full") << j.dump();
	EXPECT_FALSE(j.contains("read_every_chunk_because")) << j.dump();
	const uint64_t dev_bytes = 190ull << 20, read = j["bytes_read"].get<uint64_t>();
	// The restored image is the snapshot: its super block's counts are the
	// ones the freeze wrote.
	const std::string img = dir_ + "/restored.img";
	ASSERT_NO_FATAL_FAILURE(restore_to(j["point"], img));
	const uint64_t bs = sb_field(img, "Block size");
	const uint64_t used = (sb_field(img, "Block count") - sb_field(img, "Free blocks")) * bs;
	printf("ext4 of %llu MiB: %llu KiB in use, the full point read %llu KiB\n",
	       (unsigned long long)(dev_bytes >> 20), (unsigned long long)(used >> 10),
	       (unsigned long long)(read >> 10));
	ASSERT_GT(bs, 0u);
	EXPECT_LT(read, dev_bytes / 2);
	// Every used block is in a chunk read; a chunk read is one with a used
	// block (256 KiB chunks round the spread-out metadata up a little).
	EXPECT_GE(read, used);
	EXPECT_LE(read, used + used / 4 + (4ull << 20));
	check_image(img, all_sums_);
	unlink(img.c_str());

	// Another file system (XFS, with files) on sda2: the driver snapshots
	// only a mounted device (the copy mounts beside it: nouuid), and the map
	// knows only ext2/3/4, so the point
	// reads every chunk and says why.
	std::string out;
	const std::string loop2 = loop_of("sda2");
	ASSERT_FALSE(loop2.empty());
	if (!have("mkfs.xfs"))
		GTEST_SKIP() << "the second half needs mkfs.xfs";
	ASSERT_EQ(mkdir((dir_ + "/fs2").c_str(), 0755), 0);
	ASSERT_EQ(sh("mkfs.xfs -q -f " + loop2 + " && mount " + loop2 + " " + dir_ +
			 "/fs2 && head -c 8388608 " + "/dev/urandom > " + dir_ + "/fs2/x && sync && cd " +
			 dir_ + "/fs2 && sha256sum x > " + dir_ + "/x.sums",
		     &out),
		  0)
	    << out;
	const uint64_t xfs_bytes = 320ull << 20;
	json r = backup("sda2");
	ASSERT_EQ(r.value("kind", ""), "full") << r.dump();
	EXPECT_EQ(r["bytes_read"].get<uint64_t>(), xfs_bytes) << r.dump();
	EXPECT_NE(r.value("read_every_chunk_because", "").find("no ext2/3/4 file system"), std::string::npos)
	    << r.dump();
	printf("XFS of %llu MiB: read %llu KiB because %s\n", (unsigned long long)(xfs_bytes >> 20),
	       (unsigned long long)(r["bytes_read"].get<uint64_t>() >> 10),
	       r.value("read_every_chunk_because", "").c_str());
	ASSERT_NO_FATAL_FAILURE(restore_to(r["point"], img));
	EXPECT_EQ(sh("mount -o ro,loop,norecovery,nouuid " + img + " " + dir_ + "/img && cd " + dir_ +
			 "/img && sha256sum -c --quiet " + dir_ + "/x.sums; rc=$?; cd / && umount " + dir_ +
			 "/img; exit $rc",
		     &out),
		  0)
	    << out;
	unlink(img.c_str());
	EXPECT_EQ(sh("umount " + dir_ + "/fs2", &out), 0) << out;
	no_session_left();
	EXPECT_EQ(sh("umount " + dir_ + "/fs", &out), 0) << out;
}

// Two partitions of 190 MiB.
class SameFilesTest : public RepoBackupTest
{
      protected:
	SameFilesTest() { disk_spec_ = "size=400M,parts=190M:190M"; }
};

// The same files on two devices, in file systems made alike and written in
// the same order: the second device's point stores far less than it reads,
// and both restore whole.
TEST_F(SameFilesTest, OnTwoDevicesAreStoredOnce)
{
	std::string out;
	const std::string loop2 = loop_of("sda2");
	ASSERT_FALSE(loop2.empty());
	ASSERT_EQ(mkdir((dir_ + "/fs2").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir_ + "/src").c_str(), 0755), 0);
	// 24 files of 1 MiB, made once and copied into both in the same order.
	ASSERT_EQ(sh("cd " + dir_ +
			 "/src && for i in $(seq 0 23); do head -c 1048576 /dev/urandom > d$i; done && "
			 "sha256sum d* > " +
			 dir_ + "/same.sums",
		     &out),
		  0)
	    << out;
	const std::string uuid = "6a1c37e2-5b1f-4c8e-9d3a-0f2e6b7c8d91";
	const std::string mkfs = "E2FSPROGS_FAKE_TIME=1700000000 mkfs.ext4 -q -F -U " + uuid +
				 " -E lazy_itable_init=0,lazy_journal_init=0,hash_seed=" + uuid + " ";
	for (auto [loop, fs] : {std::pair{part_loop_, dir_ + "/fs"}, std::pair{loop2, dir_ + "/fs2"}})
		ASSERT_EQ(sh(mkfs + loop + " && mount " + loop + " " + fs + " && cd " + dir_ +
				 "/src && for i in $(seq 0 23); do cp d$i " + fs + "/ && sync " + fs +
				 "/d$i; done && sync",
			     &out),
			  0)
		    << out;
	all_sums_.push_back("same.sums");
	json a = backup("sda1"), b = backup("sda2");
	ASSERT_EQ(a.value("kind", ""), "full") << a.dump();
	ASSERT_EQ(b.value("kind", ""), "full") << b.dump();
	const uint64_t a_stored = a["bytes_stored"].get<uint64_t>(), b_read = b["bytes_read"].get<uint64_t>(),
		       b_stored = b["bytes_stored"].get<uint64_t>();
	printf("sda1: read %llu KiB, stored %llu KiB; sda2: read %llu KiB, stored %llu KiB\n",
	       (unsigned long long)(a["bytes_read"].get<uint64_t>() >> 10),
	       (unsigned long long)(a_stored >> 10), (unsigned long long)(b_read >> 10),
	       (unsigned long long)(b_stored >> 10));
	// 24 MiB of incompressible files: each point reads them, the first
	// stores them.
	EXPECT_GE(a_stored, 24ull << 20);
	EXPECT_GE(b_read, 24ull << 20);
	EXPECT_LT(b_stored, b_read / 8) << b.dump();
	restore_check(a["point"], all_sums_);
	restore_check(b["point"], all_sums_);
	verify_clean();
	no_session_left();
	EXPECT_EQ(sh("umount " + dir_ + "/fs && umount " + dir_ + "/fs2", &out), 0) << out;
}

} // namespace
