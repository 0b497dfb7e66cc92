// trnctl points / restore / prune / verify, run as a user runs them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "repository/chunk.h"
#include "tests/repository/repo_util.h"

using namespace trn::repo;
using namespace repo_test;

namespace
{

// Runs the trnctl binary through the shell and checks its exit status, stdout and stderr against
// points written directly through the repository library. The fixture gives each
// backend-parameterised test a scratch repository with three points, and its run() adds the --repo
// argument before handing over to trnctl(). The tests then damage or prune that repository and
// look for the same ids, digests and images in what the tool prints or restores. The plain tests
// at the end build their own --repo arguments, since they are about repositories that cannot be
// opened.
struct run_result {
	int status;
	std::string out, err;
};

// Runs trnctl with args (shell words, quoted by the caller).
run_result trnctl(const std::string &dir, const std::string &args)
{
	// The names are fixed, so each call overwrites the last call's output; the result holds the
	// text itself and outlives that.
	std::string o = dir + "/stdout", e = dir + "/stderr";
	std::string cmd = std::string(TRNCTL_BIN) + " " + args + " >" + o + " 2>" + e;
	int st = system(cmd.c_str());
	// -1 lies outside the exit codes 0 to 255, so a shell that did not exit normally matches no
	// expected status.
	return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, file_text(o), file_text(e)};
}

} // namespace

class cli_test : public backend_test
{
      protected:
	void SetUp() override
	{
		backend_test::SetUp();
		// A skip in the base SetUp only returns from that function, so without this check the
		// set-up would go on.
		if (IsSkipped())
			return;
		r = make_repo(s.url());
		std::mt19937_64 rng(8);
		// Six chunks: five of 65536 bytes and a last one of 3 bytes.
		img = random_image(rng, 5 * 65536 + 3);
		a = write_point(*r, "m/sda", img, nullptr, 1700000000);
		img2 = img;
		// Byte 10 lies in chunk 0, so b differs from a and c in that chunk alone;
		// verify_names_damage relies on this.
		img2[10] ^= 1;
		b = write_point(*r, "m/sda", img2, &a, 1700086400);
		c = write_point(*r, "n/sdb", img, nullptr, 1700090000);
	}
	run_result run(const std::string &args)
	{
		// The quotes keep the shell from acting on the ? and & that a Ceph URL contains.
		return trnctl(s.dir(), args + " --repo '" + s.url() + "'");
	}
	// Declared before r, so that the repository object is destroyed first.
	scratch s{GetParam()};
	std::unique_ptr<repository> r;
	std::string img, img2;
	point_info a, b, c;
};

INSTANTIATE_TEST_SUITE_P(backends, cli_test, ::testing::ValuesIn(backends()));

TEST_P(cli_test, points_restore_verify_prune)
{
	run_result p = run("points");
	EXPECT_EQ(p.status, 0) << p.err;
	for (auto &id : {a.id, b.id, c.id})
		EXPECT_NE(p.out.find(id), std::string::npos) << p.out;
	// The snapshot time of a, 1700000000, in UTC.
	EXPECT_NE(p.out.find("2023-11-14 22:13:20"), std::string::npos) << p.out;
	p = run("points m/sda --json");
	ASSERT_EQ(p.status, 0) << p.err;
	auto j = nlohmann::json::parse(p.out);
	// Points are listed oldest first, so j[1] is b.
	ASSERT_EQ(j.size(), 2u);
	EXPECT_EQ(j[1]["parent"], a.id);
	EXPECT_EQ(j[1]["image_digest"], b.image_digest);
	EXPECT_EQ(j[1]["bytes_stored"], b.bytes_stored);

	std::string out = s.dir() + "/img";
	// c is newer than b but belongs to n/sdb, so m/sda@latest means b.
	p = run("restore m/sda@latest " + out);
	EXPECT_EQ(p.status, 0) << p.err;
	EXPECT_NE(p.err.find("restoring " + b.id + ": 100%"), std::string::npos) << p.err;
	EXPECT_TRUE(file_text(out) == img2);
	// Restores over the existing file; one bit left from img2 would fail the comparison.
	p = run("restore " + a.id + " " + out);
	EXPECT_EQ(p.status, 0) << p.err;
	EXPECT_TRUE(file_text(out) == img);

	p = run("verify");
	EXPECT_EQ(p.status, 0) << p.err;
	EXPECT_NE(p.out.find("verified 3 points"), std::string::npos) << p.out;

	// The limit counts per device: m/sda keeps b, n/sdb keeps its only point c, and just a goes.
	p = run("prune --keep-last 1 --dry-run --json");
	ASSERT_EQ(p.status, 0) << p.err;
	j = nlohmann::json::parse(p.out);
	EXPECT_EQ(j["removed"], nlohmann::json::array({a.id}));
	// This can only report a as removed if the dry run left it in place.
	p = run("prune --keep-last 1 --device sda");
	EXPECT_EQ(p.status, 0) << p.err;
	EXPECT_NE(p.out.find("removed " + a.id), std::string::npos) << p.out;
	// b and c remain, b even though its parent a is gone.
	p = run("points --json");
	EXPECT_EQ(nlohmann::json::parse(p.out).size(), 2u);
}

// A damaged chunk: verify exits 1 naming the chunk and the points.
TEST_P(cli_test, verify_names_damage)
{
	std::string err;
	auto rd = r->open_point(b, &err);
	ASSERT_TRUE(rd) << err;
	// A chunk's object is named by its digest in hex, in a directory named by the first two
	// digits.
	std::string hex = to_hex(rd->chunks()[0].digest, 32);
	ASSERT_TRUE(r->backend().remove("chunks/" + hex.substr(0, 2) + "/" + hex, &err));
	run_result p = run("verify " + b.id);
	EXPECT_EQ(p.status, 1);
	EXPECT_NE(p.out.find("broken chunk " + hex + " (missing) breaks 1 point: " + b.id), std::string::npos)
	    << p.out;
	EXPECT_NE(p.err.find("is damaged: chunk " + hex + " is missing"), std::string::npos) << p.err;
	p = run("verify --json");
	EXPECT_EQ(p.status, 1);
	auto j = nlohmann::json::parse(p.out);
	EXPECT_EQ(j["broken_chunks"][0]["points"], nlohmann::json::array({b.id})); // chunk 0 changed in b
	std::string out = s.dir() + "/img";
	p = run("restore " + b.id + " " + out);
	EXPECT_EQ(p.status, 1);
	EXPECT_FALSE(file_exists(out));
	EXPECT_NE(p.err.find(hex), std::string::npos) << p.err;
}

// Every error is one line naming its cause, with a non-zero exit.
TEST(cli, errors_are_one_line)
{
	scratch s("dir");
	struct {
		std::string args, want;
	} cases[] = {
	    {"points --repo " + s.dir() + "/none", "is not a repository"},
	    {"points --repo " + s.dir(), "is not a repository (no config)"},
	    {"points", "needs --repo DIR"},
	    {"prune --repo " + s.dir(), "is not a repository"},
	    {"prune --keep-last x --repo " + s.dir(), "--keep-last needs a number"},
	    {"restore --repo ceph:pool latest /tmp/x", ""},
	};
	for (auto &c : cases) {
		run_result p = trnctl(s.dir(), c.args);
		EXPECT_NE(p.status, 0) << c.args;
		// Exactly one newline: a silent failure is as wrong as a message of several lines.
		EXPECT_EQ(std::count(p.err.begin(), p.err.end(), '\n'), 1) << c.args << ": " << p.err;
		EXPECT_NE(p.err.find(c.want), std::string::npos) << c.args << ": " << p.err;
	}
}

// A Ceph client that has no key, or the wrong one, is refused at once with
// the cause named, by every repository command.
TEST(cli_ceph, client_without_the_key_is_refused)
{
	const char *url = ceph_url();
	if (!url)
		GTEST_SKIP() << "no Ceph cluster for this run (TRN_TEST_CEPH_URL is not set)";
	scratch s("dir");
	// Takes what stands between conf= and the next &, or the end: ceph:p?conf=/x&id=trn gives /x.
	std::string u = url, conf = u.substr(u.find("conf=") + 5);
	conf = conf.substr(0, conf.find('&'));
	// Skips the five characters of "ceph:" and stops at the first / or ?, so ceph:p?conf=/x gives
	// p.
	std::string pool = u.substr(5, u.find_first_of("/?") - 5);
	// The same cluster through a keyring holding a key the monitors never
	// issued for client.trn.
	std::string bad_conf = s.dir() + "/bad.conf", bad_keyring = s.dir() + "/bad.keyring";
	// The single quotes keep the shell, and the backslash keeps sed, from treating the $ of $name
	// as special.
	ASSERT_EQ(
	    system(("sed 's|^keyring = .*\\$name.keyring$|keyring = " + bad_keyring + "|' '" + conf + "' >" +
		    bad_conf + " && ceph-authtool -C -n client.trn --gen-key " + bad_keyring + " >/dev/null")
		       .c_str()),
	    0);
	struct {
		std::string repo, want;
	} cases[] = {
	    {"ceph:" + pool + "?conf=" + conf + "&id=nokey", "no keyring with a key for client.nokey"},
	    {"ceph:" + pool + "?conf=" + bad_conf + "&id=trn", "the monitors refused the key of client.trn"},
	};
	for (auto &c : cases)
		for (const std::string &cmd : std::vector<std::string>{
			 "points", "verify", "prune --keep-last 1", "restore latest " + s.dir() + "/out"}) {
			run_result p = trnctl(s.dir(), cmd + " --repo '" + c.repo + "'");
			EXPECT_NE(p.status, 0) << cmd;
			EXPECT_EQ(std::count(p.err.begin(), p.err.end(), '\n'), 1) << cmd << ": " << p.err;
			EXPECT_NE(p.err.find(c.want), std::string::npos) << cmd << ": " << p.err;
		}
}
