// kill -9 at random moments of a backup-like writer, of prune and of
// restore: each time verify is clean, nothing committed is lost, a next
// point is right, and a prune collects what the dead left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>

#include "repository/catalog.h"
#include "repository/chunk.h"
#include "tests/repository/repo_util.h"

using namespace trn::repo;
using namespace repo_test;

namespace
{

constexpr uint64_t cs = 65536, nchunks = 40;
const char *const dev = "host/sda";

// The image of seed: a fixed base with six chunks of seed's own (one of them
// zeros), so successive points share most chunks.
std::string image_for(uint64_t seed)
{
	static std::string base = [] {
		std::mt19937_64 rng(99);
		return random_image(rng, nchunks * cs - 1000);
	}();
	std::string img = base;
	if (!seed)
		return img;
	std::mt19937_64 rng(seed);
	for (int k = 0; k < 6; k++) {
		uint64_t i = rng() % (nchunks - 1);
		std::string own = random_image(rng, cs);
		if (k == 0)
			own.assign(cs, '\0');
		memcpy(&img[i * cs], own.data(), cs);
	}
	return img;
}

uint64_t seed_of(const point_info &p)
{
	return std::stoull(p.source.substr(5));
}

// Makes the point of seed against the newest of dev, putting only the
// chunks that differ from it. 0 when it succeeded, else the step that failed.
int seed_point(repository &r, uint64_t seed)
{
	std::string err;
	point_info parent;
	bool found;
	if (!r.latest(dev, &parent, &found, &err))
		return 2;
	std::string prev = found ? image_for(seed_of(parent)) : "", img = image_for(seed);
	auto w = r.begin(dev, img.size(), found ? &parent : nullptr, &err);
	if (!w)
		return 3;
	for (uint64_t i = 0; i < w->chunk_count(); i++) {
		size_t len = std::min<uint64_t>(cs, img.size() - i * cs);
		if (!found || memcmp(&img[i * cs], &prev[i * cs], len))
			if (!w->put(i, &img[i * cs], len, &err))
				return 4;
	}
	point_info f, out;
	f.kind = found ? "incremental" : "full";
	f.snapshot_time = 1000000 + seed;
	f.source = "seed " + std::to_string(seed);
	return w->commit(f, &out, &err) ? 0 : 5;
}

// Makes points of seeds from first on, forever. Runs in a child.
[[noreturn]] void writer_forever(const std::string &url, uint64_t first)
{
	std::string err;
	open_options o;
	o.lock_wait_ms = 10000;
	auto r = repository::open(url, false, o, &err);
	for (uint64_t seed = first; r; seed++)
		if (int rc = seed_point(*r, seed))
			_exit(rc);
	_exit(6);
}

// Forks fn, kills the child with SIGKILL after delay_us (unless it ended).
template <typename F> void kill_after(useconds_t delay_us, F fn)
{
	pid_t pid = fork();
	if (pid == 0)
		fn();
	usleep(delay_us);
	kill(pid, SIGKILL);
	int status;
	waitpid(pid, &status, 0);
	if (WIFEXITED(status))
		ADD_FAILURE() << "the child ended by itself with status " << WEXITSTATUS(status);
}

} // namespace

class crash_test : public backend_test
{
      protected:
	void SetUp() override
	{
		backend_test::SetUp();
		if (IsSkipped())
			return;
		r = make_repo(s.url(), cs, 8);
		ASSERT_TRUE(r);
	}

	// verify clean; every point in had is still there; every point reads
	// as its seed's image. Returns the points.
	std::vector<point_info> check(const std::set<std::string> &had)
	{
		std::string err;
		verify_report v;
		EXPECT_TRUE(r->verify({}, &v, &err)) << err;
		EXPECT_TRUE(v.broken_chunks.empty())
		    << v.broken_chunks[0].chunk << " " << v.broken_chunks[0].what;
		EXPECT_TRUE(v.broken_points.empty()) << v.broken_points[0];
		std::vector<point_info> pts;
		EXPECT_TRUE(r->points(dev, &pts, &err)) << err;
		std::set<std::string> ids;
		for (auto &p : pts) {
			ids.insert(p.id);
			if (!checked.count(p.id)) {
				EXPECT_TRUE(read_point(*r, p) == image_for(seed_of(p))) << p.id;
				checked.insert(p.id);
			}
		}
		for (auto &id : had)
			EXPECT_TRUE(ids.count(id)) << "committed point " << id << " was lost";
		return pts;
	}

	std::set<std::string> ids_of(const std::vector<point_info> &pts)
	{
		std::set<std::string> s;
		for (auto &p : pts)
			s.insert(p.id);
		return s;
	}

	// Each surviving point's chunks and pages are all that is stored.
	void expect_no_garbage()
	{
		std::string err;
		std::vector<point_info> pts;
		ASSERT_TRUE(r->points("", &pts, &err)) << err;
		std::set<std::string> chunks;
		for (auto &p : pts) {
			auto rd = r->open_point(p, &err);
			ASSERT_TRUE(rd) << err;
			for (auto &c : rd->chunks())
				if (!c.empty)
					chunks.insert(to_hex(c.digest, 32));
		}
		EXPECT_EQ(count_objects(r->backend(), "chunks/"), chunks.size());
	}

	// Waits until the locks a killed child held are free: at once on a
	// directory (the kernel drops them), once the lease lapsed on Ceph. So
	// the next child's kill falls within its work, not within a wait for a
	// dead holder's lease.
	void settle()
	{
		for (const std::string &name : {std::string("repository"), "device-" + escape_device(dev)}) {
			std::string err, holder;
			auto l =
			    r->backend().lock(name, lock_mode::exclusive, "crash test", 60000, &holder, &err);
			EXPECT_TRUE(l) << name << ": " << err << " " << holder;
		}
	}

	// Short leases: each round waits for a killed child's to lapse.
	scratch s{GetParam(), 3};
	std::unique_ptr<repository> r;
	std::set<std::string> checked;
};

INSTANTIATE_TEST_SUITE_P(backends, crash_test, ::testing::ValuesIn(backends()));

TEST_P(crash_test, writer_killed_at_any_moment)
{
	std::mt19937_64 rng(1234);
	std::set<std::string> had;
	// Kills within the first, full point of an empty repository.
	for (int round = 0; round < 5; round++) {
		kill_after((useconds_t)(rng() % 20000),
			   [&] { writer_forever(s.url(), 500000 + (uint64_t)round); });
		had = ids_of(check(had));
		settle();
	}
	// The kills fall anywhere in the first few points a child makes: the
	// delays span four times what one point takes here (a sanitizer build
	// is many times slower).
	auto t0 = std::chrono::steady_clock::now();
	ASSERT_EQ(seed_point(*r, 999999), 0);
	auto one =
	    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
	uint64_t span = std::max<uint64_t>(60000, 4 * (uint64_t)one.count());
	// Under load a child may commit less than planned: past 25 rounds the
	// delays grow until killed writers have committed a few points.
	for (int round = 0; round < 25 || (had.size() <= 3 && round < 100); round++) {
		if (round >= 25)
			span += span / 4;
		kill_after((useconds_t)(rng() % span),
			   [&] { writer_forever(s.url(), 1 + 1000 * (uint64_t)round); });
		had = ids_of(check(had));
		settle();
	}
	EXPECT_GT(had.size(), 3u);
	// A next point in this process, against the newest, is right.
	ASSERT_EQ(seed_point(*r, 777777), 0);
	std::string err;
	// The next prune takes what the killed writers left.
	prune_policy pol;
	pol.keep_last = 1000;
	prune_report rep;
	ASSERT_TRUE(r->prune(pol, &rep, &err)) << err;
	EXPECT_TRUE(rep.removed.empty());
	expect_no_garbage();
	check(had);
}

TEST_P(crash_test, prune_killed_at_any_moment)
{
	std::mt19937_64 rng(4321);
	std::string err;
	for (int round = 0; round < 12; round++) {
		// Points to prune, made by a writer that ends after a while.
		std::vector<point_info> before;
		for (int k = 0; k < 6; k++)
			ASSERT_EQ(seed_point(*r, 1 + 100 * (uint64_t)round + k), 0);
		ASSERT_TRUE(r->points(dev, &before, &err)) << err;
		kill_after((useconds_t)(rng() % 8000), [&] {
			std::string e;
			auto c = repository::open(s.url(), false, &e);
			prune_policy pol;
			pol.keep_last = 2;
			pol.wait_ms = 10000;
			for (;;) {
				prune_report rep;
				if (!c || !c->prune(pol, &rep, &e))
					_exit(2);
			}
		});
		// The newest two are kept by any prune, finished or not.
		std::set<std::string> must = {before[before.size() - 1].id, before[before.size() - 2].id};
		check(must);
		settle();
	}
	prune_policy pol;
	pol.keep_last = 2;
	prune_report rep;
	ASSERT_TRUE(r->prune(pol, &rep, &err)) << err;
	expect_no_garbage();
}

TEST_P(crash_test, restore_killed_at_any_moment)
{
	std::string err;
	ASSERT_EQ(seed_point(*r, 5), 0);
	point_info p;
	ASSERT_TRUE(r->resolve("latest", &p, &err)) << err;
	std::string out = s.dir() + "/out.img", old = "the previous contents";
	std::mt19937_64 rng(77);
	for (int round = 0; round < 15; round++) {
		{
			std::ofstream f(out, std::ios::trunc);
			f << old;
		}
		kill_after((useconds_t)(rng() % 30000), [&] {
			std::string e;
			auto c = repository::open(s.url(), false, &e);
			for (;;) {
				if (!c || !c->restore(p, out, nullptr, &e))
					_exit(2);
			}
		});
		std::string got = file_text(out);
		EXPECT_TRUE(got == old || got == image_for(5))
		    << "a torn restore of " << got.size() << " bytes";
	}
	check({p.id});
}
