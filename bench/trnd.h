// The figures a user of trnd sees, measured on the real stack: trnd
// serving a disk image over FUSE, a loop device over its partition, ext4
// on it, fio writing, and a session started by the plain-C agent (one lent
// I/O thread) in a process of its own. Each repetition runs the baseline
// (no session) and the measured case back to back.
#pragma once

#include <string>
#include <vector>

struct trnd_sizes {
	int reps;
	long part_mib;	     // the partition the file system lives on
	long first_chunks;   // chunks first-written per run, one 4 KiB write each
	long rewrite_chunks; // chunks the rewrites fall in
	long rewrite_writes; // 4 KiB writes per rewrite run
	long read_mib;	     // sequential read per run
};

struct trnd_runs {
	// Per repetition; the baseline ones ran without a session.
	std::vector<double> first_base, first_with;	// writes/s
	std::vector<double> rewrite_base, rewrite_with; // writes/s
	std::vector<double> read_orig, read_snap;	// MiB/s
	std::string method;				// what ran, for the figures' notes
};

// Runs the measurements; empty when they ran (runs may still be short of
// reps after a failure, said on stderr), else one line saying why they
// could not run here.
std::string trnd_measure(const trnd_sizes &z, trnd_runs &out);

// Restore points through trnd (trnctl backup --repo): an incremental point
// against reading the chunks it changed from the device, and a full point
// of an ext4 half full of files against reading the whole device; the two
// of each pair run back to back, in alternating order.
struct trnd_repo_sizes {
	int reps;
	long part_mib;	 // the partition
	long change_mib; // written in new files before each incremental point
};

struct trnd_repo_runs {
	std::vector<double> inc_s, inc_read_s;	  // seconds
	std::vector<double> full_s, whole_read_s; // seconds
	std::vector<double> inc_chunks;		  // chunks each incremental point changed
	std::vector<double> inc_freeze_s;	  // the freeze call inside each incremental point
	std::string method;
};

// As trnd_measure.
std::string trnd_repo_measure(const trnd_repo_sizes &z, trnd_repo_runs &out);
