// trnsim's command line.
#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <ostream>

#include "tools/trnsim/sim.h"

namespace trnsim
{

namespace
{

// The signal that interrupted the run, stored by the handler.
std::atomic<int> signalled{0};
// A lock-based atomic could deadlock if the signal arrived while the interrupted thread held its
// lock.
static_assert(std::atomic<int>::is_always_lock_free, "stored from a signal handler");

void on_signal(int sig)
{
	// Only the number is stored here; run() and its loops poll it through opt.interrupt and wind
	// down in normal code.
	signalled.store(sig);
}

// A number in [lo, hi]; CLI::Range lets nan through (it compares false).
CLI::Validator finite_range(double lo, double hi)
{
	std::ostringstream range;
	range << "[" << lo << " - " << hi << "]";
	std::string r = range.str();
	return CLI::Validator(
	    [lo, hi, r](std::string &in) -> std::string {
		    double v = 0;
		    if (!CLI::detail::lexical_cast(in, v) || !std::isfinite(v) || v < lo || v > hi)
			    return "Value " + in + " not in range " + r;
		    return std::string();
	    },
	    "FLOAT in " + r);
}

// Reads an unsigned 64-bit number as CLI11 reads the other integers (decimal,
// 0x hex, 0 octal); no sign, nothing that does not fit.
bool parse_u64(const std::string &in, uint64_t *v)
{
	// strtoull would skip leading blanks and accept a sign, turning "-1" into 2^64-1, so the first
	// character must be a digit.
	if (in.empty() || !isdigit((unsigned char)in[0]))
		return false;
	char *end = nullptr;
	// strtoull returns 2^64-1 both for that number and on overflow; only errno tells them apart,
	// so it must be cleared first.
	errno = 0;
	unsigned long long n = strtoull(in.c_str(), &end, 0);
	// A partly read number is refused too: "12x" stops at the x, and "08" after the 0, as 8 is no
	// octal digit.
	if (errno == ERANGE || end != in.c_str() + in.size())
		return false;
	*v = (uint64_t)n;
	return true;
}

} // namespace

int main(int argc, char **argv, std::ostream &out, std::ostream &err)
{
	options opt;
	CLI::App app{
	    "trnsim: consistent full and incremental backups of a live device, hosted in-process and "
	    "verified against the file system's freeze oracle"};
	std::string progress = "auto";
	app.add_option("--disk-mib", opt.disk_mib, "size of the memdisk in MiB")
	    ->check(CLI::Range(4u, 4096u));
	// The range here is only a first check: run_job() also wants fs_mib + 2 <= disk_mib unless the
	// whole disk is used, so a 64 MiB disk takes at most 62.
	app.add_option("--fs-mib", opt.fs_mib, "size of partition 1 (simplefs) in MiB")
	    ->check(CLI::Range(1u, 4096u));
	app.add_flag("--whole-disk", opt.whole_disk, "put simplefs on the whole disk and back the disk up");
	app.add_option("--writers", opt.writers, "number of seeded writers")->check(CLI::Range(0, 64));
	app.add_option("--file-mib", opt.file_mib, "size of each writer's file in MiB")
	    ->check(CLI::Range(1u, 1024u));
	app.add_option("--io-threads", opt.io_threads, "I/O threads lent to each session")
	    ->check(CLI::Range(1, 64));
	// Kept as text so that parse_u64 decides what is valid; starting from opt.seed, it yields the
	// default again when the option is absent.
	std::string seed = std::to_string(opt.seed);
	app.add_option("--seed", seed, "seed of the writers' data and offsets (0 to 2^64-1)")
	    ->check(CLI::Validator(
		[](std::string &in) {
			uint64_t v;
			return parse_u64(in, &v) ? std::string()
						 : "Value " + in + " is not an unsigned 64-bit number";
		},
		""))
	    ->type_name("UINT64");
	app.add_option("--duration", opt.duration, "seconds of writing before each backup")
	    ->check(finite_range(0.0, 600.0));
	app.add_option("--pause-us", opt.pause_us, "writers' pause between writes, microseconds")
	    ->check(CLI::Range(0u, max_pause_us));
	app.add_option("--time-scale", opt.time_scale, "real seconds per second of platform time")
	    ->check(finite_range(0.0001, 10.0));
	app.add_option("--workdir", opt.workdir,
		       "directory for images and backing files (default: a fresh one, removed)");
	app.add_flag("--keep", opt.keep, "keep the fresh work directory");
	app.add_flag("--json", opt.json, "print the summary as JSON");
	app.add_option("--progress", progress, "progress on stderr: auto, bar, lines or none")
	    ->check(CLI::IsMember({"auto", "bar", "lines", "none"}));
	// The summary must reach out: a run whose summary is lost has failed.
	auto written = [&](int rc) {
		// A buffered write may fail only when flushed, so the stream is tested afterwards. An rc
		// that is already nonzero is kept.
		out.flush();
		if (!out) {
			err << "trnsim: cannot write the summary\n";
			return rc ? rc : 1;
		}
		return rc;
	};
	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		std::ostringstream o, e2;
		// For --help this gives 0 and text for out, for a bad option a nonzero code and text for
		// err.
		int rc = app.exit(e, o, e2);
		out << o.str();
		err << e2.str();
		return written(rc);
	}
	parse_u64(seed, &opt.seed);
	opt.progress = progress == "bar"     ? trn::progress_style::bar
		       : progress == "lines" ? trn::progress_style::lines
		       : progress == "none"  ? trn::progress_style::none
					     : trn::progress_style::automatic;
	// SIGINT and SIGTERM end the run early and cleanly; a second one ends
	// the process at once.
	signalled = 0;
	// Cleared before the handlers are installed, so a signal left from an earlier call does not
	// stop this run and a new one is not lost.
	opt.interrupt = &signalled;
	struct sigaction sa = {}, old_int = {}, old_term = {};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	// SA_RESETHAND restores the default action once the handler is entered, so the same signal
	// again kills the process; SA_RESTART resumes restartable system calls instead of failing them
	// with EINTR.
	sa.sa_flags = SA_RESETHAND | SA_RESTART;
	sigaction(SIGINT, &sa, &old_int);
	sigaction(SIGTERM, &sa, &old_term);
	summary s;
	bool ok = run(opt, &s, err);
	// The caller's handlers return before the summary is printed, so a signal from here on no
	// longer counts as an interruption.
	sigaction(SIGINT, &old_int, nullptr);
	sigaction(SIGTERM, &old_term, nullptr);
	if (opt.json)
		out << to_json(s);
	else
		print_table(s, out);
	int rc = written(0);
	if (!ok) {
		// An interrupted run has told why (run() names the signal).
		if (!s.interrupted)
			err << "trnsim: FAILED\n";
		for (const auto &b : s.backups)
			if (!b.ok || !b.verified)
				err << "  backup: " << (b.ok ? b.verify : b.error) << "\n";
		if (!s.leaks.empty())
			err << "  leaked: " << s.leaks << "\n";
		if (!s.klog_errors.empty()) {
			err << "kernel log, error lines:\n";
			for (const auto &l : s.klog_errors)
				err << "  " << l << "\n";
		}
		rc = 1;
	}
	// The shell's convention for death by signal, ahead of any other code: SIGINT (2) gives 130,
	// SIGTERM (15) gives 143.
	return s.interrupted ? 128 + s.interrupted : rc;
}

} // namespace trnsim
