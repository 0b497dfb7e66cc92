// The machine a benchmark runs on, all in this process: the driver loaded,
// an origin disk "sda" with a mounted simplefs (a session needs one) whose
// chunks past the file system's metadata the writers change through the
// device node (no file of it is ever written, so they meet no file data),
// an idle disk "sdb" with a mounted simplefs (freeze window), and a disk
// "sdc" with a mounted simplefs that holds the backing files (/mnt/bk).
// Sessions are started and stopped through the agent library; their I/O
// threads are threads of an agent process lent with trn::lend_io_thread,
// as the integration tests lend them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/trn_agent.h"

struct memdisk;
struct memdisk_model;
struct process;
struct plat_thread;
struct super_block;
struct block_device;

#define RIG_CHUNK 65536L
#define RIG_BK_MNT "/mnt/bk"
#define RIG_ORIGIN_NODE "/dev/sda"
// The writers' chunks of sda start here, past the file system's metadata.
#define RIG_BASE_CHUNK 8

struct rig_config {
	long origin_chunks; // chunks of sda the writers use, from RIG_BASE_CHUNK
	long backing_mib;   // size of sdc
	int buffer_size;    // staging buffer of each lent thread
	// Served by every disk of the rig once it is set up (the origin, the
	// idle disk and the disk of the backing files); null: RAM disk speed.
	const struct memdisk_model *model;
};

// What a writer thread works with: an open descriptor of the device node
// and RIG_IO_BUF bytes of user memory of the writer process.
#define RIG_IO_BUF (1L << 20)
struct rig_io {
	int fd = -1;
	char *buf = nullptr;
	long errors = 0;
	// Run by the thread after its clock stopped (what a prep step set up).
	std::function<void()> cleanup;
};

// One started session with its lent I/O threads.
struct rig_session {
	int id = -1;
	uint64_t froze_ns = 0; // sec_froze/nsec_froze of its start
	std::vector<struct plat_thread *> lenders;
	std::vector<struct lend_arg *> args;
};

class rig
{
      public:
	// Builds the machine; false with a message on stderr when it cannot.
	bool up(const rig_config &cfg);
	// Tears everything down (sessions must be stopped).
	void down();

	// Starts a session on sda (or, with idle_fs, on the mounted sdb) and
	// lends it `threads` I/O threads whose backing files are
	// /mnt/bk/<tag>_<i>; waits until all of them have attached.
	bool start(rig_session &s, int threads, const std::string &tag, bool idle_fs = false);
	// Stops the session; returns when its lent threads have drained and
	// their lend commands returned.
	bool stop(rig_session &s);

	// Runs fn(w, io) in n writer threads of the writer process, released
	// together once each has opened `node`, made its buffer and run
	// prep(w, io) when given; returns the seconds from the release until the
	// last one ended. io.cleanup runs after a thread's clock stopped.
	double run_writers(int n, const std::function<void(int, struct rig_io &)> &fn,
			   const char *node = RIG_ORIGIN_NODE,
			   const std::function<void(int, struct rig_io &)> *prep = nullptr);

	// CPU seconds the writers of the last run_writers spent, summed (their
	// own threads only: the I/O threads and the watchdog are not in it).
	double last_writer_cpu() const { return last_cpu_; }

	// Waits until no copy page is held (every copied chunk has reached its
	// backing file); false after timeout_s seconds.
	bool wait_copies_done(double timeout_s);

	struct memdisk *origin() const { return origin_; }
	struct memdisk *backing() const { return backing_; }
	// The whole origin disk, for requests issued straight to its queue.
	struct block_device *origin_bdev() const { return origin_bdev_; }
	long origin_chunks() const { return cfg_.origin_chunks; }

      private:
	rig_config cfg_{};
	struct memdisk *origin_ = nullptr, *idle_ = nullptr, *backing_ = nullptr;
	struct block_device *origin_bdev_ = nullptr;
	struct super_block *origin_sb_ = nullptr, *idle_sb_ = nullptr, *bk_sb_ = nullptr;
	struct process *writers_ = nullptr, *agent_ = nullptr;
	trn::control ctl_;
	bool loaded_ = false;
	double last_cpu_ = 0;
};

// Copy pages held by the driver now.
long rig_cow_pages();
// Resident memory of this process, bytes.
long rig_rss_bytes();
// Seconds since an arbitrary fixed point (monotonic clock).
double rig_now();
