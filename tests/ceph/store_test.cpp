// The store contract over the Ceph backend, on the binary's throw-away
// cluster as the restricted client (caps on pool "trn" only). Each test works
// in a namespace of its own, so tests and other binaries sharing the cluster
// never see each other's objects.
#include <rados/librados.hpp>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <list>
#include <random>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "repository/ceph_store.h"
#include "tests/ceph/ceph_util.h"
#include "tools/trnd/host_util.h"

using namespace trn::repo;

namespace
{

class CephStoreTest : public cephtest::CephTest
{
      protected:
	void SetUp() override
	{
		CephTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
		std::mt19937 gen{std::random_device{}()};
		ns_ = std::string(info->name()) + "-" + std::to_string(gen() % 1000000);
		for (char &ch : ns_)
			if (ch == '/')
				ch = '-';
		s_ = open(ns_);
		ASSERT_TRUE(s_);
	}

	std::unique_ptr<store> open(const std::string &ns, const std::string &extra = "")
	{
		std::string err;
		auto s = open_ceph_store(cephtest::url("trn/" + ns, extra), &err);
		EXPECT_TRUE(s) << err;
		return s;
	}

	std::string ns_;
	std::unique_ptr<store> s_;
};

std::string pattern(size_t n, unsigned seed)
{
	std::string s(n, '\0');
	std::mt19937 gen(seed);
	for (auto &c : s)
		c = (char)gen();
	return s;
}

TEST_F(CephStoreTest, PutGetOverwriteStatRemove)
{
	std::string err, data;
	uint64_t size = 0;
	// Sizes: empty, small, odd, and larger than one read of the client.
	for (size_t n : {size_t(0), size_t(1), size_t(4099), size_t(10 << 20)}) {
		SCOPED_TRACE(n);
		std::string name = "chunks/ab/" + std::to_string(n);
		EXPECT_EQ(s_->get(name, &data, &err), io::missing);
		EXPECT_EQ(s_->stat(name, &size, &err), io::missing);
		std::string v = pattern(n, (unsigned)n);
		ASSERT_TRUE(s_->put(name, v, &err)) << err;
		ASSERT_EQ(s_->get(name, &data, &err), io::ok) << err;
		EXPECT_TRUE(data == v);
		ASSERT_EQ(s_->stat(name, &size, &err), io::ok) << err;
		EXPECT_EQ(size, n);
		// An overwrite replaces the whole object, shorter or longer.
		std::string w = pattern(n / 2 + 3, (unsigned)n + 1);
		ASSERT_TRUE(s_->put(name, w, &err)) << err;
		ASSERT_EQ(s_->get(name, &data, &err), io::ok) << err;
		EXPECT_TRUE(data == w);
		ASSERT_EQ(s_->stat(name, &size, &err), io::ok) << err;
		EXPECT_EQ(size, w.size());
		ASSERT_TRUE(s_->remove(name, &err)) << err;
		EXPECT_EQ(s_->get(name, &data, &err), io::missing);
		// Removing a missing object is no failure.
		EXPECT_TRUE(s_->remove(name, &err)) << err;
	}
	EXPECT_EQ(s_->where(), "ceph:trn/" + ns_);
}

// An object larger than the cluster takes in one write is refused with the
// limit named, and nothing of it is stored.
TEST_F(CephStoreTest, OversizedPutIsRefusedWithTheLimitNamed)
{
	std::string err, data;
	EXPECT_FALSE(s_->put("huge", std::string(91 << 20, 'x'), &err));
	EXPECT_NE(err.find("put huge (95420416 bytes)"), std::string::npos) << err;
	EXPECT_NE(err.find("osd_max_write_size"), std::string::npos) << err;
	EXPECT_EQ(s_->get("huge", &data, &err), io::missing) << err;
}

TEST_F(CephStoreTest, ListByPrefixWithinTheNamespace)
{
	std::string err;
	auto other = open(ns_ + "-b");
	auto plain = open_ceph_store(cephtest::url("trn"), &err);
	ASSERT_TRUE(other && plain) << err;
	for (const char *n : {"p/2", "q/1", "p/1", "pp", "index/x"})
		ASSERT_TRUE(s_->put(n, n, &err)) << err;
	ASSERT_TRUE(other->put("p/3", "x", &err)) << err;
	// A lock's object is no object of the store.
	std::string holder;
	auto l = s_->lock("repo", lock_mode::shared, "list test", 0, &holder, &err);
	ASSERT_TRUE(l) << err;

	struct {
		const char *prefix;
		std::vector<std::string> want;
	} cases[] = {
	    {"", {"index/x", "p/1", "p/2", "pp", "q/1"}},
	    {"p", {"p/1", "p/2", "pp"}},
	    {"p/", {"p/1", "p/2"}},
	    {"q/1", {"q/1"}},
	    {"z", {}},
	};
	for (auto &c : cases) {
		std::vector<std::string> names;
		ASSERT_TRUE(s_->list(c.prefix, &names, &err)) << err;
		EXPECT_EQ(names, c.want) << "prefix '" << c.prefix << "'";
	}
	std::vector<std::string> names;
	ASSERT_TRUE(other->list("", &names, &err)) << err;
	EXPECT_EQ(names, std::vector<std::string>{"p/3"});
	// The pool's default namespace holds none of them (other binaries may
	// have objects there, so only ours are looked for).
	ASSERT_TRUE(plain->list("", &names, &err)) << err;
	for (auto &n : names)
		EXPECT_TRUE(n != "p/1" && n != "p/3" && n != "pp") << n;
}

TEST_F(CephStoreTest, InvalidNamesAreRefused)
{
	std::string err, data, holder;
	uint64_t size;
	for (const char *bad :
	     {"", "/a", "a/", "a//b", ".", "a/./b", "a/../b", "a b", "#lock:repo", "a\nb", "ü"}) {
		SCOPED_TRACE(bad);
		err.clear();
		EXPECT_FALSE(s_->put(bad, "x", &err));
		EXPECT_NE(err.find("bad object name"), std::string::npos) << err;
		EXPECT_EQ(s_->get(bad, &data, &err), io::error);
		EXPECT_EQ(s_->stat(bad, &size, &err), io::error);
		EXPECT_FALSE(s_->remove(bad, &err));
		EXPECT_FALSE(s_->append(bad, "x", &err));
		EXPECT_FALSE(s_->lock(bad, lock_mode::shared, "t", 0, &holder, &err));
	}
}

// Appends from two clients (as two machines would be) and several threads
// each: every record arrives whole, none interleaved within another.
TEST_F(CephStoreTest, ConcurrentAppendsNeverInterleave)
{
	auto second = open(ns_);
	ASSERT_TRUE(second);
	const int threads = 4, per_thread = 40;
	std::atomic<int> failures{0};
	std::vector<std::thread> ts;
	for (int t = 0; t < threads; t++)
		ts.emplace_back([&, t] {
			store *s = t % 2 ? second.get() : s_.get();
			for (int i = 0; i < per_thread; i++) {
				// A record: "<" writer index length ">" then the body.
				std::string body = pattern(100 + (t * 37 + i * 13) % 3000, t * 1000 + i);
				std::string rec = "<" + std::to_string(t) + " " + std::to_string(i) + " " +
						  std::to_string(body.size()) + ">" + body;
				std::string err;
				if (!s->append("journal", rec, &err))
					failures++;
			}
		});
	for (auto &t : ts)
		t.join();
	ASSERT_EQ(failures.load(), 0);
	std::string data, err;
	ASSERT_EQ(s_->get("journal", &data, &err), io::ok) << err;
	std::set<std::pair<int, int>> seen;
	size_t pos = 0;
	while (pos < data.size()) {
		ASSERT_EQ(data[pos], '<') << "at " << pos;
		size_t close = data.find('>', pos);
		ASSERT_NE(close, std::string::npos);
		int t, i;
		size_t len;
		ASSERT_EQ(sscanf(data.c_str() + pos + 1, "%d %d %zu", &t, &i, &len), 3);
		ASSERT_LE(close + 1 + len, data.size());
		EXPECT_TRUE(data.compare(close + 1, len, pattern(len, t * 1000 + i)) == 0) << t << " " << i;
		EXPECT_TRUE(seen.insert({t, i}).second);
		pos = close + 1 + len;
	}
	EXPECT_EQ(seen.size(), size_t(threads * per_thread));
}

// Two clients (two machines' agents): which second lock a first one leaves
// room for, the holder named when refused, and the lock free once released.
TEST_F(CephStoreTest, SharedAndExclusiveLocks)
{
	auto second = open(ns_);
	ASSERT_TRUE(second);
	struct {
		lock_mode first, then;
		bool granted;
	} cases[] = {
	    {lock_mode::shared, lock_mode::shared, true},
	    {lock_mode::shared, lock_mode::exclusive, false},
	    {lock_mode::exclusive, lock_mode::shared, false},
	    {lock_mode::exclusive, lock_mode::exclusive, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::to_string((int)c.first) + " then " + std::to_string((int)c.then));
		std::string err, holder;
		auto a = s_->lock("repo", c.first, "trnctl pid 11 host alpha", 0, &holder, &err);
		ASSERT_TRUE(a) << err;
		auto b = second->lock("repo", c.then, "trnctl pid 22 host beta", 300, &holder, &err);
		EXPECT_EQ((bool)b, c.granted) << err;
		if (!c.granted) {
			EXPECT_EQ(holder.find("trnctl pid 11 host alpha"), 0u) << holder;
		}
		std::string why;
		EXPECT_TRUE(a->held(&why)) << why;
		b.reset();
		a.reset();
		// Released: the stricter mode is free for the other client.
		auto d = second->lock("repo", lock_mode::exclusive, "after", 0, &holder, &err);
		EXPECT_TRUE(d) << err << holder;
	}
}

// A waiting locker gets the lock once the holder releases it.
TEST_F(CephStoreTest, WaitingLockerGetsTheLockOnRelease)
{
	auto second = open(ns_);
	ASSERT_TRUE(second);
	std::string err, holder;
	auto a = s_->lock("prune", lock_mode::exclusive, "first", 0, &holder, &err);
	ASSERT_TRUE(a) << err;
	std::thread releaser([&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		a.reset();
	});
	auto b = second->lock("prune", lock_mode::exclusive, "second", 20000, &holder, &err);
	releaser.join();
	EXPECT_TRUE(b) << err << holder;
}

// A holder in another process keeps its lease by renewal for longer than
// the lease; SIGKILLed, its lease expires and the next locker gets the lock
// without anyone breaking it.
TEST_F(CephStoreTest, KilledHoldersLeaseExpires)
{
	// A 3 s lease renewed every second: a loaded machine would have to
	// hold a renewal back for 3 s to lose it.
	const std::string u = cephtest::url("trn/" + ns_, "lease=3");
	trnd::child holder_proc;
	ASSERT_TRUE(holder_proc.start({LOCK_HOLDER_BIN, u, "device/m1/sda", "exclusive", "holder pid child"},
				      "/dev/null"));
	std::string line;
	ASSERT_TRUE(holder_proc.line(&line, 30000));
	ASSERT_EQ(line, "held");

	auto mine = open(ns_, "lease=3");
	ASSERT_TRUE(mine);
	std::string err, holder;
	// Over two leases long the holder keeps it: its renewals arrive.
	std::this_thread::sleep_for(std::chrono::seconds(7));
	auto l = mine->lock("device/m1/sda", lock_mode::exclusive, "next", 0, &holder, &err);
	EXPECT_FALSE(l);
	EXPECT_EQ(holder, "holder pid child") << err;

	kill(holder_proc.pid, SIGKILL);
	EXPECT_EQ(holder_proc.wait(10000), 128 + SIGKILL);
	l = mine->lock("device/m1/sda", lock_mode::exclusive, "next", 20000, &holder, &err);
	ASSERT_TRUE(l) << err << " holder: " << holder;
	std::string why;
	EXPECT_TRUE(l->held(&why)) << why;
}

// A lock broken behind its holder's back (an operator's "rados lock break")
// is reported lost at the next renewal, and stays lost.
TEST_F(CephStoreTest, BrokenLockIsNoLongerHeld)
{
	auto s = open(ns_, "lease=2");
	ASSERT_TRUE(s);
	std::string err, holder, why;
	auto l = s->lock("repo", lock_mode::exclusive, "victim", 0, &holder, &err);
	ASSERT_TRUE(l) << err;
	ASSERT_TRUE(l->held(&why)) << why;

	librados::Rados r;
	ASSERT_EQ(r.init2("client.trn", "ceph", 0), 0);
	ASSERT_EQ(r.conf_read_file(c_->conf.c_str()), 0);
	ASSERT_EQ(r.connect(), 0);
	librados::IoCtx io;
	ASSERT_EQ(r.ioctx_create("trn", io), 0);
	io.set_namespace(ns_);
	int exclusive = 0;
	std::string tag;
	std::list<librados::locker_t> lockers;
	ASSERT_GE(io.list_lockers("#lock:repo", "trn", &exclusive, &tag, &lockers), 0);
	ASSERT_EQ(lockers.size(), 1u);
	EXPECT_EQ(exclusive, 1);
	EXPECT_EQ(lockers.front().cookie.substr(17), "victim");
	ASSERT_EQ(io.break_lock("#lock:repo", "trn", lockers.front().client, lockers.front().cookie), 0);
	io.close();
	r.shutdown();

	bool lost = false;
	for (int i = 0; i < 200 && !lost; i++) {
		lost = !l->held(&why);
		if (!lost)
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	ASSERT_TRUE(lost);
	EXPECT_NE(why.find("lost"), std::string::npos) << why;
	EXPECT_FALSE(l->held(&why));
}

// Locks run the lock class's methods on the OSDs: a client with "rw" but
// without "x" on the pool stores objects but takes no lock, and is told so.
TEST_F(CephStoreTest, LocksNeedTheClassCaps)
{
	std::string out;
	ASSERT_TRUE(cephtest::make_client("trn-nox", "allow rw pool=trn", &out)) << out;
	std::string err, holder;
	auto s = open_ceph_store("ceph:trn/" + ns_ + "?conf=" + c_->conf + "&id=trn-nox", &err);
	ASSERT_TRUE(s) << err;
	EXPECT_TRUE(s->put("a", "b", &err)) << err;
	EXPECT_FALSE(s->lock("repo", lock_mode::shared, "nox", 0, &holder, &err));
	EXPECT_NE(err.find("lock repo: Operation not permitted (-1): the client's caps do not allow it"),
		  std::string::npos)
	    << err;
}

// A client confined to one namespace opens that namespace and is refused
// every other one at open, with the cause named.
TEST_F(CephStoreTest, NamespaceCapsConfineTheClient)
{
	std::string out;
	// A client of its own: the cluster may serve other runs of this test.
	const std::string id = "trn-" + ns_;
	ASSERT_TRUE(cephtest::make_client(id, "allow rwx pool=trn namespace=" + ns_, &out)) << out;
	std::string err, holder;
	auto s = open_ceph_store("ceph:trn/" + ns_ + "?conf=" + c_->conf + "&id=" + id, &err);
	ASSERT_TRUE(s) << err;
	EXPECT_TRUE(s->put("a", "b", &err)) << err;
	EXPECT_TRUE(s->lock("repo", lock_mode::exclusive, "ns", 0, &holder, &err)) << err;
	auto other = open_ceph_store("ceph:trn/" + ns_ + "-other?conf=" + c_->conf + "&id=" + id, &err);
	EXPECT_FALSE(other);
	EXPECT_NE(err.find("caps do not allow"), std::string::npos) << err;
}

std::string write_file(const std::string &path, const std::string &text)
{
	std::ofstream(path) << text;
	return path;
}

// What cannot be opened is refused with its cause named, and no key or
// keyring ever travels in the URL.
TEST_F(CephStoreTest, RefusedWithTheCauseNamed)
{
	const std::string conf = trnd::slurp(c_->conf);
	std::string tmp = c_->dir + "/" + ns_;
	ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
	const std::string bad_key = "AQBkZTlrAAAAABAAq3x5bP6ZgHkT0yBuJ0L7qQ==";
	write_file(tmp + "/bad.keyring", "[client.trn]\n\tkey = " + bad_key + "\n");
	const std::string wrong_key = write_file(
	    tmp + "/wrong-key.conf", conf + "\n[client.trn]\n\tkeyring = " + tmp + "/bad.keyring\n");
	const std::string no_keyring = write_file(
	    tmp + "/no-keyring.conf", conf + "\n[client.trn]\n\tkeyring = " + tmp + "/none.keyring\n");
	// A cluster that is not there: a monitor address nobody serves.
	std::string dead = conf;
	size_t a = dead.find("mon host = "), b = dead.find('\n', a);
	dead.replace(a, b - a, "mon host = [v2:127.0.0.1:9,v1:127.0.0.1:10]\nclient mount timeout = 2");
	const std::string dead_conf = write_file(tmp + "/dead.conf", dead);
	// A pool the client has no caps on.
	std::string out;
	ASSERT_EQ(cephtest::admin("osd pool create trn-nocaps 1 1", &out), 0) << out;

	struct {
		std::string url, want;
	} cases[] = {
	    {"ceph:trn?conf=" + wrong_key + "&id=trn", "refused the key of client.trn"},
	    {"ceph:trn?conf=" + no_keyring + "&id=trn", "no keyring with a key for client.trn"},
	    {"ceph:trn?conf=" + c_->conf + "&id=nobody", "no keyring with a key for client.nobody"},
	    {"ceph:nosuch?conf=" + c_->conf + "&id=trn", "pool nosuch does not exist"},
	    {"ceph:trn-nocaps?conf=" + c_->conf + "&id=trn", "caps do not allow"},
	    {"ceph:trn?conf=" + dead_conf + "&id=trn", "no monitor answered"},
	    {"ceph:trn?conf=" + tmp + "/missing.conf&id=trn", "cannot read the Ceph configuration"},
	    {"ceph:", "pool name"},
	    {"ceph:/ns", "pool name"},
	    {"ceph:trn/", "namespace"},
	    {"ceph:trn/a/b", "namespace"},
	    {"ceph:trn?", "empty query"},
	    {"ceph:trn?conf=", "needs a value"},
	    {"ceph:trn?key=" + bad_key, "unknown parameter 'key'"},
	    {"ceph:trn?keyring=/etc/ceph/x", "unknown parameter 'keyring'"},
	    {"ceph:trn?id=client.admin", "without \"client.\""},
	    {"ceph:trn?id=a&id=b", "id given twice"},
	    {"ceph:trn?lease=1", "lease is whole seconds"},
	    {"ceph:trn?lease=30s", "lease is whole seconds"},
	    {"ceph:trn?conf=/x&", "needs a value"},
	    {"rados:trn", "not a Ceph URL"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.url);
		std::string err;
		auto s = open_ceph_store(c.url, &err);
		EXPECT_FALSE(s);
		EXPECT_NE(err.find(c.want), std::string::npos) << err;
		EXPECT_EQ(err.find(bad_key), std::string::npos) << err;
	}
}

} // namespace
