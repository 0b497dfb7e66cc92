// The throw-away Ceph cluster the tests of a binary share (tools/ceph/
// fixture.sh): one per test binary, started by a global environment before
// the first test and stopped after the last, on every exit path (a detached
// watcher stops it when the binary dies of a signal). Under CTest one
// cluster serves the whole run: its setup test starts it and exports
// TRN_TEST_CEPH_URL, which a binary then uses instead of starting its own.
//
// Without the Ceph daemons each test skips with one line saying so.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace cephtest
{

struct cluster {
	std::string dir;  // the fixture's folder
	std::string conf; // its ceph.conf
	std::string url;  // "ceph:trn?conf=...&id=trn": the pool, as the restricted client
};

// The cluster of this binary; null when the tests cannot run (*why says why).
const cluster *get(std::string *why);
// Makes this binary start a cluster of its own even when TRN_TEST_CEPH_URL
// names one (for tests that stop its daemons); call before main runs.
bool want_private_cluster();
// The URL of pool[/namespace] on this binary's cluster as the restricted
// client, with more parameters ("lease=2") when extra is not empty.
std::string url(const std::string &pool_ns, const std::string &extra = "");
// Runs "tools/ceph/fixture.sh CMD DIR ARGS" on this binary's cluster.
int fixture(const std::string &cmd, const std::string &args, std::string *out);
// Runs the ceph command with args as client.admin on this binary's cluster;
// its status, output in *out.
int admin(const std::string &args, std::string *out);
// Makes client.ID with mon "allow r" and the given osd caps, its keyring
// where the cluster's conf looks for it. False with *out on failure.
bool make_client(const std::string &id, const std::string &osd_caps, std::string *out);
// Runs cmd with /bin/sh (bounded); its status, output in *out.
int sh(const std::string &cmd, std::string *out = nullptr, int timeout_s = 120);

class CephTest : public ::testing::Test
{
      protected:
	void SetUp() override;
	const cluster *c_ = nullptr;
};

} // namespace cephtest
