// Live databases on a mounted file system, and the checks that prove a
// restored image of it consistent: a SQLite bank in WAL mode (transfers in
// transactions) and a PostgreSQL cluster under pgbench, both writing at full
// rate while backups are taken.
//
// PostgreSQL runs as the postgres user with unix sockets only (no TCP
// listener), in a socket directory of the caller's; every server started
// here is stopped by its recorded postmaster pid on every exit path.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tools/trnd/host_util.h"

namespace livedb
{

// Why the live-database checks cannot run here (a missing program or
// user), or empty.
std::string missing();

// ---- SQLite: a bank of accounts; every transaction moves an amount from
// one account to another and records it in the history. ----
class sqlite_bank
{
      public:
	static const int accounts = 1000;
	static const int64_t opening = 1000; // each account's opening balance

	// Creates dir/bank.db and starts writers threads writing transfers.
	bool start(const std::string &dir, int writers, std::string *err);
	// Stops and joins the writers; false with *err when one failed.
	bool stop(std::string *err);
	uint64_t commits() const { return commits_.load(); }
	~sqlite_bank();

      private:
	void run(int seed);
	std::string path_;
	std::atomic<bool> stop_{false};
	std::atomic<uint64_t> commits_{0};
	std::vector<std::thread> threads_;
	std::string failed_; // the first writer's failure
	std::atomic<bool> has_failed_{false};
};

// Checks the bank at db (a writable copy: opening it recovers the WAL):
// PRAGMA integrity_check is ok, the total balance is what the accounts
// opened with, and every balance equals its opening plus the history's
// transfers in minus its transfers out. *transfers is the history's length.
bool check_sqlite(const std::string &db, uint64_t *transfers, std::string *why);

// ---- PostgreSQL ----
// A cluster's server on a private socket directory; the destructor stops
// it (fast shutdown, then SIGQUIT and SIGKILL to the recorded postmaster).
class pg_server
{
      public:
	// Starts the server of data (an existing cluster; owned by postgres),
	// sockets in sock_dir. A stale postmaster.pid (a restored image's) is
	// removed first when remove_stale_pid. False with *err (the log's tail).
	bool start(const std::string &data, const std::string &sock_dir, bool remove_stale_pid,
		   std::string *err);
	void stop();
	// Runs sql with psql (-At, stops at the first error); its output.
	bool query(const std::string &sql, std::string *out, std::string *err);
	pid_t pid() const { return pid_; }
	const std::string &sock() const { return sock_; }
	int port() const { return port_; }
	~pg_server() { stop(); }

      private:
	std::string data_, sock_;
	int port_ = 0;
	pid_t pid_ = 0;
};

// initdb (with data checksums) of a cluster at data, owned by postgres.
bool pg_initdb(const std::string &data, std::string *err);

// pgbench on a running server: initialised at scale, then clients writing
// the TPC-B-like load until stop.
class pgbench_load
{
      public:
	bool init(pg_server &srv, int scale, std::string *err);
	bool start(pg_server &srv, int clients, const std::string &log, std::string *err);
	// Stops the clients (SIGINT, then SIGKILL) and reaps them.
	void stop();
	~pgbench_load() { stop(); }

      private:
	trnd::child bench_;
};

// Checks a restored cluster at data (a writable copy) on its own server:
// crash recovery (the server starts), amcheck's bt_index_check with
// heapallindexed on every btree index and verify_heapam on every table
// report nothing, and pgbench's balances agree (accounts = tellers =
// branches = history). *transactions is the history's length.
bool check_pg(const std::string &data, const std::string &sock_dir, uint64_t *transactions, std::string *why);

// ---- a restored image ----
struct image_report {
	uint64_t sqlite_transfers = 0, pg_transactions = 0;
};

// Checks the ext4 image at image: e2fsck clean; then on a writable copy
// (under work, removed afterwards) mounted through a loop device, the bank
// at sqlite/bank.db and the cluster at pg (paths inside the file system).
bool check_image(const std::string &image, const std::string &work, image_report *rep, std::string *why);

} // namespace livedb
