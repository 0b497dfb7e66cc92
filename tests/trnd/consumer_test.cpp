// The consumer claim of the change-record stream, DIR/consumer of a real
// trnd: claims by id, a second process of one holder, bad ids, fetches by
// registered and unregistered processes, a registration that ends with its
// handle, and a daemon restart.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "control/trndriver.h"
#include "tests/trnd/trnd_util.h"

namespace
{

using trnd::child;
using trnd::quote;
using trnd::slurp;
using namespace trndtest;

struct claim_line {
	std::string instance;
	unsigned long long gen = ~0ull;
	std::string holder;
};

class ConsumerTest : public TrndTest
{
      protected:
	claim_line read_claim()
	{
		std::istringstream ls(slurp(mnt_ + "/consumer"));
		claim_line c;
		ls >> c.instance >> c.gen >> c.holder;
		return c;
	}

	// The partition's "major minor" as DIR/devices names it.
	void sda1_numbers(int *major, int *minor)
	{
		std::istringstream in(slurp(mnt_ + "/devices"));
		for (std::string line; std::getline(in, line);) {
			std::istringstream ls(line);
			std::string name, mm;
			ls >> name >> mm;
			if (name == "sda1") {
				ASSERT_EQ(sscanf(mm.c_str(), "%d:%d", major, minor), 2) << line;
			}
		}
	}

	int rounds_ = 0;

	// A change-tracking session started and stopped (tracking begins a new
	// period), then files written on the partition: records wait in the queue.
	void queue_records()
	{
		int major = 0, minor = 0;
		sda1_numbers(&major, &minor);
		std::string out;
		ASSERT_EQ(sh(std::string(c_agent_bin()) + " " + mnt_ + " " + std::to_string(major) + " " +
				 std::to_string(minor) + " " + dir_ + "/cagent.io",
			     &out),
			  0)
		    << out;
		write_files("w" + std::to_string(++rounds_) + "-", 2, "w.sums");
	}

	// Fetches what is queued through a control handle of this process; the
	// number of records delivered.
	long fetch_here()
	{
		int ctl = open((mnt_ + "/" + TRN_CTL_NAME).c_str(), O_RDWR | O_CLOEXEC);
		EXPECT_GE(ctl, 0) << strerror(errno);
		int32_t unused = 0;
		EXPECT_EQ(ioctl(ctl, IOCTL_UNBLOCK_CHANGE_RECORDS, &unused), 0) << strerror(errno);
		static change_record_usr_v2 recs[4096];
		change_recrod_request_v2 req{};
		req.size = 4096;
		req.cru = recs;
		long r = ioctl(ctl, IOCTL_GET_CHANGED_RECORDS_V2, &req);
		close(ctl);
		return r;
	}
};

TEST_F(ConsumerTest, EveryPassOfTheStreamToAnotherHolderCountsAGeneration)
{
	make_fs(1, "pre.sums");
	claim_line c0 = read_claim();
	EXPECT_EQ(c0.instance.size(), 32u) << c0.instance;
	EXPECT_EQ(c0.gen, 0u);
	EXPECT_EQ(c0.holder, "-");
	struct stat sb;
	ASSERT_EQ(stat((mnt_ + "/consumer").c_str(), &sb), 0);
	EXPECT_EQ(sb.st_mode & 0777, 0600u);

	// This process claims for repo-a.
	// Not inherited by the helpers this test starts: they would hold the
	// file, and so the registration, open.
	int fd = open((mnt_ + "/consumer").c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0) << strerror(errno);
	ASSERT_EQ(write(fd, "repo-a\n", 7), 7) << strerror(errno);
	claim_line c1 = read_claim();
	EXPECT_EQ(c1.instance, c0.instance);
	EXPECT_EQ(c1.gen, 1u);
	EXPECT_EQ(c1.holder, "repo-a");
	ASSERT_EQ(write(fd, "repo-a\n", 7), 7);
	EXPECT_EQ(read_claim().gen, 1u) << "a claim by the holder itself is no new generation";

	// Ids that are refused leave the claim as it is.
	const std::vector<std::string> bad = {"",      "\n", "a b\n", "a/b\n", std::string(129, 'x') + "\n",
					      "noline"};
	for (const std::string &b : bad) {
		errno = 0;
		EXPECT_EQ(write(fd, b.data(), b.size()), b.empty() ? 0 : -1) << quote(b);
		if (!b.empty()) {
			EXPECT_EQ(errno, EINVAL) << quote(b);
		}
	}
	EXPECT_EQ(read_claim().gen, 1u);
	EXPECT_EQ(read_claim().holder, "repo-a");

	// A second process of the same holder joins it without a new generation.
	child other;
	ASSERT_TRUE(other.start(
	    {"/bin/sh", "-c",
	     "exec 3<>" + quote(mnt_ + "/consumer") + " && echo repo-a >&3 && echo ok && { read x; true; }"},
	    dir_ + "/other.err"));
	std::string l;
	ASSERT_TRUE(other.line(&l, 30000)) << slurp(dir_ + "/other.err");
	EXPECT_EQ(read_claim().gen, 1u);

	// Records fetched by a registered process: the stream stays with its holder.
	queue_records();
	EXPECT_GT(fetch_here(), 0);
	EXPECT_EQ(read_claim().gen, 1u);
	EXPECT_EQ(read_claim().holder, "repo-a");

	// Records fetched by an outsider (trnctl records): every claimant sees it.
	queue_records();
	std::string out;
	ASSERT_EQ(sh(trnctl("records --json"), &out), 0) << out;
	claim_line c2 = read_claim();
	EXPECT_EQ(c2.gen, 2u);
	EXPECT_EQ(c2.holder.compare(0, 4, "pid:"), 0) << c2.holder;
	EXPECT_NE(c2.holder, "pid:" + std::to_string(getpid()));

	// Another id takes it over; the first claims it back.
	ASSERT_EQ(write(fd, "repo-b\n", 7), 7);
	EXPECT_EQ(read_claim().gen, 3u);
	EXPECT_EQ(read_claim().holder, "repo-b");
	ASSERT_EQ(write(fd, "repo-a\n", 7), 7);
	EXPECT_EQ(read_claim().gen, 4u);

	// The registration ends with the handle: the same process fetching
	// afterwards is an outsider.
	// The kernel sends the release after close() returns: fetches until
	// the daemon has it (a fetch while still registered passes nothing).
	close(fd);
	claim_line c3;
	for (int i = 0; i < 50; i++) {
		queue_records();
		EXPECT_GT(fetch_here(), 0);
		c3 = read_claim();
		if (c3.gen != 4u)
			break;
	}
	EXPECT_EQ(c3.gen, 5u);
	EXPECT_EQ(c3.holder, "pid:" + std::to_string(getpid()));
	other.close_stdin();
	EXPECT_EQ(other.wait(30000), 0);

	// A fetch that delivers nothing passes nothing (with the file system
	// unmounted nothing writes any more; what its unmount wrote is taken
	// first).
	ASSERT_EQ(sh("umount " + dir_ + "/fs", &out), 0) << out;
	fetch_here();
	unsigned long long g = read_claim().gen;
	EXPECT_EQ(fetch_here(), 0);
	EXPECT_EQ(read_claim().gen, g);

	// A new daemon is a new instance, counting from 0.
	daemon_.kill_wait(SIGTERM, 40000);
	trnd::detach_loops_below(dir_);
	ASSERT_TRUE(start_daemon());
	claim_line c4 = read_claim();
	EXPECT_NE(c4.instance, c0.instance);
	EXPECT_EQ(c4.gen, 0u);
	EXPECT_EQ(c4.holder, "-");
}

} // namespace
