// The snapshot device table: ids, the block major's registration, the
// cleanliness of failed creations, and opens and closes against shutdown and
// destruction.
#include <fcntl.h>

#include <cerrno>
#include <string>

#include "intercept/routing.h"
#include "platform/drivers/memdisk.h"
#include "platform/hold.h"
#include "platform/module.h"
#include "platform/printk.h"
#include "platform/syscalls.h"
#include "session/session.h"
#include "snapshot/clone.h"
#include "tests/support/fixture.h"

class CloneTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		ASSERT_EQ(plat_module_load(THIS_MODULE), 0);
		struct memdisk_config cfg = {};
		cfg.name = "sdd";
		cfg.major = 8;
		cfg.first_minor = 48;
		cfg.nr_sects = 4096;
		md_ = memdisk_create(&cfg);
		ASSERT_NE(md_, nullptr);
		cs_ = alloc_cow_session();
		cs_->part.nr_sects = 4096;
	}
	void TearDown() override
	{
		kfree(cs_);
		memdisk_destroy(md_);
		EXPECT_EQ(plat_module_unload(THIS_MODULE), 0);
		PlatformTest::TearDown();
	}
	long majors()
	{
		struct plat_blk_counters c;
		plat_blk_counters(&c);
		return c.majors;
	}
	int clone() { return blkdev_clone(memdisk_devt(md_, 0), cs_, virt_request); }
	struct memdisk *md_ = nullptr;
	struct cow_session *cs_ = nullptr;
};

TEST_F(CloneTest, EveryIdTakenFailsCleanly)
{
	long base = majors();
	for (int i = 1; i < CLONE_TABLE_SIZE; i++)
		ASSERT_EQ(clone(), i);
	EXPECT_EQ(majors(), base + 1);
	EXPECT_EQ(next_replica(), 0);
	EXPECT_EQ(clone(), -1);
	EXPECT_EQ(klog_find("could not create new replica for device (8,48).", LOGLEVEL_ERR), 1);
	EXPECT_EQ(atomic_read(&clone_count), CLONE_TABLE_SIZE - 1);
	EXPECT_EQ(get_sects(CLONE_TABLE_SIZE - 1), 4096u);
	EXPECT_EQ(get_sects(CLONE_TABLE_SIZE), 0u);
	EXPECT_EQ(get_clone_queue(-1), nullptr);
	// A freed id is the next one handed out.
	blkdev_unclone(7);
	EXPECT_EQ(next_replica(), 7);
	EXPECT_EQ(clone(), 7);
	for (int i = 1; i < CLONE_TABLE_SIZE; i++)
		blkdev_unclone(i);
	EXPECT_EQ(atomic_read(&clone_count), 0);
	EXPECT_EQ(majors(), base);
}

TEST_F(CloneTest, FailedFirstCreationLeavesTheMajorFree)
{
	long base = majors();
	const plat_alloc_kind kinds[] = {PLAT_ALLOC_KMALLOC, PLAT_ALLOC_DISK, PLAT_ALLOC_QUEUE};
	for (plat_alloc_kind k : kinds) {
		plat_fail_only_task(current);
		plat_fail_nth_alloc(k, 1);
		EXPECT_EQ(clone(), -ENOMEM) << k;
		plat_fail_clear();
		plat_fail_only_task(nullptr);
		EXPECT_EQ(majors(), base) << k;
		EXPECT_EQ(atomic_read(&clone_count), 0);
		EXPECT_EQ(get_blkdev_replica(1), nullptr);
	}
	EXPECT_EQ(clone(), 1);
	EXPECT_EQ(blkdev_shutdown(1), 0);
	EXPECT_EQ(get_blkdev_replica(1)->disk, nullptr);
	EXPECT_EQ(blkdev_unclone(1), 0);
	EXPECT_EQ(majors(), base);
	EXPECT_EQ(blkdev_shutdown(1), 0);
	EXPECT_EQ(blkdev_unclone(300), 0);
}

TEST_F(CloneTest, OriginWithoutDisk)
{
	EXPECT_EQ(blkdev_clone(MKDEV(8, 63), cs_, virt_request), -1);
	EXPECT_EQ(klog_find("could not get block device for (8,63).", LOGLEVEL_ERR), 1);
	EXPECT_EQ(atomic_read(&clone_count), 0);
}

struct racing_open {
	int fd = -2;
	int err = 0;
};

static void open_trn1(void *arg)
{
	auto *o = (struct racing_open *)arg;
	o->fd = sys_open("/dev/trn1", O_RDONLY);
	o->err = o->fd < 0 ? errno : 0;
}

// An open that found the device but waited while the shutdown removed its
// disk fails; a handle that outlives its device keeps to its own record, so
// the next device under the same id counts only its own openers.
TEST_F(CloneTest, OpenRacingShutdownAndHandlesOutlivingTheirDevice)
{
	ASSERT_EQ(clone(), 1);
	char comm[TASK_COMM_LEN];
	get_task_comm(comm, current);
	ASSERT_EQ(sys_set_comm("orbagent"), 0);
	int agent_fd = sys_open("/dev/trn1", O_RDONLY);
	ASSERT_EQ(sys_set_comm(comm), 0);
	ASSERT_GE(agent_fd, 0);

	// The agent's handle does not hold the device: the shutdown removes the
	// disk while an ordinary open waits to be counted.
	hold_arm("clone.open");
	struct racing_open o;
	struct plat_thread *t = plat_thread_start(plat_host_process(), open_trn1, &o, "reader");
	ASSERT_TRUE(hold_wait("clone.open"));
	EXPECT_EQ(blkdev_shutdown(1), 0);
	hold_release("clone.open");
	plat_thread_join(t);
	EXPECT_EQ(o.fd, -1);
	EXPECT_EQ(o.err, ENODEV);
	EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users), 0);

	// Destroyed with the agent's handle open; id 1 goes to the next device.
	EXPECT_EQ(blkdev_unclone(1), 0);
	ASSERT_EQ(clone(), 1);
	struct blkdev_replica *r = get_blkdev_replica(1);
	ASSERT_EQ(sys_set_comm("orbagent"), 0);
	EXPECT_EQ(sys_close(agent_fd), 0);
	ASSERT_EQ(sys_set_comm(comm), 0);
	if (o.fd >= 0) {
		EXPECT_EQ(sys_close(o.fd), 0);
	}
	EXPECT_EQ(klog_find("Close without clone!", LOGLEVEL_ERR), 1);
	EXPECT_EQ(atomic_read(&r->users), 0);
	EXPECT_EQ(atomic_read(&r->users_orb), 0);

	// An ordinary opener of the new device holds it against a shutdown.
	int fd = sys_open("/dev/trn1", O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
	EXPECT_EQ(sys_close(fd), 0);
	EXPECT_EQ(blkdev_shutdown(1), 0);
	EXPECT_EQ(blkdev_unclone(1), 0);
	EXPECT_EQ(atomic_read(&device_users_count), 0);
}
