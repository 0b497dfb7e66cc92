// A stream of puts while the cluster's only OSD is killed (SIGKILL, as a
// crash) and started again: each put either succeeds or fails with a clear
// error, and everything acknowledged reads back intact afterwards. The binary
// runs a cluster of its own, since it stops a daemon under the others' feet.
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "repository/ceph_store.h"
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

TEST_F(CephOsdRestartTest, PutsAcrossAnOsdCrashAreWholeOrRefused)
{
	// Operations time out after 2 s here, so an outage longer than that
	// shows the failing side too.
	std::string conf = c_->dir + "/short-timeout.conf";
	std::ofstream(conf) << trnd::slurp(c_->conf) << "\n[client.trn]\n\trados osd op timeout = 2\n";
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

} // namespace
