// Failure sweeps over whole driver operations: each operation of a table is
// run once per failure point on a freshly loaded module and session, with
// the nth allocation or the nth I/O of one kind failing, until a run in
// which the failure no longer fires. Every point is checked the same way:
// the action returned within a bound, the command's result is its success
// or its failure, the session is either valid with an exact image or
// invalid with a reason the agent's reads are told of (a log line says
// why), and after the unload nothing is left.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/driver/origin.h"

// Chunks the operations use, and the part of the image every point compares.
#define SWEEP_CHUNK 9
#define SWEEP_CHUNK2 10
#define SWEEP_IMAGE_FIRST 8
#define SWEEP_IMAGE_CHUNKS 8

// How a point fails: one allocation, or one origin or backing-file I/O.
enum sweep_kind {
	SWEEP_ALLOC,	     // the nth allocation (of the action's thread, or of any task)
	SWEEP_ALLOC_RETRY,   // the nth and the next, so that an immediate retry fails too
	SWEEP_ORIGIN_READ,   // the nth origin read request
	SWEEP_ORIGIN_WRITE,  // the nth origin write request
	SWEEP_BACKING_READ,  // the nth read of a backing file
	SWEEP_BACKING_WRITE, // the nth write of a backing file
	SWEEP_SHORT_WRITE,   // backing-file transfers cut short past (n-1) * 32 KiB
	SWEEP_BACKING_FULL,  // the backing file system full past (n-1) * 32 KiB written
};
const char *sweep_kind_name(enum sweep_kind kind);

// What one point of an operation had and did.
struct sweep_point {
	enum sweep_kind kind = SWEEP_ALLOC;
	int id = -1; // the session, -1 when none
	struct cow_session *cs = nullptr;
	std::vector<unsigned char> expect; // the image the session must show while valid
	long ret = 0;			   // the action's result
	int err = 0;			   // errno when ret is -1
	bool session_gone = false;	   // the action ended the session (stop, unload)
	bool unloaded = false;		   // the action unloaded the module
	std::string note;		   // the action's own outcome, added to the summary
};

class SweepTest;
struct bg_run;

struct sweep_op {
	const char *name;
	// Runs before injection is armed: starts, lends, writes.
	std::function<void(SweepTest &, sweep_point &)> setup;
	// The operation; calls arm() in the thread whose allocations are to
	// fail (for any-task operations, right before the operation starts).
	std::function<void(SweepTest &, sweep_point &, const std::function<void()> &arm)> action;
	// Its own checks once the action returned (result, log lines).
	std::function<void(SweepTest &, sweep_point &, bool fired)> check;
	bool any_task = false;	    // allocations of every task count (lent threads, stops)
	bool lend_in_setup = false; // the setup lends: file rules are armed before it
};

class SweepTest : public OriginTest
{
      protected:
	SweepTest() : OriginTest({"sdf", 80, "orbagent"}, origin_shape{8192}) {}
	void SetUp() override;

      public:
	// Sweeps op with failures of kind; prints its line and returns the
	// points swept (the run without a firing failure not counted).
	long sweep(const sweep_op &op, enum sweep_kind kind, long max_points = 400);

	// Helpers for the operations' tables.
	// The oracle's bytes of the compared part of the image of the last start.
	std::vector<unsigned char> oracle_window();
	// Starts a session (mode) and, with lend, lends one I/O thread; fills p.
	void start_point(sweep_point &p, int mode, bool lend_one);
	// 4096 bytes of the snapshot device at off, moved in a thread of the
	// agent (named orbagent: the agent that is told of an invalid session),
	// with arm run first in that thread.
	user_io snap_page(sweep_point &p, bool write, long long off, std::vector<unsigned char> &buf,
			  const std::function<void()> &arm = nullptr);
	// Runs fn in a new thread of the agent; false when it did not return
	// within the bound (a hang).
	bool run_bounded(const std::function<void()> &fn, int timeout_ms = 30000);
	// The same, started and waited for apart; wait_async joins and frees.
	struct bg_run *start_async(const std::function<void()> &fn);
	bool wait_async(struct bg_run *b, int timeout_ms = 30000);
	// Joins and forgets the lenders (they return once their session drained).
	void reap_lenders();
	// A 4096-byte origin write over chunk, parked after its in-flight record
	// was made and before its copy; release_write lets it go and waits.
	void park_write(int chunk);
	bool release_write(sweep_point &p);
	struct bg_run *parked_ = nullptr;
	long parked_ret_ = 0;

	// The origin disk's own request function.
	make_request_fn *own_mrf() const { return own_mrf_; }
	make_request_fn *own_mrf_ = nullptr;
};

// The operations every sweep goes over.
std::vector<sweep_op> sweep_operations();
// A test name for the operation at info.param (its name, letters and digits kept).
std::string sweep_op_test_name(const ::testing::TestParamInfo<size_t> &info);

// The reasons a session may be invalidated with.
extern const std::set<std::string> kSweepReasons;
