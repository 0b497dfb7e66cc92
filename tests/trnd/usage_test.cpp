// trnctl as users meet it, against a real trnd: the ordinary mistakes of a
// working day, one row each, with the set-up, the command, its exit status,
// a line of its output that must name the cause, and the state after it:
// the exports unchanged or complete (their bytes against their manifests),
// no session, no backing file, no partial file, no loop device.
//
// The fixture (tests/trnd/trnd_util.h) skips each test where what it needs
// is missing.
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/trnd/trnd_util.h"

namespace
{

using trnd::child;
using trnd::quote;
using trnd::slurp;
using namespace trndtest;

class UsageTest : public TrndTest
{
      protected:
	void SetUp() override
	{
		disk_spec_ = "size=256M,parts=200M:40M";
		TrndTest::SetUp();
	}
	void TearDown() override
	{
		if (!dir_.empty())
			for (const char *m : {"/small", "/ro"})
				umount2((dir_ + m).c_str(), MNT_DETACH);
		TrndTest::TearDown();
	}

	std::string p(const std::string &name) { return dir_ + "/" + name; }

	std::string sha(const std::string &path)
	{
		std::string out;
		sh("sha256sum " + quote(path) + " | cut -d' ' -f1", &out);
		return out.substr(0, 64);
	}

	nlohmann::json manifest(const std::string &path)
	{
		try {
			return nlohmann::json::parse(slurp(path));
		} catch (const std::exception &) {
			return nlohmann::json::object();
		}
	}

	// A backup that must succeed; its output.
	std::string backup(const std::string &args)
	{
		std::string out;
		EXPECT_EQ(sh(trnctl("backup sda1 " + args), &out), 0) << out;
		return out;
	}

	// The image's bytes are those its manifest names.
	void expect_complete(const std::string &image, const char *row)
	{
		EXPECT_EQ(sha(image), manifest(image + ".json").value("image_sha256", "?"))
		    << row << ": " << image << " is not the image its manifest names";
	}

	// The state every row must leave: no session, no backing, partial or
	// probe file, no loop device over a snapshot device.
	void expect_clean(const char *row)
	{
		std::string out;
		EXPECT_EQ(sh(trnctl("list"), &out), 0) << row << ": " << out;
		EXPECT_NE(out.find("no sessions"), std::string::npos) << row << ": " << out;
		sh("find " + quote(dir_) + " -path " + quote(mnt_) +
		       " -prune -o \\( -name '*.io[0-9]*' -o -name '*.partial-*' -o -name '.trnctl-probe*' "
		       "\\) -print",
		   &out);
		EXPECT_EQ(out, "") << row << ": files left";
		sh("cat /sys/block/loop*/loop/backing_file 2>/dev/null | grep -F " + quote(mnt_ + "/trn") +
		       " || true",
		   &out);
		EXPECT_EQ(out, "") << row << ": loop devices left over snapshot devices";
	}

	// A backup started as a child of its own, interrupted by sig after ms.
	int interrupted_backup(const std::string &args, int sig, int ms, std::string *err)
	{
		child c;
		std::vector<std::string> argv = {trnctl_bin(), "--mount", mnt_, "backup", "sda1"};
		std::istringstream as(args);
		for (std::string a; as >> a;)
			argv.push_back(a);
		EXPECT_TRUE(c.start(argv, p("int.err")));
		if (ms)
			std::this_thread::sleep_for(std::chrono::milliseconds(ms));
		kill(c.pid, sig);
		int st = c.wait(120000);
		*err = slurp(p("int.err"));
		return st;
	}
};

struct row {
	const char *name;
	std::function<void()> setup; // may be empty
	std::string cmd;	     // a trnctl command line, or a shell line when it starts with "sh:"
	int status;
	std::string says;		    // must be in its output
	std::vector<std::string> unchanged; // files whose bytes must stay
	std::vector<std::string> complete;  // images that must be as their manifests say
};

TEST_F(UsageTest, MistakesOfAWorkingDayEachSayWhyAndLoseNothing)
{
	make_fs(4, "pre.sums");
	backup(p("full.img"));
	write_files("g", 4, "post.sums");
	std::string out;
	auto log_starts = [&] {
		std::string log = slurp(p("trnd.log"));
		size_t n = 0;
		for (size_t at = 0; (at = log.find("starting new session", at)) != std::string::npos; at++)
			n++;
		return n;
	};
	size_t starts = 0;

	std::vector<row> rows = {
	    // Item 1: an incremental continues exactly the backup it names.
	    {"second incremental against one manifest",
	     [&] {
		     backup(p("inc1") + " --incremental " + p("full.img.json"));
		     write_files("h", 1, "h.sums");
	     },
	     "backup sda1 " + p("inc2") + " --incremental " + p("full.img.json"),
	     0,
	     "a full backup because the change records since " + p("full.img") + " went to the backup " +
		 p("inc1"),
	     {p("full.img"), p("full.img.json"), p("inc1"), p("inc1.json")},
	     {p("inc2")}},
	    {"incremental whose change history is missing",
	     [&] { sh("rm " + p("inc2.changes.json")); },
	     "backup sda1 " + p("inc3") + " --incremental " + p("inc2.json"),
	     0,
	     "a full backup because no change history was kept with the previous backup",
	     {p("inc2"), p("inc2.json")},
	     {p("inc3")}},
	    {"a full backup elsewhere between two of a chain",
	     [&] {
		     backup(p("a.img"));
		     backup(p("other.img"));
		     write_files("i", 1, "i.sums");
	     },
	     "backup sda1 " + p("a.inc") + " --incremental " + p("a.img.json"),
	     0,
	     "a full backup because another backup took the change records since " + p("a.img"),
	     {p("a.img"), p("a.img.json")},
	     {p("a.inc")}},
	    {"a failed full backup between two of a chain",
	     [&] {
		     backup(p("b.img"));
		     EXPECT_EQ(sh(trnctl("backup sda1 " + p("c.img") + " --also-full /proc/no.img"), &out), 1)
			 << out;
	     },
	     "backup sda1 " + p("b.inc") + " --incremental " + p("b.img.json"),
	     0,
	     "a full backup because another backup took the change records since " + p("b.img"),
	     {p("b.img"), p("b.img.json")},
	     {p("b.inc")}},
	    {"records fetched between two of a chain",
	     [&] {
		     backup(p("d.img"));
		     write_files("j", 1, "j.sums");
		     EXPECT_EQ(sh(trnctl("records"), &out), 0) << out;
	     },
	     "backup sda1 " + p("d.inc") + " --incremental " + p("d.img.json"),
	     0,
	     "a full backup because another backup took the change records since " + p("d.img"),
	     {p("d.img"), p("d.img.json")},
	     {p("d.inc")}},
	    // Item 2 (and 9): a failed backup over an existing image.
	    {"failed backup over an existing image",
	     nullptr,
	     "backup sda1 " + p("full.img") + " --also-full /proc/no.img",
	     1,
	     "the whole snapshot could not be read into /proc/no.img",
	     {p("full.img"), p("full.img.json"), p("full.img.changes.json")},
	     {p("full.img")}},
	    {"backup over an existing image into a full file system",
	     [&] {
		     ASSERT_EQ(sh("mkdir -p " + p("small") + " && mount -t tmpfs -o size=2M tmpfs " +
				      p("small") + " && head -c 65536 /dev/urandom > " + p("small/x.img") +
				      " && echo '{}' > " + p("small/x.img.json"),
				  &out),
			       0)
			 << out;
	     },
	     "backup sda1 " + p("small/x.img") + " --backing-dir " + dir_,
	     1,
	     "No space left on device",
	     {p("small/x.img"), p("small/x.img.json")},
	     {}},
	    // Item 8: what cannot work is refused before a session starts.
	    {"missing output directory",
	     [&] { starts = log_starts(); },
	     "backup sda1 " + p("nodir/x.img"),
	     1,
	     "cannot write the backup: " + p("nodir") + ": No such file or directory",
	     {},
	     {}},
	    {"read-only backing directory",
	     [&] {
		     ASSERT_EQ(sh("mkdir -p " + p("ro") + " && mount -t tmpfs -o ro,size=1M tmpfs " + p("ro"),
				  &out),
			       0)
			 << out;
	     },
	     "backup sda1 " + p("y.img") + " --backing-dir " + p("ro"),
	     1,
	     "cannot keep the backing files: " + p("ro") + " cannot be written: Read-only file system",
	     {},
	     {}},
	    // Item 7: the driver's reason.
	    {"backup of an unmounted partition",
	     [&] { EXPECT_EQ(log_starts(), starts) << "a session was started for a refused backup"; },
	     "backup sda2 " + p("z.img"),
	     1,
	     "please check that the device (8,2) is mounted!",
	     {},
	     {}},
	    {"backup of the whole disk",
	     nullptr,
	     "backup sda " + p("z.img"),
	     1,
	     "please check that the device (8,0) is mounted!",
	     {},
	     {}},
	    // Item 10.
	    {"error of a session that does not exist", nullptr, "error 99", 1, "no session trn99", {}, {}},
	    {"stop of a session that does not exist", nullptr, "stop 99", 1, "no session trn99", {}, {}},
	    {"stop of a negative id",
	     nullptr,
	     "stop -1",
	     1,
	     "a session id is a number from 1 to 254: -1",
	     {},
	     {}},
	    // Item 11: one message for one cause.
	    {"backup against a directory trnd does not serve",
	     nullptr,
	     "sh:" + std::string(trnctl_bin()) + " --mount " + dir_ + " backup sda1 " + p("w.img"),
	     1,
	     "cannot open " + dir_ + "/devices: No such file or directory (is trnd serving " + dir_ + "?)",
	     {},
	     {}},
	    {"list against a directory trnd does not serve",
	     nullptr,
	     "sh:" + std::string(trnctl_bin()) + " --mount " + dir_ + " list",
	     1,
	     "cannot open " + dir_ + "/trndriver: No such file or directory (is trnd serving " + dir_ + "?)",
	     {},
	     {}},
	    {"backup as another uid",
	     nullptr,
	     "sh:setpriv --reuid=65534 --regid=65534 --clear-groups " + trnctl("backup sda1 /tmp/w.img"),
	     1,
	     "Permission denied (trnd serves only root, its own uid and the group of its --allow-gid)",
	     {},
	     {}},
	};

	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		if (r.setup)
			r.setup();
		std::map<std::string, std::string> before;
		for (const auto &f : r.unchanged)
			before[f] = sha(f);
		std::string cmd = r.cmd.compare(0, 3, "sh:") == 0 ? r.cmd.substr(3) : trnctl(r.cmd);
		EXPECT_EQ(sh(cmd, &out), r.status) << r.name << ": " << out;
		EXPECT_NE(out.find(r.says), std::string::npos) << r.name << ": " << out;
		for (const auto &f : r.unchanged)
			EXPECT_EQ(sha(f), before[f]) << r.name << ": " << f << " changed";
		for (const auto &f : r.complete)
			expect_complete(f, r.name);
		expect_clean(r.name);
	}

	// The fall-back images are whole backups of the live file system.
	check_image(p("inc2"), {"pre.sums", "post.sums", "h.sums"});
	check_image(p("a.inc"), {"pre.sums", "post.sums", "i.sums"});
	EXPECT_EQ(sh("umount " + p("fs"), &out), 0) << out;
}

TEST_F(UsageTest, ADamagedIncrementalIsRefusedBeforeTheImageChanges)
{
	make_fs(4, "pre.sums");
	std::string out;
	ASSERT_EQ(sh(trnctl("backup sda1 " + p("full.img")), &out), 0) << out;
	write_files("g", 4, "post.sums");
	ASSERT_EQ(sh(trnctl("backup sda1 " + p("inc") + " --incremental " + p("full.img.json")), &out), 0)
	    << out;
	EXPECT_EQ(manifest(p("inc.json")).value("kind", "?"), "incremental");
	// One byte of its data flipped, past the header and the extent list.
	uint64_t data = 128 + 16 * manifest(p("inc.json")).value("extents", 0ull);
	ASSERT_EQ(sh("cp " + p("inc") + " " + p("bad") + " && printf '\\377' | dd of=" + p("bad") +
			 " bs=1 seek=" + std::to_string(data + 700) + " conv=notrunc status=none",
		     &out),
		  0)
	    << out;
	ASSERT_EQ(sh("cp --sparse=always " + p("full.img") + " " + p("now.img"), &out), 0) << out;
	std::string before = sha(p("now.img"));
	EXPECT_EQ(sh(trnctl("apply " + p("bad") + " " + p("now.img")), &out), 1) << out;
	EXPECT_NE(out.find(p("bad") + " is damaged"), std::string::npos) << out;
	EXPECT_EQ(sha(p("now.img")), before) << "the refused apply changed the image";
	// The good one applies, and the result is the image its manifest names.
	EXPECT_EQ(sh(trnctl("apply " + p("inc") + " " + p("now.img")), &out), 0) << out;
	EXPECT_EQ(sha(p("now.img")), manifest(p("inc.json")).value("image_sha256", "?"));
	check_image(p("now.img"), {"pre.sums", "post.sums"});
	EXPECT_EQ(sh("umount " + p("fs"), &out), 0) << out;
}

TEST_F(UsageTest, AnInterruptedBackupStopsItsSessionAndLeavesTheOldImage)
{
	make_fs(4, "pre.sums");
	std::string out;
	ASSERT_EQ(sh(trnctl("backup sda1 " + p("full.img")), &out), 0) << out;
	std::vector<std::string> files = {p("full.img"), p("full.img.json"), p("full.img.changes.json")};
	std::map<std::string, std::string> before;
	for (const auto &f : files)
		before[f] = sha(f);
	// At once (before or right after the signals are taken), during the
	// session's start, and while the snapshot is read.
	struct {
		int sig, ms;
	} cases[] = {{SIGINT, 0}, {SIGTERM, 5}, {SIGINT, 40}, {SIGTERM, 120}, {SIGINT, 250}};
	for (auto &c : cases) {
		SCOPED_TRACE("signal " + std::to_string(c.sig) + " after " + std::to_string(c.ms) + " ms");
		std::string err;
		int st = interrupted_backup(p("full.img"), c.sig, c.ms, &err);
		EXPECT_EQ(st, 128 + c.sig) << err;
		for (const auto &f : files)
			EXPECT_EQ(sha(f), before[f]) << f << " changed: " << err;
		expect_clean("interrupted backup");
	}
	expect_complete(p("full.img"), "interrupted backup");
	// The incremental chain goes on from the image that stayed.
	write_files("g", 2, "post.sums");
	ASSERT_EQ(sh(trnctl("backup sda1 " + p("inc") + " --incremental " + p("full.img.json")), &out), 0)
	    << out;
	EXPECT_NE(out.find("image_sha256"), std::string::npos) << out;
	EXPECT_EQ(sh("umount " + p("fs"), &out), 0) << out;
}

TEST_F(UsageTest, HoldKeepsASnapshotThatAttachesOnceAndEndsCleanly)
{
	make_fs(2, "pre.sums");
	std::string out, l;
	child hold;
	ASSERT_TRUE(hold.start({trnctl_bin(), "--mount", mnt_, "hold", "sda1", "--backing-dir", dir_},
			       p("hold.err")));
	ASSERT_TRUE(hold.line(&l, 60000)) << slurp(p("hold.err"));
	int id = 0;
	ASSERT_EQ(sscanf(l.c_str(), "trn%d", &id), 1) << l;
	const std::string n = std::to_string(id);
	write_files("g", 2, "post.sums");

	// Item 6: a second attach names the first device.
	std::string a1, a2;
	ASSERT_EQ(sh(trnctl("attach " + n), &a1), 0) << a1;
	ASSERT_EQ(sh(trnctl("attach " + n), &a2), 0) << a2;
	EXPECT_EQ(a1, a2);
	a1.erase(a1.find_last_not_of("\n") + 1);
	check_image(a1, {"pre.sums"});
	EXPECT_EQ(sh(trnctl("detach " + n), &out), 0) << out;

	kill(hold.pid, SIGINT);
	ASSERT_TRUE(hold.line(&l, 60000)) << slurp(p("hold.err"));
	EXPECT_EQ(l, "stopped trn" + n);
	EXPECT_EQ(hold.wait(60000), 0) << slurp(p("hold.err"));
	expect_clean("hold ended by a signal");

	// Item 5: a stop by another command removes the lent threads' files
	// that trnctl's naming made; the hold then ends and says why.
	child hold2;
	ASSERT_TRUE(hold2.start({trnctl_bin(), "--mount", mnt_, "hold", "sda1", "--backing-dir", dir_},
				p("hold2.err")));
	ASSERT_TRUE(hold2.line(&l, 60000)) << slurp(p("hold2.err"));
	ASSERT_EQ(sscanf(l.c_str(), "trn%d", &id), 1) << l;
	EXPECT_EQ(sh(trnctl("stop " + std::to_string(id)), &out), 0) << out;
	EXPECT_NE(out.find("removed " + dir_ + "/trn8.1-" + std::to_string(hold2.pid) + "-1.io0"),
		  std::string::npos)
	    << out;
	EXPECT_EQ(hold2.wait(60000), 1);
	EXPECT_NE(slurp(p("hold2.err")).find("was stopped by another command"), std::string::npos)
	    << slurp(p("hold2.err"));
	expect_clean("hold stopped by another command");
	EXPECT_EQ(sh("umount " + p("fs"), &out), 0) << out;
}

} // namespace
