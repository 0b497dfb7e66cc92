// The throw-away cluster's script itself: a start that fails leaves nothing
// behind (no daemon, no folder).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/ceph/ceph_util.h"
#include "tools/trnd/host_util.h"

namespace
{

using CephFixtureTest = cephtest::CephTest;

// A start that fails before the monitor runs (its port is taken by another
// listener) and one that fails with the monitor and manager running (an OSD
// too small to make): each says so and removes the half-made cluster.
TEST_F(CephFixtureTest, FailedStartLeavesNothingBehind)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(fd, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	ASSERT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
	ASSERT_EQ(listen(fd, 1), 0);
	ASSERT_EQ(getsockname(fd, (sockaddr *)&a, &len), 0);
	const int port = ntohs(a.sin_port);

	for (std::string args : {"--port-base " + std::to_string(port), std::string("--osd-size 4096")}) {
		SCOPED_TRACE(args);
		char tmpl[] = "/tmp/trn-ceph-fail-XXXXXX";
		ASSERT_TRUE(mkdtemp(tmpl));
		std::string dir = tmpl, out;
		int rc = cephtest::sh(
		    "bash " + trnd::quote(FIXTURE_SH) + " start " + trnd::quote(dir) + " " + args, &out, 120);
		EXPECT_NE(rc, 0) << out;
		EXPECT_NE(out.find("fixture: start failed"), std::string::npos) << out;
		EXPECT_NE(access(dir.c_str(), F_OK), 0) << dir << " is still there";
		std::string ps;
		// "[c]eph" keeps the shell that runs pgrep out of its own matches.
		cephtest::sh("pgrep -af " + trnd::quote("[c]eph-(mon|mgr|osd) .*" + dir) + " || true", &ps,
			     10);
		EXPECT_EQ(ps, "") << "daemons left: " << ps;
	}
	close(fd);
}

} // namespace
