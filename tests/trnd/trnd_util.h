// The fixture of the tests that drive a real trnd from outside: a daemon over
// an image file with a partition, its loop devices, ext4 on the partition,
// real writers, and the checks of an image (e2fsck, file sums).
//
// They need root, /dev/fuse, loop devices, mkfs.ext4, e2fsck and fio; where
// any is missing each test skips with one line saying what.
#pragma once

#include <signal.h>

#include <memory>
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
	// More options of trnd, and VAR=VALUE settings of its environment.
	std::vector<std::string> daemon_args_, daemon_env_;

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

	// More machines: each a daemon of its own over a disk image of its own,
	// with its own mount directory, all in dir_/m<k> of the first machine.
	// add_machine starts one and makes it current; on(k) makes machine k
	// (0: the one SetUp started) the one every helper above and dir_, mnt_,
	// part_loop_ and daemon_ stand for. TearDown ends them all.
	int add_machine();
	void on(int k);
	int current() const { return current_; }

	std::string dir_, mnt_, part_loop_;
	trnd::child daemon_;
	std::vector<trnd::child *> helpers_;

      private:
	struct machine_state {
		std::string dir, mnt, part_loop;
		trnd::child daemon;
	};
	void swap_state(machine_state &m);
	// Machine k's state at [k-1] while it is not current; machine 0's there
	// while k is.
	std::vector<std::unique_ptr<machine_state>> others_;
	int current_ = 0;
};

} // namespace trndtest
