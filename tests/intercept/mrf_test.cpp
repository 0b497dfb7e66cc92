// Saved request functions: install, restore and the references of an entry.
#include <fcntl.h>

#include <cstring>
#include <vector>

#include "intercept/mrf.h"
#include "intercept/routing.h"
#include "platform/hold.h"
#include "platform/printk.h"
#include "platform/syscalls.h"
#include "tests/intercept/disk_util.h"

namespace {

using MrfTest = InterceptTest;

TEST_F(MrfTest, BucketIsTopTwelveBitsOfTheGoldenRatioProduct)
{
	struct key_case {
		int major, minor;
	} cases[] = {{8, 0}, {8, 16}, {253, 1}, {0, 0}, {4095, 0xfffff}};
	for (const auto &c : cases) {
		// The key puts the minor in the low 20 bits: (8, 16) becomes 0x800010, and the largest
		// minor here, 0xfffff, just fills them.
		u64 key = ((u64)c.major << 20) | (u64)c.minor;
		// The product wraps modulo 2^64; the shift by 52 then leaves its top 12 bits, a number
		// from 0 to 4095. Key 0 gives product 0 and so bucket 0.
		u64 product = key * 0x9e37fffffffc0001ULL;
		EXPECT_EQ(mrf_bucket(c.major, c.minor), (unsigned)(product >> 52)) << c.major << "," << c.minor;
		EXPECT_LT(mrf_bucket(c.major, c.minor), 4096u);
	}
	EXPECT_EQ(mrf_bucket(0, 0), 0u);
	EXPECT_EQ(mrf_key(8, 0), 0x800000u);
}

// The reference walk of two partitions of one disk with change tracking on
// partition 1.
TEST_F(MrfTest, TwoPartitionsOfOneDiskShareOneEntry)
{
	struct memdisk *md = make_disk("sda", 8, 0);
	ASSERT_NE(md, nullptr);
	struct block_device *p1 = bdget(memdisk_devt(md, 1));
	struct block_device *p2 = bdget(memdisk_devt(md, 2));
	ASSERT_TRUE(p1 && p2);
	struct request_queue *q = memdisk_disk(md)->queue;
	make_request_fn *own = q->make_request_fn;

	struct saved_mrf *a = get_smrf(p1);  // session A created
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(atomic_read(&a->count), 1);
	EXPECT_EQ(a->major, 8);
	EXPECT_EQ(a->minor, 0);
	// A new entry has its first reference but is not in the table yet; set_mrf links it.
	EXPECT_EQ(find_smrf(p1), nullptr);
	grab_smrf(a);  // A's change tracking adopts it
	EXPECT_EQ(atomic_read(&a->count), 2);

	klog_clear();
	ASSERT_EQ(set_mrf(a, p1, cow_request), 0);  // A started
	// mapped counts the users of the interception, apart from count, which holds references. It is
	// 1 after A's install, 2 here, 3 after B's install, and then falls to 0, where the disk is
	// restored.
	inc_mapped(a);                              // change tracking's own mapping
	EXPECT_EQ(klog_find("trn: INFO: Using parent block device for mapping.\n", LOGLEVEL_INFO), 1);
	EXPECT_EQ(klog_find("trn: INFO: Starting mapping.\n", LOGLEVEL_INFO), 1);
	EXPECT_EQ(atomic_read(&a->mapped), 2);
	EXPECT_EQ(q->make_request_fn, cow_request);
	EXPECT_EQ(a->mrf, own);
	// The lookup reduces a partition to its disk, so p2 finds the entry made through p1 under
	// (8,0).
	EXPECT_EQ(find_smrf(p2), a);

	// Requests to either partition pass through the interception unchanged.
	int fd = sys_open("/dev/sda2", O_RDWR);
	ASSERT_GE(fd, 0);
	void *buf = sys_user_alloc(4096);
	memset(buf, 0xab, 4096);
	// Byte 512 of partition 2 is its sector 1, and the partition starts at disk sector 4096, so
	// the data must land at sector 4097.
	EXPECT_EQ(sys_pwrite(fd, buf, 4096, 512), 4096);
	sys_close(fd);
	unsigned char out[4096];
	memdisk_read_direct(md, 4096 + 1, out, sizeof(out));
	EXPECT_EQ(out[0], 0xab);
	EXPECT_EQ(out[4095], 0xab);

	struct saved_mrf *b = get_smrf(p2);  // session B created
	EXPECT_EQ(b, a);
	EXPECT_EQ(atomic_read(&a->count), 3);
	klog_clear();
	// The queue already runs cow_request, so this install raises mapped and leaves the saved
	// function alone. Saving the current function again would store cow_request as its own target.
	ASSERT_EQ(set_mrf(b, p2, cow_request), 0);  // B started
	EXPECT_EQ(klog_find("trn: INFO: Mapping unchanged.\n", LOGLEVEL_INFO), 1);
	EXPECT_EQ(klog_find("Starting mapping", -1), 0);
	EXPECT_EQ(a->mrf, own);
	EXPECT_EQ(atomic_read(&a->mapped), 3);

	klog_clear();
	// mapped falls from 3 to 2, so the queue stays as it is and nothing is logged.
	EXPECT_EQ(unset_mrf(a), 0);  // A stopped and released
	put_smrf(a);
	EXPECT_EQ(klog_count(), 0);
	EXPECT_EQ(atomic_read(&a->count), 2);
	EXPECT_EQ(atomic_read(&a->mapped), 2);
	EXPECT_EQ(unset_mrf(b), 0);  // B stopped and released
	put_smrf(b);
	EXPECT_EQ(atomic_read(&a->count), 1);
	EXPECT_EQ(atomic_read(&a->mapped), 1);
	EXPECT_EQ(q->make_request_fn, cow_request);

	// Change tracking ends: the disk gets its own function back.
	EXPECT_EQ(unset_mrf(a), 0);
	EXPECT_EQ(klog_find("trn: INFO: Stopping mapping (8,0).\n", LOGLEVEL_INFO), 1);
	EXPECT_EQ(klog_find("trn: INFO: Flusing devices (8,0)->(15)\n", LOGLEVEL_INFO), 1);
	EXPECT_EQ(q->make_request_fn, own);
	EXPECT_EQ(find_smrf(p1), nullptr);
	put_smrf(a);  // freed; the fixture checks nothing is left

	sys_user_free(buf);
	bdput(p1);
	bdput(p2);
	memdisk_destroy(md);
}

static void other_driver_fn(struct request_queue *q, struct bio *bio) { bio_endio(bio, 0); }

TEST_F(MrfTest, RestoreLeavesAFunctionInstalledByAnotherDriver)
{
	struct memdisk *md = make_disk("sdb", 8, 16);
	ASSERT_NE(md, nullptr);
	struct block_device *disk = bdget(memdisk_devt(md, 0));
	struct request_queue *q = memdisk_disk(md)->queue;
	make_request_fn *own = q->make_request_fn;
	struct saved_mrf *s = get_smrf(disk);
	ASSERT_EQ(set_mrf(s, disk, cow_request), 0);
	// Another driver takes over the queue after the install. Writing the saved function back now
	// would cut that driver out, so unset_mrf has to notice that the queue no longer runs
	// cow_request.
	q->make_request_fn = other_driver_fn;

	klog_clear();
	EXPECT_EQ(unset_mrf(s), 0);
	EXPECT_EQ(klog_find("trn: INFO: Not resetting mapping because mapping has changed on device (8,16)!\n",
			    LOGLEVEL_INFO),
		  1);
	EXPECT_EQ(klog_find("trn: INFO: Flusing devices (8,16)->(31)\n", LOGLEVEL_INFO), 1);
	EXPECT_EQ(q->make_request_fn, other_driver_fn);
	EXPECT_EQ(find_smrf(disk), nullptr);
	put_smrf(s);

	q->make_request_fn = own;
	bdput(disk);
	memdisk_destroy(md);
}

TEST_F(MrfTest, PutNeverFreesAMappedEntry)
{
	struct memdisk *md = make_disk("sdc", 8, 32);
	ASSERT_NE(md, nullptr);
	struct block_device *disk = bdget(memdisk_devt(md, 0));
	struct saved_mrf *s = get_smrf(disk);
	ASSERT_EQ(set_mrf(s, disk, cow_request), 0);
	klog_clear();
	// This drops the one reference, count 1 to 0, while mapped is still 1. Freeing here would
	// leave the table with a dangling entry that cow_request still looks up.
	put_smrf(s);
	EXPECT_EQ(klog_find("trn: ERROR: Freeing of smrf while mapped, will not allow!\n", LOGLEVEL_ERR), 1);
	EXPECT_EQ(find_smrf(disk), s);  // still alive and linked
	// A reference is taken again, since the refused put used up the first. The entry can then be
	// freed by the put that follows unset_mrf, when mapped is 0.
	grab_smrf(s);
	EXPECT_EQ(unset_mrf(s), 0);
	put_smrf(s);
	bdput(disk);
	memdisk_destroy(md);
}

TEST_F(MrfTest, RefusalsChangeNothing)
{
	struct memdisk *md = make_disk("sdd", 8, 48);
	ASSERT_NE(md, nullptr);
	struct block_device *disk = bdget(memdisk_devt(md, 0));
	struct request_queue *q = memdisk_disk(md)->queue;
	make_request_fn *own = q->make_request_fn;
	struct saved_mrf *s = get_smrf(disk);
	struct refusal {
		struct saved_mrf *smrf;
		struct block_device *bdev;
		make_request_fn *fn;
		const char *line;
	} cases[] = {
		{nullptr, disk, cow_request, "trn: ERROR: Starting mapping with no smrf!\n"},
		{s, disk, nullptr, "trn: ERROR: Starting mappig to NULL!.\n"},
		{s, nullptr, cow_request, "trn: ERROR: Can not start mapping: No block device!\n"},
	};
	for (const auto &c : cases) {
		klog_clear();
		EXPECT_EQ(set_mrf(c.smrf, c.bdev, c.fn), 1);
		EXPECT_EQ(klog_find(c.line, LOGLEVEL_ERR), 1) << c.line;
		EXPECT_EQ(q->make_request_fn, own);
		EXPECT_EQ(atomic_read(&s->mapped), 0);
		EXPECT_EQ(find_smrf(disk), nullptr);
	}
	klog_clear();
	EXPECT_EQ(find_smrf(nullptr), nullptr);
	EXPECT_EQ(klog_find("trn: ERROR: get_smrf: no block device!\n", LOGLEVEL_ERR), 1);
	put_smrf(s);
	bdput(disk);
	memdisk_destroy(md);
}

TEST_F(MrfTest, DisksSharingABucketAreToldApart)
{
	int other = -1;
	// Tries first minors 16 apart, one per possible disk, until one shares the bucket of (8,64).
	// The bound keeps a disk's 16 minors within 20 bits. About 65,530 candidates fall into 4096
	// buckets, some 16 per bucket, so a match is to be expected.
	for (int m = 80; m < (1 << 20) - 16; m += 16) {
		if (mrf_bucket(8, m) == mrf_bucket(8, 64)) {
			other = m;
			break;
		}
	}
	ASSERT_GT(other, 0);
	struct memdisk *m1 = make_disk("sde", 8, 64);
	struct memdisk *m2 = make_disk("sdf", 8, other);
	ASSERT_TRUE(m1 && m2);
	struct block_device *d1 = bdget(memdisk_devt(m1, 1));
	struct block_device *d2 = bdget(memdisk_devt(m2, 2));
	struct saved_mrf *s1 = get_smrf(d1), *s2 = get_smrf(d2);
	ASSERT_EQ(set_mrf(s1, d1, cow_request), 0);
	ASSERT_EQ(set_mrf(s2, d2, cow_request), 0);
	EXPECT_NE(s1, s2);
	EXPECT_EQ(find_smrf(d1), s1);
	EXPECT_EQ(find_smrf(d2), s2);
	EXPECT_EQ(get_mrf_fn(d2), s2->mrf);
	// Unlinking one entry must keep the rest of the bucket reachable, so s1 is looked up again
	// once s2 is gone.
	EXPECT_EQ(unset_mrf(s2), 0);
	EXPECT_EQ(find_smrf(d1), s1);
	EXPECT_EQ(find_smrf(d2), nullptr);
	EXPECT_EQ(unset_mrf(s1), 0);
	put_smrf(s1);
	put_smrf(s2);
	bdput(d1);
	bdput(d2);
	memdisk_destroy(m1);
	memdisk_destroy(m2);
}

// An entry whose disk vanished before its last unset_mrf stays owned by the
// table (never freed while linked): it is adopted by the disk's next session,
// or freed with the table at unload.
TEST_F(MrfTest, EntryOfAVanishedDiskIsRetiredSafely)
{
	// The round without adoption comes last, so that its entry is still in the table when the
	// fixture unloads the module.
	for (bool adopt : {true, false}) {
		struct memdisk *md = make_disk("sdg", 8, 80);
		ASSERT_NE(md, nullptr);
		struct block_device *disk = bdget(memdisk_devt(md, 0));
		struct saved_mrf *s = get_smrf(disk);
		ASSERT_EQ(set_mrf(s, disk, cow_request), 0);
		bdput(disk);
		memdisk_destroy(md);

		klog_clear();
		EXPECT_EQ(unset_mrf(s), 0);
		EXPECT_EQ(klog_find("trn: INFO: Could not find (8,80) for unmapping!\n", LOGLEVEL_WARNING), 1);
		put_smrf(s);  // count 0, mapped 0: kept, the table still links it

		if (adopt) {
			md = make_disk("sdg", 8, 80);
			ASSERT_NE(md, nullptr);
			// The first session used the whole disk and this one uses partition 1; both lead to
			// the entry of (8,80), whose count goes from 0 back to 1.
			disk = bdget(memdisk_devt(md, 1));
			struct request_queue *q = memdisk_disk(md)->queue;
			make_request_fn *own = q->make_request_fn;
			struct saved_mrf *again = get_smrf(disk);
			EXPECT_EQ(again, s);
			EXPECT_EQ(atomic_read(&again->count), 1);
			ASSERT_EQ(set_mrf(again, disk, cow_request), 0);
			EXPECT_EQ(again->mrf, own);
			EXPECT_EQ(unset_mrf(again), 0);
			EXPECT_EQ(q->make_request_fn, own);
			put_smrf(again);
			bdput(disk);
			memdisk_destroy(md);
		}
	}
	// The entry left unadopted is freed with the table at unload; the
	// fixture checks that nothing leaked.
}

namespace {
void free_table(void *) { free_mrf_hash(); }
}  // namespace

// A request that looks its disk up while the unload frees the table finds
// no entry; it never walks the freed buckets.
TEST_F(MrfTest, LookupWhileTheTableIsFreedFindsNothing)
{
	struct memdisk *md = make_disk("sda", 8, 0);
	ASSERT_NE(md, nullptr);
	struct block_device *disk = bdget(memdisk_devt(md, 0));
	// Armed before the thread starts; otherwise the thread could run past the point before the
	// test waits for it.
	hold_arm("mrf.hash.freed");
	struct plat_thread *t = plat_thread_start(plat_host_process(), free_table, nullptr, "unload");
	ASSERT_TRUE(hold_wait("mrf.hash.freed"));
	// The thread is held in the middle of free_mrf_hash here, so both lookups run against a table
	// that is being torn down.
	EXPECT_EQ(find_smrf(disk), nullptr);
	EXPECT_EQ(get_mrf_fn(disk), nullptr);
	hold_release("mrf.hash.freed");
	plat_thread_join(t);
	EXPECT_EQ(mrf_hash, nullptr);
	bdput(disk);
	memdisk_destroy(md);
}

namespace {
// Arguments and result of a set_mrf run on another thread. The initial -1 differs from the 0 and 1
// that set_mrf returns in these tests.
struct installer {
	struct saved_mrf *smrf;
	struct block_device *bdev;
	int result = -1;
};
void install(void *arg)
{
	auto *in = static_cast<installer *>(arg);
	in->result = set_mrf(in->smrf, in->bdev, cow_request);
}
}  // namespace

// A write that reaches cow_request as soon as the queue runs it finds the
// entry in the table, and with it the disk's own function.
TEST_F(MrfTest, WriteRightAfterTheInstallGoesThroughTheSavedFunction)
{
	struct memdisk *md = make_disk("sda", 8, 0);
	ASSERT_NE(md, nullptr);
	struct block_device *p1 = bdget(memdisk_devt(md, 1));
	struct request_queue *q = memdisk_disk(md)->queue;
	make_request_fn *own = q->make_request_fn;
	installer in{get_smrf(p1), p1};
	hold_arm("mrf.set.installed");
	struct plat_thread *t = plat_thread_start(plat_host_process(), install, &in, "start");
	ASSERT_TRUE(hold_wait("mrf.set.installed"));
	// set_mrf has put cow_request on the queue but has not returned yet. The load is atomic
	// because another thread writes the pointer.
	EXPECT_EQ(__atomic_load_n(&q->make_request_fn, __ATOMIC_ACQUIRE), &cow_request);

	int fd = sys_open("/dev/sda2", O_RDWR);
	ASSERT_GE(fd, 0);
	auto *buf = static_cast<unsigned char *>(sys_user_alloc(4096));
	memset(buf, 0x3c, 4096);
	EXPECT_EQ(sys_pwrite(fd, buf, 4096, 0), 4096);
	std::vector<unsigned char> disk(4096);
	memdisk_read_direct(md, 4096, disk.data(), disk.size());
	EXPECT_TRUE(disk == std::vector<unsigned char>(4096, 0x3c)) << "the write did not reach the disk";
	EXPECT_EQ(klog_find("trn: ERROR: could not find MRF.\n", LOGLEVEL_ERR), 0);

	hold_release("mrf.set.installed");
	plat_thread_join(t);
	EXPECT_EQ(in.result, 0);
	EXPECT_EQ(in.smrf->mrf, own);
	EXPECT_EQ(unset_mrf(in.smrf), 0);
	put_smrf(in.smrf);
	sys_close(fd);
	sys_user_free(buf);
	bdput(p1);
	memdisk_destroy(md);
}

} // namespace
