/*
 * Checks how the driver copes with failure by failing the n-th allocation, disk transfer or
 * backing-file step of one operation, for n = 1, 2, 3 and on, until a run passes in which nothing
 * failed. For each point sweep loads the module, runs the operation's setup, lets its action arm
 * the failure next to the step under test, waits for lent threads, disarms and calls its check. It
 * then judges the session, its image, its backing files and leaks. A sweep_point carries the id,
 * expected image and result between the callbacks. The module is loaded again at the end because
 * TearDown unloads it.
 */
#include "tests/support/driver/sweep.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include "control/session_ctl.h"
#include "control/trn.h"
#include "fileio/fc.h"
#include "fileio/runio.h"
#include "platform/hold.h"
#include "platform/module.h"
#include "platform/syscalls.h"
#include "session/session.h"
#include "tests/support/task_util.h"

// sweep looks up a failed session's text here by exact match, so a reason the driver gains must be
// added or its points fail.
const std::set<std::string> kSweepReasons = {
    "OUT OF MEMORY", "COPY CHUNK ERROR",   "NO COPY",	 "NO CHUNK", "GET QUEUE ERROR", "FILE IO ERROR",
    "FILE ERROR",    "USER QUOTA REACHED", "NO THREADS",
};

const char *sweep_kind_name(enum sweep_kind kind)
{
	switch (kind) {
	case SWEEP_ALLOC:
		return "alloc";
	case SWEEP_ALLOC_RETRY:
		return "alloc+retry";
	case SWEEP_ORIGIN_READ:
		return "origin-read";
	case SWEEP_ORIGIN_WRITE:
		return "origin-write";
	case SWEEP_BACKING_READ:
		return "backing-read";
	case SWEEP_BACKING_WRITE:
		return "backing-write";
	case SWEEP_SHORT_WRITE:
		return "backing-short-write";
	case SWEEP_BACKING_FULL:
		return "backing-full";
	}
	return "?";
}

void SweepTest::SetUp()
{
	OriginTest::SetUp();
	// An ASSERT leaves only the function it stands in, so each caller has to ask whether the step
	// before it failed.
	if (HasFatalFailure())
		return;
	make_origin();
	if (HasFatalFailure())
		return;
	// Saved before the first session exists, so a refused start can be checked for having put the
	// disk's request function back.
	own_mrf_ = memdisk_disk(md_)->queue->make_request_fn;
	// Contents of their own in the chunks the operations use, so that a chunk
	// read from the wrong place shows.
	for (int c = SWEEP_IMAGE_FIRST; c < SWEEP_IMAGE_FIRST + SWEEP_IMAGE_CHUNKS; c++)
		for (int s = 0; s < ORIGIN_T_CHUNK_SECTORS; s += 8)
			ASSERT_EQ(write_part((sector_t)c * ORIGIN_T_CHUNK_SECTORS + s, 4096,
					     (unsigned char)(c * 16 + s)),
				  0);
}

std::vector<unsigned char> SweepTest::oracle_window()
{
	// Takes the newest start's image, so at least one start must have succeeded. Byte 0 of the
	// result is the start of chunk SWEEP_IMAGE_FIRST.
	return oracle_bytes((long long)SWEEP_IMAGE_FIRST * ORIGIN_T_CHUNK,
			    (size_t)SWEEP_IMAGE_CHUNKS * ORIGIN_T_CHUNK, (int)oracles_.size() - 1);
}

void SweepTest::start_point(sweep_point &p, int mode, bool lend_one)
{
	p.id = start_session(mode);
	ASSERT_GE(p.id, 1) << klog_dump();
	p.cs = session(p.id);
	ASSERT_NE(p.cs, nullptr);
	// The expected image is fixed at the start, before the operation writes anything;
	// snapshot_page_op updates it for writes to the snapshot itself.
	p.expect = oracle_window();
	if (lend_one) {
		// A lend that is already done was refused or ended early, and the operation would then run
		// without its I/O thread.
		lender *l = lend(p.id);
		ASSERT_FALSE(l->done.load()) << "lend returned " << l->result.load();
	}
}

// One operation running in a thread of the agent. It lives on the heap because the thread outlasts
// start_async, and wait_async frees it after the join.
struct bg_run {
	task_body body;
	std::function<void()> fn;
	std::atomic<bool> done{false};
	struct plat_thread *thread = nullptr;
};

struct bg_run *SweepTest::start_async(const std::function<void()> &fn)
{
	auto *b = new bg_run;
	b->fn = fn;
	b->body.fn = [b] {
		b->fn();
		b->done = true;
	};
	b->thread = start_thread(agent_, &b->body, "orbagent");
	return b;
}

bool SweepTest::wait_async(struct bg_run *b, int timeout_ms)
{
	// Polls the flag before joining, because a join has no time limit and a hung operation would
	// block the whole run instead of failing it.
	if (!wait_until_true([&] { return b->done.load(); }, timeout_ms)) {
		ADD_FAILURE() << "hang: the operation did not return within " << timeout_ms << " ms\n"
			      << klog_dump();
		return false; // the thread and its record are left: the test cannot go on
	}
	plat_thread_join(b->thread);
	delete b;
	return true;
}

bool SweepTest::run_bounded(const std::function<void()> &fn, int timeout_ms)
{
	return wait_async(start_async(fn), timeout_ms);
}

void SweepTest::park_write(int chunk)
{
	// The hold is armed before the thread starts, or the write could pass the point unheld. Sector
	// 16 of the chunk is byte 8192, the page snapshot_page_op moves, so new origin data leaking
	// into the snapshot would show there.
	hold_arm("cow.copy.before_copies");
	parked_ = start_async([this, chunk] {
		parked_ret_ = write_part((sector_t)chunk * ORIGIN_T_CHUNK_SECTORS + 16, 4096, 0x5a);
	});
	ASSERT_TRUE(hold_wait("cow.copy.before_copies"));
}

bool SweepTest::release_write(sweep_point &p)
{
	hold_release("cow.copy.before_copies");
	bool ok = wait_async(parked_);
	parked_ = nullptr;
	// When origin writes are swept, the failed transfer may be this very write, so its status is
	// not judged.
	if (p.kind != SWEEP_ORIGIN_WRITE) {
		EXPECT_EQ(parked_ret_, 0) << "the parked origin write";
	}
	return ok;
}

user_io SweepTest::snap_page(sweep_point &p, bool write, long long off, std::vector<unsigned char> &buf,
			     const std::function<void()> &arm)
{
	user_io r;
	// -3 remains if the thread never reaches the call, which keeps that case apart from a failed
	// open (-2) and a failed transfer (-1).
	r.ret = -3;
	run_bounded([&] {
		std::string path = "/dev/trn" + std::to_string(p.id);
		int fd = sys_open(path.c_str(), O_RDWR);
		if (fd < 0) {
			r.ret = -2;
			r.err = errno;
			return;
		}
		void *u = sys_user_alloc(buf.size());
		// Copied in for reads as well, so bytes the driver does not deliver keep the caller's
		// filler and show up in the comparison.
		memcpy(u, buf.data(), buf.size());
		// Armed after the open and the buffer allocation, and in the thread that makes the
		// request: a failure limited to the current task then hits the request itself.
		if (arm)
			arm();
		errno = 0;
		r.ret = write ? sys_pwrite(fd, u, buf.size(), off) : sys_pread(fd, u, buf.size(), off);
		r.err = r.ret < 0 ? errno : 0;
		if (!write)
			memcpy(buf.data(), u, buf.size());
		sys_user_free(u);
		sys_close(fd);
	});
	return r;
}

void SweepTest::reap_lenders()
{
	for (lender *l : lenders_) {
		EXPECT_TRUE(wait_returned(l)) << "a lender did not return";
		plat_thread_join(l->thread);
		delete l;
	}
	// Emptied so that TearDown does not join and delete the same lenders again. As there, the
	// sessions must have been stopped first.
	lenders_.clear();
}

namespace
{

bool backing_kind(enum sweep_kind k)
{
	return k == SWEEP_BACKING_READ || k == SWEEP_BACKING_WRITE || k == SWEEP_SHORT_WRITE ||
	       k == SWEEP_BACKING_FULL;
}

struct plat_file_faults file_rule(enum sweep_kind k, long n)
{
	// For the last two kinds the point is a byte position in steps of half a chunk: n = 1 gives 0,
	// n = 2 gives 32768 and n = 3 gives 65536, so both chunk starts and chunk middles are hit.
	struct plat_file_faults f = {-1, -1, 0, 0, 0, 0};
	if (k == SWEEP_BACKING_READ)
		f.fail_nth_read = n;
	else if (k == SWEEP_BACKING_WRITE)
		f.fail_nth_write = n;
	else if (k == SWEEP_SHORT_WRITE)
		f.short_after = (n - 1) * 32768;
	else if (k == SWEEP_BACKING_FULL)
		f.nospace_after = (n - 1) * 32768;
	return f;
}

long origin_errors(struct memdisk *md)
{
	// The count is running, so sweep compares it with a reading taken before the action to tell
	// whether its failure fired.
	struct memdisk_stats st;
	memdisk_get_stats(md, &st);
	return st.errors;
}

} // namespace

long SweepTest::sweep(const sweep_op &op, enum sweep_kind kind, long max_points)
{
	std::map<std::string, long> outcomes;
	long points = 0;
	long calls = -1; // allocations of every task in the last run (the one without a failure)
	bool clean = false;
	// Matches the backing files that lend names t<id>_<n>, but not the s<n> files named by
	// start_session.
	std::string rule_prefix = dir_ + "/t";
	// Each point loads the module afresh.
	EXPECT_EQ(plat_module_unload(THIS_MODULE), 0);
	// A run in which nothing fired means n has passed the last step that can fail, so the sweep is
	// complete; max_points bounds an operation that never gets there.
	for (long n = 1; n <= max_points && !clean; n++) {
		SCOPED_TRACE(std::string(sweep_kind_name(kind)) + " " + op.name + ", point " +
			     std::to_string(n));
		klog_clear();
		// The per-start lists are emptied together so that their indexes stay in step and the
		// point's first start is entry 0 again.
		oracles_.clear();
		started_ids_.clear();
		session_lenders_.clear();
		sessions_.clear();
		// Taken before the module loads, so the comparison after the unload covers whatever the
		// driver, the sessions and the lenders left behind.
		plat_snapshot at_start = plat_take_snapshot();
		EXPECT_EQ(plat_module_load(THIS_MODULE), 0);
		struct plat_file_faults rule = file_rule(kind, n);
		// The lent thread may write during the set-up, so in this case the rule has to be in force
		// before the set-up runs.
		if (backing_kind(kind) && op.lend_in_setup)
			plat_set_file_faults(rule_prefix.c_str(), &rule);
		sweep_point p;
		p.kind = kind;
		// With the lend in the set-up, the backing file's I/O from it on
		// is the operation's.
		long file_hits = plat_file_faults_hit();
		op.setup(*this, p);
		if (HasFatalFailure())
			return -1;
		if (!op.lend_in_setup)
			file_hits = plat_file_faults_hit();
		long disk_errors = origin_errors(md_);
		bool any_task = op.any_task;
		// The action decides when and in which thread this runs. For allocations that matters:
		// unless any_task is set, only the task calling arm is made to fail.
		auto arm = [&, any_task] {
			switch (kind) {
			case SWEEP_ALLOC:
			case SWEEP_ALLOC_RETRY:
				// Starts the count anew, so the number in the summary leaves out the allocations
				// of the set-up.
				plat_reset_alloc_calls();
				plat_fail_only_task(any_task ? (struct task_struct *)nullptr
							     : (struct task_struct *)current);
				plat_fail_nth_alloc(PLAT_ALLOC_ANY, n, kind == SWEEP_ALLOC ? 1 : 2);
				break;
			case SWEEP_ORIGIN_READ:
				memdisk_fail_nth(md_, n, 1);
				break;
			case SWEEP_ORIGIN_WRITE:
				memdisk_fail_nth(md_, n, 2);
				break;
			default:
				if (!op.lend_in_setup)
					plat_set_file_faults(rule_prefix.c_str(), &rule);
				break;
			}
		};
		op.action(*this, p, arm);
		if (HasFatalFailure())
			return -1;
		// The backing file's work is done by the lent threads after the
		// action: wait for it, still armed, before judging.
		struct cow_session *cs = p.id > 0 && !p.unloaded && !p.session_gone ? session(p.id) : nullptr;
		// Waits only if a thread was attached: without one, copies stay in memory and the session
		// would not drain.
		if (cs && atomic_read(&cs->thread_info->io_threads_started) > 0) {
			EXPECT_TRUE(wait_drained(cs)) << "the lent thread did not drain\n" << klog_dump();
		}
		bool alloc_kind = kind == SWEEP_ALLOC || kind == SWEEP_ALLOC_RETRY;
		// The allocation counts are read here, before the checks below add allocations of their
		// own.
		bool fired = alloc_kind ? plat_failed_allocs() > 0 : false;
		if (alloc_kind)
			calls = plat_alloc_calls(PLAT_ALLOC_ANY);
		// Every kind of failure is disarmed before judging, since the checks read the snapshot and
		// start sessions, and those steps must not be hit.
		plat_fail_clear();
		plat_fail_only_task(nullptr);
		if (kind == SWEEP_ORIGIN_READ || kind == SWEEP_ORIGIN_WRITE)
			memdisk_fail_nth(md_, 0, 0);
		plat_set_file_faults("", nullptr);
		plat_file_faults_end_open();
		if (kind == SWEEP_ORIGIN_READ || kind == SWEEP_ORIGIN_WRITE)
			fired = origin_errors(md_) > disk_errors;
		else if (backing_kind(kind))
			fired = plat_file_faults_hit() > file_hits;
		op.check(*this, p, fired);

		std::string state;
		if (cs) {
			std::string why = error_text(cs);
			// An empty error text means the session claims to be intact, so its whole window must
			// be readable and equal to the expected image. A failed session must instead give a
			// known reason and refuse reads.
			if (why.empty()) {
				state = "valid";
				std::vector<unsigned char> image(p.expect.size());
				user_io r = snap_io("orbagent", p.id, false,
						    (long long)SWEEP_IMAGE_FIRST * ORIGIN_T_CHUNK, image);
				EXPECT_EQ(r.ret, (long)image.size())
				    << "a valid session's image is not readable";
				EXPECT_TRUE(image == p.expect) << "a valid session shows a wrong image";
			} else {
				state = "invalid (" + why + ")";
				EXPECT_TRUE(kSweepReasons.count(why)) << why;
				// A record the snapshot path could not take fails the
				// session with no line of its own; every other reason
				// comes with one.
				if (why != "OUT OF MEMORY") {
					EXPECT_GE(klog_lines(": ERROR: "), 1)
					    << "invalidated without a message";
				}
				// What command 28 tells the agent.
				struct get_string *gs = (struct get_string *)calloc(1, sizeof(*gs));
				gs->id = p.id;
				// The handler is called directly rather than through the control device, so the
				// test takes workLock itself.
				down(&workLock);
				EXPECT_EQ(ioctl_get_session_error(gs), 0);
				up(&workLock);
				EXPECT_EQ(std::string(gs->string), why);
				free(gs);
				std::vector<unsigned char> page(4096);
				user_io r = snap_io("orbagent", p.id, false,
						    (long long)SWEEP_CHUNK * ORIGIN_T_CHUNK, page);
				EXPECT_EQ(r.ret, -1) << "the agent reads an invalid session";
				EXPECT_EQ(r.err, EIO);
			}
		} else {
			state = p.unloaded ? "unloaded" : "no session";
		}
		// Points with the same key are counted together in the summary. A failed read may give
		// "result -1 (Input/output error), invalid (COPY CHUNK ERROR)", an intact one "result
		// 4096, valid".
		std::string key = p.note.empty() ? "result " + std::to_string(p.ret) : p.note;
		if (p.ret == -1 && p.err)
			key += std::string(" (") + strerror(p.err) + ")";
		key += ", " + state;
		if (!fired) {
			clean = true;
			// With position 0, rfind matches only at the start of the text. Without a failure the
			// session must not have been invalidated.
			EXPECT_EQ(state.rfind("invalid", 0), std::string::npos)
			    << "the run without a failure: " << key;
		} else {
			points++;
			outcomes[key]++;
		}

		// Where the valid session's copies lie in its backing files: once
		// the stop has written out the lent threads' staging windows, each
		// slot must hold the chunk as the image showed it.
		struct slot {
			int chunk;
			std::string path;
			unsigned long long at;
		};
		std::vector<slot> slots;
		// Collected while the session still exists, because the stop ends the use of cs. The path
		// is copied since reap_lenders deletes the lenders before the files are compared.
		if (cs && state == "valid" && !session_lenders_.empty()) {
			unsigned long flags;
			spin_lock_irqsave(&cs->chunk_lock, flags);
			for (int c = SWEEP_IMAGE_FIRST; c < SWEEP_IMAGE_FIRST + SWEEP_IMAGE_CHUNKS; c++) {
				struct cow_chunk *cc = get_cow_chunk(&cs->chunk_table, (u64)c);
				if (cc && cc->thread >= 0 &&
				    (size_t)cc->thread < session_lenders_.back().size())
					slots.push_back({c, session_lenders_.back()[(size_t)cc->thread]->path,
							 cc->new_chunk * ORIGIN_T_CHUNK});
			}
			spin_unlock_irqrestore(&cs->chunk_lock, flags);
		}

		// The point's end: stop what is left, unload, and nothing stays.
		plat_set_file_faults("", nullptr);
		// If the action itself unloaded the module, there is no session left to stop and no module
		// to unload a second time.
		if (!p.unloaded) {
			for (size_t i = sessions_.size(); i-- > 0;)
				EXPECT_EQ(stop_session(sessions_[i]), 0);
			EXPECT_EQ(plat_module_unload(THIS_MODULE), 0) << klog_dump();
		}
		sessions_.clear();
		reap_lenders();
		for (const slot &sl : slots) {
			std::vector<unsigned char> got(ORIGIN_T_CHUNK), want(ORIGIN_T_CHUNK);
			// expect begins at chunk SWEEP_IMAGE_FIRST, so that chunk lies at offset 0 and the
			// next one at 65536.
			memcpy(want.data(),
			       p.expect.data() + (size_t)(sl.chunk - SWEEP_IMAGE_FIRST) * ORIGIN_T_CHUNK,
			       ORIGIN_T_CHUNK);
			int fd = open(sl.path.c_str(), O_RDONLY);
			ssize_t n = fd >= 0 ? pread(fd, got.data(), got.size(), (off_t)sl.at) : -1;
			if (fd >= 0)
				close(fd);
			EXPECT_EQ(n, (ssize_t)got.size())
			    << "chunk " << sl.chunk << " missing from " << sl.path;
			EXPECT_TRUE(got == want)
			    << "a valid session's backing file holds a wrong chunk " << sl.chunk;
		}
		char buf[1024];
		// Comes after the unload and the joins, since a loaded module or a live lender would count
		// as a leak. An empty buf means nothing is left over.
		plat_live_wait(&at_start, 5000, buf, sizeof(buf));
		EXPECT_STREQ(buf, "") << "leaked";
		// Stops at the first bad point, so the log printed belongs to that point and later ones do
		// not bury it.
		if (HasFailure()) {
			fprintf(stderr, "%s", klog_dump().c_str());
			break;
		}
	}
	// Running out of points without a clean run is a failure of its own, unless an earlier one
	// already ended the loop.
	EXPECT_TRUE(clean || HasFailure()) << op.name << ": still failing after " << max_points << " points";
	std::ostringstream line;
	line << "sweep " << sweep_kind_name(kind) << " " << op.name << ": " << points << " points";
	const char *sep = ", ";
	// Gives a line such as "sweep alloc start: 12 points, 9 refused, no session; 3 started,
	// valid".
	for (const auto &o : outcomes) {
		line << sep << o.second << " " << o.first;
		sep = "; ";
	}
	if (calls >= 0)
		line << " [run without failure: " << calls << " allocations by all tasks]";
	printf("%s\n", line.str().c_str());
	fflush(stdout);
	// The fixture's end unloads the module.
	EXPECT_EQ(plat_module_load(THIS_MODULE), 0);
	return points;
}

namespace
{

long long chunk_off(int chunk)
{
	return (long long)chunk * ORIGIN_T_CHUNK;
}

// An origin write of 4096 bytes into chunk, in a thread of the agent, arm
// run first; the completion status. Any-task operations pass arm as null.
long origin_write(SweepTest &t, int chunk, unsigned char seed, const std::function<void()> &arm)
{
	long r = -100;
	// Sector 8 puts the write at byte 4096 of the chunk, next to the page at 8192 that
	// snapshot_page_op moves, so the two do not overlap. For chunk 3 that is partition sector 392.
	t.run_bounded(
	    [&] { r = t.write_part((sector_t)chunk * ORIGIN_T_CHUNK_SECTORS + 8, 4096, seed, WRITE, arm); });
	return r;
}

// An origin write's result: 0, unless the origin write itself was failed.
void expect_origin_write(sweep_point &p, long r)
{
	// -EIO is accepted only when origin writes are being failed. In all other kinds the origin's
	// writer must not notice that the snapshot is in trouble.
	if (p.kind == SWEEP_ORIGIN_WRITE && r != 0) {
		EXPECT_EQ(r, -EIO);
	} else {
		EXPECT_EQ(r, 0) << "an origin write failed";
	}
}

// A snapshot page moved at chunk + 8 KiB: the page comes back whole or the
// request fails with EIO; a whole read is the image's, a whole write
// changes the expected image.
void snapshot_page_op(SweepTest &t, sweep_point &p, bool write, int chunk, const std::function<void()> &arm)
{
	long long off = chunk_off(chunk) + 8192;
	// The filler 0xee makes bytes that a read did not deliver differ from the image.
	std::vector<unsigned char> buf =
	    write ? fill_pattern(4096, 0x77) : std::vector<unsigned char>(4096, 0xee);
	user_io r = t.snap_page(p, write, off, buf, arm);
	p.ret = r.ret;
	p.err = r.err;
	if (r.ret == 4096) {
		size_t at = (size_t)(off - chunk_off(SWEEP_IMAGE_FIRST));
		if (write) {
			// The write becomes part of the expected image, so the full comparison in sweep, and
			// the one of the backing files, look for it too.
			memcpy(p.expect.data() + at, buf.data(), 4096);
		} else if (!is_error(p.cs)) {
			// Compared only while the session has no error, because a session that failed in the
			// meantime no longer vouches for its data.
			EXPECT_TRUE(0 == memcmp(buf.data(), p.expect.data() + at, 4096))
			    << "a read returned wrong bytes";
		}
	} else {
		EXPECT_EQ(r.ret, -1);
		EXPECT_EQ(r.err, EIO);
	}
}

// A new session on the origin starts and shows its freeze image over an
// origin write: nothing the point left behind stands in its way.
void expect_restart(SweepTest &t, int mode)
{
	// Uses a point of its own so that the caller's results stay as they were. The session stays
	// listed in sessions_ and is stopped with the rest at the point's end.
	sweep_point q;
	t.start_point(q, mode, false);
	if (::testing::Test::HasFatalFailure())
		return;
	EXPECT_EQ(origin_write(t, SWEEP_CHUNK, 0x43, nullptr), 0);
	std::vector<unsigned char> image(q.expect.size());
	user_io r = t.snap_io("orbagent", q.id, false, chunk_off(SWEEP_IMAGE_FIRST), image);
	EXPECT_EQ(r.ret, (long)image.size());
	EXPECT_TRUE(image == q.expect) << "the next session shows a wrong image";
	EXPECT_EQ(t.error_text(q.cs), "");
}

// The state of the chunk when the snapshot request arrives: not written since the start, its copy
// held back halfway, copied with no thread lent to write it out, or written to the backing file.
enum chunk_path { UNCHANGED, IN_FLIGHT, IN_MEMORY, COPIED };

// Waits until chunk's copy is written out, or the session failed (a set-up
// whose backing-file I/O is swept may fail it).
bool written_or_failed(SweepTest &t, sweep_point &p, int chunk)
{
	return wait_until_true([&] {
		// The flag, not the text: a lent thread may be writing the text.
		return is_error(p.cs) || (t.chunk_copied(p.cs, chunk) && !t.chunk_in_flight(p.cs, chunk));
	});
}

void path_setup(SweepTest &t, sweep_point &p, chunk_path path)
{
	// IN_MEMORY gets no lent thread, which is what keeps its copy from being written out.
	t.start_point(p, USER_SPACE_FILE, path != IN_MEMORY);
	if (::testing::Test::HasFatalFailure())
		return;
	if (path == IN_MEMORY || path == COPIED) {
		ASSERT_EQ(origin_write(t, SWEEP_CHUNK, 0x31, nullptr), 0);
		ASSERT_TRUE(t.chunk_copied(p.cs, SWEEP_CHUNK));
	}
	if (path == COPIED) {
		ASSERT_TRUE(written_or_failed(t, p, SWEEP_CHUNK));
		// A second chunk written after it takes the lent thread's staging
		// window: the chunk is then read back from the file itself.
		ASSERT_EQ(origin_write(t, SWEEP_CHUNK + 2, 0x32, nullptr), 0);
		ASSERT_TRUE(written_or_failed(t, p, SWEEP_CHUNK + 2));
	}
	// The write stays parked when the set-up ends; path_action releases it.
	if (path == IN_FLIGHT)
		t.park_write(SWEEP_CHUNK);
}

void path_action(SweepTest &t, sweep_point &p, chunk_path path, bool write, const std::function<void()> &arm)
{
	int chunk = path == UNCHANGED ? SWEEP_CHUNK2 : SWEEP_CHUNK;
	if (path != IN_FLIGHT) {
		snapshot_page_op(t, p, write, chunk, arm);
		return;
	}
	// The request finds the chunk in flight and waits for its copy.
	struct bg_run *b = t.start_async([&] { snapshot_page_op(t, p, write, chunk, arm); });
	// Only a head start for the request. One that arrives later finds the chunk already copied and
	// must return the same bytes.
	std::this_thread::sleep_for(std::chrono::milliseconds(5));
	// The release has to come before the wait, since the request cannot finish until the parked
	// copy does.
	t.release_write(p);
	t.wait_async(b);
}

sweep_op path_op(const char *name, chunk_path path, bool write)
{
	sweep_op op;
	op.name = name;
	op.lend_in_setup = path != IN_MEMORY;
	// In flight: the parked copy's own allocations fail while the request waits.
	op.any_task = path == IN_FLIGHT;
	// path is captured by value because the callbacks run long after path_op has returned.
	op.setup = [path](SweepTest &t, sweep_point &p) { path_setup(t, p, path); };
	op.action = [path, write](SweepTest &t, sweep_point &p, const std::function<void()> &arm) {
		path_action(t, p, path, write, arm);
	};
	// Empty because snapshot_page_op has already judged the result, and sweep judges the session.
	op.check = [](SweepTest &, sweep_point &, bool) {};
	return op;
}

sweep_op start_op(const char *name, int mode)
{
	sweep_op op;
	op.name = name;
	op.setup = [](SweepTest &, sweep_point &) {};
	op.action = [mode](SweepTest &t, sweep_point &p, const std::function<void()> &arm) {
		t.run_bounded([&] {
			arm();
			p.id = t.start_session(mode);
		});
		p.ret = p.id > 0 ? 0 : -1;
		p.note = p.id > 0 ? "started" : "refused";
		// There was no start_point to fill these in. Without expect, the image comparison in sweep
		// would cover zero bytes.
		if (p.id > 0) {
			p.cs = t.session(p.id);
			p.expect = t.oracle_window();
		}
	};
	op.check = [mode](SweepTest &t, sweep_point &p, bool fired) {
		// sweep examines a started session itself; what follows is for a refused start, which is
		// acceptable only when a failure really fired.
		if (p.id > 0)
			return;
		EXPECT_TRUE(fired);
		EXPECT_GE(klog_lines(": ERROR: "), 1) << "a start refused without a message";
		EXPECT_EQ(ioctl_get_session_list_count(), 0);
		// Nothing of the refused start stays in the way of the origin's writes.
		if (!(mode & CHANGE_TRACKING)) {
			EXPECT_EQ(memdisk_disk(t.md_)->queue->make_request_fn, t.own_mrf())
			    << "the disk stays intercepted after a refused start";
		}
		EXPECT_EQ(origin_write(t, SWEEP_CHUNK, 0x41, nullptr), 0);
		expect_restart(t, mode);
	};
	return op;
}

} // namespace

// The list is built anew on each call, and tests refer to an operation by its index, so the order
// must be the same every time.
std::vector<sweep_op> sweep_operations()
{
	std::vector<sweep_op> ops;
	ops.push_back(start_op("start", USER_SPACE_FILE));
	ops.push_back(start_op("start with change tracking", USER_SPACE_FILE | CHANGE_TRACKING));

	// The first write makes the driver save the chunk; the rewrite meets a chunk saved during the
	// set-up, in a session that also tracks changes.
	for (bool rewrite : {false, true}) {
		sweep_op op;
		op.name = rewrite ? "rewrite" : "first write";
		op.lend_in_setup = true;
		op.setup = [rewrite](SweepTest &t, sweep_point &p) {
			t.start_point(p, USER_SPACE_FILE | (rewrite ? CHANGE_TRACKING : 0), true);
			if (rewrite && !::testing::Test::HasFatalFailure()) {
				ASSERT_EQ(origin_write(t, SWEEP_CHUNK, 0x51, nullptr), 0);
				ASSERT_TRUE(written_or_failed(t, p, SWEEP_CHUNK));
			}
		};
		op.action = [](SweepTest &t, sweep_point &p, const std::function<void()> &arm) {
			p.ret = origin_write(t, SWEEP_CHUNK, 0x52, arm);
		};
		op.check = [](SweepTest &t, sweep_point &p, bool) {
			expect_origin_write(p, p.ret);
			if (p.ret == 0) {
				// Set-up and action use different seeds, 0x51 and 0x52, so a lost rewrite cannot
				// pass for a good one. The offset 4096 is where origin_write puts its page.
				std::vector<unsigned char> want = fill_pattern(4096, 0x52);
				EXPECT_TRUE(t.origin_bytes(chunk_off(SWEEP_CHUNK) + 4096, 4096) == want)
				    << "the write did not reach the origin";
			}
		};
		ops.push_back(op);
	}

	ops.push_back(path_op("read, unchanged chunk", UNCHANGED, false));
	ops.push_back(path_op("read, chunk in flight", IN_FLIGHT, false));
	ops.push_back(path_op("read, chunk in memory", IN_MEMORY, false));
	ops.push_back(path_op("read, copied chunk", COPIED, false));
	ops.push_back(path_op("write, unchanged chunk", UNCHANGED, true));
	ops.push_back(path_op("write, chunk in flight", IN_FLIGHT, true));
	ops.push_back(path_op("write, chunk in memory", IN_MEMORY, true));
	ops.push_back(path_op("write, copied chunk", COPIED, true));

	{
		// Two chunks wait in memory; the lend attaches and writes them out.
		sweep_op op;
		op.name = "lend and its service";
		// The copies are written out by the lent thread, not by the one that calls arm, so the
		// failure must not be tied to one task.
		op.any_task = true;
		op.setup = [](SweepTest &t, sweep_point &p) {
			t.start_point(p, USER_SPACE_FILE, false);
			if (::testing::Test::HasFatalFailure())
				return;
			ASSERT_EQ(origin_write(t, SWEEP_CHUNK, 0x61, nullptr), 0);
			ASSERT_EQ(origin_write(t, SWEEP_CHUNK2, 0x62, nullptr), 0);
		};
		op.action = [](SweepTest &t, sweep_point &p, const std::function<void()> &arm) {
			arm();
			lender *l = t.lend(p.id);
			// lend returns once the thread has attached or its command has ended, so done at this
			// moment means the lend did not last.
			p.note = l->done ? "lend refused" : "lent";
			p.ret = l->done ? l->result.load() : 0;
		};
		op.check = [](SweepTest &t, sweep_point &p, bool) {
			if (p.note == "lend refused") {
				EXPECT_GE(klog_lines(": ERROR: "), 1) << "a lend refused without a message";
			}
		};
		ops.push_back(op);
	}
	{
		sweep_op op;
		op.name = "change-record fetch";
		op.lend_in_setup = true;
		op.setup = [](SweepTest &t, sweep_point &p) {
			t.start_point(p, USER_SPACE_FILE | CHANGE_TRACKING, true);
			if (::testing::Test::HasFatalFailure())
				return;
			ASSERT_EQ(origin_write(t, SWEEP_CHUNK, 0x71, nullptr), 0);
			ASSERT_EQ(origin_write(t, SWEEP_CHUNK2, 0x72, nullptr), 0);
		};
		op.action = [](SweepTest &t, sweep_point &p, const std::function<void()> &arm) {
			t.run_bounded([&] {
				// The open and the user buffers come before arm, so the failure falls on the fetch
				// and not on its preparation.
				int fd = sys_open(TRN_CTL_PATH, O_RDWR);
				ASSERT_GE(fd, 0);
				const int cap = 16;
				auto *crr = (change_recrod_request_v2 *)sys_user_alloc(
				    sizeof(change_recrod_request_v2));
				auto *arr = (change_record_usr_v2 *)sys_user_alloc(
				    cap * sizeof(change_record_usr_v2));
				// As many as the set-up queued: the fetch does not wait.
				*crr = {2, -1, -1, arr};
				arm();
				errno = 0;
				p.ret = sys_ioctl(fd, IOCTL_GET_CHANGED_RECORDS_V2, (unsigned long)crr);
				p.err = p.ret == -1 ? errno : 0;
				if (p.ret >= 0) {
					EXPECT_LE(p.ret, cap);
					p.note = "fetched " + std::to_string(p.ret) + ", tracking " +
						 std::to_string(crr->tracking);
				}
				sys_user_free(arr);
				sys_user_free(crr);
				sys_close(fd);
			});
		};
		op.check = [](SweepTest &, sweep_point &p, bool) {
			EXPECT_GE(p.ret, -1);
			if (p.ret == -1) {
				EXPECT_GE(klog_lines(": ERROR: "), 1) << "a fetch failed without a message";
			} else {
				// The set-up wrote to two chunks, so a fetch that succeeds must deliver exactly
				// two records.
				EXPECT_EQ(p.ret, 2);
			}
		};
		ops.push_back(op);
	}
	{
		// A stop with one chunk written out and one still in memory.
		sweep_op op;
		op.name = "stop";
		op.any_task = true;
		op.lend_in_setup = true;
		op.setup = [](SweepTest &t, sweep_point &p) {
			t.start_point(p, USER_SPACE_FILE, true);
			if (::testing::Test::HasFatalFailure())
				return;
			ASSERT_EQ(origin_write(t, SWEEP_CHUNK, 0x81, nullptr), 0);
			// Waiting here ensures that the first chunk is out, or the session has failed, before
			// the second write adds its work.
			ASSERT_TRUE(written_or_failed(t, p, SWEEP_CHUNK));
			ASSERT_EQ(origin_write(t, SWEEP_CHUNK2, 0x82, nullptr), 0);
		};
		op.action = [](SweepTest &t, sweep_point &p, const std::function<void()> &arm) {
			t.run_bounded([&] {
				arm();
				p.ret = t.stop_session(p.id);
			});
			// Tells sweep not to look the session up again; after a failed stop it is still
			// examined.
			p.session_gone = p.ret == 0;
		};
		op.check = [](SweepTest &t, sweep_point &p, bool) {
			// A stop has to succeed even with a failure injected, and the origin must then accept
			// a new session.
			EXPECT_EQ(p.ret, 0) << "a stop failed";
			if (p.ret == 0) {
				EXPECT_EQ(t.session(p.id), nullptr);
				expect_restart(t, USER_SPACE_FILE);
			}
		};
		ops.push_back(op);
	}
	for (bool module_exit : {false, true}) {
		// A change-tracking session with work in memory and written out.
		sweep_op op;
		op.name = module_exit ? "module unload" : "unload command";
		op.any_task = true;
		op.lend_in_setup = true;
		op.setup = [](SweepTest &t, sweep_point &p) {
			t.start_point(p, USER_SPACE_FILE | CHANGE_TRACKING, true);
			if (::testing::Test::HasFatalFailure())
				return;
			ASSERT_EQ(origin_write(t, SWEEP_CHUNK, 0x91, nullptr), 0);
			ASSERT_TRUE(written_or_failed(t, p, SWEEP_CHUNK));
			ASSERT_EQ(origin_write(t, SWEEP_CHUNK2, 0x92, nullptr), 0);
		};
		op.action = [module_exit](SweepTest &t, sweep_point &p, const std::function<void()> &arm) {
			t.run_bounded([&] {
				arm();
				if (module_exit) {
					p.ret = plat_module_unload(THIS_MODULE);
					return;
				}
				int fd = sys_open(TRN_CTL_PATH, O_RDWR);
				ASSERT_GE(fd, 0);
				void *u = sys_user_alloc(4096);
				memset(u, 0, 4096);
				errno = 0;
				p.ret = sys_ioctl(fd, IOCTL_UNLOAD, (unsigned long)u);
				p.err = p.ret == -1 ? errno : 0;
				sys_user_free(u);
				sys_close(fd);
			});
			p.session_gone = true;
			// Set only when the module really went away. sweep then skips its own unload, and the
			// check makes no further call into the driver.
			p.unloaded = module_exit && p.ret == 0;
			if (p.ret == 0)
				t.sessions_.clear();
		};
		op.check = [](SweepTest &t, sweep_point &p, bool) {
			EXPECT_EQ(p.ret, 0) << "an unload failed";
			if (!p.unloaded) {
				EXPECT_EQ(ioctl_get_session_list_count(), 0);
			}
		};
		ops.push_back(op);
	}
	return ops;
}

std::string sweep_op_test_name(const ::testing::TestParamInfo<size_t> &info)
{
	std::string n = sweep_operations()[info.param].name;
	// Test names may hold only letters, digits and underscores: "read, copied chunk" becomes
	// "read__copied_chunk". The cast is needed because isalnum is undefined for negative char
	// values.
	for (char &c : n)
		if (!isalnum((unsigned char)c))
			c = '_';
	return n;
}
