// trnsim: hosts the driver in this process on the platform's devices and
// runs the main job: consistent full and incremental backups of a device
// that is being written, verified against the file system's freeze oracle.
#pragma once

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
	unsigned pause_us = 200; // writers' pause between writes (real time)
	double time_scale = 0.1; // real seconds per platform second
	std::string workdir; // images and backing files; empty: a fresh directory under /tmp, removed after
	bool keep = false;   // keep the work directory
	bool json = false;
	trn::progress_style progress = trn::progress_style::automatic;
};

struct backup_row {
	trn::manifest m;
	bool ok = false;
	std::string error;
	std::string verify; // "match" or what differed
	bool verified = false;
	unsigned freeze_seq = 0;
	uint64_t output_bytes = 0;
};

struct summary {
	std::string device;
	uint64_t device_bytes = 0;
	int writers = 0;
	uint64_t writer_bytes = 0;
	uint64_t writer_ops = 0;
	std::string writer_error;
	std::vector<backup_row> backups;
	std::string leaks; // empty when nothing leaked
	std::vector<std::string> klog_errors;
	std::string error; // set-up or other failure
	bool ok = false;
	double seconds = 0;
};

// Runs the job; fills *s. Progress goes to stderr, a set-up failure is
// also told on err. True when every backup matched its oracle, nothing
// leaked and the driver logged no error.
bool run(const options &opt, summary *s, std::ostream &err);

// The summary as a table, and as JSON.
void print_table(const summary &s, std::ostream &out);
std::string to_json(const summary &s);

// The command line: parses argv, runs, prints the table (or --json) on out
// and failures with the kernel log's error lines on err. Exit status.
int main(int argc, char **argv, std::ostream &out, std::ostream &err);

} // namespace trnsim
