// Session commands end to end: the agent library over the syscall surface,
// the driver in process, memdisk origins with simplefs mounted.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/changes.h"
#include "control/trn.h"
#include "cow/changes.h"
#include "intercept/mrf.h"
#include "intercept/routing.h"
#include "platform/hold.h"
#include "platform/sched.h"
#include "platform/syscalls.h"
#include "session/registry.h"
#include "session/session.h"
#include "snapshot/clone.h"
#include "tests/integration/session_util.h"
#include "tests/support/task_util.h"

namespace {

// Sends session commands through the control library and checks each from several sides: the
// result and record the caller gets back, the kernel log, and driver state read directly in the
// same process. The tests run from refused starts through a normal start and stop, writes caught
// while interception ends, open snapshot devices, listings, strings and backing files to change
// tracking and failed allocations. Ids are handed out lowest first, so the order of starts within
// a test decides the ids it expects. Where a command must overlap other work, a second thread runs
// it, and holds or reference counts line the two up.
std::string str(const char *s, size_t n) { return std::string(s, strnlen(s, n)); }

// The saved entry of partition partno's disk, or null.
struct saved_mrf *entry_of(dev_t dev)
{
	// The device reference is given back before the return, so the entry pointer may be used just
	// as long as a session or change tracking still maps the disk.
	struct block_device *b = bdget(dev);
	struct saved_mrf *s = b ? find_smrf(b) : nullptr;
	if (b)
		bdput(b);
	return s;
}

}  // namespace

// ---- refusals of the start ----

struct Refusal {
	// Becomes the last part of the test's name, so it must be unique and made of letters and
	// digits.
	const char *name;
	int partno;        // -1: major 121
	int minor_offset;  // added to the partition's minor (a device that does not exist)
	int mode;
	const char *message;
	// Null where the refusal logs no such line; the test then skips that check.
	const char *outcome;  // the command's own line
};

class StartRefusal : public SessionTest, public ::testing::WithParamInterface<Refusal> {};

// Sends one bad start and expects the caller's record, the session counts, the queue's function
// and the entry table to be as they were before it. The cases fail at different stages, so the
// later ones also prove that the work of earlier stages was undone.
TEST_P(StartRefusal, LeavesNothingBehind)
{
	const Refusal &c = GetParam();
	snap_shot_request req = request(c.partno < 0 ? 1 : c.partno, c.mode, "/backup/img");
	if (c.partno < 0)
		req.major = CLONE_MAJOR;
	// ORIGIN_PARTS with an offset of 1 gives minor 16 + 4 + 1 = 21, one past the last partition.
	req.minor += c.minor_offset;
	// A marker: a refused start must leave the caller's id alone, so 77 has to come back.
	req.id = 77;
	trn::result r = ctl_.start(req);
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(r.err, EPERM);
	EXPECT_EQ(klog_lines(c.message), 1) << klog_dump();
	if (c.outcome) {
		EXPECT_EQ(klog_lines(c.outcome), 1) << klog_dump();
	}
	EXPECT_EQ(req.id, 77);
	EXPECT_EQ(req.active_sessions, 0);
	EXPECT_EQ(req.mode & SESSION_STARTED, 0);
	EXPECT_EQ(session_count, 0);
	EXPECT_EQ(get_cow_session_count(), 0);
	EXPECT_EQ(origin_mrf(), own_mrf_);
	// Partitions of one disk share an entry, so looking it up through partition 1 also covers the
	// failures on partitions 3 and 4.
	EXPECT_EQ(entry_of(part_dev(1)), nullptr);
	EXPECT_EQ(atomic_read(&clone_count), 0);
}

// Partition p has minor 16 + p, which gives the numbers in the messages. Partition 4 is not
// mounted and partition 3 refuses to freeze; the last case repeats the freeze failure with change
// tracking asked for, which must not leave the disk intercepted either.
INSTANTIATE_TEST_SUITE_P(
	Cases, StartRefusal,
	::testing::Values(
		Refusal{"SnapshotDevice", -1, 0, USER_SPACE_FILE, "Can not take snapshot of Tarnet Device!", nullptr},
		Refusal{"NoSuchDevice", ORIGIN_PARTS, 1, USER_SPACE_FILE, "could not get block device info for (8,21).",
			"could not create new session for device:(8,21)."},
		Refusal{"Unmounted", 4, 0, USER_SPACE_FILE, "please check that the device (8,20) is mounted!",
			"could not create new session for device:(8,20)."},
		Refusal{"NoUserSpaceFile", 1, 0, 0, "Error: USER_SPACE_FILE was not set!",
			"could not start new session for device:(8,17)."},
		Refusal{"FreezeFails", 3, 0, USER_SPACE_FILE, "could not freeze block device (8,19).",
			"could not start new session for device:(8,19)."},
		Refusal{"FreezeFailsWithTracking", 3, 0, USER_SPACE_FILE | CHANGE_TRACKING,
			"could not freeze block device (8,19).", "could not start new session for device:(8,19)."}),
	[](const ::testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

// Numbers that do not fit the device-number encoding (12-bit major, 20-bit
// minor, neither negative) name no device, whatever they would wrap onto:
// every command that takes a device answers them as it answers a device that
// does not exist.
TEST_F(SessionTest, DeviceNumbersBeyondTheirWidthNameNoDevice)
{
	// The session the wrapped numbers would name: 8:17, and trn1 (121:1).
	ASSERT_EQ(start(1, USER_SPACE_FILE, "/backup/a"), 1);
	// 4096 is 2 to the 12th, so adding or subtracting it leaves the low 12 bits of a major
	// unchanged: 8 + 4096 = 4104 would be cut back to 8.
	const struct {
		int major, minor;
	} numbers[] = {
	    {ORIGIN_MAJOR + 4096, ORIGIN_FIRST_MINOR + 1},	    // wraps onto 8:17
	    {ORIGIN_MAJOR - 4096, ORIGIN_FIRST_MINOR + 1},	    // -4088: the same
	    {ORIGIN_MAJOR - 1, (1 << 20) + ORIGIN_FIRST_MINOR + 1}, // the minor carries into the major: 8:17
	    {CLONE_MAJOR + 4096, 1},				    // wraps onto trn1
	    {ORIGIN_MAJOR, 1 << 20},
	    {ORIGIN_MAJOR, -1},
	    {-1, ORIGIN_FIRST_MINOR + 1},
	};
	// Pairs a command with its own check, so that the loop below can run every command against
	// every number pair.
	struct command {
		const char *name;
		// Sends the command for major:minor and checks its refusal.
		std::function<void(int major, int minor, const std::string &what)> refused;
	};
	const command commands[] = {
	    {"start",
	     [&](int major, int minor, const std::string &what) {
		     // Each case has its own backing path, so the start cannot be refused for a backing
		     // file already in use instead of for its device.
		     snap_shot_request req = request(1, USER_SPACE_FILE, "/backup/" + what);
		     req.major = major;
		     req.minor = minor;
		     req.id = 77;
		     trn::result r = ctl_.start(req);
		     EXPECT_EQ(r.ret, -1) << what;
		     EXPECT_EQ(r.err, EPERM) << what;
		     EXPECT_EQ(req.id, 77) << what;
		     EXPECT_EQ(req.mode & SESSION_STARTED, 0) << what;
		     // A refused start still reports how many sessions run: here the one started at the
		     // top.
		     EXPECT_EQ(req.active_sessions, 1) << what;
		     std::string nums = "(" + std::to_string(major) + "," + std::to_string(minor) + ")";
		     EXPECT_EQ(klog_lines(("could not get block device info for " + nums + ".").c_str()), 1)
			 << what << klog_dump();
		     EXPECT_EQ(klog_lines(("could not create new session for device:" + nums + ".").c_str()),
			       1)
			 << what;
	     }},
	    {"get device",
	     [&](int major, int minor, const std::string &what) {
		     snap_shot_request req = request(1, 0, "");
		     req.major = major;
		     req.minor = minor;
		     req.id = 77;
		     trn::result r = ctl_.get_device(req);
		     EXPECT_EQ(r.ret, -1) << what;
		     // Had the numbers wrapped onto 8:17, the running session's id 1 would be here instead
		     // of the marker.
		     EXPECT_EQ(req.id, 77) << what;
	     }},
	};
	for (const auto &c : commands) {
		for (const auto &n : numbers) {
			std::string what = std::string(c.name) + " " + std::to_string(n.major) + "." +
					   std::to_string(n.minor);
			// Cleared for each case, so that a count of one log line belongs to this command.
			klog_clear();
			c.refused(n.major, n.minor, what);
			EXPECT_EQ(session_count, 1) << what;
			EXPECT_EQ(get_cow_session_count(), 1) << what;
			EXPECT_EQ(atomic_read(&clone_count), 1) << what;
		}
	}
	EXPECT_TRUE(stop(1).ok());
}

// The limit of sixteen holds across partitions: the starts alternate between partitions 1 and 2
// and still use up one common set of ids, 1 to 16. The refused start keeps its id of 99 and
// reports the sixteen that run.
TEST_F(SessionTest, SeventeenthStartIsRefused)
{
	std::vector<int> ids;
	for (int i = 0; i < 16; i++) {
		int id = start(1 + i % 2, USER_SPACE_FILE, "/backup/s" + std::to_string(i));
		ASSERT_EQ(id, i + 1) << klog_dump();
		ids.push_back(id);
	}
	snap_shot_request req = request(1, USER_SPACE_FILE, "/backup/s16");
	req.id = 99;
	trn::result r = ctl_.start(req);
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(req.id, 99);
	EXPECT_EQ(req.active_sessions, 16);
	EXPECT_EQ(klog_lines("Reached max simultaneous snapshots. Can not create new snapshots!"), 1);
	for (int id : ids)
		EXPECT_TRUE(stop(id).ok());
	EXPECT_EQ(session_count, 0);
}

// An unload stops the running session and closes the driver to new ones. A second unload with
// nothing left to stop still succeeds.
TEST_F(SessionTest, StartAfterUnloadIsRefused)
{
	ASSERT_GE(start(1, USER_SPACE_FILE, "/backup/a"), 1);
	EXPECT_TRUE(ctl_.unload().ok());
	EXPECT_EQ(session_count, 0);
	snap_shot_request req = request(1, USER_SPACE_FILE, "/backup/b");
	EXPECT_EQ(ctl_.start(req).ret, -1);
	EXPECT_EQ(klog_lines("Driver is currently not accepting new Tarnet sessions request."), 1);
	EXPECT_TRUE(ctl_.unload().ok());
	EXPECT_EQ(origin_mrf(), own_mrf_);
}

TEST_F(SessionTest, BackingFileInUse)
{
	snap_shot_request first;
	ASSERT_EQ(start(1, USER_SPACE_FILE, "/backup/img", &first), 1);
	// The first start stored its name with the suffix for id 1 added. This request sends that full
	// name, and the name as sent is what collides.
	snap_shot_request req = request(2, USER_SPACE_FILE, "/backup/img.cow_trn1");
	trn::result r = ctl_.start(req);
	EXPECT_EQ(r.ret, -1);
	// This refusal does write the id: -2 tells the caller that the backing file is taken, unlike
	// the other refusals, which leave the id as sent.
	EXPECT_EQ(req.id, -2);
	EXPECT_EQ(req.active_sessions, 1);
	EXPECT_EQ(klog_lines("Backing file `/backup/img.cow_trn1' is already in use by another active session."), 1);
	EXPECT_EQ(get_cow_session_count(), 1);
	// The base name alone is not in use.
	EXPECT_EQ(start(2, USER_SPACE_FILE, "/backup/img"), 2);
}

// Both partitions lie on one disk and share its entry. The start on partition 3 fails at the
// freeze and must give back just its own mapping and reference; taking one more would end the
// interception under session 1.
TEST_F(SessionTest, FailedStartKeepsOtherPartitionIntercepted)
{
	ASSERT_EQ(start(1, USER_SPACE_FILE, "/backup/a"), 1);
	struct saved_mrf *e = entry_of(part_dev(1));
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(start(3, USER_SPACE_FILE, "/backup/b"), -1);
	EXPECT_EQ(atomic_read(&e->mapped), 1);
	EXPECT_EQ(atomic_read(&e->count), 1);
	EXPECT_EQ(origin_mrf(), &cow_request);
	EXPECT_TRUE(stop(1).ok());
	EXPECT_EQ(origin_mrf(), own_mrf_);
}

// ---- a successful start ----

TEST_F(SessionTest, StartReturnsTheSessionRecord)
{
	// The two clock readings bracket the start, so the snapshot time can be checked without
	// knowing it exactly.
	unsigned long before = get_seconds();
	snap_shot_request req;
	// The extra bit 8 has no part in the start; it shows that mode bits the caller sent come back
	// beside SESSION_STARTED.
	ASSERT_EQ(start(2, USER_SPACE_FILE | 8, "/backup/img", &req), 1) << klog_dump();
	unsigned long after = get_seconds();
	EXPECT_EQ(req.mode, USER_SPACE_FILE | 8 | SESSION_STARTED);
	EXPECT_EQ(req.active_sessions, 1);
	EXPECT_GE(req.time, before);
	EXPECT_LE(req.time, after);
	EXPECT_LT(req.nsec_get_freez, 1000000000u);
	EXPECT_LT(req.nsec_froze, 1000000000u);
	// The two times are joined into nanoseconds because the parts cannot be compared alone: 6 s
	// and 100000000 ns is later than 5 s and 900000000 ns although its second part is smaller.
	EXPECT_GE(req.sec_froze * 1000000000ull + req.nsec_froze, req.sec_get_freez * 1000000000ull + req.nsec_get_freez);
	EXPECT_EQ(klog_lines("session started for device:(8,18) with session id: trn1"), 1);

	struct cow_session *cs = session(1);
	ASSERT_NE(cs, nullptr);
	EXPECT_EQ(cs->dev, part_dev(2));
	EXPECT_EQ(cs->major, ORIGIN_MAJOR);
	// The session keeps the first minor of the whole disk, 16, and not the partition's own 18,
	// which is part of dev.
	EXPECT_EQ(cs->first_minor, ORIGIN_FIRST_MINOR);
	// Partition p starts at p times the partition size, so partition 2 starts at 2 * 4096 = sector
	// 8192.
	EXPECT_EQ(cs->part.start_sect, 2u * ORIGIN_PART_SECTS);
	EXPECT_EQ(cs->part.nr_sects, (sector_t)ORIGIN_PART_SECTS);
	EXPECT_EQ(origin_mrf(), &cow_request);

	get_string gs{};
	gs.id = 1;
	EXPECT_TRUE(ctl_.backing_file(gs).ok());
	EXPECT_EQ(str(gs.string, sizeof(gs.string)), "/backup/img.cow_trn1");

	// The snapshot device: trn1 with the origin's capacity.
	int fd = sys_open("/dev/trn1", O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(sys_fsize(fd), (long long)ORIGIN_PART_SECTS * 512);
	EXPECT_EQ(sys_close(fd), 0);
	struct request_queue *q = get_clone_queue(1);
	ASSERT_NE(q, nullptr);
	// Together the limits hold a request on the snapshot device to one segment of one page: 8
	// sectors of 512 bytes are 4096 bytes.
	EXPECT_EQ(q->limits.max_segments, 1);
	EXPECT_EQ(q->limits.max_sectors, 8u);
	EXPECT_EQ(q->limits.max_segment_size, 4096u);
	EXPECT_EQ(q->limits.logical_block_size, 512);

	snap_shot_request out;
	trn::result r = stop(1, &out);
	EXPECT_TRUE(r.ok());
	EXPECT_EQ(out.active_sessions, 0);
	EXPECT_EQ(str(out.backing_file, sizeof(out.backing_file)), "/backup/img.cow_trn1");
	EXPECT_EQ(sys_open("/dev/trn1", O_RDONLY), -1);
	EXPECT_EQ(origin_mrf(), own_mrf_);
	EXPECT_EQ(atomic_read(&clone_count), 0);
}

// An unknown id counts as success, so the caller can tell that nothing was stopped just by the
// record coming back as it was sent.
TEST_F(SessionTest, StopOfUnknownIdChangesNothing)
{
	snap_shot_request out{};
	out.id = 5;
	strcpy(out.backing_file, "as sent");
	trn::result r = ctl_.stop(out);
	EXPECT_TRUE(r.ok());
	EXPECT_STREQ(out.backing_file, "as sent");
}

// Each session adds one to both counters of the shared entry. The disk gets its own function back
// when the last mapping goes, so the first stop must leave cow_request in place.
TEST_F(SessionTest, PartitionsShareOneSavedEntry)
{
	ASSERT_EQ(start(1, USER_SPACE_FILE, "/backup/a"), 1);
	ASSERT_EQ(start(2, USER_SPACE_FILE, "/backup/b"), 2);
	struct saved_mrf *e = entry_of(part_dev(1));
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e, entry_of(part_dev(2)));
	EXPECT_EQ(atomic_read(&e->mapped), 2);
	EXPECT_EQ(atomic_read(&e->count), 2);
	EXPECT_TRUE(stop(1).ok());
	EXPECT_EQ(atomic_read(&e->mapped), 1);
	EXPECT_EQ(origin_mrf(), &cow_request);
	EXPECT_TRUE(stop(2).ok());
	EXPECT_EQ(origin_mrf(), own_mrf_);
	EXPECT_EQ(entry_of(part_dev(1)), nullptr);
}

// Id 1 is freed while 2 still runs, and the next start takes 1 again rather than 3. The suffix of
// the backing file follows the new id.
TEST_F(SessionTest, SnapshotIdsReuseTheLowest)
{
	ASSERT_EQ(start(1, USER_SPACE_FILE, "/backup/a"), 1);
	ASSERT_EQ(start(2, USER_SPACE_FILE, "/backup/b"), 2);
	EXPECT_TRUE(stop(1).ok());
	snap_shot_request req;
	EXPECT_EQ(start(1, USER_SPACE_FILE, "/backup/c", &req), 1);
	get_string gs{};
	gs.id = 1;
	EXPECT_TRUE(ctl_.backing_file(gs).ok());
	EXPECT_STREQ(gs.string, "/backup/c.cow_trn1");
}

// ---- the end of an interception with writes inside it ----

namespace {
// A raw write of one page to the start of /dev/sdb4 that parks at `hold`,
// inside the interception: the block layer has chosen cow_request for it.
struct parked_write {
	const char *hold;
	unsigned char fill;
	// Neither a byte count nor -1, so a write that has not returned cannot be mistaken for one
	// that has.
	std::atomic<ssize_t> result{-100};
	int err = 0;
};
void write_parked(void *arg)
{
	auto *w = static_cast<parked_write *>(arg);
	int fd = sys_open("/dev/sdb4", O_RDWR);
	auto *buf = static_cast<unsigned char *>(sys_user_alloc(4096));
	memset(buf, w->fill, 4096);
	// Armed for this thread alone, and after the open, so that it is the write below that parks
	// and other traffic passes the hold freely.
	hold_arm(w->hold, 0, current);
	ssize_t r = sys_pwrite(fd, buf, 4096, 0);
	// Saved before the close, which could change errno. It is stored ahead of the result, and the
	// test reads both after joining the thread.
	w->err = errno;
	w->result = r;
	sys_close(fd);
	sys_user_free(buf);
}
// The thread that ends the interception gets a control handle of its own; its result is read after
// the join.
struct ending_command {
	trn::control ctl;
	bool unload;
	trn::result r;
};
// Ends the interception by stopping session 1, or by unloading when that session is already
// stopped and change tracking alone keeps the disk intercepted.
void end_interception(void *arg)
{
	auto *c = static_cast<ending_command *>(arg);
	if (c->unload) {
		c->r = c->ctl.unload();
	} else {
		snap_shot_request req{};
		req.id = 1;
		c->r = c->ctl.stop(req);
	}
}
}  // namespace

// A write to another partition that entered the interception before the
// last mapping of the disk went (the stop of the disk's only session, or the
// unload that ends the change tracking keeping the disk intercepted)
// finishes through the saved function and reaches the disk, whether it was
// still looking its entry up or already past that.
TEST_F(SessionTest, WriteInsideTheInterceptionOutlivesItsEnd)
{
	struct ending_case {
		const char *hold;
		bool unload;  // last: no session starts after an unload
	} cases[] = {
	    {"mrf.user.lookup", false},
	    {"intercept.cow_request", false},
	    // Not yet inside: the block layer has read cow_request as the queue's
	    // function and not yet called it.
	    {"blk.dispatch.fn", false},
	    {"intercept.cow_request", true}};
	// Raised before each write, giving 0x51, 0x52 and so on, so that bytes left on the disk by an
	// earlier case cannot pass for this one's.
	unsigned char fill = 0x50;
	for (const auto &e : cases) {
		SCOPED_TRACE(std::string(e.hold) + (e.unload ? ", unload ends change tracking" : ", stop"));
		ASSERT_EQ(start(1, USER_SPACE_FILE | (e.unload ? CHANGE_TRACKING : 0), "/backup/a"), 1);
		// Stopping the session here leaves change tracking as the one mapping of the disk, so the
		// unload below is what removes the last.
		if (e.unload) {
			ASSERT_TRUE(stop(1).ok());
		}
		ASSERT_EQ(origin_mrf(), &cow_request);
		klog_clear();
		parked_write w{e.hold, ++fill};
		struct plat_thread *wt = plat_thread_start(plat_host_process(), write_parked, &w, "rawwriter");
		// The write must be parked before the ending thread starts; otherwise it could be over
		// before the interception ends and the case would test nothing.
		ASSERT_TRUE(hold_wait(e.hold));

		ending_command c{{}, e.unload, {}};
		ASSERT_TRUE(c.ctl.open());
		struct plat_thread *ct =
		    plat_thread_start(plat_host_process(), end_interception, &c, "agentstop");
		// The disk gets its own function back before the write goes on.
		make_request_fn **fn = &memdisk_disk(md_)->queue->make_request_fn;
		// The other thread changes the queue's function, so it is read atomically on each poll.
		auto restored = [&] { return __atomic_load_n(fn, __ATOMIC_ACQUIRE) == own_mrf_; };
		// Not an ASSERT: returning here would leave two threads using w and c after they are gone.
		// On a failure the hold is still released and both threads are joined.
		EXPECT_TRUE(wait_until_true(restored));
		hold_release(e.hold);
		plat_thread_join(wt);
		plat_thread_join(ct);
		c.ctl.close();

		EXPECT_EQ(w.result, 4096) << "errno " << w.err << "\n" << klog_dump();
		EXPECT_TRUE(c.r.ok());
		// Logged when an intercepted write no longer finds its entry, which is what ending the
		// interception too early would cause.
		EXPECT_EQ(klog_lines("could not find MRF."), 0);
		std::vector<unsigned char> disk(4096);
		// Read straight from the disk, at the start of partition 4: sector 4 * 4096 = 16384.
		memdisk_read_direct(md_, 4 * ORIGIN_PART_SECTS, disk.data(), disk.size());
		EXPECT_TRUE(disk == std::vector<unsigned char>(4096, w.fill))
		    << "the write did not reach the disk";
		EXPECT_EQ(entry_of(part_dev(1)), nullptr);
	}
}

// ---- stop with the snapshot device open ----

TEST_F(SessionTest, StopIsRefusedWhileAnOrdinaryProcessHoldsTheDevice)
{
	ASSERT_EQ(start(1, USER_SPACE_FILE, "/backup/a"), 1);
	int fd = sys_open("/dev/trn1", O_RDONLY);
	ASSERT_GE(fd, 0);
	snap_shot_request out;
	trn::result r = stop(1, &out);
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(r.err, EPERM);
	EXPECT_EQ(out.active_sessions, 1);
	EXPECT_EQ(klog_lines("Can not stop mounted trn session trn1, please unmount and try again."), 1);
	EXPECT_EQ(klog_lines("Shutdown request 1 on trn1 with 1 users and 0 orb users."), 1);
	// The stop tries five times while the device is in use and then gives up, so there is a line
	// for request 5 and none for request 6.
	EXPECT_EQ(klog_lines("Shutdown request 5 on trn1 with 1 users and 0 orb users."), 1);
	EXPECT_EQ(klog_lines("Shutdown request 6 on trn1"), 0);
	EXPECT_GE(klog_lines("DEVICE USER: 17,"), 5);
	EXPECT_EQ(get_cow_session_count(), 1);
	EXPECT_EQ(sys_close(fd), 0);
	EXPECT_TRUE(stop(1).ok());
	EXPECT_EQ(atomic_read(&device_users_count), 0);
}

TEST_F(SessionTest, AgentProcessDoesNotHoldTheDevice)
{
	ASSERT_EQ(start(1, USER_SPACE_FILE, "/backup/a"), 1);
	char comm[TASK_COMM_LEN];
	get_task_comm(comm, current);
	// The driver tells the agent by its process name. The name is switched around the opens and
	// closes, while the stop is sent under the ordinary one.
	ASSERT_EQ(sys_set_comm("orbagent"), 0);
	int fd = sys_open("/dev/trn1", O_RDONLY);
	int fd2 = sys_open("/dev/trn1", O_RDONLY);
	ASSERT_GE(fd, 0);
	ASSERT_GE(fd2, 0);
	// Both opens by this process share one user record that counts them, rather than adding a
	// record each.
	EXPECT_EQ(device_users_head->count, 2u);
	EXPECT_EQ(sys_close(fd2), 0);
	EXPECT_EQ(device_users_head->count, 1u);
	EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users_orb), 1);
	ASSERT_EQ(sys_set_comm(comm), 0);
	EXPECT_TRUE(stop(1).ok());
	EXPECT_EQ(get_cow_session_count(), 0);
	// The descriptor outlives its session. It is closed under the agent's name, the one it was
	// opened with, and the last close must empty the user list.
	ASSERT_EQ(sys_set_comm("orbagent"), 0);
	EXPECT_EQ(sys_close(fd), 0);
	ASSERT_EQ(sys_set_comm(comm), 0);
	EXPECT_EQ(device_users_head, nullptr);
}

namespace {
// Runs fn in a thread named name of process p, and waits for it.
void run_as(struct process *p, const char *name, std::function<void()> fn)
{
	struct plat_thread *t = plat_thread_start(
	    p, [](void *arg) { (*static_cast<std::function<void()> *>(arg))(); }, &fn, name);
	plat_thread_join(t);
}
}  // namespace

// A close is counted as its open was, whichever thread of the process makes
// it: the agent's descriptor, opened by its thread orbread and closed by
// agentmain, leaves the ordinary process backup's open holding the device.
TEST_F(SessionTest, CloseIsCountedAsItsOpenWas)
{
	ASSERT_EQ(start(1, USER_SPACE_FILE, "/backup/a"), 1);
	struct process *agent = plat_process_create("agentmain");
	struct process *backup = plat_process_create("backup");
	int agent_fd = -1, backup_fd = -1;
	run_as(agent, "orbread", [&] { agent_fd = sys_open("/dev/trn1", O_RDONLY); });
	run_as(backup, "backup", [&] { backup_fd = sys_open("/dev/trn1", O_RDONLY); });
	ASSERT_GE(agent_fd, 0);
	ASSERT_GE(backup_fd, 0);
	struct blkdev_replica *r = get_blkdev_replica(1);
	EXPECT_EQ(atomic_read(&r->users), 1);
	EXPECT_EQ(atomic_read(&r->users_orb), 1);
	run_as(agent, "agentmain", [&] { EXPECT_EQ(sys_close(agent_fd), 0); });
	EXPECT_EQ(atomic_read(&r->users), 1);
	EXPECT_EQ(atomic_read(&r->users_orb), 0);

	klog_clear();
	EXPECT_EQ(stop(1).ret, -1);
	EXPECT_EQ(klog_lines("Shutdown request 1 on trn1 with 1 users and 0 orb users."), 1) << klog_dump();
	EXPECT_EQ(get_cow_session_count(), 1);
	run_as(backup, "backup", [&] { EXPECT_EQ(sys_close(backup_fd), 0); });
	EXPECT_TRUE(stop(1).ok());
	EXPECT_EQ(atomic_read(&device_users_count), 0);
	EXPECT_EQ(device_users_head, nullptr);
	plat_process_destroy(backup);
	plat_process_destroy(agent);
}

// ---- listings ----

TEST_F(SessionTest, ListOfSixteenKeepsRecordsBeyondTheSessions)
{
	ASSERT_EQ(start(1, USER_SPACE_FILE, "/backup/a"), 1);
	ASSERT_EQ(start(2, USER_SPACE_FILE | CHANGE_TRACKING, "/backup/b"), 2);
	session_list sl[16];
	// A fill no real record has, so that records the driver did not write can be recognised.
	memset(sl, 0xab, sizeof(sl));
	EXPECT_TRUE(ctl_.list16(sl).ok());
	EXPECT_EQ(sl[0].id, 1);
	EXPECT_EQ(sl[1].id, 2);
	EXPECT_EQ(sl[0].mode, USER_SPACE_FILE);
	EXPECT_EQ(sl[1].mode, USER_SPACE_FILE | CHANGE_TRACKING);
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(sl[i].block_size, 65536u);
		EXPECT_EQ(sl[i].changed_blocks, 0u);
		EXPECT_EQ(sl[i].error, 0);
		EXPECT_EQ(sl[i].time, session(sl[i].id)->snap_info->snap_time);
	}
	session_list pattern;
	memset(&pattern, 0xab, sizeof(pattern));
	// This listing writes just as many records as there are sessions: 2 to 15 keep the fill, where
	// the sized listing below zeroes the spare ones.
	for (int i = 2; i < 16; i++)
		EXPECT_EQ(memcmp(&sl[i], &pattern, sizeof(pattern)), 0) << i;
}

// With three sessions running, a size of 4 brings three records and a zeroed fourth, while a size
// of 1 brings the first and leaves the second untouched. A size of 0 succeeds with nothing
// written; -1 fails and logs the allocation message.
TEST_F(SessionTest, ListOfAnySize)
{
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(start(1, USER_SPACE_FILE, "/backup/s" + std::to_string(i)), i + 1);
	session_list pattern;
	memset(&pattern, 0xcd, sizeof(pattern));
	struct {
		int32_t size;
		size_t capacity;
		long ret;
		int written;  // records holding sessions; the rest up to size come back zero
	} cases[] = {{0, 2, 0, 0}, {1, 2, 0, 1}, {4, 4, 0, 3}, {-1, 2, -1, 0}};
	for (auto &c : cases) {
		// Sizes 0, 1 and -1 get room for two records, so a write past the size would show in the
		// fill.
		std::vector<session_list> recs(c.capacity, pattern);
		klog_clear();
		trn::result r = ctl_.list(c.size, recs);
		EXPECT_EQ(r.ret, c.ret) << c.size;
		for (int i = 0; i < c.written; i++)
			EXPECT_EQ(recs[i].id, i + 1);
		for (int i = c.written; i < (int)c.capacity; i++) {
			if (i < c.size) {
				session_list zero{};
				EXPECT_EQ(memcmp(&recs[i], &zero, sizeof(zero)), 0) << c.size << " " << i;
			} else {
				EXPECT_EQ(memcmp(&recs[i], &pattern, sizeof(pattern)), 0) << c.size << " " << i;
			}
		}
		EXPECT_EQ(klog_lines("Could not allocate session list."), c.size < 0 ? 1 : 0);
	}
	int32_t n;
	EXPECT_TRUE(ctl_.count(n).ok());
	EXPECT_EQ(n, 3);
}

// ---- strings ----

TEST_F(SessionTest, StringsOfASession)
{
	ASSERT_EQ(start(1, USER_SPACE_FILE, "/backup/a"), 1);
	get_string gs;
	memset(&gs, 'x', sizeof(gs));
	gs.id = 1;
	EXPECT_TRUE(ctl_.session_error(gs).ok());
	EXPECT_EQ(gs.string[0], '\0');
	// The error string of a known session is copied as exactly 256 bytes: bytes 0 to 255 are
	// cleared and byte 256 keeps its 'x'.
	for (int i = 0; i < 256; i++)
		ASSERT_EQ(gs.string[i], '\0') << i;
	EXPECT_EQ(gs.string[256], 'x');

	gs.id = 1;
	EXPECT_TRUE(ctl_.device_path(gs).ok());
	EXPECT_STREQ(gs.string, "/dev/sdb1");

	struct cow_session *cs = session(1);
	// The first error is the one kept: the second call must not replace the text, since a later
	// error may merely follow from the first.
	invalidate_session(cs, "FILE ERROR");
	invalidate_session(cs, "NO THREADS");
	gs.id = 1;
	EXPECT_TRUE(ctl_.session_error(gs).ok());
	EXPECT_STREQ(gs.string, "FILE ERROR");
	session_list sl[16] = {};
	EXPECT_TRUE(ctl_.list16(sl).ok());
	EXPECT_EQ(sl[0].error, 1);
}

// Path and backing file fail for an unknown id and leave the caller's buffer alone. The error
// query succeeds instead with a fixed text, so its result does not show whether the session
// exists.
TEST_F(SessionTest, StringsOfAnUnknownId)
{
	get_string gs;
	memset(&gs, 'x', sizeof(gs));
	gs.id = 9;
	trn::result r = ctl_.device_path(gs);
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(r.err, EPERM);
	EXPECT_EQ(gs.string[0], 'x');
	r = ctl_.backing_file(gs);
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(gs.string[4095], 'x');
	EXPECT_TRUE(ctl_.session_error(gs).ok());
	EXPECT_STREQ(gs.string, "NO ERROR");
	// Here the zeroes run to the end of the string and not just through the first 256 bytes, as
	// they do for a known session.
	for (size_t i = strlen("NO ERROR"); i < sizeof(gs.string); i++)
		ASSERT_EQ(gs.string[i], '\0') << i;
	snap_shot_request req = request(2, 0, "");
	r = ctl_.get_device(req);
	EXPECT_EQ(r.ret, -1);
}

TEST_F(SessionTest, GetDeviceFindsTheSession)
{
	// Partition 2 is started first so that partition number and id differ; a lookup that mixed
	// them up would return 1.
	ASSERT_EQ(start(2, USER_SPACE_FILE, "/backup/a"), 1);
	ASSERT_EQ(start(1, USER_SPACE_FILE, "/backup/b"), 2);
	snap_shot_request req = request(1, 0, "");
	req.id = 0;
	EXPECT_TRUE(ctl_.get_device(req).ok());
	EXPECT_EQ(req.id, 2);
}

// ---- backing file ----

TEST_F(SessionTest, SetCowFileOnce)
{
	ASSERT_EQ(start(1, USER_SPACE_FILE, "/backup/a"), 1);
	int fd = sys_open("/mnt/sdb2/cow", O_CREAT | O_RDWR);
	ASSERT_GE(fd, 0);
	set_cow_file scf{};
	scf.id = 1;
	scf.fd = fd;
	strcpy(scf.backing_file, "/mnt/sdb2/cow");
	EXPECT_EQ(ctl_.set_cow_file(scf).ret, 0);
	get_string gs{};
	gs.id = 1;
	EXPECT_TRUE(ctl_.backing_file(gs).ok());
	EXPECT_STREQ(gs.string, "/mnt/sdb2/cow");
	// A session takes its file once; the second call returns 1 and leaves the first file in place.
	EXPECT_EQ(ctl_.set_cow_file(scf).ret, 1);
	EXPECT_EQ(klog_lines("cow file already set on trn session with id: 1."), 1);

	// An unknown id returns 0, the same as a file that was set, so the result alone does not prove
	// that a session took it.
	scf.id = 7;
	EXPECT_EQ(ctl_.set_cow_file(scf).ret, 0);
	EXPECT_EQ(sys_close(fd), 0);
	// The session still holds the file; stop closes it.
	EXPECT_TRUE(stop(1).ok());
	EXPECT_EQ(sys_unlink("/mnt/sdb2/cow"), 0);
}

TEST_F(SessionTest, SetCowFileWithoutAnOpenDescriptor)
{
	ASSERT_EQ(start(1, USER_SPACE_FILE, "/backup/a"), 1);
	set_cow_file scf{};
	scf.id = 1;
	scf.fd = 999;
	EXPECT_EQ(ctl_.set_cow_file(scf).ret, 1);
	EXPECT_EQ(klog_lines("could not get file for fd: 999."), 1);
	// A failed lookup of the descriptor must leave the session without a file.
	EXPECT_EQ(session(1)->cow_file, nullptr);
}

// ---- I/O-thread checks ----

TEST_F(SessionTest, ThreadWaitTimesOut)
{
	ASSERT_EQ(start(1, USER_SPACE_FILE, "/backup/a"), 1);
	trn::result r = ctl_.thread_wait(1);
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(r.err, EPERM);
	EXPECT_EQ(klog_lines("Backing thread for session 1 did not start after 30000 msecs!"), 1);
	// The wait holds a user reference on the session, which must be dropped on a timeout too.
	EXPECT_EQ(get_users(session(1)), 0u);
	klog_clear();
	// An unknown id fails as well, but without an error line in the log.
	r = ctl_.thread_wait(4);
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(klog_lines("ERROR"), 0);
}

namespace {
// What the waiting thread works on: its own control handle, the id to wait for, and the result,
// which is read after the join.
struct waiter {
	trn::control ctl;
	trn::result r;
	int id;
};
void wait_for_thread(void *arg)
{
	waiter *w = static_cast<waiter *>(arg);
	w->r = w->ctl.thread_wait(w->id);
}
}  // namespace

TEST_F(SessionTest, ThreadWaitSucceedsWhenAThreadAttaches)
{
	ASSERT_EQ(start(1, USER_SPACE_FILE, "/backup/a"), 1);
	struct cow_session *cs = session(1);
	waiter w;
	w.id = 1;
	ASSERT_TRUE(w.ctl.open());
	struct plat_thread *t = plat_thread_start(plat_host_process(), wait_for_thread, &w, "agentwait");
	// The waiter holds a user reference while it waits.
	while (get_users(cs) == 0)
		yield();
	// Attached once the waiter is known to hold the session, so the wait sees the thread arrive
	// instead of finding it there at the start.
	test_attach_io_thread(cs);
	plat_thread_join(t);
	EXPECT_TRUE(w.r.ok());
	EXPECT_EQ(get_users(cs), 0u);
	EXPECT_EQ(klog_lines("did not start"), 0);
	// With a thread attached, the no-thread shutdown leaves the session alone.
	EXPECT_TRUE(ctl_.no_thread_shutdown(1).ok());
	EXPECT_EQ(get_cow_session_count(), 1);
	EXPECT_EQ(cs->errorMsg[0], '\0');
}

// A stop sleeps under workLock until the session's user references are
// gone, and command 40 holds one while it waits for a thread; no thread can
// attach meanwhile (a lend attaches under workLock). The stop ends the wait
// at once rather than sleeping its 30 seconds out with every registry
// command shut out; also when it raises its flag while the wait has its
// reference and has not yet begun to sleep.
TEST_F(SessionTest, StopEndsAThreadWaitItCannotSatisfy)
{
	const char *const parks[] = {nullptr, "ctl.thread_wait.referenced"};
	for (const char *park : parks) {
		SCOPED_TRACE(park ? park : "waiting");
		ASSERT_EQ(start(1, USER_SPACE_FILE, "/backup/a"), 1);
		struct cow_session *cs = session(1);
		klog_clear();
		waiter w;
		w.id = 1;
		ASSERT_TRUE(w.ctl.open());
		if (park)
			hold_arm(park);
		struct plat_thread *wt = plat_thread_start(plat_host_process(), wait_for_thread, &w, "agentwait");
		if (park) {
			ASSERT_TRUE(hold_wait(park));
		}
		while (get_users(cs) == 0)
			yield();

		hold_arm("session.stop.before_user_wait");
		ending_command c{{}, false, {}};
		ASSERT_TRUE(c.ctl.open());
		struct plat_thread *st = plat_thread_start(plat_host_process(), end_interception, &c, "agentstop");
		ASSERT_TRUE(hold_wait("session.stop.before_user_wait"));
		// The stop holds workLock and has raised its flag; it is about to
		// sleep for the waiter's reference. The wait ends now, not after
		// its 30 seconds.
		if (park)
			hold_release(park);
		plat_thread_join(wt);
		EXPECT_EQ(get_users(cs), 0u);
		hold_release("session.stop.before_user_wait");
		plat_thread_join(st);
		EXPECT_TRUE(c.r.ok());
		EXPECT_EQ(w.r.ret, -1);
		EXPECT_EQ(klog_lines("Backing thread for session 1 will not start: the session is stopping."), 1)
		    << klog_dump();
		EXPECT_EQ(klog_lines("did not start after 30000 msecs"), 0);
		EXPECT_EQ(get_cow_session_count(), 0);
		c.ctl.close();
		w.ctl.close();
	}
}

// The command returns -1 when it had to stop the session, and success when there was nothing to
// stop, which is why the repeated call passes.
TEST_F(SessionTest, NoThreadShutdownStopsASessionWithoutThreads)
{
	ASSERT_EQ(start(1, USER_SPACE_FILE, "/backup/a"), 1);
	trn::result r = ctl_.no_thread_shutdown(1);
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(klog_lines("tarnet session trn1 had no threads running, shutting down!"), 1);
	EXPECT_EQ(klog_lines("trn session trn1 stopped."), 1);
	EXPECT_EQ(get_cow_session_count(), 0);
	EXPECT_EQ(session_count, 0);
	EXPECT_TRUE(ctl_.no_thread_shutdown(1).ok());
}

// ---- change-tracking sessions ----

TEST_F(SessionTest, TrackingOutlivesItsSnapshotSessions)
{
	ASSERT_EQ(start(1, USER_SPACE_FILE | CHANGE_TRACKING, "/backup/a"), 1);
	struct ct_session *cts = session(1)->cts;
	ASSERT_NE(cts, nullptr);
	EXPECT_EQ(atomic_read(&cts->started), 1);
	EXPECT_EQ(atomic_read(&cts->mapped), 1);
	EXPECT_EQ(cts->start_sect, (sector_t)ORIGIN_PART_SECTS);
	struct saved_mrf *e = entry_of(part_dev(1));
	// One mapping is the snapshot session's and one is change tracking's; the stop below takes
	// away just the first.
	EXPECT_EQ(atomic_read(&e->mapped), 2);
	EXPECT_TRUE(stop(1).ok());
	// The change-tracking session keeps the disk intercepted.
	EXPECT_EQ(origin_mrf(), &cow_request);
	EXPECT_EQ(atomic_read(&e->mapped), 1);

	EXPECT_TRUE(ctl_.error_cts().ok());
	// The command marks running change tracking as having missed a write. The next start that asks
	// for tracking reuses the same object and clears the mark.
	EXPECT_EQ(atomic_read(&cts->missed_write), 1);
	ASSERT_EQ(start(1, USER_SPACE_FILE | CHANGE_TRACKING, "/backup/b"), 1);
	EXPECT_EQ(session(1)->cts, cts);
	EXPECT_EQ(atomic_read(&cts->missed_write), 0);
	EXPECT_EQ(atomic_read(&e->mapped), 2);
	// A session without the bit does not use it.
	ASSERT_EQ(start(1, USER_SPACE_FILE, "/backup/c"), 2);
	EXPECT_EQ(session(2)->cts, nullptr);
	// Two partitions, two change-tracking sessions.
	ASSERT_EQ(start(2, USER_SPACE_FILE | CHANGE_TRACKING, "/backup/d"), 3);
	EXPECT_NE(session(3)->cts, cts);
	int listed = 0;
	struct ct_session *pos;
	list_for_each_entry(pos, &ct_list_head, list)
		listed++;
	EXPECT_EQ(listed, 2);
}

TEST_F(SessionTest, LastCloseMarksTrackingBroken)
{
	ASSERT_EQ(start(1, USER_SPACE_FILE | CHANGE_TRACKING, "/backup/a"), 1);
	struct ct_session *cts = session(1)->cts;
	// Closing the control handle is enough to mark tracking broken, even with the session still
	// running.
	ctl_.close();
	EXPECT_EQ(atomic_read(&cts->missed_write), 1);
	ASSERT_TRUE(ctl_.open());
}

// ---- allocation failures ----

// The watchdog's walks hold a session node each while they run; lock-
// activity signals every millisecond keep it from walking, so that the
// counters compared below are the start's alone.
class SessionAllocTest : public SessionTest, public ::testing::WithParamInterface<int> {
protected:
	void SetUp() override
	{
		// The signals start after the base set-up and stop before its tear-down, so they run just
		// while the driver is there to be signalled.
		SessionTest::SetUp();
		busy_.emplace();
	}
	void TearDown() override
	{
		busy_.reset();
		SessionTest::TearDown();
	}
	// Optional, so that its life is bounded by SetUp and TearDown rather than by the fixture
	// object.
	std::optional<signaller> busy_;
};

static int listed_cts(void)
{
	int n = 0;
	struct ct_session *pos;
	list_for_each_entry(pos, &ct_list_head, list)
		n++;
	return n;
}

// The mounted file system's write-back thread allocates now and then; these
// compare counters only once two samples a little apart agree.
static plat_snapshot settled_snapshot()
{
	// Takes samples 2 ms apart until two agree, and returns the later one. After 500 rounds, about
	// a second, it gives up and returns the last sample.
	plat_snapshot a = plat_take_snapshot();
	for (int i = 0; i < 500; i++) {
		usleep(2000);
		plat_snapshot b = plat_take_snapshot();
		if (plat_leaks_between(a, b).empty())
			return b;
		a = b;
	}
	return a;
}

static std::string leaks_after_settling(const plat_snapshot &before)
{
	// Compares again for up to 500 rounds, so that memory still being freed in the background is
	// not taken for a leak. Empty means none; otherwise the last difference is returned as text.
	std::string leaks;
	for (int i = 0; i < 500; i++) {
		leaks = plat_leaks_between(before, plat_take_snapshot());
		if (leaks.empty())
			break;
		usleep(2000);
	}
	return leaks;
}

// Fails the first allocation of a start, then the second, and so on until a start gets through
// with no failure. Each refused start must return the counts, the shared entry and the memory to
// where they were, apart from change tracking it may leave behind.
TEST_P(SessionAllocTest, EveryFailureLeavesNothingBehind)
{
	int mode = GetParam();
	// A session already running on the other partition shares the entry.
	ASSERT_EQ(start(2, USER_SPACE_FILE | mode, "/backup/other"), 1);
	struct saved_mrf *e = entry_of(part_dev(2));
	// Expected values carried from round to round, because change tracking left by a failed start
	// raises both for good.
	int mapped = atomic_read(&e->mapped), count = atomic_read(&e->count);
	bool started = false;
	// The break on success skips the increment, so n ends as the first position the start did not
	// reach.
	long n = 1;
	for (; n < 400 && !started; n++) {
		plat_snapshot before = settled_snapshot();
		int cts_before = listed_cts();
		int records_before = atomic_read(&record_list_lenght);
		klog_clear();
		// Limits the failure to this thread, so that allocations of background threads neither use
		// up the count nor fail themselves.
		plat_fail_only_task(current);
		plat_fail_nth_alloc(PLAT_ALLOC_ANY, n);
		snap_shot_request req = request(1, USER_SPACE_FILE | mode, "/backup/img");
		trn::result r = ctl_.start(req);
		long failed = plat_failed_allocs();
		plat_fail_clear();
		plat_fail_only_task(nullptr);
		if (r.ok()) {
			// A start that reports success although an allocation failed would have hidden the
			// failure, and the loop would end too soon.
			EXPECT_EQ(failed, 0) << n;
			started = true;
			break;
		}
		EXPECT_EQ(failed, 1) << n;
		EXPECT_EQ(r.ret, -1);
		// Which line appears depends on how far the start came, so any one of the three will do.
		EXPECT_GE(klog_lines("could not create new session for device:(8,17).") +
				  klog_lines("could not start new session for device:(8,17).") +
				  klog_lines("Could not allocate kernel snapshot request."),
			  1)
			<< n << "\n"
			<< klog_dump();
		EXPECT_EQ(session_count, 1) << n;
		EXPECT_EQ(get_cow_session_count(), 1) << n;
		// A start that failed after it began change tracking leaves that
		// change-tracking session listed, with its own references.
		int ct = listed_cts() - cts_before;
		EXPECT_TRUE(ct == 0 || (ct == 1 && mode == CHANGE_TRACKING)) << n;
		mapped += ct;
		count += ct;
		// The tracking object left behind is one allocation. Adding it to the earlier sample keeps
		// it from being reported as a leak.
		before.mem.kmalloc_objects += ct;
		// Writes reaching a tracked region queue change records.
		before.mem.cache_objects += atomic_read(&record_list_lenght) - records_before;
		EXPECT_EQ(atomic_read(&e->mapped), mapped) << n;
		EXPECT_EQ(atomic_read(&e->count), count) << n;
		EXPECT_EQ(leaks_after_settling(before), "") << n << "\n" << klog_dump();
	}
	EXPECT_TRUE(started);
	// The start allocates its request, session, tables, queues and device.
	EXPECT_GT(n, 70);
	EXPECT_EQ(session_count, 2);
}

// Runs the whole walk twice, without and with change tracking, as tracking adds allocations and a
// state that outlives a failed start.
INSTANTIATE_TEST_SUITE_P(Modes, SessionAllocTest, ::testing::Values(0, CHANGE_TRACKING));

TEST_F(SessionTest, StaleEntryOfATrackingSessionIsReplaced)
{
	// A started change-tracking session of partition 1 that holds an entry
	// the table no longer links (its disk gone), with its mapping on it.
	struct saved_mrf *stale = (struct saved_mrf *)kzalloc(sizeof(struct saved_mrf), GFP_KERNEL);
	struct ct_session *cts = alloc_cts_session();
	ASSERT_TRUE(stale && cts);
	stale->major = 250;
	stale->minor = 0;
	INIT_LIST_HEAD(&stale->list);
	atomic_set(&stale->count, 1);
	atomic_set(&stale->mapped, 1);
	cts->dev = part_dev(1);
	cts->major = ORIGIN_MAJOR;
	cts->first_minor = ORIGIN_FIRST_MINOR;
	cts->start_sect = ORIGIN_PART_SECTS;
	cts->nr_sects = ORIGIN_PART_SECTS;
	cts->smrf = stale;
	atomic_set(&cts->mapped, 1);
	down(&workLock);
	start_cts(cts);
	up(&workLock);

	ASSERT_EQ(start(1, USER_SPACE_FILE | CHANGE_TRACKING, "/backup/a"), 1) << klog_dump();
	EXPECT_EQ(klog_lines("Found old chage tracking with stale smrf!"), 1);
	EXPECT_EQ(klog_lines("Attempting to unmapp stale smrf!"), 1);
	EXPECT_EQ(klog_lines("CTS has been disabled 8.16[4096+4096]"), 1);
	struct saved_mrf *e = entry_of(part_dev(1));
	EXPECT_EQ(session(1)->cts, cts);
	EXPECT_EQ(cts->smrf, e);
	// The start cleared the mark and mapped the new entry for tracking.
	EXPECT_EQ(atomic_read(&cts->missed_write), 0);
	EXPECT_EQ(atomic_read(&e->mapped), 2);
	EXPECT_EQ(atomic_read(&e->count), 2);
	// The break the stale entry meant (writes of the disk's earlier life
	// went untracked) is reported by the first fetch, and only by it.
	for (int tracking : {0, 1}) {
		change_recrod_request_v2 req{};
		std::vector<change_record_usr_v2> recs(1);
		ASSERT_TRUE(trn::unblock_change_records(ctl_).ok());
		EXPECT_TRUE(trn::get_changed_records_v2(ctl_, req, recs).ok());
		EXPECT_EQ(req.tracking, tracking);
	}
	EXPECT_TRUE(stop(1).ok());
	EXPECT_EQ(origin_mrf(), &cow_request);
}
