// Live databases on a mounted file system and the checks of restored images.
#include "tests/trnd/livedb_util.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace livedb
{

namespace
{

using trnd::quote;

// The trailing slash lets program names be appended directly; missing() probes these same paths
// before a test relies on them.
const std::string pg_bin = "/usr/lib/postgresql/15/bin/";

int sh(const std::string &cmd, std::string *out, int timeout_s = 300)
{
	return trnd::run_sh(cmd, out, timeout_s);
}

// cmd run as the postgres user, from /.
std::string as_postgres(const std::string &cmd)
{
	// runuser starts a single program, so cmd must be one simple command. The cd avoids a working
	// directory that postgres may not enter, and makes relative paths in cmd resolve from /.
	return "cd / && runuser -u postgres -- " + cmd;
}

std::string tail_of(const std::string &s, size_t n = 2000)
{
	// Keeps the end, where the last messages of a log stand: of 2500 bytes, the first 500 are
	// dropped.
	return s.size() > n ? s.substr(s.size() - n) : s;
}

bool exec(sqlite3 *db, const char *sql, std::string *err)
{
	// SQLite allocates msg on an error and the caller must free it; sqlite3_free accepts null.
	// *err is written only on failure, which run() relies on.
	char *msg = nullptr;
	if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK)
		return true;
	*err = std::string(sql) + ": " + (msg ? msg : sqlite3_errmsg(db));
	sqlite3_free(msg);
	return false;
}

// The first column of the first row of sql, as text.
bool scalar(sqlite3 *db, const std::string &sql_text, std::string *out, std::string *err)
{
	const char *sql = sql_text.c_str();
	sqlite3_stmt *st = nullptr;
	if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
		*err = std::string(sql) + ": " + sqlite3_errmsg(db);
		return false;
	}
	// A query without rows ends in SQLITE_DONE: it counts as success and leaves *out as it was. A
	// NULL value becomes an empty string. The text belongs to the statement, so it is copied
	// before the finalize.
	int rc = sqlite3_step(st);
	if (rc == SQLITE_ROW) {
		const unsigned char *t = sqlite3_column_text(st, 0);
		*out = t ? (const char *)t : "";
	} else if (rc != SQLITE_DONE) {
		*err = std::string(sql) + ": " + sqlite3_errmsg(db);
	}
	sqlite3_finalize(st);
	return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// A server on a port of its own: ports name the socket file only (there is
// no TCP listener), so one per process and server is enough.
int next_port()
{
	static std::atomic<int> n{0};
	// Process 12345 gets 40000 + 2345 * 2 = 44690 first, then 44691, then 44690 again. The result
	// stays within 40000 to 59999.
	return 40000 + (int)(getpid() % 10000) * 2 + (n++ % 2);
}

} // namespace

std::string missing()
{
	for (const char *p : {"initdb", "pg_ctl", "postgres", "psql", "pgbench"})
		if (access((pg_bin + p).c_str(), X_OK))
			return std::string("they need PostgreSQL 15 (") + pg_bin + p + ")";
	if (access("/usr/share/postgresql/15/extension/amcheck.control", R_OK))
		return "they need amcheck (postgresql-contrib)";
	std::string out;
	if (sh("id -u postgres && command -v runuser", &out))
		return "they need the postgres user and runuser";
	return "";
}

// ---- SQLite ----

bool sqlite_bank::start(const std::string &dir, int writers, std::string *err)
{
	path_ = dir + "/bank.db";
	sqlite3 *db = nullptr;
	// SQLite usually hands back a connection even when the open fails; it supplies the message and
	// must still be closed.
	if (sqlite3_open(path_.c_str(), &db) != SQLITE_OK) {
		*err = "cannot open " + path_ + ": " + sqlite3_errmsg(db);
		sqlite3_close(db);
		return false;
	}
	// WAL mode is stored in the database file, so the writers' own connections get it without
	// asking. The BEGIN puts all the opening rows into one transaction instead of one commit per
	// account.
	bool ok =
	    exec(db, "PRAGMA journal_mode=WAL", err) &&
	    exec(db,
		 "CREATE TABLE accounts(id INTEGER PRIMARY KEY, balance INTEGER NOT NULL);"
		 "CREATE TABLE history(n INTEGER PRIMARY KEY, src INTEGER NOT NULL, dst INTEGER NOT NULL,"
		 " amount INTEGER NOT NULL, note TEXT);"
		 "CREATE INDEX history_src ON history(src); CREATE INDEX history_dst ON history(dst);",
		 err) &&
	    exec(db, "BEGIN", err);
	// The ids run from 0 to accounts - 1, the same range run() draws from, so each of its updates
	// finds a row.
	for (int i = 0; ok && i < accounts; i++)
		ok = exec(
		    db,
		    ("INSERT INTO accounts VALUES(" + std::to_string(i) + "," + std::to_string(opening) + ")")
			.c_str(),
		    err);
	ok = ok && exec(db, "COMMIT", err);
	sqlite3_close(db);
	if (!ok)
		return false;
	// The threads start only once path_ is set and the accounts are committed. Each opens its own
	// connection and has its own seed, so writers draw different transfers.
	for (int i = 0; i < writers; i++)
		threads_.emplace_back([this, i] { run(i + 1); });
	return true;
}

// One writer: transfers of random amounts between random accounts, each in
// a transaction of its own (two updates and a history row), until stopped.
void sqlite_bank::run(int seed)
{
	std::string err;
	sqlite3 *db = nullptr;
	std::mt19937_64 rng((uint64_t)seed);
	auto fail = [&](const std::string &why) {
		// The exchange lets only the first failing writer store its text. The flag goes up before
		// failed_ is written, so failed_ may be read only after the threads are joined, as stop()
		// does.
		if (!has_failed_.exchange(true))
			failed_ = why;
	};
	if (sqlite3_open(path_.c_str(), &db) != SQLITE_OK) {
		fail("cannot open " + path_);
		sqlite3_close(db);
		return;
	}
	// SQLite allows one write transaction at a time; a writer finding the lock taken retries for
	// up to 60 s before it reports an error.
	sqlite3_busy_timeout(db, 60000);
	sqlite3_stmt *upd = nullptr, *ins = nullptr;
	// The synchronous setting belongs to a connection, so each writer sets it. In WAL mode NORMAL
	// does not sync at each commit, which keeps the commit rate high.
	if (!exec(db, "PRAGMA synchronous=NORMAL", &err) ||
	    sqlite3_prepare_v2(db, "UPDATE accounts SET balance = balance + ?2 WHERE id = ?1", -1, &upd,
			       nullptr) ||
	    sqlite3_prepare_v2(db, "INSERT INTO history(src, dst, amount, note) VALUES(?1, ?2, ?3, ?4)", -1,
			       &ins, nullptr)) {
		fail(err.empty() ? sqlite3_errmsg(db) : err);
	}
	std::string note(16, 'x');
	while (!has_failed_ && !stop_) {
		// a and b may be the same account: the two updates then cancel out, and so do the row's in
		// and out sums in check_sqlite. Amounts run from 1 to 100, and balances may go below zero.
		int a = (int)(rng() % accounts), b = (int)(rng() % accounts);
		int64_t amount = (int64_t)(rng() % 100) + 1;
		// IMMEDIATE takes the write lock here, so waiting for another writer happens before any
		// update rather than in the middle of a transfer.
		bool ok = exec(db, "BEGIN IMMEDIATE", &err);
		// With a = 5, b = 9 and amount 30, account 5 gets -30 and account 9 gets +30, so the total
		// balance is unchanged.
		for (auto [id, delta] : {std::pair<int, int64_t>{a, -amount}, {b, amount}}) {
			if (!ok)
				break;
			sqlite3_bind_int(upd, 1, id);
			sqlite3_bind_int64(upd, 2, delta);
			ok = sqlite3_step(upd) == SQLITE_DONE;
			// A statement must be reset before it can be bound and run again.
			sqlite3_reset(upd);
		}
		if (ok) {
			sqlite3_bind_int(ins, 1, a);
			sqlite3_bind_int(ins, 2, b);
			sqlite3_bind_int64(ins, 3, amount);
			// SQLITE_STATIC makes SQLite use the buffer without copying it, so note has to outlive
			// the loop's statements.
			sqlite3_bind_text(ins, 4, note.c_str(), (int)note.size(), SQLITE_STATIC);
			ok = sqlite3_step(ins) == SQLITE_DONE;
			sqlite3_reset(ins);
		}
		if (!ok || !exec(db, "COMMIT", &err)) {
			// err is filled by exec alone; when a step failed it is still empty and the connection
			// holds the message. The open transaction is rolled back by the close below.
			fail(err.empty() ? sqlite3_errmsg(db) : err);
			break;
		}
		// Writers one after another always hold a snapshot of the WAL, so
		// the passive checkpoints never let it start over: a restarting
		// checkpoint now and then (it waits for the other writers'
		// transactions) keeps it bounded.
		if (++commits_ % 2000 == 0 && !exec(db, "PRAGMA wal_checkpoint(RESTART)", &err)) {
			fail(err);
			break;
		}
	}
	// Statements go before their connection, since sqlite3_close refuses to close one that still
	// has any. After a failed setup they may be null, which finalize accepts.
	sqlite3_finalize(upd);
	sqlite3_finalize(ins);
	sqlite3_close(db);
}

bool sqlite_bank::stop(std::string *err)
{
	// A writer looks at the flag between transfers, so the one in progress is completed first.
	// Clearing threads_ makes a second call, such as the destructor's, harmless.
	stop_ = true;
	for (auto &t : threads_)
		t.join();
	threads_.clear();
	if (has_failed_) {
		*err = "a SQLite writer failed: " + failed_;
		return false;
	}
	return true;
}

sqlite_bank::~sqlite_bank()
{
	// Destroying a joinable std::thread ends the program, so the writers are joined even when a
	// test leaves early. The failure text has nowhere to go here.
	std::string err;
	stop(&err);
}

bool check_sqlite(const std::string &path, uint64_t *transfers, std::string *why)
{
	sqlite3 *db = nullptr;
	// Without SQLITE_OPEN_CREATE a missing bank.db is an error instead of a new empty database.
	if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
		*why = "cannot open " + path + ": " + sqlite3_errmsg(db);
		sqlite3_close(db);
		return false;
	}
	std::string v, total, wrong, n, err;
	// An account opened with 1000 that received 50 and 20 and sent 30 must hold 1040. The coalesce
	// covers accounts without transfers, whose sum is NULL and would make the comparison NULL,
	// hiding a wrong balance.
	bool ok = scalar(db, "PRAGMA integrity_check", &v, &err) &&
		  scalar(db, "SELECT sum(balance) FROM accounts", &total, &err) &&
		  scalar(db,
			 "SELECT count(*) FROM accounts a WHERE balance != " + std::string() +
			     std::to_string(sqlite_bank::opening) +
			     " + coalesce((SELECT sum(amount) FROM history WHERE dst = a.id), 0)"
			     " - coalesce((SELECT sum(amount) FROM history WHERE src = a.id), 0)",
			 &wrong, &err) &&
		  scalar(db, "SELECT count(*) FROM history", &n, &err);
	sqlite3_close(db);
	if (!ok) {
		*why = "SQLite: " + err;
		return false;
	}
	// Transfers only move money, so the total stays 1000 * 1000 = 1000000.
	const std::string want = std::to_string((int64_t)sqlite_bank::accounts * sqlite_bank::opening);
	if (v != "ok")
		*why = "SQLite integrity_check: " + v;
	else if (total != want)
		*why = "SQLite: the total balance is " + total + ", not " + want;
	else if (wrong != "0")
		*why = "SQLite: " + wrong + " balances disagree with the history";
	else
		*transfers = strtoull(n.c_str(), nullptr, 10);
	// Success is read from *why, so the caller must pass it in empty.
	return why->empty();
}

// ---- PostgreSQL ----

bool pg_initdb(const std::string &data, std::string *err)
{
	std::string out;
	// The directory is handed to postgres before initdb runs as that user. Trust authentication
	// lets query() and pgbench connect as postgres from another system user without a password.
	if (sh("mkdir -p " + quote(data) + " && chown postgres:postgres " + quote(data) + " && chmod 700 " +
		   quote(data) + " && " +
		   as_postgres(pg_bin + "initdb -D " + quote(data) +
			       " -A trust -U postgres -k --no-instructions"),
	       &out)) {
		*err = "initdb failed: " + tail_of(out);
		return false;
	}
	return true;
}

bool pg_server::start(const std::string &data, const std::string &sock_dir, bool remove_stale_pid,
		      std::string *err)
{
	data_ = data;
	sock_ = sock_dir;
	port_ = next_port();
	std::string out;
	if (remove_stale_pid)
		unlink((data + "/postmaster.pid").c_str());
	// Unix sockets only, in a directory only postgres (and root) reach;
	// small WAL so a chain of images stays small.
	std::string opts = "-c listen_addresses='' -k " + sock_dir + " -p " + std::to_string(port_) +
			   " -c max_wal_size=96MB -c min_wal_size=32MB -c checkpoint_timeout=30s"
			   " -c shared_buffers=32MB -c fsync=on";
	if (sh("mkdir -p " + quote(sock_dir) + " && chown postgres:postgres " + quote(sock_dir) +
		   " && chmod 700 " + quote(sock_dir) + " && " +
		   as_postgres(pg_bin + "pg_ctl -D " + quote(data) + " -l " +
			       quote(sock_dir + "/server.log") + " -w -t 300 -o " + quote(opts) + " start"),
	       &out)) {
		std::string log = trnd::slurp(sock_dir + "/server.log");
		*err = "the PostgreSQL server of " + data + " did not start: " + tail_of(out) + tail_of(log);
		// pg_ctl may have left a postmaster that did not come up in time.
		std::ifstream pidf(data + "/postmaster.pid");
		long p = 0;
		// Recording the pid lets stop() act on the half-started server; without one, pid_ stays 0
		// and stop() returns at once.
		if (pidf >> p && p > 0)
			pid_ = (pid_t)p;
		stop();
		return false;
	}
	std::ifstream pidf(data + "/postmaster.pid");
	long p = 0;
	if (!(pidf >> p) || p <= 0) {
		*err = "no postmaster.pid in " + data;
		return false;
	}
	pid_ = (pid_t)p;
	return true;
}

void pg_server::stop()
{
	// Makes repeated calls harmless and keeps kill() away from pid 0, which would signal the
	// caller's own process group.
	if (pid_ <= 0)
		return;
	std::string out;
	sh(as_postgres(pg_bin + "pg_ctl -D " + quote(data_) + " -m fast -w -t 60 stop"), &out, 90);
	// Whatever pg_ctl could not stop: an immediate shutdown, then a kill.
	for (int sig : {SIGQUIT, SIGKILL}) {
		// Signal 0 only tests whether the process exists. Each real signal is given 250 * 20 ms =
		// 5 s to work before the next.
		if (kill(pid_, 0) != 0)
			break;
		kill(pid_, sig);
		for (int i = 0; i < 250 && kill(pid_, 0) == 0; i++)
			usleep(20000);
	}
	pid_ = 0;
}

bool pg_server::query(const std::string &sql, std::string *out, std::string *err)
{
	std::string o;
	int rc = sh(pg_bin + "psql -h " + quote(sock_) + " -p " + std::to_string(port_) +
			" -U postgres -d postgres -AtqX -v ON_ERROR_STOP=1 -c " + quote(sql) + " 2>&1",
		    &o);
	// Without the trailing newline callers can compare results directly, as check_pg does with
	// "0".
	while (!o.empty() && o.back() == '\n')
		o.pop_back();
	if (rc) {
		*err = "psql: " + sql.substr(0, 80) + ": " + tail_of(o);
		return false;
	}
	if (out)
		*out = o;
	return true;
}

bool pgbench_load::init(pg_server &srv, int scale, std::string *err)
{
	std::string out;
	if (sh(pg_bin + "pgbench -h " + quote(srv.sock()) + " -p " + std::to_string(srv.port()) +
		   " -U postgres -i -q -s " + std::to_string(scale) + " postgres 2>&1",
	       &out)) {
		*err = "pgbench -i failed: " + tail_of(out);
		return false;
	}
	return true;
}

bool pgbench_load::start(pg_server &srv, int clients, const std::string &log, std::string *err)
{
	if (!bench_.start({pg_bin + "pgbench", "-h", srv.sock(), "-p", std::to_string(srv.port()), "-U",
			   "postgres", "-c", std::to_string(clients), "-j", "2", "-T", "3600", "postgres"},
			  log)) {
		*err = "cannot start pgbench";
		return false;
	}
	return true;
}

void pgbench_load::stop()
{
	bench_.kill_wait(SIGINT, 10000);
}

bool check_pg(const std::string &data, const std::string &sock_dir, uint64_t *transactions, std::string *why)
{
	// The destructor stops this server on every return, so its files are closed before check_image
	// unmounts the file system.
	pg_server srv;
	std::string err, out;
	// The start is the crash recovery: the image is of a running server.
	if (!srv.start(data, sock_dir, true, &err)) {
		*why = err;
		return false;
	}
	// bt_index_check raises an error on damage, which fails the query itself; the count only tells
	// how many indexes were visited. heapallindexed also looks for table rows that lack an index
	// entry.
	const char *indexes =
	    "SELECT count(*) FROM (SELECT bt_index_check(c.oid, heapallindexed => true) FROM pg_index i"
	    " JOIN pg_class c ON c.oid = i.indexrelid JOIN pg_am am ON am.oid = c.relam"
	    " WHERE am.amname = 'btree' AND c.relpersistence <> 't' AND i.indisready AND i.indisvalid) s";
	// Unlike bt_index_check, verify_heapam returns one row per fault, so a sound cluster counts 0.
	// The kinds are tables, materialized views and TOAST tables.
	const char *heaps = "SELECT count(*) FROM pg_class c, verify_heapam(c.oid) v"
			    " WHERE c.relkind IN ('r', 'm', 't') AND c.relpersistence <> 't'";
	const char *balances = "SELECT (SELECT sum(abalance) FROM pgbench_accounts) || ' ' ||"
			       " (SELECT sum(tbalance) FROM pgbench_tellers) || ' ' ||"
			       " (SELECT sum(bbalance) FROM pgbench_branches) || ' ' ||"
			       " coalesce((SELECT sum(delta) FROM pgbench_history), 0) || ' ' ||"
			       " (SELECT count(*) FROM pgbench_history)";
	std::string checked, damaged;
	if (!srv.query("CREATE EXTENSION IF NOT EXISTS amcheck", nullptr, &err) ||
	    !srv.query(indexes, &checked, &err) || !srv.query(heaps, &damaged, &err) ||
	    !srv.query(balances, &out, &err)) {
		*why = "PostgreSQL: " + err;
		return false;
	}
	if (damaged != "0") {
		srv.query("SELECT c.oid::regclass, v.* FROM pg_class c, verify_heapam(c.oid) v"
			  " WHERE c.relkind IN ('r', 'm', 't') LIMIT 10",
			  &out, &err);
		*why = "PostgreSQL: verify_heapam reports " + damaged + " faults: " + out;
		return false;
	}
	std::istringstream in(out);
	std::string a, t, b, h;
	uint64_t n = 0;
	in >> a >> t >> b >> h >> n;
	// Each pgbench transaction adds one delta to an account, a teller and a branch and records it
	// in the history. From zero, a delta of 250 raises all four sums by 250; a half-applied
	// transaction would leave them unequal.
	if (a != t || a != b || a != h) {
		*why = "PostgreSQL: pgbench's balances disagree (accounts tellers branches history): " + out;
		return false;
	}
	// Zero means that the query matched no index, and passing then would prove nothing.
	if (checked == "0") {
		*why = "PostgreSQL: no btree index was checked";
		return false;
	}
	*transactions = n;
	return true;
}

// ---- images ----

bool check_image(const std::string &image, const std::string &work, image_report *rep, std::string *why)
{
	std::string out;
	// The -f forces a full check even if the file system is marked clean; -n opens the image
	// read-only and answers no to every repair.
	if (sh("e2fsck -fn " + quote(image) + " 2>&1", &out)) {
		*why = "e2fsck of " + image + ": " + tail_of(out);
		return false;
	}
	// Mounting, both recoveries and CREATE EXTENSION write, so they work on a copy and the
	// restored image stays as it was.
	const std::string copy = work + "/rw.img", mnt = work + "/rw";
	if (sh("mkdir -p " + quote(mnt) + " && cp --sparse=always " + quote(image) + " " + quote(copy) +
		   " && mount -o loop " + quote(copy) + " " + quote(mnt) + " 2>&1",
	       &out)) {
		*why = "cannot mount a writable copy of " + image + ": " + tail_of(out);
		sh("rm -f " + quote(copy), &out);
		return false;
	}
	bool ok = check_sqlite(mnt + "/sqlite/bank.db", &rep->sqlite_transfers, why) &&
		  check_pg(mnt + "/pg", work + "/pgsock-check", &rep->pg_transactions, why);
	// A busy mount is detached lazily. Failing at both is only printed and does not change the
	// result.
	if (umount2(mnt.c_str(), 0) && umount2(mnt.c_str(), MNT_DETACH))
		fprintf(stderr, "cannot unmount %s: %s\n", mnt.c_str(), strerror(errno));
	// Follows the unmount, because a mounted file system keeps its loop device in use.
	trnd::detach_loops_below(work);
	sh("rm -f " + quote(copy), &out);
	return ok;
}

} // namespace livedb
