// The session record's small operations and the registry's lookups, on
// session records built by hand over a memdisk.
#include <set>
#include <string>
#include <vector>

#include "control/trn.h"
#include "intercept/mrf.h"
#include "platform/drivers/memdisk.h"
#include "platform/module.h"
#include "platform/hold.h"
#include "platform/sched.h"
#include "session/registry.h"
#include "session/session.h"
#include "tests/support/fixture.h"

class SessionUnitTest : public PlatformTest {};

TEST_F(SessionUnitTest, CalcTimeDiff)
{
	// Nanoseconds borrow from the seconds when the end's part is smaller: from 10.9 s to 12.1 s
	// the raw difference is 2 s and -800000000 ns, which must come out as 1 s and 200000000 ns.
	struct {
		long s0, ns0, s1, ns1, s, ns;
	} cases[] = {{10, 900000000, 12, 100000000, 1, 200000000},
		     {1, 0, 1, 0, 0, 0},
		     {0, 999999999, 1, 0, 0, 1},
		     {5, 100, 7, 300, 2, 200}};
	for (auto &c : cases) {
		// The result starts at 99/99 so that a field left unwritten fails its check, the
		// zero-difference case included.
		struct timespec a = {c.s0, c.ns0}, b = {c.s1, c.ns1}, d = {99, 99};
		calcTimeDiff(&a, &b, &d);
		EXPECT_EQ(d.tv_sec, c.s);
		EXPECT_EQ(d.tv_nsec, c.ns);
	}
}

TEST_F(SessionUnitTest, IsOrbProcess)
{
	// The cases rename the running task itself, so its own name is kept here and put back at the
	// end.
	char saved[TASK_COMM_LEN];
	get_task_comm(saved, current);
	// The name must begin with lower-case "orb": "orb" alone is enough, while "or" is too short
	// and "xorb" has it in the wrong place.
	struct {
		const char *name;
		int orb;
	} cases[] = {{"orbital", 1}, {"orb", 1}, {"or", 0}, {"ORB", 0}, {"xorb", 0}, {"", 0}};
	for (auto &c : cases) {
		set_task_comm(current, c.name);
		EXPECT_EQ(is_orb_process(), c.orb) << c.name;
	}
	set_task_comm(current, saved);
}

namespace {
// Argument of one invalidating thread. It owns its message text, so it must stay in place until
// that thread is joined.
struct racer {
	struct cow_session *cs;
	std::string msg;
};
void race_invalidate(void *arg)
{
	racer *r = static_cast<racer *>(arg);
	invalidate_session(r->cs, r->msg.c_str());
}
}  // namespace

TEST_F(SessionUnitTest, InvalidateKeepsExactlyOneMessage)
{
	struct cow_session *cs = alloc_cow_session();
	ASSERT_NE(cs, nullptr);
	cs->errorMsg = (char *)kzalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
	// A null session is accepted and must leave other sessions valid.
	invalidate_session(nullptr, "ignored");
	EXPECT_EQ(is_valid_session(cs), 1);
	std::vector<racer> racers;
	std::set<std::string> names;
	for (int i = 0; i < 8; i++) {
		racers.push_back({cs, "REASON " + std::to_string(i)});
		names.insert(racers.back().msg);
	}
	std::vector<struct plat_thread *> threads;
	// Threads start only once the vector is full: each gets a pointer to its element, and a later
	// push_back could move the elements.
	for (auto &r : racers)
		threads.push_back(plat_thread_start(plat_host_process(), race_invalidate, &r, "inval"));
	for (auto *t : threads)
		plat_thread_join(t);
	EXPECT_EQ(is_error(cs), 1);
	EXPECT_EQ(is_valid_session(cs), 0);
	// Any of the eight may win, but the text must equal one of them whole; a mixture of two
	// messages would not be in the set.
	EXPECT_EQ(names.count(cs->errorMsg), 1u) << cs->errorMsg;
	// Copied out of the buffer, since a later invalidation that overwrote it would otherwise be
	// compared with itself.
	std::string first = cs->errorMsg;
	invalidate_session(cs, "NO THREADS");
	EXPECT_EQ(first, cs->errorMsg);
	kfree(cs->errorMsg);
	kfree(cs);
}

namespace {
// Argument and result of a reading thread; the results may be looked at only after the join.
struct reason_reader {
	struct cow_session *cs;
	char text[COW_ERROR_MSG_LEN] = {};
	bool failed = false;
};
void read_reason(void *arg)
{
	reason_reader *r = static_cast<reason_reader *>(arg);
	r->failed = session_error_text(r->cs, r->text);
}
}  // namespace

// A reader asking while the invalidation is between raising the flag and
// writing the text gets the whole reason, never an empty or partial one.
TEST_F(SessionUnitTest, ReasonIsReadWholeWhileItIsBeingWritten)
{
	struct cow_session *cs = alloc_cow_session();
	ASSERT_NE(cs, nullptr);
	cs->errorMsg = (char *)kzalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
	// On a valid session the call returns false and leaves the caller's buffer alone, which the
	// 'x' filling makes visible.
	char untouched[COW_ERROR_MSG_LEN];
	memset(untouched, 'x', sizeof(untouched));
	EXPECT_FALSE(session_error_text(cs, untouched));
	EXPECT_EQ(untouched[0], 'x');

	racer w{cs, "FILE IO ERROR"};
	// Armed before the writer starts, or the writer could run past the point before anyone asked
	// it to stop there.
	hold_arm("session.invalidate.flagged");
	struct plat_thread *writer = plat_thread_start(plat_host_process(), race_invalidate, &w, "inval");
	ASSERT_TRUE(hold_wait("session.invalidate.flagged"));
	EXPECT_EQ(is_error(cs), 1);
	reason_reader r{cs};
	hold_arm("session.reason.waiting");
	struct plat_thread *reader = plat_thread_start(plat_host_process(), read_reason, &r, "reason");
	// Not an ASSERT: both holds must still be released and both threads joined, because they use w
	// and r on this stack.
	EXPECT_TRUE(hold_wait("session.reason.waiting")) << "the reader did not wait for the text";
	hold_release("session.invalidate.flagged");
	hold_release("session.reason.waiting");
	plat_thread_join(writer);
	plat_thread_join(reader);
	EXPECT_TRUE(r.failed);
	EXPECT_STREQ(r.text, "FILE IO ERROR");
	kfree(cs->errorMsg);
	kfree(cs);
}

// ---- the registry ----

class RegistryTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		ASSERT_EQ(plat_module_load(THIS_MODULE), 0);
		// Two adjoining partitions, sectors [2048, 4096) and [4096, 6144), on a disk of 8192
		// sectors.
		struct memdisk_config cfg = {};
		cfg.name = "sdc";
		cfg.major = 8;
		cfg.first_minor = 32;
		cfg.nr_sects = 8192;
		cfg.nr_parts = 2;
		cfg.parts[0] = {2048, 2048};
		cfg.parts[1] = {4096, 2048};
		md_ = memdisk_create(&cfg);
		ASSERT_NE(md_, nullptr);
		// Device 0 is the whole disk, so the sectors of the requests below count from the start of
		// the disk, as the sessions' ranges do.
		disk_ = bdget(memdisk_devt(md_, 0));
		ASSERT_NE(disk_, nullptr);
	}
	void TearDown() override
	{
		// Each session is unlisted under workLock, as it was added, before its memory is freed;
		// the registry would otherwise keep pointers to freed records.
		down(&workLock);
		for (auto *cs : made_) {
			registry_del_session(cs);
			kfree(cs);
		}
		up(&workLock);
		bdput(disk_);
		memdisk_destroy(md_);
		EXPECT_EQ(plat_module_unload(THIS_MODULE), 0);
		PlatformTest::TearDown();
	}
	// A listed session over [start, start + nr) of the disk.
	struct cow_session *add(int id, sector_t start, sector_t nr)
	{
		struct cow_session *cs = alloc_cow_session();
		cs->clone_id = id;
		cs->major = 8;
		cs->first_minor = 32;
		cs->part.start_sect = start;
		cs->part.nr_sects = nr;
		spin_lock_init(&cs->users_lock);
		INIT_LIST_HEAD(&cs->list);
		down(&workLock);
		registry_add_session(cs);
		up(&workLock);
		made_.push_back(cs);
		return cs;
	}
	// There is a single bio, which each call overwrites, so a returned pointer is good only until
	// the next call. Zero bytes makes a request without data.
	struct bio *bio_at(sector_t sector, unsigned int bytes = 0)
	{
		bio_.bi_bdev = disk_;
		bio_.bi_sector = sector;
		bio_.bi_size = bytes;
		return &bio_;
	}
	// The ids handed out by get_cow_sessions for a request of bytes at
	// sector, in order.
	std::vector<int> ids_at(sector_t sector, unsigned int bytes = 0)
	{
		LIST_HEAD(nodes);
		std::vector<int> ids;
		down(&session_list_lock);
		sector_t n = get_cow_sessions(bio_at(sector, bytes), &nodes);
		up(&session_list_lock);
		struct session_node *sn;
		list_for_each_entry(sn, &nodes, list)
		{
			// The list is walked after the lock is dropped; the user that the lookup took on each
			// session is still held. The count of exactly one means that callers must hold no user
			// of their own.
			ids.push_back(sn->cs->clone_id);
			EXPECT_EQ(get_users(sn->cs), 1u);
		}
		EXPECT_EQ(n, ids.size());
		put_cow_sessions(&nodes);
		EXPECT_TRUE(list_empty(&nodes));
		return ids;
	}
	struct memdisk *md_ = nullptr;
	struct block_device *disk_ = nullptr;
	struct bio bio_ = {};
	std::vector<struct cow_session *> made_;
};

TEST_F(RegistryTest, EmptyRegistry)
{
	EXPECT_TRUE(ids_at(2048).empty());
	LIST_HEAD(nodes);
	EXPECT_EQ(get_all_sessions(&nodes), 0);
	EXPECT_TRUE(list_empty(&nodes));
	EXPECT_EQ(get_cow_session(bio_at(2048)), nullptr);
	EXPECT_EQ(get_cow_session_by_id(1), nullptr);
	EXPECT_EQ(get_cow_session_count(), 0);
}

// A request is a session's when its sectors [sector, sector + size) meet the
// session's range (the end sector not included); one without data when its
// sector lies in the range.
TEST_F(RegistryTest, RequestsMatchWhenTheyOverlapTheRange)
{
	struct cow_session *a = add(1, 2048, 2048);
	add(2, 4096, 2048);
	add(3, 2048, 2048);
	// With 512-byte sectors, 4096 bytes at 2040 end at 2048 and miss the range, while 4608 bytes
	// cover one sector more and meet it. 8192 bytes at 4088 end at 4104 and so meet both ranges; 2
	// << 20 bytes at 1024 end at 5120 and do too.
	struct {
		sector_t sector;
		unsigned int bytes;
		std::vector<int> ids;
	} cases[] = {{2047, 0, {}},	      {2040, 4096, {}},	   {2040, 4608, {1, 3}},
		     {2048, 0, {1, 3}},	      {3000, 512, {1, 3}}, {4095, 512, {1, 3}},
		     {4088, 8192, {1, 2, 3}}, {4096, 0, {2}},	   {4096, 4096, {2}},
		     {6140, 4096, {2}},	      {6144, 512, {}},	   {1024, 2 << 20, {1, 2, 3}}};
	for (auto &c : cases)
		EXPECT_EQ(ids_at(c.sector, c.bytes), c.ids) << c.sector << " + " << c.bytes;
	// Of several matching sessions the single lookup returns the one added first, and it takes no
	// user, as the zero count below shows.
	EXPECT_EQ(get_cow_session(bio_at(4088, 8192)), a);
	EXPECT_EQ(get_cow_session_count(), 3);
	EXPECT_EQ(get_users(a), 0u);
}

TEST_F(RegistryTest, ErrorAndShutdownSessions)
{
	struct cow_session *failed = add(1, 2048, 2048);
	struct cow_session *stopping = add(2, 2048, 2048);
	atomic_set(&failed->error, 1);
	atomic_set(&stopping->sd, 1);
	// The list lookup leaves out failed and stopping sessions alike; the single lookup skips only
	// the failed one, though that was added first. get_all_sessions filters neither and takes a
	// user on both.
	EXPECT_TRUE(ids_at(2048).empty());
	EXPECT_EQ(get_cow_session(bio_at(2048)), stopping);
	LIST_HEAD(nodes);
	EXPECT_EQ(get_all_sessions(&nodes), 2);
	EXPECT_EQ(get_users(failed), 1u);
	put_cow_sessions(&nodes);
	EXPECT_EQ(get_users(failed), 0u);
}

TEST_F(RegistryTest, NodeAllocationFailureLeavesTheSessionOut)
{
	add(1, 2048, 2048);
	add(2, 2048, 2048);
	// Failures are limited to this task, so that allocations of other threads neither fail nor use
	// up the count.
	plat_fail_only_task(current);
	plat_fail_nth_alloc(PLAT_ALLOC_KMALLOC, 1, 2);  // both tries for the first session
	std::vector<int> ids = ids_at(2048);
	plat_fail_clear();
	plat_fail_only_task(nullptr);
	EXPECT_EQ(ids, std::vector<int>{2});
	EXPECT_EQ(klog_find("Could not allocate session node!", LOGLEVEL_ERR), 1);
	// The write goes on without a copy for the first session: it fails.
	EXPECT_EQ(is_error(made_[0]), 1);
	EXPECT_EQ(is_error(made_[1]), 0);
}

TEST_F(RegistryTest, CheckBio)
{
	// A null bio and a bio without a device are each refused with a log line of their own; sector
	// 0 with no data is still acceptable.
	struct bio b = {};
	EXPECT_EQ(check_bio(nullptr), 1);
	EXPECT_EQ(check_bio(&b), 1);
	EXPECT_EQ(klog_find("NO: bio\n", LOGLEVEL_ERR), 1);
	EXPECT_EQ(klog_find("NO: bio->bi_bdev\n", LOGLEVEL_ERR), 1);
	EXPECT_EQ(check_bio(bio_at(0)), 0);
}

TEST_F(RegistryTest, UserReferences)
{
	struct cow_session *cs = add(1, 0, 100);
	// A decrement at zero must leave the count at zero instead of wrapping round.
	dec_users(cs);
	EXPECT_EQ(get_users(cs), 0u);
	for (int i = 0; i < 3; i++)
		inc_users(cs);
	EXPECT_EQ(get_users(cs), 3u);
	for (int i = 0; i < 3; i++)
		dec_users(cs);
	EXPECT_EQ(get_users(cs), 0u);
}
