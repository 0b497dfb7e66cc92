// The fixture of the tests that drive a real trnd from outside: a daemon over
// an image file with a partition, its loop devices, ext4 on the partition,
// real writers, and the checks of an image (e2fsck, file sums).
//
// They need root, /dev/fuse, loop devices, mkfs.ext4, e2fsck and fio; where
// any is missing each test skips with one line saying what.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tools/trnd/host_util.h"

namespace trndtest
{

// The programs under test (paths of the build).
const char *trnd_bin();
const char *trnctl_bin();
const char *c_agent_bin();
const char *trnd_stop_bin(); // the systemd unit's stop (tools/trnd/trnd-stop.sh)

// Runs cmd with /bin/sh (output in *out), bounded by timeout_s.
int sh(const std::string &cmd, std::string *out = nullptr, int timeout_s = 120);
bool have(const char *cmd);
// Why these tests cannot run here, or empty.
std::string missing();

class TrndTest : public PlatformTest
{
      protected:
	void SetUp() override;
	void TearDown() override;

	// Starts trnd with disk sda of disk_spec ("size=160M,parts=144M" by
	// default) at dir_/sda.img; part_loop_ is sda1's loop device.
	bool start_daemon();
	std::string disk_spec_ = "size=160M,parts=144M";

	// Stops the daemon with SIGTERM (true when it ended well), or kills it
	// with sig.
	bool stop_daemon(int sig = SIGTERM);
	// Waits up to ms for the daemon's log to hold text.
	bool log_says(const std::string &text, int ms = 30000);

	// The trnctl command line with this daemon's --mount and args.
	std::string trnctl(const std::string &args);

	// ext4 on the partition's loop device, mounted at dir_/fs, with files
	// f0..f(n-1) of random data whose sums are in dir_/<sums>.
	void make_fs(int files, const std::string &sums);
	// files <prefix>0.. of 256 KiB random data, synced, sums in dir_/<sums>.
	void write_files(const std::string &prefix, int files, const std::string &sums);

	// Real writers on the origin for about `seconds`: fio with verification
	// and a loop of cp and sha256sum.
	void start_writers(int seconds);
	// Waits for the writers; each must have ended well.
	void join_writers();

	// Checks an ext4 image or device: e2fsck clean, mounts read-only, and
	// the files in each sums file have their sums.
	void check_image(const std::string &what, const std::vector<std::string> &sums);

	std::string dir_, mnt_, part_loop_;
	trnd::child daemon_;
	std::vector<trnd::child *> helpers_;
};

} // namespace trndtest
