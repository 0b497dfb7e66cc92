// A stream of puts while the cluster's only OSD is killed (SIGKILL, as a
// crash) and started again: each put either succeeds or fails with a clear
// error, and everything acknowledged reads back intact afterwards. The binary
// runs a cluster of its own, since it stops a daemon under the others' feet.
// A point of the repository written across such a crash commits or fails
// clearly, and loses no point committed before or after it.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "repository/ceph_store.h"
#include "repository/repository.h"
#include "tests/ceph/ceph_util.h"
#include "tools/trnd/host_util.h"

using namespace trn::repo;

namespace
{

bool private_cluster = cephtest::want_private_cluster();

std::string body(int i)
{
	std::string s(64 << 10, '\0');
	for (size_t k = 0; k < s.size(); k++)
		s[k] = (char)(i * 131 + k * 7 + (k >> 9));
	return s;
}

using CephOsdRestartTest = cephtest::CephTest;

// A conf of the cluster whose client operations time out after 2 s, so an
// outage longer than that shows the failing side too.
std::string short_timeout_conf(const cephtest::cluster &c)
{
	std::string conf = c.dir + "/short-timeout.conf";
	std::ofstream(conf) << trnd::slurp(c.conf) << "\n[client.trn]\n\trados osd op timeout = 2\n";
	return conf;
}

TEST_F(CephOsdRestartTest, PutsAcrossAnOsdCrashAreWholeOrRefused)
{
	std::string conf = short_timeout_conf(*c_);
	std::string err;
	auto s = open_ceph_store("ceph:trn/restart?conf=" + conf + "&id=trn", &err);
	ASSERT_TRUE(s) << err;

	const int total = 400;
	std::atomic<int> done{0};
	// Set once the OSD runs again; from then on the store must recover, so
	// the stream ends early after a few failures in a row.
	std::atomic<bool> restarted{false};
	int failed_after_restart = 0;
	bool last_ok = false;
	std::mutex m;
	std::vector<int> acked;
	std::vector<std::string> errors;
	std::thread writer([&] {
		for (int i = 0; i < total; i++) {
			std::string e;
			bool ok = s->put("stream/" + std::to_string(i), body(i), &e);
			std::lock_guard<std::mutex> g(m);
			if (ok)
				acked.push_back(i);
			else
				errors.push_back(e);
			done = i + 1;
			last_ok = ok;
			failed_after_restart = ok ? 0 : failed_after_restart + restarted;
			if (failed_after_restart > 15)
				break;
		}
	});
	while (done < 50)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	std::string out;
	ASSERT_EQ(cephtest::fixture("kill-osd", "0", &out), 0) << out;
	int at_kill = done;
	std::this_thread::sleep_for(std::chrono::seconds(4));
	ASSERT_EQ(cephtest::fixture("start-osd", "0", &out), 0) << out;
	restarted = true;
	writer.join();

	printf("puts: %zu acknowledged, %zu refused; the OSD was killed after %d\n", acked.size(),
	       errors.size(), at_kill);
	for (auto &e : errors) {
		// "ceph:trn/restart: put stream/N (65536 bytes): Connection timed out ..."
		EXPECT_NE(e.find("ceph:trn/restart: put stream/"), std::string::npos) << e;
		EXPECT_NE(e.find("timed out"), std::string::npos) << e;
	}
	// The OSD back, puts succeed again (the last one was acknowledged).
	EXPECT_TRUE(last_ok) << "after the restart " << failed_after_restart
			     << " puts failed in a row; the last: " << (errors.empty() ? "" : errors.back());
	EXPECT_EQ(acked.size() + errors.size(), size_t(total));
	EXPECT_GE(acked.size(), size_t(50));
	for (int i : acked) {
		std::string data;
		ASSERT_EQ(s->get("stream/" + std::to_string(i), &data, &err), io::ok) << i << ": " << err;
		EXPECT_TRUE(data == body(i)) << "stream/" << i << " differs";
	}
}

// A point of the repository whose chunk puts are in flight when the OSD is
// killed and started again: the backup either commits or fails with an error
// naming the store, and every point committed before and after it restores
// its image exactly and verifies clean.
std::string image(uint64_t seed, size_t size)
{
	std::string s(size, '\0');
	uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
	for (size_t k = 0; k < size; k += 8) {
		x ^= x << 13, x ^= x >> 7, x ^= x << 17;
		memcpy(&s[k], &x, std::min<size_t>(8, size - k));
	}
	return s;
}

TEST_F(CephOsdRestartTest, PointAcrossAnOsdCrashCommitsOrFailsAndLosesNothing)
{
	std::string conf = short_timeout_conf(*c_);
	std::string url = "ceph:trn/pointcrash?conf=" + conf + "&id=trn&lease=3", err;
	auto r = repository::open(url, true, &err);
	ASSERT_TRUE(r) << err;
	const uint64_t cs = r->chunk_size();
	const size_t small = 8 * cs, big = 256 * cs;

	// A whole point of the image; the error of the step that failed.
	auto write = [&](const std::string &dev, const std::string &img, point_info *out,
			 const std::function<void(uint64_t)> &after_put) -> std::string {
		std::string e;
		auto w = r->begin(dev, img.size(), nullptr, &e);
		if (!w)
			return "begin: " + e;
		for (uint64_t i = 0; i < w->chunk_count(); i++) {
			size_t len = std::min<size_t>(cs, img.size() - i * cs);
			if (!w->put(i, img.data() + i * cs, len, &e))
				return "put: " + e;
			if (after_put)
				after_put(i);
		}
		point_info f;
		f.kind = "full";
		return w->commit(f, out, &e) ? "" : "commit: " + e;
	};

	point_info before, during, after;
	std::string img_before = image(1, small), img_during = image(2, big), img_after = image(3, small);
	ASSERT_EQ(write("host/before", img_before, &before, nullptr), "");

	// The OSD is killed a quarter into the puts and started 4 s later (the
	// puts keep coming meanwhile: they block on the writer's queue or fail).
	std::thread restarter;
	std::atomic<bool> killed{false};
	std::string kill_out, start_out;
	int kill_rc = -1, start_rc = -1;
	std::string during_err = write("host/during", img_during, &during, [&](uint64_t i) {
		if (i != 64)
			return;
		kill_rc = cephtest::fixture("kill-osd", "0", &kill_out);
		killed = true;
		restarter = std::thread([&] {
			std::this_thread::sleep_for(std::chrono::seconds(4));
			start_rc = cephtest::fixture("start-osd", "0", &start_out);
		});
	});
	if (restarter.joinable())
		restarter.join();
	ASSERT_TRUE(killed);
	ASSERT_EQ(kill_rc, 0) << kill_out;
	ASSERT_EQ(start_rc, 0) << start_out;
	printf("the point across the crash: %s\n", during_err.empty() ? "committed" : during_err.c_str());
	if (!during_err.empty()) {
		EXPECT_NE(during_err.find("ceph:trn/pointcrash"), std::string::npos) << during_err;
	}

	// The OSD back: the next point of the same device commits (its lock was
	// released by the failed writer, or lapses with the lease).
	std::string after_err;
	for (int attempt = 0; attempt < 10; attempt++) {
		after_err = write("host/during", img_after, &after, nullptr);
		if (after_err.empty())
			break;
		std::this_thread::sleep_for(std::chrono::seconds(1));
	}
	ASSERT_EQ(after_err, "");

	std::vector<std::pair<point_info, const std::string *>> want = {{before, &img_before},
									{after, &img_after}};
	if (during_err.empty())
		want.push_back({during, &img_during});
	std::vector<std::string> ids;
	for (auto &[p, img] : want) {
		std::string path = c_->dir + "/restored-" + p.id;
		ASSERT_TRUE(r->restore(p, path, nullptr, &err)) << p.id << ": " << err;
		EXPECT_TRUE(trnd::slurp(path) == *img) << p.device << " " << p.id << " differs";
		unlink(path.c_str());
		ids.push_back(p.id);
	}
	std::vector<point_info> listed;
	ASSERT_TRUE(r->points("", &listed, &err)) << err;
	EXPECT_EQ(listed.size(), want.size());
	verify_report rep;
	ASSERT_TRUE(r->verify({}, &rep, &err)) << err;
	EXPECT_TRUE(rep.broken_chunks.empty() && rep.broken_points.empty())
	    << rep.broken_chunks.size() << " broken chunks, " << rep.broken_points.size() << " broken points";
	EXPECT_EQ(rep.points, want.size());
}

} // namespace
