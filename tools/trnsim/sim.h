// trnsim: hosts the driver in this process on the platform's devices and
// runs the main job: consistent full and incremental backups of a device
// that is being written, verified against the file system's freeze oracle.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "agent/backup.h"

namespace trnsim
{

struct options {
	unsigned disk_mib = 256; // size of the memdisk
	unsigned fs_mib = 192;	 // partition 1, which carries simplefs; partition 2 is the rest
	bool whole_disk = false; // back up the whole disk (simplefs on it) instead of partition 1
	int writers = 4;
	unsigned file_mib = 16; // each writer's file
	int io_threads = 2;
	uint64_t seed = 1;
	double duration = 1.0;	 // seconds of writing before each backup
	unsigned pause_us = 200; // writers' pause between writes (real time); a stop ends it
	double time_scale = 0.1; // real seconds per platform second
	std::string workdir; // images and backing files; empty: a fresh directory under /tmp, removed after
	bool keep = false;   // keep the work directory
	bool json = false;
	trn::progress_style progress = trn::progress_style::automatic;
	// Non-zero asks the run to end early, the value being the signal that
	// asked (a signal handler stores it). The backup in progress is
	// abandoned, its session stopped, the driver unloaded, and what the run
	// made is removed; a kept or given work directory keeps only the
	// backups that completed.
	const std::atomic<int> *interrupt = nullptr;
};

// The command line's bound of pause_us: one second.
const unsigned max_pause_us = 1000000;

struct backup_row {
	trn::manifest m;
	bool ok = false;
	std::string error;
	std::string verify; // "match" or what differed
	bool verified = false;
	unsigned freeze_seq = 0;
	uint64_t output_bytes = 0;
	// How long simplefs spent recording its oracle inside this backup's
	// freeze (part of the manifest's freeze figures); 0 when not known.
	uint64_t oracle_capture_ns = 0;
};

// A restore point the run made in its repository, restored and checked.
struct point_row {
	std::string id, kind, why;
	bool ok = false;
	std::string error;
	uint64_t bytes_read = 0, bytes_stored = 0, chunks_read = 0;
	unsigned freeze_seq = 0;
	std::string verify; // its restore against the oracle of its freeze: "match" or what differed
	bool verified = false;
	bool pruned = false;	  // removed by the run's prune
	std::string verify_after; // a survivor's restore after the prune (SHA-256 against the oracle's)
	bool verified_after = false;
};

struct summary {
	std::string device;
	uint64_t device_bytes = 0;
	int writers = 0;
	uint64_t writer_bytes = 0;
	uint64_t writer_ops = 0;
	std::string writer_error;
	std::vector<backup_row> backups;
	// The repository: a full point, two incremental points, a prune that
	// keeps the last two, and each survivor restored again.
	std::vector<point_row> points;
	std::string prune; // what the prune did, or why it failed
	bool prune_ok = false;
	std::string leaks; // empty when nothing leaked
	std::vector<std::string> klog_errors;
	std::string error;	   // set-up or other failure
	std::string workdir;	   // the run's work directory; empty until it was made
	bool workdir_kept = false; // it is still there after the run
	int interrupted = 0;	   // the signal that ended the run early, or 0
	bool ok = false;
	double seconds = 0;
};

// Runs the job; fills *s. Progress goes to stderr, a set-up or other
// failure of the run (s->error) is also told on err. True when every backup
// matched its oracle, nothing leaked, the driver logged no error and the run
// was not interrupted.
bool run(const options &opt, summary *s, std::ostream &err);

// The summary as a table, and as JSON.
void print_table(const summary &s, std::ostream &out);
std::string to_json(const summary &s);

// The command line: parses argv, runs, prints the table (or --json) on out
// and failures with the kernel log's error lines on err. SIGINT and SIGTERM
// interrupt the run (see options::interrupt) while it lasts. Exit status: 0,
// 1 for a failed run or a summary that could not be written, 128 + the
// signal for an interrupted run.
int main(int argc, char **argv, std::ostream &out, std::ostream &err);

} // namespace trnsim
