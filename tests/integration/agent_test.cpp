// The reference agent end to end: full and incremental backups of a written
// device equal their freeze oracles; the fall-back to a full backup when
// tracking broke; backups whose session fails part-way; lending to a session
// that is gone; the incremental file, extent sets and error texts.
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agent/changes.h"
#include "agent/errors.h"
#include "agent/extents.h"
#include "agent/incremental.h"
#include "agent/lend.h"
#include "agent/sha256.h"
#include "platform/hold.h"
#include "platform/syscalls.h"
#include "tests/integration/agent_util.h"

namespace
{

bool exists(const std::string &p)
{
	return std::filesystem::exists(p);
}

std::string read_host(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string sha_of(const std::string &s)
{
	trn::sha256 h;
	h.update(s.data(), s.size());
	return h.hex();
}

// ---- backups of a written partition ----

enum break_by { BY_ERROR_CTS, BY_LOST_HANDLE };

struct fallback_case {
	const char *what;
	break_by how;
	const char *reason; // part of the fall-back reason
};

// After tracking broke, the next backup is a full one that says why and
// equals its oracle; the backup after it is incremental again and, applied
// to that image, equals the next oracle.
TEST_F(AgentTest, FallsBackToAFullBackupWhenTrackingBroke)
{
	const fallback_case cases[] = {
	    {"IOCTL_ERROR_CTS", BY_ERROR_CTS, "the driver reported change tracking broken"},
	    {"lost control handle", BY_LOST_HANDLE, "control handle closed"},
	};
	unsigned freeze = 0;
	for (const auto &c : cases) {
		start_writer(freeze + 11);
		trn::backup_agent agent(options());
		std::string err;
		ASSERT_TRUE(agent.open(&err)) << err;
		std::string img = dir_ + "/" + std::to_string(freeze) + ".img";
		trn::backup_result full = agent.full(img);
		ASSERT_TRUE(full.ok) << c.what << ": " << full.error;
		EXPECT_EQ(matches_oracle(img, ++freeze), "match") << c.what;
		// The manifest beside the image names it and its hash.
		trn::manifest mf;
		ASSERT_TRUE(trn::manifest::from_json(read_host(img + ".json"), &mf, &err)) << err;
		EXPECT_EQ(mf.kind, "full");
		EXPECT_EQ(mf.device, "/dev/sdc1");
		EXPECT_EQ(mf.size, (uint64_t)AGENT_P1_SECTS * 512);
		EXPECT_EQ(mf.sha256, sha_of(read_host(img)));
		EXPECT_TRUE(mf.tracking_unbroken);
		EXPECT_NE(mf.snapshot_time, 0u);

		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		if (c.how == BY_ERROR_CTS) {
			EXPECT_TRUE(ctl_.error_cts().ok());
		} else {
			// The drain's handle goes away while records are queued.
			agent.tracker()->stop();
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			ASSERT_TRUE(agent.tracker()->start(&err)) << err;
		}
		std::string img2 = dir_ + "/" + std::to_string(freeze) + "b.img";
		trn::backup_result second = agent.incremental(full.m, img, dir_ + "/x.trn", img2);
		ASSERT_TRUE(second.ok) << c.what << ": " << second.error;
		EXPECT_EQ(second.m.kind, "full") << c.what;
		EXPECT_NE(second.m.fallback_reason.find(c.reason), std::string::npos)
		    << c.what << ": " << second.m.fallback_reason;
		EXPECT_FALSE(exists(dir_ + "/x.trn")) << c.what;
		EXPECT_EQ(matches_oracle(img2, ++freeze), "match") << c.what;

		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		trn::backup_result third =
		    agent.incremental(second.m, img2, dir_ + "/y.trn", dir_ + "/unused.img");
		ASSERT_TRUE(third.ok) << c.what << ": " << third.error;
		EXPECT_EQ(third.m.kind, "incremental") << c.what << ": " << third.m.fallback_reason;
		EXPECT_TRUE(third.m.tracking_unbroken) << c.what;
		EXPECT_EQ(third.m.base_sha256, second.m.image_sha256);
		EXPECT_TRUE(trn::incr_apply(dir_ + "/y.trn", img2, &err)) << err;
		EXPECT_EQ(matches_oracle(img2, ++freeze), "match") << c.what;
		agent.close();
		stop_writer();
		EXPECT_EQ(sessions(), 0);
	}
	EXPECT_EQ(klog_find("ERROR", -1), 0) << klog_dump();
}

enum fail_by { BY_ORIGIN_READ, BY_BACKING_FULL, BY_NO_BACKING_DIR };

struct failure_case {
	const char *what;
	fail_by how;
	const char *error; // part of the backup's error
};

// A backup whose session fails part-way reports the session's reason,
// leaves no session behind and removes its backing files.
TEST_F(AgentTest, SessionFailingPartWayFailsTheBackup)
{
	const failure_case cases[] = {
	    {"failing origin read", BY_ORIGIN_READ, "failed: COPY CHUNK ERROR"},
	    {"backing file system full", BY_BACKING_FULL, "failed: FILE IO ERROR"},
	    {"no backing directory", BY_NO_BACKING_DIR, "no I/O thread attached"},
	};
	for (const auto &c : cases) {
		trn::backup_options o = options();
		o.io_threads = 1;
		if (c.how == BY_BACKING_FULL)
			o.backing_dir = "/mnt/sdc2";
		if (c.how == BY_NO_BACKING_DIR)
			o.backing_dir = dir_ + "/missing";
		o.after_lend = [&](int32_t id) {
			if (c.how == BY_ORIGIN_READ) {
				memdisk_fail_range(md_, AGENT_P1_START + 6144, 128, 1);
				write_origin(6144, 4096, 0x5a);
			} else if (c.how == BY_BACKING_FULL) {
				// Three MiB of first writes to copy into two MiB, past the
				// file system's own blocks.
				for (uint64_t s = 2048; s < AGENT_P1_SECTS; s += 128)
					write_origin(s, 4096, 0xa5);
			}
			// Until the session has failed.
			auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
			std::vector<session_list> l(16);
			bool failed = false;
			while (!failed && std::chrono::steady_clock::now() < deadline) {
				ASSERT_TRUE(ctl_.list(16, l).ok());
				for (const auto &s : l)
					failed |= s.id == id && s.error;
				std::this_thread::sleep_for(std::chrono::milliseconds(2));
			}
		};
		trn::backup_agent agent(o);
		std::string err;
		ASSERT_TRUE(agent.open(&err)) << err;
		std::string img = dir_ + "/fail.img";
		trn::backup_result r = agent.full(img);
		EXPECT_FALSE(r.ok) << c.what;
		EXPECT_NE(r.error.find(c.error), std::string::npos) << c.what << ": " << r.error;
		EXPECT_EQ(sessions(), 0) << c.what;
		EXPECT_FALSE(exists(img + ".json")) << c.what;
		for (const auto &e : std::filesystem::directory_iterator(dir_))
			EXPECT_EQ(e.path().string().find(".io"), std::string::npos)
			    << c.what << ": " << e.path();
		agent.close();
		memdisk_clear_faults(md_);
	}
}

// A backup waits for every I/O thread it lent to attach before it goes on
// (and later stops the session): a lend still on its way in when the
// session is gone would find no session.
TEST_F(AgentTest, BackupWaitsForEveryLentThreadToAttach)
{
	trn::backup_options o = options();
	o.io_threads = 2;
	std::atomic<bool> went_on_with_a_lend_parked{false};
	o.after_lend = [&](int32_t) {
		if (hold_parked("agent.lend.entering"))
			went_on_with_a_lend_parked = true;
	};
	hold_arm("agent.lend.entering", 1);
	hold_arm("agent.backup.more_threads");
	trn::backup_agent agent(o);
	std::string err;
	ASSERT_TRUE(agent.open(&err)) << err;
	std::string img = dir_ + "/wait.img";
	auto done = std::async(std::launch::async, [&] { return agent.full(img); });
	ASSERT_TRUE(hold_wait("agent.lend.entering"));
	// Either the backup waits for the parked thread, or it went on without it.
	ASSERT_TRUE(wait_until_true([&] {
		return hold_parked("agent.backup.more_threads") || went_on_with_a_lend_parked.load();
	}));
	EXPECT_FALSE(went_on_with_a_lend_parked.load()) << "the backup went on while a lend was on its way in";
	hold_release("agent.lend.entering");
	hold_release("agent.backup.more_threads");
	trn::backup_result r = done.get();
	EXPECT_TRUE(r.ok) << r.error;
	EXPECT_EQ(klog_lines("started new thread without a session"), 0) << klog_dump();
	EXPECT_EQ(sessions(), 0);
	agent.close();
}

// Backups that cannot be made say why and leave no session behind.
TEST_F(AgentTest, BackupRefusesWhatCannotWork)
{
	struct refusal {
		const char *what;
		void (*change)(trn::backup_options &);
		const char *error;
	};
	const refusal cases[] = {
	    {"relative backing directory", [](trn::backup_options &o) { o.backing_dir = "cow"; },
	     "must be an absolute path"},
	    {"read size not of whole pages", [](trn::backup_options &o) { o.read_size = 1000; },
	     "multiple of 4096"},
	    {"no I/O threads", [](trn::backup_options &o) { o.io_threads = 0; },
	     "I/O threads must be 1 to 64"},
	    {"no such device", [](trn::backup_options &o) { o.minor = AGENT_DISK_MINOR + 9; },
	     "cannot start a session on /dev/sdc1: IOCTL_START_TN2 failed"},
	};
	for (const auto &c : cases) {
		trn::backup_options o = options();
		c.change(o);
		trn::backup_agent agent(o);
		std::string err;
		ASSERT_TRUE(agent.open(&err)) << err;
		trn::backup_result r = agent.full(dir_ + "/refused.img");
		EXPECT_FALSE(r.ok) << c.what;
		EXPECT_NE(r.error.find(c.error), std::string::npos) << c.what << ": " << r.error;
		EXPECT_EQ(sessions(), 0) << c.what;
		EXPECT_FALSE(exists(dir_ + "/refused.img.json")) << c.what;
		agent.close();
	}
}

// Threads lent to a session that is gone return at once, each with 0; the
// thread wait then fails.
TEST_F(AgentTest, LendingToAVanishedSession)
{
	snap_shot_request req = trn::make_start_request(AGENT_DISK_MAJOR, AGENT_DISK_MINOR + 1,
							USER_SPACE_FILE, dir_ + "/gone", "/dev/sdc1");
	ASSERT_TRUE(ctl_.start(req).ok()) << klog_dump();
	int32_t id = req.id;
	ASSERT_EQ(ctl_.no_thread_shutdown(id).ret, -1);
	ASSERT_EQ(sessions(), 0);
	klog_clear();
	trn::io_lender lender;
	trn::lend_options lo;
	lo.dir = dir_;
	lo.base = "gone";
	lo.threads = 3;
	std::string err;
	ASSERT_TRUE(lender.start(id, lo, &err)) << err;
	lender.join();
	for (const auto &t : lender.threads()) {
		EXPECT_TRUE(t.returned) << t.setup_error;
		EXPECT_EQ(t.lend.ret, 0);
		EXPECT_TRUE(exists(t.file));
	}
	EXPECT_EQ(klog_find("trn: ERROR: started new thread without a session, thread exiting.\n", -1), 3);
	EXPECT_EQ(ctl_.thread_wait(id).ret, -1);
	EXPECT_TRUE(lender.remove_files(&err)) << err;
	for (const auto &f : lender.files())
		EXPECT_FALSE(exists(f));
}

// Lending options that cannot work are refused before any thread starts.
TEST_F(AgentTest, LendingRefusesBadOptions)
{
	struct bad {
		const char *what;
		trn::lend_options lo;
	};
	trn::lend_options good;
	good.dir = dir_;
	good.base = "b";
	std::vector<bad> cases;
	cases.push_back({"relative directory", good});
	cases.back().lo.dir = "relative/dir";
	cases.push_back({"name with a slash", good});
	cases.back().lo.base = "../escape";
	cases.push_back({"dot-dot name", good});
	cases.back().lo.base = "..";
	cases.push_back({"no threads", good});
	cases.back().lo.threads = 0;
	cases.push_back({"65 threads", good});
	cases.back().lo.threads = 65;
	cases.push_back({"tiny buffer", good});
	cases.back().lo.buffer_size = 512;
	for (auto &c : cases) {
		trn::io_lender l;
		std::string err;
		EXPECT_FALSE(l.start(1, c.lo, &err)) << c.what;
		EXPECT_FALSE(err.empty()) << c.what;
		EXPECT_EQ(l.started(), 0) << c.what;
	}
}

// ---- the incremental file ----

// Writes n bytes of host file path with byte values from f(offset).
template <typename F> void write_host(const std::string &path, size_t n, F f)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	for (size_t i = 0; i < n; i++)
		out.put((char)f(i));
}

TEST_F(PlatformTest, IncrementalFileAppliesAndRefusesWhatDoesNotFit)
{
	char tmpl[] = "/tmp/trn-incr-test.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	std::string dir = tmpl;
	const size_t size = 64 * 1024;
	std::string base = dir + "/base.img", incr = dir + "/d.trn";
	write_host(base, size, [](size_t i) { return i * 7; });
	std::string b = read_host(base), t = b;
	trn::incr_header h;
	h.device_size = size;
	h.extents = {{512, 1024}, {8192, 4096}, {size - 512, 512}};
	std::string data;
	for (const auto &e : h.extents)
		for (uint64_t i = 0; i < e.length; i++) {
			char v = (char)(e.offset + i) ^ 0x3c;
			t[e.offset + i] = v;
			data += v;
		}
	h.base_sha256 = sha_of(b);
	h.target_sha256 = sha_of(t);
	std::string head, err;
	ASSERT_TRUE(trn::incr_encode(h, &head, &err)) << err;
	EXPECT_EQ(head.size(), 128u + 16u * 3);
	EXPECT_EQ(head.substr(0, 8), "TRNINCR1");
	write_host(incr, head.size() + data.size(),
		   [&](size_t i) { return i < head.size() ? head[i] : data[i - head.size()]; });

	// A base that differs is refused and left alone.
	std::string other = dir + "/other.img";
	write_host(other, size, [](size_t i) { return i * 7 + (i == 100); });
	EXPECT_FALSE(trn::incr_apply(incr, other, &err));
	EXPECT_NE(err.find("is not the image"), std::string::npos) << err;
	EXPECT_EQ(read_host(other)[100], (char)(100 * 7 + 1));
	// A base of another size is refused.
	std::string small = dir + "/small.img";
	write_host(small, size / 2, [](size_t i) { return 0; });
	EXPECT_FALSE(trn::incr_apply(incr, small, &err));

	ASSERT_TRUE(trn::incr_apply(incr, base, &err)) << err;
	EXPECT_EQ(read_host(base), t);

	// Damaged files and bad extent lists.
	struct damage {
		const char *what;
		size_t at;
		char value;
	};
	const damage cases[] = {
	    {"magic", 0, 'X'},
	    {"version", 8, 9},
	    {"extent count", 24, 4},
	    {"data offset", 32, 1},
	};
	for (const auto &c : cases) {
		std::string bad = head + data;
		bad[c.at] = c.value;
		std::string p = dir + "/bad.trn";
		write_host(p, bad.size(), [&](size_t i) { return bad[i]; });
		EXPECT_FALSE(trn::incr_apply(p, base, &err)) << c.what;
		EXPECT_EQ(read_host(base), t) << c.what;
	}
	const std::vector<std::vector<trn::incr_extent>> bad_lists = {
	    {{0, 0}},		     // empty
	    {{100, 512}},	     // not on a sector
	    {{0, 1024}, {512, 512}}, // overlap
	    {{0, 512}, {512, 512}},  // touching
	    {{size - 512, 1024}},    // past the end
	};
	for (const auto &l : bad_lists) {
		trn::incr_header bh = h;
		bh.extents = l;
		EXPECT_FALSE(trn::incr_encode(bh, &head, &err));
	}
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}

// ---- extent sets and texts ----

TEST_F(PlatformTest, ExtentSetsMergeAndAlign)
{
	struct step {
		uint64_t start, count;
	};
	struct extent_case {
		const char *what;
		std::vector<step> add;
		size_t extents;
		uint64_t sectors;
	};
	const extent_case cases[] = {
	    {"apart", {{0, 8}, {16, 8}}, 2, 16},
	    {"touching", {{0, 8}, {8, 8}}, 1, 16},
	    {"overlapping", {{0, 10}, {5, 10}}, 1, 15},
	    {"inside", {{0, 100}, {10, 5}}, 1, 100},
	    {"bridging", {{0, 4}, {10, 4}, {3, 8}}, 1, 14},
	    {"empty", {{5, 0}}, 0, 0},
	};
	for (const auto &c : cases) {
		trn::extent_set s;
		for (const auto &a : c.add)
			s.add(a.start, a.count);
		EXPECT_EQ(s.size(), c.extents) << c.what;
		EXPECT_EQ(s.sectors(), c.sectors) << c.what;
	}
	trn::extent_set s;
	s.add(1, 1);
	s.add(9, 1);
	s.add(30, 4);
	auto a = s.aligned(8, 32);
	ASSERT_EQ(a.size(), 2u);
	EXPECT_EQ(a[0].start, 0u);
	EXPECT_EQ(a[0].count, 16u);
	EXPECT_EQ(a[1].start, 24u);
	EXPECT_EQ(a[1].count, 8u);
}

TEST_F(PlatformTest, ErrorTextsNameTheCommandAndTheResult)
{
	EXPECT_EQ(trn::result_text(IOCTL_STOP_TN, {-1, EPERM}),
		  "IOCTL_STOP_TN failed: Operation not permitted (errno 1)");
	EXPECT_EQ(trn::result_text(IOCTL_START_TN, {-1, 255}),
		  "IOCTL_START_TN failed: the driver refused an out-of-date agent (errno 255)");
	EXPECT_EQ(trn::result_text(IOCTL_RUN_IO_THREAD, {1, 0}),
		  "IOCTL_RUN_IO_THREAD was refused (result 1)");
	EXPECT_EQ(trn::result_text(IOCTL_GET_CHANGED_RECORDS_V2, {5, 0}),
		  "IOCTL_GET_CHANGED_RECORDS_V2 returned 5 records");
	EXPECT_EQ(trn::result_text(IOCTL_GET_VERSION, {0, 0}), "IOCTL_GET_VERSION succeeded");
	EXPECT_EQ(trn::command_name(0x40002a18), "ioctl 0x40002a18");
}

TEST_F(AgentTest, LegacyStartIsAnsweredAsOutOfDate)
{
	trn::result r = trn::start_legacy(ctl_);
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(r.err, 255);
}

} // namespace
