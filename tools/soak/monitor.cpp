// trn_soak: operation bounds, the hang report and the kernel log's error lines.
#include "tools/soak/monitor.h"

#include <atomic>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/printk.h"
#include "platform/sched.h"

namespace soak
{

// Times the soak's operations and sorts the kernel log's error lines. An op_guard publishes its
// operation in a slot of a fixed table, and a watcher thread scans the table about every 200 ms
// and ends the process when one overruns. The slots are shared through atomics, but the
// configuration is plain data, so monitor_start has to come before the first guard. Log scanning
// is separate: it remembers the last sequence number read, so successive scans continue where the
// previous one ended.
std::atomic<long> op_count[OP_NKINDS];

const char *op_name(int kind)
{
	// The strings stand in op_kind order. A kind added to the enum without a name here shifts or
	// leaves a null pointer that op_name would return.
	static const char *const names[OP_NKINDS] = {
	    "start (38)",	"stop (22)",	 "no-thread shutdown (41)",
	    "thread wait (40)", "lend (39)",	 "fetch (29/42)",
	    "record sync",	"unblock (30)",	 "error cts (36)",
	    "list locks (31)",	"queries",	 "unload (35)",
	    "snapshot open",	"snapshot read", "snapshot write",
	    "snapshot close",	"raw write",	 "file write",
	    "file fsync"};
	return kind >= 0 && kind < OP_NKINDS ? names[kind] : "?";
}

namespace
{

const int max_slots = 1024;

// used marks ownership and kind marks activity: an owned slot with kind -1 belongs to a thread
// that is between operations.
struct slot {
	std::atomic<int> kind{-1};
	std::atomic<int> id{0};
	std::atomic<long long> started_ns{0};
	std::atomic<long long> deadline_ns{0}; // 0: unbounded
	char thread[32] = {};
	std::atomic<bool> used{false};
};

slot slots[max_slots];
thread_local int tl_slot = -1;
// Copied into a slot when it is claimed, so a name set after the thread's first guard does not
// reach the slot it already owns.
thread_local char tl_name[32] = "?";

monitor_config cfg;
std::atomic<bool> running{false};
std::thread watcher;
std::mutex watch_mu;
std::condition_variable watch_cv;

// The steady clock keeps deadlines unaffected by changes of the wall clock.
long long now_ns()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(
		   std::chrono::steady_clock::now().time_since_epoch())
	    .count();
}

int take_slot()
{
	for (int i = 0; i < max_slots; i++) {
		bool f = false;
		// The plain load skips taken slots cheaply; the exchange decides between threads racing
		// for a free one. A failed exchange overwrites f, hence its reset in each round.
		if (!slots[i].used.load() && slots[i].used.compare_exchange_strong(f, true)) {
			snprintf(slots[i].thread, sizeof(slots[i].thread), "%s", tl_name);
			return i;
		}
	}
	return -1;
}

void print_task(const char *line, void *)
{
	fprintf(stderr, "  %s\n", line);
}

// Runs on the watcher thread while the other threads carry on, so the listed operations are a
// moving picture and not one consistent moment.
[[noreturn]] void hang(int i, double secs)
{
	slot &s = slots[i];
	fprintf(
	    stderr,
	    "\ntrn_soak: HANG: %s of thread %s (session %d) has run for %.1f s (bound %.1f s); seed %llu\n",
	    op_name(s.kind.load()), s.thread, s.id.load(), secs, cfg.bound_s, (unsigned long long)cfg.seed);
	fprintf(stderr, "operations in progress:\n");
	long long now = now_ns();
	for (int k = 0; k < max_slots; k++) {
		if (!slots[k].used.load() || slots[k].kind.load() < 0)
			continue;
		fprintf(stderr, "  %-15s %-24s session %3d for %.2f s\n", slots[k].thread,
			op_name(slots[k].kind.load()), slots[k].id.load(),
			(double)(now - slots[k].started_ns.load()) / 1e9);
	}
	fprintf(stderr, "tasks:\n");
	plat_tasks_describe(print_task, nullptr);
	fprintf(stderr, "kernel log (last lines):\n");
	for (const auto &l : klog_tail(150))
		fprintf(stderr, "  %s\n", l.c_str());
	if (cfg.on_hang)
		cfg.on_hang();
	fprintf(stderr, "trn_soak: FAILED (hang), seed %llu\n", (unsigned long long)cfg.seed);
	fflush(stderr);
	fflush(stdout);
	// Leaves without destructors or joins, which could wait forever on the stuck thread. _exit
	// does not flush stdio either, hence the explicit flushes before it.
	_exit(3);
}

void watch()
{
	std::unique_lock<std::mutex> lk(watch_mu);
	while (running.load()) {
		// There is no predicate because an early wake only causes an extra scan. If monitor_stop's
		// notification comes just before the wait, the timeout still ends the loop.
		watch_cv.wait_for(lk, std::chrono::milliseconds(200));
		long long now = now_ns();
		for (int i = 0; i < max_slots; i++) {
			slot &s = slots[i];
			if (!s.used.load())
				continue;
			int kind = s.kind.load();
			if (kind < 0)
				continue;
			long long started = s.started_ns.load();
			double secs = (double)(now - started) / 1e9;
			// A lend normally lasts as long as its session, so its deadline is ignored. With a
			// bound of 60 s it counts as hung only when lend_may_run denies it and it has itself
			// run for more than 60 s.
			if (kind == OP_LEND) {
				if (cfg.lend_may_run && !cfg.lend_may_run(s.id.load(), cfg.bound_s) &&
				    secs > cfg.bound_s && s.kind.load() == OP_LEND &&
				    s.started_ns.load() == started)
					hang(i, secs);
				continue;
			}
			long long dl = s.deadline_ns.load();
			// Kind and start time are read again because the slot may have passed to another
			// operation since the first reads; a mismatch means the overdue one has finished.
			if (dl && now > dl && s.kind.load() == kind && s.started_ns.load() == started)
				hang(i, secs);
		}
	}
}

} // namespace

void monitor_thread_name(const char *name)
{
	snprintf(tl_name, sizeof(tl_name), "%s", name);
}

op_guard::op_guard(int kind, int id, double extra_s)
{
	// Counted at the beginning, so the totals include operations still in progress, and those that
	// get no slot.
	op_count[kind]++;
	if (tl_slot < 0)
		tl_slot = take_slot();
	// Nested operations of one thread (a sync inside a start) keep the outer slot.
	slot_ = tl_slot >= 0 && slots[tl_slot].kind.load() < 0 ? tl_slot : take_slot();
	// With the table full the operation still runs, only without a bound or a place in the hang
	// report.
	if (slot_ < 0)
		return;
	slot &s = slots[slot_];
	long long now = now_ns();
	s.id = id;
	s.started_ns = now;
	// With a bound of 60 s and extra_s of 4, the deadline is 64 s from now.
	s.deadline_ns = now + (long long)((cfg.bound_s + extra_s) * 1e9);
	// Written last: the watcher skips negative kinds, so by the time it sees this one, the id,
	// start and deadline are already in place.
	s.kind = kind;
}

op_guard::~op_guard()
{
	if (slot_ < 0)
		return;
	// Cleared before the slot is given up; in the other order a new owner's kind could be
	// overwritten. The thread's own slot stays claimed for its next operation, and only an extra
	// one for nesting is returned.
	slots[slot_].kind = -1;
	if (slot_ != tl_slot)
		slots[slot_].used = false;
}

void op_guard::unbounded()
{
	// The kind stays set, so a hang report still lists the operation.
	if (slot_ >= 0)
		slots[slot_].deadline_ns = 0;
}

void monitor_start(const monitor_config &c)
{
	cfg = c;
	// Must be true before the thread starts, or watch would return at once.
	running = true;
	watcher = std::thread(watch);
}

void monitor_stop()
{
	running = false;
	watch_cv.notify_all();
	if (watcher.joinable())
		watcher.join();
}

// ---- the kernel log ----

namespace
{

// Error lines the workload provokes, and why.
struct pattern {
	// Matched as a case-sensitive substring. The reason is the key of the tally, so needles that
	// share one are counted together.
	const char *needle;
	const char *reason;
};

const pattern explained[] = {
    {"Backing thread for session", "40 on a session whose threads came late or never"},
    {"had no threads running, shutting down!", "41 on a session without threads"},
    {"Can not stop mounted trn session", "stop while an ordinary process held the snapshot device"},
    {"started new thread without a session", "a lend that came after its session ended"},
    {"-- listing trn debug info --", "31 listing"},
    {"trn_watchdog: total_cow_pages", "31 listing"},
    {"trn_watchdog: io_thread[", "31 listing"},
    {"found rbwl in locks on session", "31 listing during snapshot reads"},
    {"found rbwl in locked on session", "31 listing during snapshot reads"},
    // A bounded try lasts 6 s of platform time, a fraction of a real second
    // on the soak's clock: a lock held that long under load is no fault (a
    // hang is caught by the operation bounds).
    {"LOCKED(", "watchdog try outlasted on the scaled clock"},
    {"could not get write_list_lock for chunk", "watchdog try outlasted on the scaled clock"},
    {"trn_watchdog: could not get session_list_lock", "watchdog try outlasted on the scaled clock"},
    // Snapshot handles that outlive their device (holders at unload,
    // readers racing stops).
    {"IO on virtual device without clone!", "I/O on a handle whose snapshot device is gone"},
    {"Close without clone!", "close of a handle whose snapshot device is gone"},
    {"close without disk!", "close of a handle whose snapshot device is gone"},
};

// Error lines an injected fault provokes: a raw writer's failed allocation
// (its session node, chunk list, in-flight or copied-chunk record, copy
// pages or bio, change record) or a failed backing-file write.
const pattern fault_explained[] = {
    {"Could not allocate", "an injected allocation failure"},
    {"could not allocate", "an injected allocation failure"},
    {"failed to allocate page after", "an injected allocation failure"},
    {"could not create affected chunks list", "an injected allocation failure"},
    {"could not copy chunk", "an injected allocation failure"},
    {"could not read chunk", "an injected allocation failure"},
    {"An IO error occurred while writing to file", "an injected backing-file write failure"},
    {"An error occurred while writing to file", "an injected backing-file write failure"},
    {"Error while doing IO on file!", "an injected backing-file write failure"},
    {"Didsabling trn session", "an injected backing-file write failure"},
    {"An error occurred while writing to backing buffer!", "an injected backing-file write failure"},
    {"An error occurred while reading from backing buffer!", "an injected backing-file write failure"},
};

// Goes from false to true once and is not reset, since lines from a fault may be read after the
// fault has been cleared.
std::atomic<bool> faults_injected{false};

// Shared by all calls of klog_scan whatever tally they pass, and guarded only by the caller's
// mutex, so every caller must pass the same one.
u64 last_seq = 0;

std::string trim(const char *t)
{
	std::string s = t;
	while (!s.empty() && s.back() == '\n')
		s.pop_back();
	return s;
}

} // namespace

void klog_explain_faults(void)
{
	faults_injected = true;
}

void klog_scan(klog_tally *t, std::mutex *mu)
{
	std::lock_guard<std::mutex> g(*mu);
	klog_record rec;
	long n = klog_count();
	if (n == 0 || !klog_get(0, &rec))
		return;
	u64 oldest = rec.seq;
	// Records have dropped out of the ring unread. With last_seq 10 and oldest 15, records 11 to
	// 14 are lost: 15 - 10 - 1 = 4, and last_seq moves to 14.
	if (last_seq + 1 < oldest) {
		t->lost += (long)(oldest - last_seq - 1);
		last_seq = oldest - 1;
	}
	// Turns a sequence number into a ring index: with last_seq 20 and oldest 15 the scan starts at
	// index 6, which is record 21.
	for (long i = (long)(last_seq + 1 - oldest); i < n; i++) {
		if (!klog_get(i, &rec))
			break;
		if (rec.seq <= last_seq)
			continue;
		last_seq = rec.seq;
		t->lines++;
		// Lower levels are more severe, so warnings and below count only as lines.
		if (rec.level > LOGLEVEL_ERR)
			continue;
		// The standing patterns are tried first; the fault patterns apply only if none matched and
		// faults have been announced. Otherwise the same text counts as unexplained.
		const char *why = nullptr;
		for (const auto &p : explained)
			if (strstr(rec.text, p.needle)) {
				why = p.reason;
				break;
			}
		for (const auto &p : fault_explained)
			if (!why && faults_injected.load() && strstr(rec.text, p.needle))
				why = p.reason;
		if (why) {
			t->explained[why]++;
		} else {
			t->unexplained_count++;
			// Only the first 40 texts are kept, while the count goes on.
			if (t->unexplained.size() < 40)
				t->unexplained.push_back(trim(rec.text));
		}
	}
}

std::vector<std::string> klog_tail(long n)
{
	std::vector<std::string> out;
	long c = klog_count();
	klog_record rec;
	// With 500 records and n of 150 this starts at index 350; with fewer than n it starts at 0.
	for (long i = c > n ? c - n : 0; i < c; i++)
		if (klog_get(i, &rec))
			out.push_back("<" + std::to_string(rec.level) + ">" + trim(rec.text));
	return out;
}

} // namespace soak
