// trnsim's command line.
#include <CLI/CLI.hpp>
#include <ostream>

#include "tools/trnsim/sim.h"

namespace trnsim
{

int main(int argc, char **argv, std::ostream &out, std::ostream &err)
{
	options opt;
	CLI::App app{
	    "trnsim: consistent full and incremental backups of a live device, hosted in-process and "
	    "verified against the file system's freeze oracle"};
	std::string progress = "auto";
	app.add_option("--disk-mib", opt.disk_mib, "size of the memdisk in MiB")
	    ->check(CLI::Range(4u, 4096u));
	app.add_option("--fs-mib", opt.fs_mib, "size of partition 1 (simplefs) in MiB")
	    ->check(CLI::Range(1u, 4096u));
	app.add_flag("--whole-disk", opt.whole_disk, "put simplefs on the whole disk and back the disk up");
	app.add_option("--writers", opt.writers, "number of seeded writers")->check(CLI::Range(0, 64));
	app.add_option("--file-mib", opt.file_mib, "size of each writer's file in MiB")
	    ->check(CLI::Range(1u, 1024u));
	app.add_option("--io-threads", opt.io_threads, "I/O threads lent to each session")
	    ->check(CLI::Range(1, 64));
	app.add_option("--seed", opt.seed, "seed of the writers' data and offsets");
	app.add_option("--duration", opt.duration, "seconds of writing before each backup")
	    ->check(CLI::Range(0.0, 600.0));
	app.add_option("--pause-us", opt.pause_us, "writers' pause between writes, microseconds");
	app.add_option("--time-scale", opt.time_scale, "real seconds per second of platform time")
	    ->check(CLI::Range(0.0001, 10.0));
	app.add_option("--workdir", opt.workdir,
		       "directory for images and backing files (default: a fresh one, removed)");
	app.add_flag("--keep", opt.keep, "keep the fresh work directory");
	app.add_flag("--json", opt.json, "print the summary as JSON");
	app.add_option("--progress", progress, "progress on stderr: auto, bar, lines or none")
	    ->check(CLI::IsMember({"auto", "bar", "lines", "none"}));
	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		std::ostringstream o, e2;
		int rc = app.exit(e, o, e2);
		out << o.str();
		err << e2.str();
		return rc;
	}
	opt.progress = progress == "bar"     ? trn::progress_style::bar
		       : progress == "lines" ? trn::progress_style::lines
		       : progress == "none"  ? trn::progress_style::none
					     : trn::progress_style::automatic;
	summary s;
	bool ok = run(opt, &s, err);
	if (opt.json)
		out << to_json(s);
	else
		print_table(s, out);
	out.flush();
	if (!ok) {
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
		return 1;
	}
	return 0;
}

} // namespace trnsim
