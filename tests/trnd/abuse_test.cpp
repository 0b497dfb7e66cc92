// trnd under abuse by real processes: callers that hold its workers, die
// inside their commands, close a snapshot device under another name, flood
// its log, reach for other users' sessions, race part-sector writes through
// a disk and its partition, or skip the open.
//
// The fixture (tests/trnd/trnd_util.h) skips each test where what it needs
// is missing.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

// uid and gid 65534 are members (--allow-gid 65534); 65533 is a stranger.
const char *const member = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
const char *const stranger = "setpriv --reuid=65533 --regid=65533 --clear-groups ";

std::vector<std::string> member_argv(std::vector<std::string> argv)
{
	argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
	return argv;
}

size_t count_of(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

// Waits (bounded) until path holds what; true when it does.
bool wait_for_text(const std::string &path, const std::string &what, int seconds)
{
	for (int i = 0; i < seconds * 10; i++) {
		if (slurp(path).find(what) != std::string::npos)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	return false;
}

// The session id of a c_agent in hold mode ("id N"), or 0.
int held_id(child *agent, const std::string &err_file)
{
	std::string l;
	int id = 0;
	if (!agent->line(&l, 60000) || sscanf(l.c_str(), "id %d", &id) != 1)
		ADD_FAILURE() << l << slurp(err_file);
	return id;
}

// A daemon whose members are gid 65534, with few workers.
class AbuseTest : public TrndTest
{
      protected:
	AbuseTest()
	{
		daemon_args_ = {"--allow-gid", "65534"};
		daemon_env_ = {"TRND_WORKERS=40"};
	}
};

// 40 waiting fetches of one process, with 40 workers: 8 are kept for the
// disks, so 32 may wait at once; a member's uid may hold half of those.
struct fetch_count {
	int refused = 0, other = 0;
	std::string last;
};

fetch_count hold_fetches(child *fetcher, const std::string &err_file)
{
	fetch_count n;
	std::string l;
	bool started = false;
	// Fetches past a share come back at once with EAGAIN (some perhaps
	// before the process says it started them all); the rest wait.
	while (fetcher->line(&l, started ? 3000 : 30000)) {
		if (l == "started 40")
			started = true;
		else if (l == "fetch -1 errno 11")
			n.refused++;
		else
			n.other++, n.last = l;
	}
	if (!started)
		ADD_FAILURE() << "the fetches did not start: " << slurp(err_file);
	return n;
}

TEST_F(AbuseTest, AMemberHoldingWaitingFetchesCannotStarveASessionStart)
{
	make_fs(4, "pre.sums");
	child fetcher;
	ASSERT_TRUE(fetcher.start(member_argv({c_agent_bin(), mnt_, "40", "100000", "-", "fetch"}),
				  dir_ + "/fetch.err"));
	fetch_count n = hold_fetches(&fetcher, dir_ + "/fetch.err");
	EXPECT_EQ(n.refused, 24) << "a uid's share is 16 of 32";
	EXPECT_EQ(n.other, 0) << n.last;
	EXPECT_NE(slurp(dir_ + "/trnd.log").find("uid 65534"), std::string::npos)
	    << slurp(dir_ + "/trnd.log");

	// Root's backup, with writers on the ext4, still finds workers for its
	// start, the freeze's flush and its lent threads.
	std::string out;
	start_writers(4);
	std::this_thread::sleep_for(std::chrono::seconds(1));
	EXPECT_EQ(sh(trnctl("backup sda1 " + dir_ + "/full.img"), &out, 120), 0) << out;
	EXPECT_EQ(sh("cat " + mnt_ + "/devices", &out, 30), 0) << out;
	join_writers();
	check_image(dir_ + "/full.img", {"pre.sums"});

	// The backup's own drain may have unblocked the waiting fetches.
	kill(fetcher.pid, SIGKILL);
	int rc = fetcher.wait(30000);
	EXPECT_TRUE(rc == 0 || rc == 128 + SIGKILL) << rc;
	EXPECT_EQ(sh("umount " + dir_ + "/fs", &out), 0) << out;
}

TEST_F(AbuseTest, RootsFetchesTooLeaveTheDisksTheirWorkers)
{
	child fetcher;
	ASSERT_TRUE(fetcher.start({c_agent_bin(), mnt_, "40", "100000", "-", "fetch"}, dir_ + "/fetch.err"));
	fetch_count n = hold_fetches(&fetcher, dir_ + "/fetch.err");
	EXPECT_EQ(n.refused, 8) << "a process's share is every one of the 32";
	EXPECT_EQ(n.other, 0) << n.last;
	// Every worker open to commands is taken: the disks still have theirs,
	// and a command gets EAGAIN at once.
	std::string out;
	EXPECT_EQ(sh("dd if=" + mnt_ + "/disks/sda1 of=/dev/null bs=1M count=16 status=none && cat " + mnt_ +
			 "/devices",
		     &out, 60),
		  0)
	    << out;
	EXPECT_NE(sh(trnctl("list"), &out, 60), 0) << out;
	EXPECT_NE(out.find("Resource temporarily unavailable"), std::string::npos) << out;
	// Killed, the fetches end and the process goes.
	kill(fetcher.pid, SIGKILL);
	EXPECT_EQ(fetcher.wait(30000), 128 + SIGKILL);
	EXPECT_EQ(sh(trnctl("list"), &out, 60), 0) << out;
}

// A partition big enough that its snapshot read takes a while.
class KilledAgentTest : public TrndTest
{
      protected:
	KilledAgentTest() { disk_spec_ = "size=1100M,parts=1060M"; }
};

TEST_F(KilledAgentTest, ABackupKilledDuringItsSnapshotReadIsReapedAndItsSessionStopped)
{
	make_fs(4, "pre.sums");
	std::string out;
	for (int sig : {SIGKILL, SIGTERM}) {
		SCOPED_TRACE(strsignal(sig));
		child backup;
		size_t opens = count_of(slurp(dir_ + "/trnd.log"), ",orbread");
		ASSERT_TRUE(backup.start({trnctl_bin(), "--mount", mnt_, "backup", "sda1", dir_ + "/k.img"},
					 dir_ + "/backup.err"));
		// Killed once its reader has opened the snapshot device (the
		// driver logs the opener), early in the read of 1060 MiB.
		for (int i = 0; i < 600 && count_of(slurp(dir_ + "/trnd.log"), ",orbread") == opens; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		ASSERT_GT(count_of(slurp(dir_ + "/trnd.log"), ",orbread"), opens)
		    << slurp(dir_ + "/backup.err");
		pid_t pid = backup.pid;
		kill(pid, sig);
		EXPECT_EQ(backup.wait(60000), 128 + sig) << "trnctl was not reaped";
		// Killed, the daemon put its snapshot device and stopped its
		// session; a SIGTERM trnctl takes itself (it stops its session and
		// exits 143), so the daemon has nothing to reap.
		std::string log = slurp(dir_ + "/trnd.log");
		bool reaped = log.find("pid " + std::to_string(pid) + " was killed inside its lend") !=
			      std::string::npos;
		if (sig == SIGKILL) {
			EXPECT_NE(log.find("of killed pid " + std::to_string(pid) + " (orbread)"),
				  std::string::npos)
			    << log;
			EXPECT_TRUE(reaped) << log;
		} else {
			EXPECT_FALSE(reaped) << log;
		}
		bool none = false;
		for (int i = 0; i < 300 && !none; i++) {
			none = sh(trnctl("list"), &out) == 0 && out.find("no sessions") != std::string::npos;
			if (!none)
				std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		EXPECT_TRUE(none) << out << slurp(dir_ + "/trnd.log");
		sh("rm -f " + dir_ + "/k.img*");
	}
	EXPECT_EQ(sh("umount " + dir_ + "/fs", &out), 0) << out;
	kill(daemon_.pid, SIGTERM);
	EXPECT_EQ(daemon_.wait(60000), 0) << slurp(dir_ + "/trnd.log");
	EXPECT_NE(slurp(dir_ + "/trnd.log").find("stopped; leaks none"), std::string::npos)
	    << slurp(dir_ + "/trnd.log");
}

// c_agent's reader closes the snapshot device as "orbread" and renames
// itself at once; the loop device of trnctl attach is an ordinary opener.
TEST_F(TrndTest, AnAttachedMountedSnapshotCannotBeStoppedUntilDetached)
{
	make_fs(4, "pre.sums");
	child agent;
	ASSERT_TRUE(
	    agent.start({c_agent_bin(), mnt_, "8", "1", dir_ + "/held", "hold"}, dir_ + "/agent.err"));
	int id = held_id(&agent, dir_ + "/agent.err");
	ASSERT_GT(id, 0);
	std::string out, loop, n = std::to_string(id);
	ASSERT_EQ(sh(trnctl("attach " + n), &loop), 0) << loop;
	loop.erase(loop.find_last_not_of("\n") + 1);
	ASSERT_EQ(sh("mount -o ro,noload " + loop + " " + dir_ + "/img", &out), 0) << out;
	EXPECT_NE(sh(trnctl("stop " + n), &out), 0) << "stopped under a mounted snapshot: " << out;
	EXPECT_EQ(sh("cd " + dir_ + "/img && sha256sum -c --quiet " + dir_ + "/pre.sums", &out), 0) << out;
	EXPECT_EQ(sh("umount " + dir_ + "/img", &out), 0) << out;
	EXPECT_EQ(sh(trnctl("detach " + n), &out), 0) << out;
	EXPECT_EQ(sh(trnctl("stop " + n), &out), 0) << out << slurp(dir_ + "/trnd.log");
	agent.close_stdin();
	EXPECT_EQ(agent.wait(60000), 0) << slurp(dir_ + "/agent.err");
	EXPECT_EQ(sh("umount " + dir_ + "/fs", &out), 0) << out;
}

// The refusals of uid 65533 the log tells: lines logged one by one, and
// the sum of the folded counts.
void refusals_told(const std::string &log, size_t *lines, unsigned long *folded)
{
	*lines = count_of(log, "access denied: lookup of trndriver by uid 65533");
	*folded = 0;
	std::istringstream in(log);
	for (std::string l; std::getline(in, l);) {
		unsigned long n;
		if (sscanf(l.c_str(), "trnd: %lu more refused for uid 65533", &n) == 1)
			*folded += n;
	}
}

TEST_F(AbuseTest, RefusalsOfAStrangerAreCollapsedInTheLog)
{
	std::string out;
	// Eight processes of uid 65533, each opening the control file 400
	// times (true: a failed redirection does not end the shell).
	std::string loop = "for i in $(seq 400); do true < " + mnt_ + "/trndriver; done 2>/dev/null";
	std::string cmd;
	for (int p = 0; p < 8; p++)
		cmd += stranger + std::string("sh -c ") + quote(loop) + " & ";
	ASSERT_EQ(sh(cmd + "wait", &out, 120), 0) << out;
	// Every refusal is told, one by one or in a count once its window ends.
	size_t lines = 0;
	unsigned long folded = 0;
	for (int i = 0; i < 300 && lines + folded < 3200; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		refusals_told(slurp(dir_ + "/trnd.log"), &lines, &folded);
	}
	EXPECT_GE(lines + folded, 3200u) << slurp(dir_ + "/trnd.log");
	EXPECT_GT(folded, 0u);
	EXPECT_LT(lines, 50u) << folded << " folded";
	EXPECT_EQ(sh(trnctl("version"), &out), 0) << out;
}

// A small log bound.
class LogMaxTest : public TrndTest
{
      protected:
	LogMaxTest() { daemon_args_ = {"--log-max", "16K"}; }
};

TEST_F(LogMaxTest, TheLogIsRotatedPastItsBound)
{
	std::string out;
	// Refusals of many uids: each is logged, the log passes its bound.
	std::string cmd =
	    "for u in $(seq 70000 70600); do setpriv --reuid=$u --regid=$u --clear-groups sh -c "
	    "': < " +
	    mnt_ + "/trndriver' 2>/dev/null; done; true";
	ASSERT_EQ(sh(cmd, &out, 240), 0) << out;
	struct stat a, b;
	ASSERT_EQ(stat((dir_ + "/trnd.log").c_str(), &a), 0);
	ASSERT_EQ(stat((dir_ + "/trnd.log.1").c_str(), &b), 0) << "no trnd.log.1";
	EXPECT_LE(a.st_size, 16 * 1024 + 1100);
	EXPECT_LE(b.st_size, 16 * 1024 + 1100);
	EXPECT_NE(slurp(dir_ + "/trnd.log").find("uid 706"), std::string::npos);
	EXPECT_EQ(sh("ls " + dir_ + " | grep -c '^trnd.log'", &out), 0);
	EXPECT_EQ(out, "2\n") << "only trnd.log and trnd.log.1";
	EXPECT_EQ(sh(trnctl("version"), &out), 0) << out;
}

TEST_F(AbuseTest, AMemberManagesOnlyItsOwnSessions)
{
	make_fs(2, "pre.sums");
	std::string out;
	child root_agent;
	ASSERT_TRUE(root_agent.start({c_agent_bin(), mnt_, "8", "1", dir_ + "/rootheld", "hold"},
				     dir_ + "/ragent.err"));
	int id = held_id(&root_agent, dir_ + "/ragent.err");
	ASSERT_GT(id, 0);
	struct {
		const char *what;
		std::string args;
	} refused[] = {
	    {"unload", "unload"},
	    {"stop of root's session", "stop " + std::to_string(id)},
	    {"lock listing", "locks"},
	};
	for (auto &c : refused) {
		EXPECT_NE(sh(member + trnctl(c.args), &out), 0) << c.what << ": " << out;
		EXPECT_NE(out.find("Permission denied"), std::string::npos) << c.what << ": " << out;
		EXPECT_EQ(sh(trnctl("list"), &out), 0) << out;
		EXPECT_NE(out.find("healthy"), std::string::npos) << c.what << ": " << out;
	}
	EXPECT_NE(slurp(dir_ + "/trnd.log").find("refused: unload by uid 65534"), std::string::npos)
	    << slurp(dir_ + "/trnd.log");

	// The member's own session: it may stop it; root's runs on and new
	// sessions still start.
	ASSERT_EQ(mkdir((dir_ + "/m").c_str(), 0777), 0);
	chmod((dir_ + "/m").c_str(), 0777);
	child own;
	ASSERT_TRUE(own.start(member_argv({c_agent_bin(), mnt_, "8", "1", dir_ + "/m/held", "hold"}),
			      dir_ + "/magent.err"));
	int mid = held_id(&own, dir_ + "/magent.err");
	ASSERT_GT(mid, 0);
	EXPECT_EQ(sh(member + trnctl("stop " + std::to_string(mid)), &out), 0) << out;
	EXPECT_EQ(own.wait(60000), 0) << slurp(dir_ + "/magent.err");
	EXPECT_EQ(sh(std::string(c_agent_bin()) + " " + mnt_ + " 8 1 " + dir_ + "/again", &out), 0) << out;
	EXPECT_EQ(sh(trnctl("stop " + std::to_string(id)), &out), 0) << out;
	root_agent.close_stdin();
	EXPECT_EQ(root_agent.wait(60000), 0) << slurp(dir_ + "/ragent.err");
	EXPECT_EQ(sh("umount " + dir_ + "/fs", &out), 0) << out;
}

// Each writer keeps its own 32 slots of 8 bytes in one shared sector, the
// first through the disk, the second through its partition (which begins
// 1 MiB into the disk), and checks before each update that none of its
// slots lost what it wrote last.
TEST_F(TrndTest, PartSectorWritesThroughADiskAndItsPartitionLoseNothing)
{
	const int rounds = 3000;
	struct writer {
		std::string file;
		off_t base;
		int lost = 0, errors = 0;
	} w[2] = {{mnt_ + "/disks/sda", (1 << 20) + 0}, {mnt_ + "/disks/sda1", 256}};
	auto run = [&](writer *me) {
		int fd = open(me->file.c_str(), O_RDWR);
		if (fd < 0) {
			me->errors++;
			return;
		}
		uint64_t mine[32] = {}, now[32];
		if (pwrite(fd, mine, sizeof(mine), me->base) != (ssize_t)sizeof(mine))
			me->errors++;
		for (int i = 1; i <= rounds; i++) {
			if (pread(fd, now, sizeof(now), me->base) != (ssize_t)sizeof(now)) {
				me->errors++;
				break;
			}
			// A slot found changed counts once: its value is taken as found.
			for (int s = 0; s < 32; s++)
				if (now[s] != mine[s]) {
					me->lost++;
					mine[s] = now[s];
				}
			mine[i % 32] = (uint64_t)i;
			if (pwrite(fd, &mine[i % 32], 8, me->base + (i % 32) * 8) != 8) {
				me->errors++;
				break;
			}
		}
		close(fd);
	};
	std::thread a(run, &w[0]), b(run, &w[1]);
	a.join();
	b.join();
	for (auto &x : w) {
		EXPECT_EQ(x.errors, 0) << x.file;
		EXPECT_EQ(x.lost, 0) << x.file << ": updates lost of " << rounds;
	}
}

// A whole-sector writer of the partition's first sector checks before each
// write that the sector still holds its last write past the first 8 bytes,
// which a part-sector writer of the disk updates meanwhile: a
// read-modify-write around the whole-sector write would put back what it
// read before it.
TEST_F(TrndTest, AWholeSectorWriteIsNotUndoneByAPartSectorWriteOfTheSameSector)
{
	const int rounds = 3000;
	int lost = 0, errors = 0;
	std::atomic<bool> done{false};
	std::thread part([&] {
		int fd = open((mnt_ + "/disks/sda").c_str(), O_RDWR);
		if (fd < 0) {
			errors++;
			return;
		}
		for (uint64_t i = 1; !done.load(); i++)
			if (pwrite(fd, &i, 8, 1 << 20) != 8) {
				errors++;
				break;
			}
		close(fd);
	});
	int fd = open((mnt_ + "/disks/sda1").c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	unsigned char sector[512], now[512];
	memset(sector, 0, sizeof(sector));
	for (int i = 1; i <= rounds && !errors; i++) {
		if (pread(fd, now, sizeof(now), 0) != (ssize_t)sizeof(now)) {
			errors++;
			break;
		}
		if (i > 1 && memcmp(now + 8, sector + 8, sizeof(now) - 8))
			lost++;
		memset(sector, i % 255 + 1, sizeof(sector));
		if (pwrite(fd, sector, sizeof(sector), 0) != (ssize_t)sizeof(sector))
			errors++;
	}
	done = true;
	part.join();
	close(fd);
	EXPECT_EQ(errors, 0);
	EXPECT_EQ(lost, 0) << "whole-sector writes undone of " << rounds;
}

TEST_F(TrndTest, EveryOperationOfAStrangerIsChecked)
{
	std::string out;
	// getdents64 on descriptor 3 alone (no fstat before it), exiting with
	// the error's text.
	const std::string getdents = "import ctypes, os, sys\n"
				     "libc = ctypes.CDLL(None, use_errno=True)\n"
				     "buf = ctypes.create_string_buffer(4096)\n"
				     "r = libc.syscall(217, 3, buf, 4096)\n"
				     "sys.exit(os.strerror(ctypes.get_errno()) if r < 0 else 0)\n";
	struct {
		const char *what, *logged;
		std::string cmd;
	} cases[] = {
	    {"lookup", "lookup of disks", stranger + std::string("ls ") + mnt_ + "/disks"},
	    {"getattr", "getattr of /", stranger + std::string("stat ") + mnt_},
	    // Descriptors root opened, used by the stranger.
	    {"readdir", "readdir of disks",
	     "exec 3<" + mnt_ + "/disks && " + stranger + "/usr/bin/python3 -c " + quote(getdents)},
	    {"getattr of a held file", "getattr of disks/sda1",
	     "exec 3<" + mnt_ + "/disks/sda1 && " + stranger +
		 "/usr/bin/python3 -c 'import os; os.fstat(3)'"},
	    {"fsync", "fsync of sda1",
	     "exec 3<>" + mnt_ + "/disks/sda1 && " + stranger +
		 "/usr/bin/python3 -c 'import os; os.fsync(3)'"},
	};
	for (auto &c : cases) {
		EXPECT_NE(sh(c.cmd, &out), 0) << c.what;
		EXPECT_NE(out.find("Permission denied"), std::string::npos) << c.what << ": " << out;
		EXPECT_TRUE(wait_for_text(dir_ + "/trnd.log", std::string("access denied: ") + c.logged, 5))
		    << c.what << ": " << slurp(dir_ + "/trnd.log");
	}
	EXPECT_EQ(sh("ls -l " + mnt_ + "/disks && stat " + mnt_ + "/disks/sda1", &out), 0) << out;
}

// A refusal names the caller as it is at that request: a thread that renamed
// itself since its last request, and a new process, are each logged with
// their own name and process id (trnd keeps what /proc told it of a thread
// between requests).
TEST_F(TrndTest, ARefusalNamesTheCallerAsItIsNow)
{
	const std::string script = "import os, sys\n"
				   "def name(n):\n"
				   "    open('/proc/self/comm', 'w').write(n)\n"
				   "def stat():\n"
				   "    try:\n"
				   "        os.stat(sys.argv[1])\n"
				   "    except OSError:\n"
				   "        pass\n"
				   "name('first-name')\n"
				   "stat()\n"
				   "name('second-name')\n"
				   "stat()\n"
				   "pid = os.fork()\n"
				   "if pid == 0:\n"
				   "    name('the-child')\n"
				   "    stat()\n"
				   "    os._exit(0)\n"
				   "os.waitpid(pid, 0)\n"
				   "print(os.getpid(), pid)\n";
	std::string out;
	ASSERT_EQ(sh(stranger + std::string("/usr/bin/python3 -c ") + quote(script) + " " + mnt_, &out), 0)
	    << out;
	int parent = 0, kid = 0;
	ASSERT_EQ(sscanf(out.c_str(), "%d %d", &parent, &kid), 2) << out;
	for (auto [pid, name] : {std::pair<int, const char *>{parent, "first-name"},
				 {parent, "second-name"},
				 {kid, "the-child"}}) {
		std::string want = "pid " + std::to_string(pid) + " (" + name + ")";
		EXPECT_TRUE(wait_for_text(dir_ + "/trnd.log", want, 5))
		    << want << ": " << slurp(dir_ + "/trnd.log");
	}
}

TEST_F(TrndTest, RecordsHandedToAKilledFetcherMarkTrackingBroken)
{
	make_fs(2, "pre.sums");
	std::string out;
	// A backup leaves change tracking running, unbroken.
	ASSERT_EQ(sh(trnctl("backup sda1 " + dir_ + "/full.img"), &out), 0) << out;
	child fetcher;
	ASSERT_TRUE(fetcher.start({c_agent_bin(), mnt_, "1", "100000", "-", "fetch"}, dir_ + "/fetch.err"));
	std::string l;
	ASSERT_TRUE(fetcher.line(&l, 30000)) << slurp(dir_ + "/fetch.err");
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	write_files("g", 4, "post.sums");
	kill(fetcher.pid, SIGKILL);
	EXPECT_EQ(fetcher.wait(30000), 128 + SIGKILL);
	ASSERT_EQ(sh(trnctl("records") + " 2>/dev/null", &out), 0) << out;
	EXPECT_EQ(out.compare(0, 15, "tracking broken"), 0) << out;
	EXPECT_NE(slurp(dir_ + "/trnd.log").find("change records lost"), std::string::npos)
	    << slurp(dir_ + "/trnd.log");
	EXPECT_EQ(sh("umount " + dir_ + "/fs", &out), 0) << out;
}

} // namespace
