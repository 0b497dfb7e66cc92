// trnsim, the main job, end to end in this process: backups equal their
// oracles; the command line refuses what it cannot run and says why a run
// failed; an interrupted run cleans up after itself; a kept work directory
// holds what its manifests describe; the summary table and its freeze rows.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/sha256.h"
#include "platform/hold.h"
#include "tests/support/fixture.h"
#include "tools/trnsim/sim.h"

namespace
{

namespace fs = std::filesystem;

// Small runs: a 16 MiB disk, simplefs on 8 MiB of it, one writer.
const std::vector<std::string> small_args = {"--disk-mib", "16", "--fs-mib",   "8",   "--writers",    "1",
					     "--file-mib", "1",	 "--duration", "0.1", "--time-scale", "0.01"};

trnsim::options small_options()
{
	trnsim::options o;
	o.disk_mib = 16;
	o.fs_mib = 8;
	o.writers = 1;
	o.file_mib = 1;
	o.io_threads = 1;
	o.duration = 0.1;
	o.time_scale = 0.01;
	o.progress = trn::progress_style::none;
	return o;
}

// trnsim's command line with args after the program name.
int run_main(std::vector<std::string> args, std::ostream &out, std::ostream &err)
{
	std::vector<char *> argv = {const_cast<char *>("trnsim")};
	for (auto &a : args)
		argv.push_back(&a[0]);
	return trnsim::main((int)argv.size(), argv.data(), out, err);
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// A small run without progress output.
const std::vector<std::string> small = with(small_args, {"--progress", "none"});

std::string read_host(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string sha_of_file(const std::string &path)
{
	std::string s = read_host(path);
	trn::sha256 h;
	h.update(s.data(), s.size());
	return h.hex();
}

nlohmann::json manifest_of(const std::string &path)
{
	return nlohmann::json::parse(read_host(path + ".json"));
}

// A fresh host directory of the test's own, removed at the end.
struct temp_dir {
	temp_dir()
	{
		char t[] = "/tmp/trnsim-test.XXXXXX";
		EXPECT_NE(mkdtemp(t), nullptr);
		path = t;
	}
	~temp_dir()
	{
		std::error_code ec;
		fs::remove_all(path, ec);
	}
	std::string path;
};

// Every file below dir, by path.
std::set<std::string> files_below(const std::string &dir)
{
	std::set<std::string> out;
	std::error_code ec;
	for (auto it = fs::recursive_directory_iterator(dir, ec);
	     !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
		if (it->is_regular_file())
			out.insert(it->path().string());
	return out;
}

// The names of the entries of dir.
std::set<std::string> names_in(const std::string &dir)
{
	std::set<std::string> out;
	std::error_code ec;
	for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
	     it.increment(ec))
		out.insert(it->path().filename().string());
	return out;
}

// The value of a summary row of the table ("  <label>  <value>").
std::string row_value(const std::string &table, const std::string &label)
{
	std::istringstream in(table);
	std::string line;
	while (std::getline(in, line)) {
		if (line.rfind("  " + label + " ", 0) != 0)
			continue;
		size_t v = line.find_first_not_of(' ', label.size() + 2);
		return v == std::string::npos ? "" : line.substr(v);
	}
	return "";
}

// The cells of a table line, split at runs of two or more spaces.
std::vector<std::string> cells_of(const std::string &line)
{
	std::vector<std::string> out;
	size_t i = line.find_first_not_of(' ');
	while (i != std::string::npos) {
		size_t end = line.find("  ", i);
		out.push_back(line.substr(i, end == std::string::npos ? std::string::npos : end - i));
		i = end == std::string::npos ? end : line.find_first_not_of(' ', end);
	}
	return out;
}

std::string ms(uint64_t ns)
{
	char b[32];
	snprintf(b, sizeof(b), "%.3f ms", ns / 1e6);
	return b;
}

// A stream whose every write fails, as on a full device.
struct full_buf : std::streambuf {
	int overflow(int) override { return traits_type::eof(); }
	std::streamsize xsputn(const char *, std::streamsize) override { return 0; }
};

} // namespace

// ---- the main job ----

struct sim_case {
	const char *what;
	uint64_t seed;
	bool whole_disk;
	int io_threads;
};

// trnsim's job on small devices: both backups equal their oracles, the
// second one is incremental, the restore points restore equal to theirs,
// nothing leaks, the driver logs no error.
TEST_F(PlatformTest, TrnsimBackupsEqualTheirOracles)
{
	const sim_case cases[] = {
	    {"partition, seed 1", 1, false, 2},
	    {"partition, seed 7, one I/O thread", 7, false, 1},
	    {"whole disk, seed 3", 3, true, 3},
	};
	for (const auto &c : cases) {
		trnsim::options o;
		o.disk_mib = 16;
		o.fs_mib = 8;
		o.whole_disk = c.whole_disk;
		o.writers = 2;
		o.file_mib = 1;
		o.io_threads = c.io_threads;
		o.seed = c.seed;
		o.duration = 0.2;
		o.time_scale = 0.01;
		o.progress = trn::progress_style::none;
		trnsim::summary s;
		std::ostringstream err;
		EXPECT_TRUE(trnsim::run(o, &s, err)) << c.what << "\n" << trnsim::to_json(s);
		ASSERT_EQ(s.backups.size(), 2u) << c.what;
		EXPECT_EQ(s.backups[0].m.kind, "full") << c.what;
		EXPECT_EQ(s.backups[1].m.kind, "incremental") << c.what;
		for (const auto &b : s.backups) {
			EXPECT_TRUE(b.verified) << c.what << ": " << b.verify << b.error;
			EXPECT_TRUE(b.m.tracking_unbroken) << c.what;
			EXPECT_EQ(b.m.sha256.size(), 64u) << c.what;
		}
		// The restore points: a full one, then incremental ones, each
		// restored equal to its freeze's oracle; the prune takes the first.
		ASSERT_EQ(s.points.size(), 3u) << c.what;
		const char *kinds[] = {"full", "incremental", "incremental"};
		for (size_t i = 0; i < 3; i++) {
			const trnsim::point_row &p = s.points[i];
			EXPECT_EQ(p.kind, kinds[i]) << c.what << ": " << p.why << p.error;
			EXPECT_TRUE(p.verified) << c.what << ": " << p.verify;
			EXPECT_EQ(p.freeze_seq, 3 + i) << c.what;
			EXPECT_EQ(p.pruned, i == 0) << c.what;
			EXPECT_TRUE(p.pruned || p.verified_after) << c.what << ": " << p.verify_after;
		}
		EXPECT_GT(s.writer_bytes, 0u) << c.what;
		EXPECT_EQ(s.leaks, "") << c.what;
		EXPECT_FALSE(s.workdir_kept) << c.what;
		EXPECT_FALSE(fs::exists(s.workdir)) << c.what << ": " << s.workdir;
	}
}

// With --json, stdout holds exactly the summary, whatever progress prints.
TEST_F(PlatformTest, TrnsimJsonIsNotBrokenByProgress)
{
	std::vector<std::string> args = with(small_args, {"--json", "--progress", "lines"});
	std::ostringstream out, err;
	int rc = run_main(args, out, err);
	EXPECT_EQ(rc, 0) << err.str();
	nlohmann::json j;
	ASSERT_NO_THROW(j = nlohmann::json::parse(out.str())) << out.str();
	EXPECT_TRUE(j.at("ok").get<bool>());
	ASSERT_EQ(j.at("backups").size(), 2u);
	EXPECT_EQ(j["backups"][1]["manifest"]["kind"], "incremental");
	EXPECT_TRUE(j["backups"][1]["verified"].get<bool>());
}

// Bad options are refused with a message and no run.
TEST_F(PlatformTest, TrnsimRefusesBadOptions)
{
	const std::vector<std::vector<std::string>> cases = {
	    {"--writers", "-1"},	{"--io-threads", "65"},
	    {"--progress", "sideways"}, {"--fs-mib", "64", "--disk-mib", "32"},
	    {"--time-scale", "nan"},	{"--time-scale", "-nan"},
	    {"--duration", "nan"},	{"--duration", "inf"},
	    {"--seed", "-1"},		{"--seed", "18446744073709551616"},
	    {"--seed", "seven"},	{"--pause-us", "1000001"},
	    {"--pause-us", "20000000"}, {"--pause-us", "4294967295"},
	    {"--pause-us", "-1"},
	};
	for (const auto &c : cases) {
		std::ostringstream out, err;
		int rc = run_main(c, out, err);
		std::string what = c[0] + " " + c[1];
		EXPECT_NE(rc, 0) << what;
		EXPECT_FALSE(err.str().empty() && out.str().empty()) << what;
		EXPECT_EQ(out.str().find("verified"), std::string::npos) << what << ": it ran";
	}
}

// A pause far longer than the run ends when the writers are told to stop:
// the run ends with its backups, not with the pause.
TEST_F(PlatformTest, TrnsimWritersSeeTheStopDuringAPause)
{
	trnsim::options o = small_options();
	o.pause_us = 3600u * 1000000u; // an hour; the command line refuses it
	trnsim::summary s;
	std::ostringstream err;
	auto done = std::async(std::launch::async, [&] { return trnsim::run(o, &s, err); });
	// A bound far beyond such a run; a writer held in its pause hangs here.
	ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready)
	    << "the run waited for its writers' pause";
	EXPECT_TRUE(done.get()) << trnsim::to_json(s);
	EXPECT_GT(s.writer_ops, 0u);
}

// A run that cannot be set up says why on stderr, not only in its summary,
// and its table shows no device that was never made.
TEST_F(PlatformTest, TrnsimTellsWhySetUpFailed)
{
	temp_dir t;
	const std::string file = t.path + "/a-file";
	std::ofstream(file) << "x";
	const std::string has_cow_file = t.path + "/cow-is-a-file";
	fs::create_directories(has_cow_file);
	std::ofstream(has_cow_file + "/cow") << "x";
	const std::string read_only = t.path + "/read-only";
	fs::create_directories(read_only);
	chmod(read_only.c_str(), 0555);
	struct setup_case {
		std::vector<std::string> args;
		std::string reason; // part of the reason, on stderr
		bool needs_non_root;
	};
	const setup_case cases[] = {
	    {{"--fs-mib", "300"},
	     "the file-system partition (300 MiB) must leave room on the 256 MiB disk",
	     false},
	    {{"--writers", "1", "--file-mib", "97"},
	     "the writers' files (1 x 97 MiB) must fit in half",
	     false},
	    {{"--workdir", file}, "cannot make " + file + "/cow: Not a directory", false},
	    {{"--workdir", "/proc/trnsim-test/work"}, "cannot make /proc/trnsim-test/work/cow:", false},
	    {{"--workdir", has_cow_file}, "cannot make " + has_cow_file + "/cow: Not a directory", false},
	    // root writes into a read-only directory all the same.
	    {{"--workdir", read_only}, "cannot make " + read_only + "/cow: Permission denied", true},
	};
	for (const auto &c : cases) {
		std::string what = c.args[0] + " " + c.args[1];
		if (c.needs_non_root && geteuid() == 0)
			continue;
		std::ostringstream out, err;
		int rc = run_main(with(c.args, {"--progress", "none"}), out, err);
		EXPECT_EQ(rc, 1) << what;
		EXPECT_NE(err.str().find("trnsim: " + c.reason), std::string::npos) << what << ":\n"
										    << err.str();
		EXPECT_NE(out.str().find("  error            " + c.reason), std::string::npos)
		    << what << ":\n"
		    << out.str();
		EXPECT_EQ(out.str().find("  device "), std::string::npos) << what << ":\n" << out.str();
		EXPECT_EQ(out.str().find("  backup "), std::string::npos) << what << ":\n" << out.str();
	}
	EXPECT_EQ(names_in(has_cow_file), (std::set<std::string>{"cow"}));
	EXPECT_EQ(names_in(read_only), (std::set<std::string>{}));
}

// A run interrupted by SIGINT or SIGTERM while a backup's session runs stops
// the session, unloads the driver cleanly, exits with 128 + the signal and
// removes what it made; a kept or given work directory keeps only the
// backups that completed.
TEST_F(PlatformTest, TrnsimInterruptedRunCleansUp)
{
	enum dir_kind { FRESH, KEEP, GIVEN };
	struct interrupt_case {
		const char *what;
		int sig;
		dir_kind dir;
		int backup; // the backup interrupted, 1 or 2
	};
	const interrupt_case cases[] = {
	    {"fresh directory, SIGINT in the full backup", SIGINT, FRESH, 1},
	    {"fresh directory, SIGTERM in the incremental", SIGTERM, FRESH, 2},
	    {"--keep, SIGTERM in the incremental", SIGTERM, KEEP, 2},
	    {"--keep, SIGINT in the full backup", SIGINT, KEEP, 1},
	    {"given directory, SIGINT in the incremental", SIGINT, GIVEN, 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		temp_dir t;
		std::ofstream(t.path + "/mine") << "the user's";
		std::vector<std::string> args = with(small, {"--json"});
		if (c.dir == KEEP)
			args.push_back("--keep");
		if (c.dir == GIVEN)
			args = with(args, {"--workdir", t.path});
		hold_arm("trnsim.backup.lent", c.backup - 1);
		std::ostringstream out, err;
		auto done = std::async(std::launch::async, [&] { return run_main(args, out, err); });
		ASSERT_TRUE(hold_wait("trnsim.backup.lent")) << err.str();
		// The session runs with its I/O thread lent: its backing file exists.
		trn::control ctl;
		ASSERT_TRUE(ctl.open());
		get_string gs{};
		gs.id = 1;
		EXPECT_TRUE(ctl.backing_file(gs).ok());
		ctl.close();
		const std::string backing_dir = fs::path(gs.string).parent_path().string();
		EXPECT_FALSE(files_below(backing_dir).empty()) << backing_dir;
		ASSERT_EQ(kill(getpid(), c.sig), 0);
		hold_release("trnsim.backup.lent");
		ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
		EXPECT_EQ(done.get(), 128 + c.sig) << err.str();

		nlohmann::json j;
		ASSERT_NO_THROW(j = nlohmann::json::parse(out.str())) << out.str();
		std::string name = c.sig == SIGINT ? "SIGINT" : "SIGTERM";
		EXPECT_EQ(j.at("interrupted"), name);
		EXPECT_EQ(j.at("error"), "interrupted by " + name);
		EXPECT_NE(err.str().find("trnsim: interrupted by " + name), std::string::npos) << err.str();
		EXPECT_FALSE(j.at("ok").get<bool>());
		EXPECT_EQ(j.at("leaks"), "");
		EXPECT_EQ(j.at("klog_errors").size(), 0u) << j.at("klog_errors").dump();
		ASSERT_EQ(j.at("backups").size(), (size_t)c.backup);
		EXPECT_EQ(j["backups"][c.backup - 1]["error"], "interrupted");
		if (c.backup == 2) {
			EXPECT_TRUE(j["backups"][0]["verified"].get<bool>());
		}

		const std::string dir = j.at("workdir");
		EXPECT_EQ(fs::path(backing_dir).parent_path().parent_path().string(), dir);
		EXPECT_FALSE(fs::exists(backing_dir));
		EXPECT_EQ(j.at("workdir_kept").get<bool>(), c.dir != FRESH);
		std::set<std::string> kept = c.backup == 2
						 ? std::set<std::string>{"full.img", "full.img.json"}
						 : std::set<std::string>{};
		if (c.dir == FRESH) {
			EXPECT_FALSE(fs::exists(dir)) << dir;
		} else if (c.dir == KEEP) {
			EXPECT_EQ(names_in(dir), kept) << dir;
			fs::remove_all(dir);
		} else {
			kept.insert("mine");
			EXPECT_EQ(names_in(dir), kept) << dir;
		}
	}
}

// A kept work directory is named, and holds the backups as their manifests
// describe them: the full image keeps its SHA-256 (the increment is applied
// to a copy, full2.img, the image of the second freeze). A removed one is
// named as removed.
TEST_F(PlatformTest, TrnsimKeepsWhatItSaysItKept)
{
	temp_dir t;
	struct keep_case {
		const char *what;
		std::vector<std::string> args;
		bool kept;
	};
	const keep_case cases[] = {
	    {"--keep", {"--keep"}, true},
	    {"--workdir", {"--workdir", t.path}, true},
	    {"a fresh directory", {}, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::ostringstream out, err;
		ASSERT_EQ(run_main(with(small, c.args), out, err), 0) << err.str() << out.str();
		std::string row = row_value(out.str(), "work directory");
		std::string suffix = c.kept ? ", kept" : ", removed";
		ASSERT_GT(row.size(), suffix.size()) << out.str();
		ASSERT_EQ(row.substr(row.size() - suffix.size()), suffix) << row;
		const std::string dir = row.substr(0, row.size() - suffix.size());
		if (!c.kept) {
			EXPECT_FALSE(fs::exists(dir)) << dir;
			continue;
		}
		if (c.args[0] == "--workdir") {
			EXPECT_EQ(dir, t.path);
		}
		// The backups, and the repository of the restore points.
		EXPECT_EQ(names_in(dir), (std::set<std::string>{"full.img", "full.img.json", "incr.trn",
								"incr.trn.json", "full2.img", "repo"}));
		nlohmann::json full = manifest_of(dir + "/full.img"), incr = manifest_of(dir + "/incr.trn");
		EXPECT_EQ(sha_of_file(dir + "/full.img"), full.at("sha256"));
		EXPECT_EQ(full.at("image_sha256"), full.at("sha256"));
		EXPECT_EQ(sha_of_file(dir + "/incr.trn"), incr.at("sha256"));
		EXPECT_EQ(incr.at("base_sha256"), full.at("image_sha256"));
		EXPECT_EQ(sha_of_file(dir + "/full2.img"), incr.at("image_sha256"));
		if (c.args[0] == "--keep")
			fs::remove_all(dir);
	}
}

// A summary that cannot be written fails the run.
TEST_F(PlatformTest, TrnsimFailsWhenTheSummaryCannotBeWritten)
{
	for (bool json : {false, true}) {
		SCOPED_TRACE(json ? "--json" : "table");
		full_buf buf;
		std::ostream out(&buf);
		std::ostringstream err;
		int rc = run_main(json ? with(small, {"--json"}) : small, out, err);
		EXPECT_EQ(rc, 1);
		EXPECT_NE(err.str().find("trnsim: cannot write the summary"), std::string::npos) << err.str();
	}
}

// Every cell of the table stands apart from the next, however long; the
// reasons of failed backups follow the table in full. A run that failed
// before its disk was made shows no device and no backups.
TEST_F(PlatformTest, TrnsimTableCellsNeverRunTogether)
{
	trnsim::summary s;
	s.device = "/dev/sda1";
	s.device_bytes = 8 << 20;
	trnsim::backup_row a, b;
	a.ok = true;
	a.verify = "first difference at byte 4097";
	a.m.kind = "a-kind-whose-name-is-longer-than-its-column";
	a.m.freeze_call_ns = 1000000;
	a.m.frozen_ns = 2000000;
	b.ok = false;
	b.error = "cannot start a session on /dev/sda1: the driver refused it (its backing file is in use by "
		  "another session)";
	s.backups = {a, b};
	s.error = "backup 2 failed";
	std::ostringstream out;
	trnsim::print_table(s, out);
	std::istringstream in(out.str());
	std::string line;
	int rows = 0;
	bool in_table = false;
	while (std::getline(in, line)) {
		if (line.rfind("  backup ", 0) == 0 && !in_table) {
			in_table = true;
		} else if (line.empty()) {
			in_table = false;
		}
		if (!in_table)
			continue;
		if (line.find("failed: ") != std::string::npos ||
		    line.find("differs from") != std::string::npos)
			continue;
		rows++;
		EXPECT_EQ(cells_of(line).size(), 3u) << line;
	}
	EXPECT_GE(rows, 12) << out.str();
	EXPECT_NE(out.str().find("\n  backup 1 differs from its oracle: first difference at byte 4097\n"),
		  std::string::npos)
	    << out.str();
	EXPECT_NE(out.str().find("\n  backup 2 failed: " + b.error + "\n"), std::string::npos) << out.str();

	trnsim::summary failed;
	failed.error =
	    "the file-system partition (300 MiB) must leave room on the 256 MiB disk for partition 2";
	std::ostringstream out2;
	trnsim::print_table(failed, out2);
	EXPECT_EQ(out2.str().find("  device"), std::string::npos) << out2.str();
	EXPECT_EQ(out2.str().find("  writers"), std::string::npos) << out2.str();
	EXPECT_EQ(out2.str().find("  backup"), std::string::npos) << out2.str();
	EXPECT_NE(out2.str().find("  error            " + failed.error), std::string::npos) << out2.str();
}

// Two runs that share a work directory give their backing files names of
// their own, also when each is a process of its own: the platform's process
// ids then repeat. Each run is the trnsim program beside this test's, and its
// backing files are seen while they exist.
TEST_F(PlatformTest, TrnsimRunsNameTheirBackingFilesApart)
{
	const std::string trnsim = fs::read_symlink("/proc/self/exe").parent_path().string() + "/trnsim";
	ASSERT_TRUE(fs::exists(trnsim)) << trnsim;
	temp_dir t;
	std::vector<std::string> args = {trnsim, "--disk-mib",	 "64",	 "--fs-mib",   "48",   "--writers",
					 "1",	 "--file-mib",	 "1",	 "--duration", "0.1",  "--io-threads",
					 "1",	 "--time-scale", "0.01", "--progress", "none", "--workdir",
					 t.path};
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(&a[0]);
	argv.push_back(nullptr);
	std::vector<std::set<std::string>> names;
	for (int i = 0; i < 2; i++) {
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
		posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
		pid_t pid = -1;
		ASSERT_EQ(posix_spawn(&pid, trnsim.c_str(), &fa, nullptr, argv.data(), environ), 0);
		posix_spawn_file_actions_destroy(&fa);
		std::set<std::string> seen;
		int status = 0;
		while (waitpid(pid, &status, WNOHANG) == 0) {
			for (const auto &f : files_below(t.path + "/cow"))
				seen.insert(f);
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
		    << "run " << i + 1 << ": " << status;
		EXPECT_FALSE(seen.empty()) << "run " << i + 1;
		EXPECT_EQ(files_below(t.path + "/cow"), std::set<std::string>{}) << "run " << i + 1;
		names.push_back(seen);
	}
	for (const auto &n : names[0])
		EXPECT_EQ(names[1].count(n), 0u) << n << " in both runs";
}

// The freeze rows leave out simplefs's capture of its oracle inside the
// freeze, which has a row of its own: what is left is the time the driver's
// freeze held the writers. The manifests keep the driver's own figures.
TEST_F(PlatformTest, TrnsimFreezeRowsLeaveOutTheOracleCapture)
{
	trnsim::options o = small_options();
	trnsim::summary s;
	std::ostringstream err;
	ASSERT_TRUE(trnsim::run(o, &s, err)) << trnsim::to_json(s);
	std::ostringstream out;
	trnsim::print_table(s, out);
	const std::string labels[] = {"freeze call", "frozen", "oracle capture"};
	std::vector<std::vector<std::string>> rows;
	for (const auto &l : labels)
		rows.push_back(cells_of("  " + row_value(out.str(), l)));
	ASSERT_EQ(s.backups.size(), 2u);
	for (size_t i = 0; i < s.backups.size(); i++) {
		const trnsim::backup_row &b = s.backups[i];
		SCOPED_TRACE("backup " + std::to_string(i + 1));
		EXPECT_GT(b.oracle_capture_ns, 0u);
		EXPECT_LE(b.oracle_capture_ns, b.m.freeze_call_ns);
		EXPECT_LE(b.m.freeze_call_ns, b.m.frozen_ns);
		for (const auto &r : rows)
			ASSERT_EQ(r.size(), 2u) << out.str();
		EXPECT_EQ(rows[0][i], ms(b.m.freeze_call_ns - b.oracle_capture_ns)) << out.str();
		EXPECT_EQ(rows[1][i], ms(b.m.frozen_ns - b.oracle_capture_ns)) << out.str();
		EXPECT_EQ(rows[2][i], ms(b.oracle_capture_ns)) << out.str();
	}
	nlohmann::json j = nlohmann::json::parse(trnsim::to_json(s));
	EXPECT_EQ(j["backups"][0]["oracle_capture_ns"], s.backups[0].oracle_capture_ns);
	EXPECT_EQ(j["backups"][0]["manifest"]["frozen_ns"], s.backups[0].m.frozen_ns);
}
