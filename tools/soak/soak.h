// trn_soak: a seeded chaos soak of the whole driver, hosted in this process.
//
// Two memdisks with raw and file-system partitions are written without pause
// (simplefs files, raw writes to partitions and to the whole disks across
// partition boundaries) while sessions on every region start and stop, I/O
// threads are lent early, late or never, snapshot devices are read, written,
// opened and closed against the stops, change records are drained, and the
// control commands run beside them; the platform perturbs the schedule.
// Every answer is checked against an oracle (see soak.cpp). Any failure ends
// the run with a non-zero status and the seed that reproduces its choices.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace soak
{

struct options {
	double duration = 60;	      // seconds of workload
	uint64_t seed = 0;	      // of every choice and of the perturbation
	unsigned perturb_rate = 1000; // perturbation points hit, parts per million; 0: off
	unsigned perturb_sleep_us = 50;
	unsigned complete_delay_us = 200;
	unsigned complete_window = 8;
	double time_scale = 0.02; // real seconds per platform second
	double bound_s = 60;	  // every operation returns within this many real seconds
	int raw_writers = 3;
	int fs_writers = 2; // per file system
	int readers = 3;    // snapshot readers and writers
	int controllers = 2;
	int max_sessions = 6;
	std::string workdir; // backing files; empty: a fresh directory under /tmp
	bool keep = false;
	bool verbose = false;
	// Operations left out (development only): cross, snoop, late-lend,
	// race-41, error-cts, unload-open, faults (the injected allocation and
	// backing-file write failures).
	std::set<std::string> avoid;
};

// Runs the soak; the exit status (0 passed, 1 a check failed, 2 set-up or
// usage, 3 a hang).
int run(const options &opt);

// The command line.
int main(int argc, char **argv);

} // namespace soak
