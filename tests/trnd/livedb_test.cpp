// Restored images of live databases are consistent: a SQLite bank in WAL
// mode and PostgreSQL under pgbench write at full rate on trnd's partition
// while a chain of restore points is taken in a repository (a full one,
// then incrementals); every point of the chain is restored and checked (e2fsck; SQLite's
// integrity_check and the bank's balances; PostgreSQL's crash recovery,
// amcheck on every index and table, and pgbench's balances).
//
// LIVEDB_POINTS sets the chain's length (3 by default; `make livedb` takes
// 20 and prints the figures).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/trnd/livedb_util.h"
#include "tests/trnd/trnd_util.h"

namespace trndtest
{

using trnd::quote;

class LiveDbTest : public TrndTest
{
      protected:
	LiveDbTest() { disk_spec_ = "size=1G,parts=960M"; }
	void SetUp() override
	{
		std::string why = livedb::missing();
		if (!why.empty())
			GTEST_SKIP() << "live-database tests skipped: " << why;
		TrndTest::SetUp();
	}

	// Takes point k of the chain while the databases write: a point of
	// sda1 in the repository at dir_/repo (the first full, then
	// incremental ones read only what the change records name).
	bool take_point(int k, std::string *err)
	{
		std::string out;
		if (sh(trnctl("backup sda1 --repo " + quote(dir_ + "/repo") + " --machine livedb --json") +
			   " 2>" + quote(dir_ + "/backup.err"),
		       &out, 600)) {
			*err = "backup " + std::to_string(k) + ": " + out + trnd::slurp(dir_ + "/backup.err");
			return false;
		}
		nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
		if (j.is_discarded() || !j.contains("point")) {
			*err = "backup " + std::to_string(k) + " printed no point: " + out;
			return false;
		}
		points_.push_back(j["point"].get<std::string>());
		kinds_.push_back(j.value("kind", "") + (j.value("why", "").empty() ? "" : " (" + j.value("why", "") + ")"));
		return true;
	}

	// The image of point k, restored from the repository (verified as it is
	// written) into image.
	bool restore_point(int k, const std::string &image, std::string *err)
	{
		std::string out;
		if (sh(trnctl("restore --repo " + quote(dir_ + "/repo") + " " + points_[k] + " " + quote(image)) +
			   " 2>&1",
		       &out, 600)) {
			*err = "restore of point " + std::to_string(k) + " (" + points_[k] + "): " + out;
			return false;
		}
		return true;
	}
	std::vector<std::string> points_, kinds_;
};

TEST_F(LiveDbTest, EveryPointOfAChainIsConsistent)
{
	const char *env = getenv("LIVEDB_POINTS");
	const int points = env ? std::max(1, atoi(env)) : 3;
	make_fs(1, "sums0");
	std::string err, out;
	const std::string fs = dir_ + "/fs";
	ASSERT_EQ(mkdir((fs + "/sqlite").c_str(), 0755), 0);

	livedb::sqlite_bank bank;
	ASSERT_TRUE(bank.start(fs + "/sqlite", 1, &err)) << err;
	livedb::pg_server origin;
	ASSERT_TRUE(livedb::pg_initdb(fs + "/pg", &err)) << err;
	ASSERT_TRUE(origin.start(fs + "/pg", dir_ + "/pgsock", false, &err)) << err;
	livedb::pgbench_load bench;
	ASSERT_TRUE(bench.init(origin, 4, &err)) << err;
	ASSERT_TRUE(bench.start(origin, 4, dir_ + "/pgbench.log", &err)) << err;
	usleep(2000 * 1000); // the load under way before the first snapshot

	auto count_pg = [&]() {
		std::string n, e;
		origin.query("SELECT count(*) FROM pgbench_history", &n, &e);
		return strtoull(n.c_str(), nullptr, 10);
	};
	const uint64_t sq0 = bank.commits(), pg0 = count_pg();
	auto t0 = std::chrono::steady_clock::now();
	for (int k = 0; k < points; k++)
		ASSERT_TRUE(take_point(k, &err)) << err;
	double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	const uint64_t sq1 = bank.commits(), pg1 = count_pg();
	bench.stop();
	ASSERT_TRUE(bank.stop(&err)) << err;
	origin.stop();
	EXPECT_GT(sq1, sq0) << "SQLite wrote nothing during the backups";
	EXPECT_GT(pg1, pg0) << "pgbench wrote nothing during the backups";

	// Each point holds at least the transactions of the one before.
	ASSERT_EQ(mkdir((dir_ + "/check").c_str(), 0755), 0);
	uint64_t last_sq = 0, last_pg = 0;
	auto c0 = std::chrono::steady_clock::now();
	for (int k = 0; k < points; k++) {
		std::string image = dir_ + "/restored.img";
		ASSERT_TRUE(restore_point(k, image, &err)) << err;
		livedb::image_report rep;
		ASSERT_TRUE(livedb::check_image(image, dir_ + "/check", &rep, &err))
		    << "point " << k << ": " << err;
		EXPECT_GE(rep.sqlite_transfers, last_sq) << "point " << k;
		EXPECT_GE(rep.pg_transactions, last_pg) << "point " << k;
		printf("point %d (%s, %s): consistent, %llu SQLite transfers, %llu pgbench transactions\n", k,
		       points_[k].c_str(), kinds_[k].c_str(), (unsigned long long)rep.sqlite_transfers,
		       (unsigned long long)rep.pg_transactions);
		last_sq = rep.sqlite_transfers;
		last_pg = rep.pg_transactions;
	}
	double check_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
	// Nothing broke the history: every point after the first read only what
	// changed; and the stored chain is whole.
	for (int k = 1; k < points; k++)
		EXPECT_EQ(kinds_[k], "incremental") << "point " << k;
	EXPECT_EQ(sh(trnctl("verify --repo " + quote(dir_ + "/repo")) + " 2>&1", &out, 600), 0) << out;
	printf(
	    "live databases: %d points in %.1f s while SQLite committed %llu and pgbench %llu transactions "
	    "(%.0f and %.0f a second); every point restored and checked in %.1f s\n",
	    points, secs, (unsigned long long)(sq1 - sq0), (unsigned long long)(pg1 - pg0),
	    (double)(sq1 - sq0) / secs, (double)(pg1 - pg0) / secs, check_secs);
}

} // namespace trndtest
