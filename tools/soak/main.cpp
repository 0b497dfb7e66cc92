// trn_soak's command line.
#include <CLI/CLI.hpp>
#include <chrono>
#include <sstream>

#include "tools/soak/soak.h"

namespace soak
{

// Turns the command line into an options struct and passes it to run, whose result becomes the
// exit status. Defaults are in place before parsing and the parser overwrites them, so a rejected
// value ends the program before run touches any device. The avoid list is parsed as one string and
// split into the option set afterwards.
int main(int argc, char **argv)
{
	options opt;
	// Set before parsing, so an explicit --seed replaces it. The remainder keeps the default
	// between 0 and 1000000006, short enough to retype from a report.
	opt.seed = (uint64_t)std::chrono::system_clock::now().time_since_epoch().count() % 1000000007ull;
	std::string avoid;
	CLI::App app{"trn_soak: a seeded chaos soak of the driver, every answer checked against an oracle"};
	app.add_option("--duration", opt.duration, "seconds of workload")->check(CLI::Range(0.0, 86400.0));
	app.add_option("--seed", opt.seed,
		       "seed of every choice and of the perturbation (default: from the clock)");
	app.add_option("--perturb-rate", opt.perturb_rate, "perturbed points, parts per million (0: off)")
	    ->check(CLI::Range(0u, 1000000u));
	app.add_option("--perturb-sleep-us", opt.perturb_sleep_us,
		       "longest perturbation sleep, microseconds");
	app.add_option("--complete-delay-us", opt.complete_delay_us,
		       "longest hold-back of a completion, microseconds");
	app.add_option("--complete-window", opt.complete_window, "completions reordered within this many")
	    ->check(CLI::Range(0u, 256u));
	app.add_option("--time-scale", opt.time_scale, "real seconds per platform second")
	    ->check(CLI::Range(0.0001, 1.0));
	app.add_option("--bound", opt.bound_s, "every operation returns within this many real seconds");
	app.add_option("--raw-writers", opt.raw_writers, "raw writers of the disks")
	    ->check(CLI::Range(0, 32));
	app.add_option("--fs-writers", opt.fs_writers, "file writers per file system")
	    ->check(CLI::Range(0, 16));
	app.add_option("--readers", opt.readers, "snapshot readers and writers")->check(CLI::Range(0, 32));
	app.add_option("--controllers", opt.controllers, "threads that start and stop sessions")
	    ->check(CLI::Range(1, 8));
	app.add_option("--max-sessions", opt.max_sessions, "sessions at once")->check(CLI::Range(1, 16));
	app.add_option("--workdir", opt.workdir,
		       "directory of the backing files (default: a fresh one in /tmp)");
	app.add_flag("--keep", opt.keep, "keep the work directory");
	app.add_flag("--verbose", opt.verbose, "tell why a tracking period was not checked");
	app.add_option(
	    "--avoid", avoid,
	    "leave operations out while developing (comma list of cross, snoop, late-lend, race-41, "
	    "error-cts, unload-open, faults)");
	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		// CLI11 also throws for --help, where exit prints the text and returns 0. Real parse
		// errors become 2, which keeps them apart from run's 1 for a failed soak.
		return app.exit(e) ? 2 : 0;
	}
	std::stringstream ss(avoid);
	std::string item;
	// Items are kept exactly as typed, without trimming; "cross,,snoop" gives cross and snoop.
	while (std::getline(ss, item, ','))
		if (!item.empty())
			opt.avoid.insert(item);
	return run(opt);
}

} // namespace soak

int main(int argc, char **argv)
{
	// The qualifier is needed: a plain main here would name this function itself.
	return soak::main(argc, argv);
}
