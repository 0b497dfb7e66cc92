// The store contract, run against every backend.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/repository/repo_util.h"

using namespace trn::repo;
using namespace repo_test;

class store_test : public backend_test
{
      protected:
	void SetUp() override
	{
		backend_test::SetUp();
		if (IsSkipped())
			return;
		std::string err;
		st = open_store(s.url(), true, &err);
		ASSERT_TRUE(st) << err;
	}
	// Short leases: a killed holder's lock lapses in seconds on Ceph.
	scratch s{GetParam(), 3};
	std::unique_ptr<store> st;
};

INSTANTIATE_TEST_SUITE_P(backends, store_test, ::testing::ValuesIn(backends()));

TEST_P(store_test, put_get_stat_remove)
{
	std::string err, data;
	uint64_t size = 0;
	EXPECT_EQ(st->get("a/b", &data, &err), io::missing);
	EXPECT_EQ(st->stat("a/b", &size, &err), io::missing);
	ASSERT_TRUE(st->put("a/b", std::string(5000, 'x'), &err)) << err;
	ASSERT_TRUE(st->put("a/b", "new", &err)) << err;
	EXPECT_EQ(st->get("a/b", &data, &err), io::ok) << err;
	EXPECT_EQ(data, "new");
	EXPECT_EQ(st->stat("a/b", &size, &err), io::ok);
	EXPECT_EQ(size, 3u);
	ASSERT_TRUE(st->put("empty", "", &err)) << err;
	EXPECT_EQ(st->get("empty", &data, &err), io::ok);
	EXPECT_EQ(data, "");
	EXPECT_TRUE(st->remove("a/b", &err)) << err;
	EXPECT_TRUE(st->remove("a/b", &err)) << err;
	EXPECT_EQ(st->get("a/b", &data, &err), io::missing);
}

// A process killed at any instant of a put over an object leaves the old
// object whole or the new one whole, and no temporary in a listing.
TEST_P(store_test, put_killed_leaves_old_or_new)
{
	std::string err, a(3 << 20, 'a'), b(3 << 20, 'b');
	ASSERT_TRUE(st->put("obj", a, &err)) << err;
	std::mt19937_64 rng(5);
	for (int round = 0; round < 12; round++) {
		pid_t pid = fork();
		if (pid == 0) {
			std::string e;
			auto c = open_store(s.url(), false, &e);
			for (int k = 0;; k++)
				if (!c || !c->put("obj", k % 2 ? a : b, &e))
					_exit(2);
		}
		usleep((useconds_t)(rng() % 40000));
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
		std::string got;
		ASSERT_EQ(st->get("obj", &got, &err), io::ok) << err;
		EXPECT_TRUE(got == a || got == b) << "round " << round << ": a torn object of " << got.size();
		std::vector<std::string> names;
		ASSERT_TRUE(st->list("", &names, &err)) << err;
		EXPECT_EQ(names, std::vector<std::string>{"obj"});
	}
	// What the killed puts left is swept; the object stays.
	ASSERT_TRUE(st->sweep_leftovers(&err)) << err;
	if (GetParam() == "dir") {
		// The listing goes outside the store (a file inside it would be
		// listed or not, as the shell happens to create it).
		std::string left = s.dir() + "/left";
		ASSERT_EQ(system(("ls -A " + s.url() + " | grep -v '^locks$' >" + left).c_str()) >= 0, true);
		EXPECT_EQ(file_text(left), "obj\n");
	}
	std::string got;
	ASSERT_EQ(st->get("obj", &got, &err), io::ok) << err;
	EXPECT_TRUE(got == a || got == b);
}

TEST_P(store_test, list_sorted_under_prefix)
{
	std::string err;
	for (const char *n :
	     {"points/b/2.json", "points/a/1.json", "points/ab", "chunks/00/x", "pointsx", "p"})
		ASSERT_TRUE(st->put(n, "1", &err)) << err;
	struct {
		std::string prefix;
		std::vector<std::string> want;
	} cases[] = {
	    {"points/", {"points/a/1.json", "points/ab", "points/b/2.json"}},
	    {"points/a", {"points/a/1.json", "points/ab"}},
	    {"points", {"points/a/1.json", "points/ab", "points/b/2.json", "pointsx"}},
	    {"", {"chunks/00/x", "p", "points/a/1.json", "points/ab", "points/b/2.json", "pointsx"}},
	    {"nothing/", {}},
	};
	for (auto &c : cases) {
		std::vector<std::string> names;
		ASSERT_TRUE(st->list(c.prefix, &names, &err)) << err;
		EXPECT_EQ(names, c.want) << "prefix \"" << c.prefix << "\"";
	}
}

TEST_P(store_test, bad_names_refused)
{
	for (const char *n : {"", "/abs", "a//b", "a/./b", "../x", "a/..", "sp ace", "a\nb", "trail/", "t~mp",
			      "locks", "locks/repository"}) {
		std::string err, data;
		EXPECT_FALSE(st->put(n, "x", &err)) << n;
		EXPECT_NE(err.find("bad object name"), std::string::npos) << n << ": " << err;
		EXPECT_EQ(st->get(n, &data, &err), io::error) << n;
		EXPECT_FALSE(st->append(n, "x", &err)) << n;
	}
}

// Records appended by two processes at once come back whole, each
// process's in its order.
TEST_P(store_test, appends_from_two_processes_never_interleave)
{
	const int per = 300;
	pid_t kids[2];
	for (int k = 0; k < 2; k++) {
		kids[k] = fork();
		if (kids[k] == 0) {
			std::string e;
			auto c = open_store(s.url(), false, &e);
			for (int i = 0; c && i < per; i++) {
				// A framed record: length, body of one repeated byte, end mark.
				std::string body(100 + (i * 37) % 5000, (char)('a' + k));
				std::string rec =
				    std::to_string(body.size()) + ":" + std::to_string(i) + ":" + body + "\n";
				if (!c->append("journal/log", rec, &e))
					_exit(2);
			}
			_exit(c ? 0 : 3);
		}
	}
	for (pid_t p : kids) {
		int status = 0;
		waitpid(p, &status, 0);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	std::string log, err;
	ASSERT_EQ(st->get("journal/log", &log, &err), io::ok) << err;
	int next[2] = {0, 0};
	for (size_t at = 0; at < log.size();) {
		size_t c1 = log.find(':', at), c2 = log.find(':', c1 + 1);
		ASSERT_NE(c2, std::string::npos);
		size_t len = std::stoul(log.substr(at, c1 - at));
		int i = std::stoi(log.substr(c1 + 1, c2 - c1 - 1));
		std::string body = log.substr(c2 + 1, len);
		ASSERT_EQ(log[c2 + 1 + len], '\n') << "a torn record at " << at;
		int k = body[0] - 'a';
		ASSERT_TRUE(k == 0 || k == 1);
		EXPECT_EQ(body, std::string(len, body[0]));
		EXPECT_EQ(i, next[k]++);
		at = c2 + 2 + len;
	}
	EXPECT_EQ(next[0], per);
	EXPECT_EQ(next[1], per);
}

TEST_P(store_test, locks_shared_exclusive_and_the_holder_named)
{
	std::string err, holder;
	auto s1 = st->lock("repository", lock_mode::shared, "reader one", 0, &holder, &err);
	auto s2 = st->lock("repository", lock_mode::shared, "reader two", 0, &holder, &err);
	ASSERT_TRUE(s1 && s2) << err;
	EXPECT_FALSE(st->lock("repository", lock_mode::exclusive, "pruner", 0, &holder, &err));
	EXPECT_NE(holder.find("reader one"), std::string::npos) << holder;
	EXPECT_NE(holder.find("reader two"), std::string::npos) << holder;
	s1.reset();
	EXPECT_FALSE(st->lock("repository", lock_mode::exclusive, "pruner", 0, &holder, &err));
	EXPECT_EQ(holder, "reader two");
	// A bounded wait: the holder lets go meanwhile.
	std::thread t([&] {
		usleep(100000);
		s2.reset();
	});
	auto x = st->lock("repository", lock_mode::exclusive, "pruner", 20000, &holder, &err);
	t.join();
	ASSERT_TRUE(x) << err;
	EXPECT_FALSE(st->lock("repository", lock_mode::shared, "reader", 0, &holder, &err));
	EXPECT_EQ(holder, "pruner");
	// Another lock name is another lock.
	EXPECT_TRUE(st->lock("device-x", lock_mode::exclusive, "backup", 0, &holder, &err)) << err;
}

// The lock of a holder killed with SIGKILL is free without any clean-up,
// and its owner line is no longer named.
TEST_P(store_test, killed_holder_loses_its_lock)
{
	int pipefd[2];
	ASSERT_EQ(pipe(pipefd), 0);
	pid_t pid = fork();
	if (pid == 0) {
		std::string e, h;
		auto c = open_store(s.url(), false, &e);
		auto l =
		    c ? c->lock("repository", lock_mode::exclusive, "doomed holder", 0, &h, &e) : nullptr;
		char ok = l ? 'y' : 'n';
		if (write(pipefd[1], &ok, 1) != 1)
			_exit(2);
		pause();
		_exit(0);
	}
	char ok = 0;
	ASSERT_EQ(read(pipefd[0], &ok, 1), 1);
	ASSERT_EQ(ok, 'y');
	std::string err, holder;
	EXPECT_FALSE(st->lock("repository", lock_mode::shared, "me", 0, &holder, &err));
	EXPECT_EQ(holder, "doomed holder");
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	close(pipefd[0]);
	close(pipefd[1]);
	// A Ceph lease takes its time to lapse: wait for it, boundedly.
	auto l = st->lock("repository", lock_mode::exclusive, "me", 120000, &holder, &err);
	ASSERT_TRUE(l) << err << " holder " << holder;
	auto l2 = st->lock("repository", lock_mode::exclusive, "other", 0, &holder, &err);
	EXPECT_FALSE(l2);
	EXPECT_EQ(holder, "me");
}

TEST(dir_store, missing_directory_is_not_a_repository)
{
	scratch s("dir");
	std::string err;
	EXPECT_FALSE(open_store(s.dir() + "/none", false, &err));
	EXPECT_NE(err.find("is not a repository"), std::string::npos) << err;
	EXPECT_FALSE(open_store(s.dir() + "/no/such/parent", true, &err));
	EXPECT_TRUE(open_store(s.dir() + "/made", true, &err)) << err;
	EXPECT_FALSE(repository::open(s.dir() + "/made", false, &err));
	EXPECT_NE(err.find("is not a repository (no config)"), std::string::npos) << err;
	// Nor is one made among someone else's files.
	ASSERT_EQ(system(("echo mine >" + s.dir() + "/made/notes.txt").c_str()), 0);
	EXPECT_FALSE(repository::open(s.dir() + "/made", true, &err));
	EXPECT_NE(err.find("not empty: notes.txt"), std::string::npos) << err;
#ifndef TRN_HAVE_CEPH
	EXPECT_FALSE(open_store("ceph:pool", false, &err));
	EXPECT_EQ(err, "this trnctl was built without Ceph (librados)");
#endif
}

// Machines that make one repository at the same moment (the first backup of
// a fleet into a new pool): every one of them opens it, and one config
// stands, which every later open reads.
TEST_P(store_test, repository_made_by_many_at_once)
{
	// Threads, each with a store of its own (its own cluster connection):
	// a child forked from a process with a live librados client may hang.
	const int n = 8;
	std::vector<std::string> errs(n);
	std::vector<int> ok(n, 0);
	std::atomic<int> ready{0};
	std::vector<std::thread> ts;
	for (int k = 0; k < n; k++)
		ts.emplace_back([&, k] {
			ready++;
			while (ready < n)
				std::this_thread::yield();
			auto r = repository::open(s.url(), true, &errs[k]);
			ok[k] = r != nullptr;
		});
	for (auto &t : ts)
		t.join();
	for (int k = 0; k < n; k++)
		EXPECT_TRUE(ok[k]) << "maker " << k << ": " << errs[k];
	std::string err;
	EXPECT_TRUE(repository::open(s.url(), false, &err)) << err;
	std::vector<std::string> names;
	ASSERT_TRUE(st->list("", &names, &err)) << err;
	EXPECT_EQ(names, std::vector<std::string>{"config"});
}
