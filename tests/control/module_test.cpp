// Module load and unload, the control device and the dispatcher.
#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "control/trn.h"
#include "control/trndriver.h"
#include "cow/alloc.h"
#include "cow/changes.h"
#include "platform/chrdev.h"
#include "platform/module.h"
#include "platform/syscalls.h"
#include "session/cts.h"
#include "tests/control/ctl_util.h"

namespace {

// Tests that need the driver load and unload it themselves, so that a refused or failed load can
// be the subject of a test.
class ModuleTest : public PlatformTest {};

TEST_F(ModuleTest, ModuleInformation)
{
	EXPECT_STREQ(THIS_MODULE->name, "trn");
	EXPECT_STREQ(THIS_MODULE->version, "4.6.0 build 270");
	EXPECT_STREQ(THIS_MODULE->description, "Linux Tarnet Driver");
}

TEST_F(ModuleTest, LoadsAndUnloadsInOrder)
{
	// Counted before the load, so the checks below measure only what the driver adds and takes
	// away.
	long ranges = plat_chrdev_ranges();
	ASSERT_EQ(ctl_load(), 0);
	EXPECT_EQ(plat_chrdev_ranges(), ranges + 1);
	EXPECT_EQ(atomic_read(&global_shutdown), 0);
	EXPECT_EQ(atomic_read(&shutdown_requested), 0);
	EXPECT_NE(record_cache, nullptr);
	EXPECT_NE(rb_cache, nullptr);
	EXPECT_EQ(klog_find("trn: INFO: trn driver loaded: 4.6.0 270, NR_CPUS: 5120\n", LOGLEVEL_INFO), 1);
	// The watchdog has started before the load returns.
	EXPECT_EQ(klog_find("trn: INFO: trn_watchdog: started.\n", LOGLEVEL_INFO), 1);
	EXPECT_LT(klog_index("trn driver loaded"), klog_index("trn_watchdog: started."));

	ASSERT_EQ(ctl_unload(), 0);
	long stopped = klog_index("trn: INFO: trn_watchdog: stopped.\n");
	long shut = klog_index("trn: INFO: trn driver has been shutdown.\n");
	long unloaded = klog_index("trn: INFO: driver unloaded.\n");
	// Only the first index needs this check: the two comparisons that follow force the later ones
	// to be greater, hence found as well.
	ASSERT_GE(stopped, 0);
	EXPECT_LT(stopped, shut);
	EXPECT_LT(shut, unloaded);
	EXPECT_EQ(plat_chrdev_ranges(), ranges);
	EXPECT_LT(sys_open(TRN_CTL_PATH, O_RDWR), 0);
	// The flag outlives the unload, which is why a fresh load is checked above for having it at 0.
	EXPECT_EQ(atomic_read(&global_shutdown), 1);
}

// Empty operations are enough: the entry only occupies the major and is never opened.
static const struct file_operations other_fops = {};

TEST_F(ModuleTest, LoadFailsWhenMajorTakenAndLeavesNothing)
{
	// Occupies minors 0 to 255 of the control major, so the driver's own registration must
	// collide.
	ASSERT_EQ(__register_chrdev(TRN_CTL_CHR_MAJOR, 0, 256, "other", &other_fops), 0);
	EXPECT_NE(ctl_load(), 0);
	EXPECT_FALSE(plat_module_loaded(THIS_MODULE));
	EXPECT_EQ(klog_find("trn: ERROR: Could not register char device.\n", LOGLEVEL_ERR), 1);
	// A module that failed to load gets no unload, so the load itself has to undo the caches it
	// made and reset their pointers.
	EXPECT_EQ(record_cache, nullptr);
	EXPECT_EQ(orb_bp_cache, nullptr);
	EXPECT_EQ(klog_find("trn_watchdog", -1), 0);
	__unregister_chrdev(TRN_CTL_CHR_MAJOR, 0, 256, "other");
	// The fixture checks that no cache, pool or hash is left.
}

TEST_F(ModuleTest, LoadWithoutWatchdogStillSucceeds)
{
	// One thread creation is made to fail; the error line checked below shows that it was the
	// watchdog's.
	plat_fail_kthread_create(1);
	ASSERT_EQ(ctl_load(), 0);
	EXPECT_EQ(klog_find("trn: ERROR: trn watchdog failed to start!\n", LOGLEVEL_ERR), 1);
	int fd = ctl_open();
	ASSERT_GE(fd, 0);
	user_buf vi(sizeof(version_info));
	// A served command shows that the driver works without its watchdog, not merely that the load
	// returned 0.
	EXPECT_EQ(sys_ioctl(fd, IOCTL_GET_VERSION, vi.addr()), 0);
	sys_close(fd);
	ASSERT_EQ(ctl_unload(), 0);
	// The unload must cope with a thread that never existed and must not report stopping it.
	EXPECT_EQ(klog_find("trn_watchdog: stopped.", -1), 0);
	EXPECT_EQ(klog_find("trn: INFO: driver unloaded.\n", LOGLEVEL_INFO), 1);
}

TEST_F(ModuleTest, CacheThatCannotBeCreatedFallsBackToGeneralAllocator)
{
	// A cache of the same name makes the driver's creation fail.
	struct kmem_cache *taken = kmem_cache_create("orb_record_cache", 8, 0, 0, NULL);
	ASSERT_NE(taken, nullptr);
	ASSERT_EQ(ctl_load(), 0);
	EXPECT_EQ(klog_find("trn: ERROR: Could not create orb record cache.\n", LOGLEVEL_ERR), 1);
	EXPECT_EQ(record_cache, nullptr);
	EXPECT_NE(saved_cache, nullptr);
	struct change_record *cr = alloc_change_record();
	ASSERT_NE(cr, nullptr);
	// The same-named cache holds no object, so the record did not come from it; with record_cache
	// null it came from the general allocator.
	EXPECT_EQ(kmem_cache_live_objects(taken), 0);
	// The record has to be released the way it was allocated, although there is no cache to return
	// it to.
	put_change_record(cr);
	ASSERT_EQ(ctl_unload(), 0);
	kmem_cache_destroy(taken);
}

// Fails each allocation of the load in turn: a load either succeeds (and
// unloads cleanly) or fails with its message and leaves nothing behind.
TEST_F(ModuleTest, EveryAllocationFailureOfTheLoadIsHandled)
{
	for (long nth = 1; nth < 2000; nth++) {
		// The counts below expect exactly one message, so lines of earlier rounds must be gone.
		klog_clear();
		plat_fail_nth_alloc(PLAT_ALLOC_ANY, nth);
		int r = ctl_load();
		// True when the load got as far as its nth allocation, which was then made to fail.
		bool hit = plat_failed_allocs() > 0;
		plat_fail_clear();
		// A load may succeed despite a failed allocation, as when a cache has a fallback; it must
		// then unload normally.
		if (r == 0) {
			ASSERT_EQ(ctl_unload(), 0);
		} else {
			bool known = klog_find("trn: ERROR: Could not init mrf hash!\n", LOGLEVEL_ERR) == 1 ||
				     klog_find("trn: ERROR: Could not create orb bp cache.\n", LOGLEVEL_ERR) == 1 ||
				     klog_find("trn: ERROR: Could not register char device.\n", LOGLEVEL_ERR) == 1;
			EXPECT_TRUE(known) << "allocation " << nth << ":\n" << klog_dump();
		}
		// Compared in every round rather than once at the end, so that a leak is tied to the
		// allocation whose failure caused it.
		std::string leaks = plat_leaks_between(baseline_, plat_take_snapshot());
		ASSERT_TRUE(leaks.empty()) << "allocation " << nth << " leaked: " << leaks;
		// No failure was injected, so nth has passed the load's last allocation. With 40
		// allocations, rounds 1 to 40 each fail one and round 41 ends the test.
		if (!hit)
			return;
	}
	// Reached only if all 1999 rounds hit an allocation; the bound keeps a load that allocates
	// without end from looping forever.
	FAIL() << "the load never succeeded";
}

TEST_F(ModuleTest, UnloadRefusedWhileHandleOpen)
{
	ASSERT_EQ(ctl_load(), 0);
	int fd = ctl_open();
	ASSERT_GE(fd, 0);
	EXPECT_EQ(ctl_unload(), -EBUSY);
	// A refused unload must leave the module loaded, so that closing the handle and trying again
	// works.
	EXPECT_TRUE(plat_module_loaded(THIS_MODULE));
	EXPECT_EQ(klog_find("driver unloaded", -1), 0);
	EXPECT_EQ(sys_close(fd), 0);
	EXPECT_EQ(ctl_unload(), 0);
}

// Each test runs with the driver loaded and one control handle open, which TearDown gives back.
class ControlDeviceTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		ASSERT_EQ(ctl_load(), 0);
		fd_ = ctl_open();
		ASSERT_GE(fd_, 0);
	}
	void TearDown() override
	{
		// The handle goes first, because an open one makes the unload fail with -EBUSY. It is
		// negative when the open failed or the test closed it itself.
		if (fd_ >= 0)
			sys_close(fd_);
		// A non-fatal check, so that the base class's TearDown still runs when the unload fails.
		EXPECT_EQ(ctl_unload(), 0);
		PlatformTest::TearDown();
	}
	int fd_ = -1;
};

TEST_F(ControlDeviceTest, ReadWritePollMmapDoNothing)
{
	user_buf b(64);
	// The pattern would show a read that returned 0 but still wrote to the buffer.
	memset(b.p, 0x5a, 64);
	EXPECT_EQ(sys_read(fd_, b.p, 64), 0);
	EXPECT_EQ(sys_write(fd_, b.p, 64), 0);
	EXPECT_EQ(b.as<unsigned char>()[0], 0x5a);
	// Poll and mmap are called straight through the file's operations. The reference taken here
	// must be dropped by fput, or the file would outlive its close and block the unload.
	struct file *f = fget(fd_);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->f_op->poll(f, nullptr), 0u);
	EXPECT_EQ(f->f_op->mmap(f, nullptr), 0);
	EXPECT_EQ(f->f_op->llseek, nullptr);
	EXPECT_EQ(f->f_op->compat_ioctl, nullptr);
	EXPECT_EQ(f->f_op->fsync, nullptr);
	// The owner is what lets an open handle pin the module.
	EXPECT_EQ(f->f_op->owner, THIS_MODULE);
	fput(f);
}

// One refused command code with the errno and the log line it must produce.
struct code_case {
	unsigned int code;
	int err;  // errno of the failed call
	const char *line;
};

TEST_F(ControlDeviceTest, UnknownCodesAreRefused)
{
	// An ioctl code packs direction, argument size, type and number, and the whole value must
	// match. 0x40042a16 has the type and number of the valid 0x71482a16 but a size of 4, so it is
	// refused.
	const code_case cases[] = {
		{0x40042a18U, EPERM, "trn: ERROR: ioctl command not found.\n"},  // number 24
		{0x40042b1eU, EPERM, "trn: ERROR: ioctl command not found.\n"},  // type '+'
		{0x40042a16U, EPERM, "trn: ERROR: ioctl command not found.\n"},  // number 22, wrong size
		{0x71482a26U & ~0x40000000U, EPERM, "trn: ERROR: ioctl command not found.\n"},  // no direction
		{0x40042a2bU, EPERM, "trn: ERROR: ioctl command not found.\n"},  // number 43
		{0U, EPERM, "trn: ERROR: ioctl command not found.\n"},
	};
	user_buf b(16);
	for (const auto &c : cases) {
		klog_clear();
		// Cleared so that a value left by the previous case cannot satisfy the check.
		errno = 0;
		EXPECT_EQ(sys_ioctl(fd_, c.code, b.addr()), -1) << std::hex << c.code;
		EXPECT_EQ(errno, c.err) << std::hex << c.code;
		EXPECT_EQ(klog_find(c.line, LOGLEVEL_ERR), 1) << std::hex << c.code;
	}
}

TEST_F(ControlDeviceTest, OldStartCodeIsOutOfDate)
{
	// Neither value is a usable buffer, so the answer cannot depend on reading a request.
	for (unsigned long arg : {0UL, 0x10UL}) {
		klog_clear();
		errno = 0;
		EXPECT_EQ(sys_ioctl(fd_, 0x71482a15U, arg), -1);
		EXPECT_EQ(errno, 255);
		EXPECT_EQ(klog_find("trn: ERROR: The tarnet or orb-agent making this snapshot request is out of date. Please "
				    "update to the latest version.\n",
				    LOGLEVEL_ERR),
			  1);
	}
}

// Every code of the contract is recognised: none is answered "not found".
TEST_F(ControlDeviceTest, EveryCommandCodeIsRecognised)
{
	// The old start code 0x71482a15 belongs here too: it is refused as out of date, not as
	// unknown.
	const unsigned int codes[] = {0x71482a15, 0x71482a16, 0x40482a17, 0x71482a19, 0x50042a1a, 0x50042a1b,
				      0x50042a1c, 0x40182a1d, 0x40042a1e, 0x40042a1f, 0x40082a20, 0x40102a21,
				      0x40042a22, 0x40042a24, 0x50082a25, 0x71482a26, 0x40182a27, 0x71482a28,
				      0x71482a29, 0x40182a2a, 0x40042a23};
	user_buf b(sizeof(snap_shot_request));
	for (unsigned int code : codes) {
		klog_clear();
		// Zeroed again for each code, since an earlier command may have written its answer here.
		memset(b.p, 0, sizeof(snap_shot_request));
		// The result is ignored: a zeroed request may well be refused, and only the "not found"
		// line would show an unrecognised code.
		sys_ioctl(fd_, code, b.addr());
		EXPECT_EQ(klog_find("ioctl command not found", -1), 0) << std::hex << code;
	}
}

TEST_F(ControlDeviceTest, VersionIsReported)
{
	user_buf b(sizeof(version_info));
	// A field the driver left unwritten would read as 0xffffffff; this matters most for maint,
	// whose right value is 0.
	memset(b.p, 0xff, sizeof(version_info));
	ASSERT_EQ(sys_ioctl(fd_, IOCTL_GET_VERSION, b.addr()), 0);
	version_info *vi = b.as<version_info>();
	EXPECT_EQ(vi->major, 4u);
	EXPECT_EQ(vi->minor, 6u);
	EXPECT_EQ(vi->maint, 0u);
	EXPECT_EQ(vi->build, 270u);

	errno = 0;
	// Address 0x10 is not a valid user buffer, so the copy out fails.
	EXPECT_EQ(sys_ioctl(fd_, IOCTL_GET_VERSION, 0x10), -1);
	EXPECT_EQ(errno, EPERM);
	EXPECT_EQ(klog_find("trn: ERROR: Could not copy version info to user space.\n", LOGLEVEL_ERR), 1);
}

TEST_F(ControlDeviceTest, SessionCountOfEmptyRegistry)
{
	user_buf b(sizeof(int32_t));
	*b.as<int32_t>() = 77;
	ASSERT_EQ(sys_ioctl(fd_, IOCTL_GET_TN_LIST_COUNT, b.addr()), 0);
	// The 77 stored beforehand shows that this 0 was really written.
	EXPECT_EQ(*b.as<int32_t>(), 0);
	EXPECT_EQ(sys_ioctl(fd_, IOCTL_GET_TN_LIST_COUNT, 0x10), -1);
}

TEST_F(ControlDeviceTest, UnloadCommandShutsDownAndMayBeRepeated)
{
	ASSERT_EQ(sys_ioctl(fd_, IOCTL_UNLOAD, 0), 0);
	EXPECT_EQ(atomic_read(&shutdown_requested), 1);
	EXPECT_EQ(klog_find("trn: INFO: trn driver has been shutdown.\n", LOGLEVEL_INFO), 1);
	// The device keeps answering in the shut-down state.
	user_buf b(sizeof(version_info));
	EXPECT_EQ(sys_ioctl(fd_, IOCTL_GET_VERSION, b.addr()), 0);
	EXPECT_EQ(sys_ioctl(fd_, IOCTL_UNLOAD, 0), 0);
	// One line from each command: the repeat goes through the shutdown again instead of being
	// skipped.
	EXPECT_EQ(klog_find("trn: INFO: trn driver has been shutdown.\n", LOGLEVEL_INFO), 2);
}

TEST_F(ControlDeviceTest, ListLocksRequestIsAnsweredByTheWatchdog)
{
	ASSERT_EQ(sys_ioctl(fd_, IOCTL_LIST_LOCKS, 0), 0);
	// The listing comes from the watchdog's thread after the command has returned, so the test
	// waits for the line.
	ASSERT_TRUE(klog_wait_for("trn: ERROR: trn_watchdog: total_cow_pages: 0\n"));
	EXPECT_EQ(klog_find("trn: ERROR: -- listing trn debug info --\n", LOGLEVEL_ERR), 1);
	EXPECT_EQ(klog_find("LOCKED", -1), 0);
	EXPECT_EQ(klog_find("could not get session_list_lock", -1), 0);
}

TEST_F(ControlDeviceTest, FetchAndUnblockOfChangeRecords)
{
	user_buf req(sizeof(change_recrod_request));
	user_buf arr(4 * sizeof(change_record_usr));
	auto *crr = req.as<change_recrod_request>();
	// size 0 never waits.
	*crr = {0, -1, -1, arr.as<change_record_usr>()};
	EXPECT_EQ(sys_ioctl(fd_, IOCTL_GET_CHANGED_RECORDS, req.addr()), 0);
	// Both results differ from the -1 preset in the request, so the driver wrote them even though
	// no record was asked for.
	EXPECT_EQ(crr->tracking, 1);
	EXPECT_EQ(crr->inqueue, 0);
	// An unblock makes the next fetch return at once with what is queued.
	EXPECT_EQ(sys_ioctl(fd_, IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
	*crr = {4, -1, -1, arr.as<change_record_usr>()};
	// The unblock came before this call and must be remembered until it; otherwise a fetch from
	// the empty queue would wait.
	EXPECT_EQ(sys_ioctl(fd_, IOCTL_GET_CHANGED_RECORDS, req.addr()), 0);
	EXPECT_EQ(crr->inqueue, 0);
	// A negative size cannot be allocated.
	*crr = {-3, 0, 0, arr.as<change_record_usr>()};
	EXPECT_EQ(sys_ioctl(fd_, IOCTL_GET_CHANGED_RECORDS_V2, req.addr()), -1);
	EXPECT_EQ(klog_find("trn: ERROR: Could not allocate cru.\n", LOGLEVEL_ERR), 1);
	EXPECT_EQ(sys_ioctl(fd_, IOCTL_GET_CHANGED_RECORDS, 0x10), -1);
	EXPECT_EQ(klog_find("trn: ERROR: Could not copy request from user space.", LOGLEVEL_ERR), 1);
}

// Queues one change record for cts (as an intercepted write would).
static void queue_record(struct ct_session *cts, sector_t sector, unsigned int bytes)
{
	// Everything not set below stays zero, bi_bdev included, so the device in the record can only
	// come from cts.
	struct bio b = {};
	b.bi_sector = sector;
	b.bi_size = bytes;
	b.bi_rw = REQ_WRITE;
	// The last argument is 0 here, where __virt_request passes 1 for writes to a snapshot device.
	record_change(cts, &b, 0);
}

TEST_F(ControlDeviceTest, LastCloseBreaksTrackingAndEmptiesTheQueue)
{
	struct ct_session *cts = alloc_cts_session();
	ASSERT_NE(cts, nullptr);
	cts->dev = MKDEV(8, 1);
	cts->start_sect = 2048;
	cts->nr_sects = 8192;
	queue_record(cts, 4096, 4096);
	queue_record(cts, 4104, 1000);
	// The second write starts at 4104, right where the first ends (4096 + 8 sectors), yet the two
	// stay separate records.
	ASSERT_EQ(atomic_read(&record_list_lenght), 2);

	int fd2 = ctl_open();
	ASSERT_GE(fd2, 0);
	EXPECT_EQ(sys_close(fd2), 0);
	// Another handle is still open: nothing changes.
	EXPECT_EQ(atomic_read(&record_list_lenght), 2);
	EXPECT_EQ(atomic_read(&cts->missed_write), 0);

	// The records are still fetchable, in their origin form.
	user_buf req(sizeof(change_recrod_request_v2));
	user_buf arr(sizeof(change_record_usr_v2));
	auto *crr = req.as<change_recrod_request_v2>();
	*crr = {1, -1, -1, arr.as<change_record_usr_v2>()};
	// There is room for one record, so the older of the two is returned and the call's result is
	// the number delivered.
	ASSERT_EQ(sys_ioctl(fd_, IOCTL_GET_CHANGED_RECORDS_V2, req.addr()), 1);
	auto *r = arr.as<change_record_usr_v2>();
	EXPECT_EQ(r->major, 8u);
	EXPECT_EQ(r->minor, 1u);
	// Relative to the tracked range: disk sector 4096 less start_sect 2048.
	EXPECT_EQ(r->start_sector, 2048u);
	// 4096 bytes are 8 sectors of 512.
	EXPECT_EQ(r->num_sectors, 8u);
	EXPECT_EQ(crr->inqueue, 1);
	EXPECT_EQ(crr->tracking, 1);

	EXPECT_EQ(sys_close(fd_), 0);
	// Keeps TearDown from closing the handle a second time.
	fd_ = -1;
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_TRUE(list_empty(&record_list));
	// The record still queued was thrown away undelivered, so the session is marked as having
	// missed a write; __virt_request then stops recording for it.
	EXPECT_EQ(atomic_read(&cts->missed_write), 1);
	// Freed only now, because the last close had to reach the session to mark it.
	kfree(cts);
}

} // namespace
