// trn_soak: bounds on every operation, the hang report, and the reading and
// sorting of the kernel log's error lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace soak
{

// What an actor is doing; one counter and one bound per kind.
enum op_kind {
	OP_START,
	OP_STOP,
	OP_NO_THREAD_SHUTDOWN, // 41
	OP_THREAD_WAIT,	       // 40
	OP_LEND,	       // 39
	OP_FETCH,	       // 29, 42
	OP_SYNC,	       // waiting for the drain to catch up
	OP_UNBLOCK,	       // 30
	OP_ERROR_CTS,	       // 36
	OP_LIST_LOCKS,	       // 31
	OP_QUERY,	       // 23, 25, 26, 27, 28, 32, 33, 34
	OP_UNLOAD,	       // 35
	OP_SNAP_OPEN,
	OP_SNAP_READ,
	OP_SNAP_WRITE,
	OP_SNAP_CLOSE,
	OP_RAW_WRITE,
	OP_FS_WRITE,
	OP_FS_FSYNC,
	OP_NKINDS
};

const char *op_name(int kind);

// Operations done per kind.
extern std::atomic<long> op_count[OP_NKINDS];

// The bound of every operation, in real seconds, and what a hang report adds.
struct monitor_config {
	double bound_s = 60;
	uint64_t seed = 0;
	// Prints the run's counters (called on a hang before the exit).
	std::function<void()> on_hang;
	// True when the lend of session id may still be running: its session is
	// live, or ended less than a bound ago.
	std::function<bool(int id, double bound_s)> lend_may_run;
};

// Names the calling thread in hang reports; call first in every actor.
void monitor_thread_name(const char *name);

// One operation of the calling thread, from construction to destruction.
// extra_s widens the bound (a command that waits on purpose). A lend is
// bounded by its session instead (lend_may_run).
class op_guard
{
      public:
	op_guard(int kind, int id = 0, double extra_s = 0);
	~op_guard();
	op_guard(const op_guard &) = delete;
	op_guard &operator=(const op_guard &) = delete;
	// The operation waits without a bound from now on (a fetch waiting
	// for records; the sync that unblocks it is bounded).
	void unbounded();

      private:
	int slot_;
};

// Starts the watcher thread (a host thread). On a hang it prints the
// operation, every task of the platform with its state, the kernel log's
// last lines and the seed, then exits the process with status 3.
void monitor_start(const monitor_config &cfg);
void monitor_stop();

// ---- the kernel log ----

// Error-level lines that the workload provokes on purpose, by pattern; any
// other error line fails the run.
struct klog_tally {
	std::map<std::string, long> explained; // reason -> lines
	std::vector<std::string> unexplained;  // the first few
	long unexplained_count = 0;
	long lost = 0; // records that left the ring before they were read
	long lines = 0;
};

// Reads the records logged since the last call and sorts their error lines.
// Thread safe.
void klog_scan(klog_tally *t, std::mutex *mu);
// From now on the lines an injected fault provokes are explained too (call
// before the first fault is armed). Thread safe.
void klog_explain_faults(void);
// The last n records of the ring, one line each.
std::vector<std::string> klog_tail(long n);

} // namespace soak
