/*
 * Gives the tests of one binary a shared Ceph cluster and shell helpers that act on it. A global
 * environment picks the cluster in its SetUp, and get() hands it out or tells why there is none.
 * CephTest asks get() before each test, so a test body runs only with a cluster present. The
 * helpers read the folder and conf straight from that environment, so call them only once its
 * SetUp has succeeded.
 */
#include "tests/ceph/ceph_util.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "tools/trnd/host_util.h"

namespace cephtest
{
namespace
{

// Constant-initialized, so a static initializer in another source file can set it before main
// without being overwritten later.
bool private_cluster = false;

bool have(const char *cmd)
{
	return trnd::run_sh(std::string("command -v ") + cmd, nullptr, 10) == 0;
}

// Starts (or finds) the binary's cluster before the first test and stops
// the one it started after the last.
class environment : public ::testing::Environment
{
      public:
	void SetUp() override
	{
		for (const char *d : {"ceph-mon", "ceph-osd", "ceph-mgr", "ceph"})
			if (!have(d)) {
				why_ = std::string("Ceph is not installed (") + d +
				       " missing; tools/ensure-deps.sh installs it as root)";
				return;
			}
		const char *given = getenv("TRN_TEST_CEPH_URL");
		if (given && *given && !private_cluster) {
			// The cluster of the CTest run: its folder is the conf's.
			std::string u = given;
			// For "ceph:trn?conf=/tmp/x/ceph.conf&id=trn", a is 9 and b is 20, so the folder is
			// the 6 characters from 14: "/tmp/x".
			size_t a = u.find("conf="), b = u.find("/ceph.conf");
			if (a == std::string::npos || b == std::string::npos || b < a) {
				why_ = "TRN_TEST_CEPH_URL names no fixture's ceph.conf: " + u;
				return;
			}
			c_.dir = u.substr(a + 5, b - a - 5);
			c_.conf = c_.dir + "/ceph.conf";
			c_.url = u;
			ready_ = true;
			return;
		}
		char tmpl[] = "/tmp/trn-ceph-XXXXXX";
		if (!mkdtemp(tmpl)) {
			why_ = "cannot make a folder for the cluster";
			return;
		}
		c_.dir = tmpl;
		std::string out;
		// The script gets this process's id to watch, since TearDown does not run when a signal
		// kills the binary.
		int rc = trnd::run_sh("bash " + trnd::quote(FIXTURE_SH) + " start " + trnd::quote(c_.dir) +
					  " --watch " + std::to_string(getpid()),
				      &out, 180);
		fprintf(stderr, "%s", out.c_str());
		if (rc != 0) {
			// Not a skip: Ceph is installed, so a cluster that does
			// not start is a failure every test reports.
			why_ = "the Ceph fixture did not start: " + out;
			failed_ = true;
			// Removes the folder only if it is empty.
			rmdir(tmpl);
			return;
		}
		c_.conf = c_.dir + "/ceph.conf";
		c_.url = "ceph:trn?conf=" + c_.conf + "&id=trn";
		owned_ = ready_ = true;
	}

	void TearDown() override
	{
		// A cluster taken from the environment variable is left running for the other binaries.
		if (!owned_)
			return;
		std::string out;
		trnd::run_sh("bash " + trnd::quote(FIXTURE_SH) + " stop " + trnd::quote(c_.dir), &out, 120);
		fprintf(stderr, "%s", out.c_str());
		owned_ = ready_ = false;
	}

	cluster c_;
	std::string why_;
	bool ready_ = false, owned_ = false, failed_ = false;
};

// GoogleTest owns and deletes the environment; this pointer only borrows it.
environment *env = static_cast<environment *>(::testing::AddGlobalTestEnvironment(new environment));

} // namespace

const cluster *get(std::string *why)
{
	*why = env->why_;
	return env->ready_ ? &env->c_ : nullptr;
}

bool want_private_cluster()
{
	private_cluster = true;
	return true;
}

std::string url(const std::string &pool_ns, const std::string &extra)
{
	return "ceph:" + pool_ns + "?conf=" + env->c_.conf + "&id=trn" + (extra.empty() ? "" : "&" + extra);
}

int fixture(const std::string &cmd, const std::string &args, std::string *out)
{
	return trnd::run_sh("bash " + trnd::quote(FIXTURE_SH) + " " + cmd + " " + trnd::quote(env->c_.dir) +
				" " + args,
			    out, 120);
}

int admin(const std::string &args, std::string *out)
{
	// The inner limit of 60 s expires before the outer 90 s, so timeout ends a hung ceph command
	// first.
	return trnd::run_sh(
	    "timeout 60 ceph -c " + trnd::quote(env->c_.conf) + " --name client.admin " + args, out, 90);
}

bool make_client(const std::string &id, const std::string &osd_caps, std::string *out)
{
	return admin("auth get-or-create client." + id + " mon 'allow r' osd " + trnd::quote(osd_caps) +
			 " -o " + trnd::quote(env->c_.dir + "/client." + id + ".keyring"),
		     out) == 0;
}

int sh(const std::string &cmd, std::string *out, int timeout_s)
{
	return trnd::run_sh(cmd, out, timeout_s);
}

void CephTest::SetUp()
{
	std::string why;
	c_ = get(&why);
	if (!c_) {
		if (env->failed_)
			FAIL() << why;
		GTEST_SKIP() << why;
	}
}

} // namespace cephtest
