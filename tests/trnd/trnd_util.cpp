// The fixture of the tests that drive a real trnd from outside.
#include "tests/trnd/trnd_util.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace trndtest
{

using trnd::child;
using trnd::quote;
using trnd::slurp;

// Builds a temporary directory, starts the daemon on it, and runs shell commands that make a file
// system, load it and check images. The helpers work on whatever machine dir_, mnt_, part_loop_
// and daemon_ currently describe, so changing machines means swapping those members. start_daemon
// has to learn part_loop_ before make_fs can format it, and the writers need the mount and the
// file f0 that make_fs leaves.
const char *trnd_bin()
{
	return TRND_BIN;
}
const char *trnctl_bin()
{
	return TRNCTL_BIN;
}
const char *c_agent_bin()
{
	return C_AGENT_BIN;
}
const char *trnd_stop_bin()
{
	return TRND_STOP_BIN;
}

int sh(const std::string &cmd, std::string *out, int timeout_s)
{
	return trnd::run_sh(cmd, out, timeout_s);
}

bool have(const char *cmd)
{
	return sh(std::string("command -v ") + cmd + " >/dev/null") == 0;
}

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

void TrndTest::SetUp()
{
	PlatformTest::SetUp();
	std::string why = missing();
	// The skip returns from here with dir_ still empty, which is how TearDown knows there is
	// nothing to clean up.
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

void TrndTest::swap_state(machine_state &m)
{
	std::swap(dir_, m.dir);
	std::swap(mnt_, m.mnt);
	std::swap(part_loop_, m.part_loop);
	// Field by field: a child copied would kill its process when the copy
	// goes.
	std::swap(daemon_.pid, m.daemon.pid);
	std::swap(daemon_.in, m.daemon.in);
	std::swap(daemon_.out, m.daemon.out);
	std::swap(daemon_.buffered, m.daemon.buffered);
}

void TrndTest::on(int k)
{
	if (k == current_)
		return;
	// Machine 0 has to come back into the members before another is loaded. Going from 1 to 2, the
	// first swap parks machine 1 in slot 0, and the second puts machine 0 in slot 1 and loads
	// machine 2.
	if (current_)
		swap_state(*others_[current_ - 1]);
	if (k)
		swap_state(*others_[k - 1]);
	current_ = k;
}

int TrndTest::add_machine()
{
	// The new directory is named from dir_, so machine 0 must be current or it would nest inside
	// another machine's.
	on(0);
	auto m = std::make_unique<machine_state>();
	int k = (int)others_.size() + 1;
	m->dir = dir_ + "/m" + std::to_string(k);
	m->mnt = m->dir + "/mnt";
	for (const std::string &d : {m->dir, m->mnt, m->dir + "/fs", m->dir + "/img"})
		if (mkdir(d.c_str(), 0755)) {
			ADD_FAILURE() << "cannot make " << d;
			return -1;
		}
	// Stored before the start, because on(k) indexes this slot and TearDown must find the daemon
	// even if starting it fails.
	others_.push_back(std::move(m));
	on(k);
	if (!start_daemon())
		return -1;
	return k;
}

void TrndTest::TearDown()
{
	// With machine 0 current, dir_ is the root of all the others and each entry of others_ holds
	// its own daemon.
	on(0);
	if (!dir_.empty()) {
		for (child *c : helpers_)
			c->kill_wait(SIGKILL, 5000);
		// Whatever a failed test left: mounts, loops, the daemon.
		trnd::unmount_below(dir_, mnt_);
		trnd::detach_loops_below(dir_);
		daemon_.kill_wait(SIGTERM, 40000);
		umount2(mnt_.c_str(), MNT_DETACH);
		for (auto &m : others_) {
			m->daemon.kill_wait(SIGTERM, 40000);
			umount2(m->mnt.c_str(), MNT_DETACH);
		}
		trnd::detach_loops_below(dir_);
		if (getenv("TRND_TEST_KEEP"))
			fprintf(stderr, "kept %s\n", dir_.c_str());
		else
			sh("rm -rf " + quote(dir_));
	}
	PlatformTest::TearDown();
}

bool TrndTest::start_daemon()
{
	daemon_ = child();
	std::vector<std::string> argv;
	// env replaces itself with the daemon, so daemon_.pid is still the process that stop_daemon
	// signals.
	if (!daemon_env_.empty()) {
		argv.push_back("/usr/bin/env");
		argv.insert(argv.end(), daemon_env_.begin(), daemon_env_.end());
	}
	for (const char *a : {TRND_BIN, "--mount"})
		argv.push_back(a);
	argv.insert(argv.end(), {mnt_, "--disk", "sda=" + dir_ + "/sda.img," + disk_spec_, "--loop", "--log",
				 dir_ + "/trnd.log"});
	argv.insert(argv.end(), daemon_args_.begin(), daemon_args_.end());
	if (!daemon_.start(argv, dir_ + "/trnd.err"))
		return false;
	std::string l;
	// The wait is 30 seconds for each line, not in total. A line "sda1 /dev/loop7" sets part_loop_
	// to /dev/loop7, and "ready" counts only once part_loop_ is known.
	while (daemon_.line(&l, 30000)) {
		std::istringstream ls(l);
		std::string a, b;
		ls >> a >> b;
		if (a == "sda1")
			part_loop_ = b;
		if (a == "ready")
			return !part_loop_.empty();
	}
	ADD_FAILURE() << "trnd did not start: " << slurp(dir_ + "/trnd.err") << slurp(dir_ + "/trnd.log");
	return false;
}

bool TrndTest::stop_daemon(int sig)
{
	kill(daemon_.pid, sig);
	int st = daemon_.wait(60000);
	if (st == -1)
		daemon_.kill_wait(SIGKILL, 5000);
	daemon_ = child();
	// A wait that timed out leaves st at -1, so it fails either way. SIGKILL, for example, must
	// give 128 + 9 = 137.
	return sig == SIGTERM ? st == 0 : st == 128 + sig;
}

bool TrndTest::log_says(const std::string &text, int ms)
{
	// Looks once even when ms is 0, and 601 times for 30000. The whole log is read again each
	// time, so text from before the call counts too.
	for (int i = 0; i <= ms / 50; i++) {
		if (slurp(dir_ + "/trnd.log").find(text) != std::string::npos)
			return true;
		usleep(50 * 1000);
	}
	return false;
}

std::string TrndTest::trnctl(const std::string &args)
{
	return std::string(TRNCTL_BIN) + " --mount " + mnt_ + " " + args;
}

// ext4 on the partition's loop device, mounted at DIR/fs, with files
// f0..f(n-1) of random data whose sums are in DIR/<sums>.
void TrndTest::make_fs(int files, const std::string &sums)
{
	std::string out;
	// Turning lazy initialisation off makes mkfs write the inode tables and journal now, so the
	// kernel does not write them in the background after the mount.
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + part_loop_ +
			 " && mount " + part_loop_ + " " + dir_ + "/fs",
		     &out),
		  0)
	    << out;
	write_files("f", files, sums);
}

void TrndTest::write_files(const std::string &prefix, int files, const std::string &sums)
{
	std::string out;
	// With files at 4 this writes numbers 0 to 3. The glob sums every file starting with prefix,
	// so a prefix must not match files that change later. Names stay relative so that check_image
	// can verify them under another mount.
	ASSERT_EQ(sh("cd " + dir_ + "/fs && for i in $(seq 0 " + std::to_string(files - 1) +
			 "); do head -c " + "262144 /dev/urandom > " + prefix +
			 "$i; done && sync && sha256sum " + prefix + "* > " + dir_ + "/" + sums,
		     &out),
		  0)
	    << out;
}

// Real writers on the origin for about `seconds`: fio with verification
// and a loop of cp and sha256sum.
void TrndTest::start_writers(int seconds)
{
	auto *fio = new child;
	fio->start({"/bin/sh", "-c",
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
void TrndTest::join_writers()
{
	for (child *c : helpers_) {
		// A failed expectation does not return, so the remaining writers are still waited for and
		// freed.
		EXPECT_EQ(c->wait(120000), 0)
		    << slurp(dir_ + "/fio.out") << slurp(dir_ + "/fio.err") << slurp(dir_ + "/cp.err");
		delete c;
	}
	helpers_.clear();
}

// Checks an ext4 image or device: e2fsck clean, mounts read-only, and
// the files in each sums file have their sums.
void TrndTest::check_image(const std::string &what, const std::vector<std::string> &sums)
{
	std::string out;
	EXPECT_EQ(sh("e2fsck -fn " + what, &out), 0) << out;
	// A loop device mounts directly, while an image file needs the loop option. Without noload,
	// ext4 could replay the journal and write even on a read-only mount.
	std::string opts = what.compare(0, 9, "/dev/loop") == 0 ? "ro,noload" : "ro,loop,noload";
	ASSERT_EQ(sh("mount -o " + opts + " " + what + " " + dir_ + "/img", &out), 0) << out;
	for (auto &s : sums)
		EXPECT_EQ(sh("cd " + dir_ + "/img && sha256sum -c --quiet " + dir_ + "/" + s, &out), 0)
		    << out;
	EXPECT_EQ(sh("umount " + dir_ + "/img", &out), 0) << out;
}

} // namespace trndtest
