// Request routing: the pending list of generic_request, get_mrf_fn, and the
// handlers the routing reaches.
#include <fcntl.h>

#include <vector>

#include "intercept/mrf.h"
#include "intercept/routing.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/syscalls.h"
#include "tests/intercept/disk_util.h"

namespace {

using RoutingTest = InterceptTest;

// What recording_handler saw, and what it should do. read_status starts at 1, which is neither
// success nor a negative error, so an untouched value shows.
struct seen {
	std::vector<struct bio *> bios;
	std::vector<bool> list_detached;
	struct block_device *read_from = nullptr;  // when set, the handler reads a page there and waits
	int read_status = 1;
};
// The handler's signature has no room for test data, so it reaches the current test's record
// through this pointer; each test that passes the handler sets it first.
seen *g_seen;

int recording_handler(struct request_queue *q, struct bio *bio)
{
	g_seen->bios.push_back(bio);
	// A null current->bio_list means that a request submitted from the handler is dispatched at
	// once rather than queued until the handler returns.
	g_seen->list_detached.push_back(current->bio_list == nullptr);
	if (g_seen->read_from) {
		struct bio *r = make_bio(g_seen->read_from, 0, READ);
		g_seen->read_status = submit_bio_wait(READ, r);
		free_bio(r);
	}
	bio_endio(bio, 0);
	return 0;
}

TEST_F(RoutingTest, EmptyPendingListRunsTheHandlerOnce)
{
	struct memdisk *md = make_disk("sda", 8, 0);
	ASSERT_NE(md, nullptr);
	struct block_device *disk = bdget(memdisk_devt(md, 0));
	struct request_queue *q = memdisk_disk(md)->queue;
	seen s;
	g_seen = &s;
	struct bio_list mine;
	bio_list_init(&mine);
	struct bio_list *saved = current->bio_list;
	// The test poses as the block layer's dispatch by installing its own pending list.
	// generic_request must detach it for the handler and put the same pointer back.
	current->bio_list = &mine;

	struct bio *b = make_bio(disk, 8, WRITE);
	EXPECT_EQ(generic_request(recording_handler, q, b), 0);
	EXPECT_EQ(current->bio_list, &mine);
	current->bio_list = saved;
	ASSERT_EQ(s.bios.size(), 1u);
	EXPECT_EQ(s.bios[0], b);
	EXPECT_TRUE(s.list_detached[0]);
	free_bio(b);
	bdput(disk);
	memdisk_destroy(md);
}

TEST_F(RoutingTest, PendingRequestsRunAfterTheGivenOneInOrder)
{
	struct memdisk *md = make_disk("sda", 8, 0);
	struct memdisk *other = make_disk("sdb", 8, 16);
	ASSERT_TRUE(md && other);
	struct block_device *disk = bdget(memdisk_devt(md, 0));
	struct block_device *odisk = bdget(memdisk_devt(other, 0));
	struct request_queue *q = memdisk_disk(md)->queue;
	seen s;
	g_seen = &s;
	memdisk_reset_stats(other);

	struct bio *given = make_bio(disk, 0, WRITE);
	struct bio *p1 = make_bio(disk, 16, WRITE);
	struct bio *foreign = make_bio(odisk, 24, READ);  // aimed at another disk
	struct bio *p2 = make_bio(disk, 32, WRITE);
	struct bio_list mine;
	bio_list_init(&mine);
	bio_list_add(&mine, p1);
	bio_list_add(&mine, foreign);
	bio_list_add(&mine, p2);
	struct bio_list *saved = current->bio_list;
	current->bio_list = &mine;

	// The given request runs first, then the list from its head: p1, p2. The handler takes
	// requests of its own queue, so the foreign one goes to sdb instead, giving three recorded
	// requests and one read on the other disk.
	EXPECT_EQ(generic_request(recording_handler, q, given), 0);
	EXPECT_EQ(current->bio_list, &mine);
	EXPECT_TRUE(bio_list_empty(&mine));
	current->bio_list = saved;

	ASSERT_EQ(s.bios.size(), 3u);
	EXPECT_EQ(s.bios[0], given);
	EXPECT_EQ(s.bios[1], p1);
	EXPECT_EQ(s.bios[2], p2);
	for (bool d : s.list_detached)
		EXPECT_TRUE(d);
	// The foreign request reached its own disk's function.
	struct memdisk_stats st;
	memdisk_get_stats(other, &st);
	EXPECT_EQ(st.reads, 1);
	EXPECT_TRUE(bio_flagged(foreign, BIO_UPTODATE));

	for (struct bio *b : {given, p1, foreign, p2})
		free_bio(b);
	bdput(disk);
	bdput(odisk);
	memdisk_destroy(md);
	memdisk_destroy(other);
}

TEST_F(RoutingTest, ReadSubmittedByTheHandlerIsDispatchedAtOnce)
{
	struct memdisk *md = make_disk("sda", 8, 0);
	ASSERT_NE(md, nullptr);
	struct block_device *disk = bdget(memdisk_devt(md, 0));
	struct request_queue *q = memdisk_disk(md)->queue;
	seen s;
	s.read_from = disk;
	g_seen = &s;
	struct bio_list mine;
	bio_list_init(&mine);
	struct bio_list *saved = current->bio_list;
	current->bio_list = &mine;  // as inside the block layer's dispatch
	struct bio *b = make_bio(disk, 0, WRITE);
	// If the list stayed installed, the handler's read would be queued behind the request being
	// handled, and submit_bio_wait would wait for it without end.
	generic_request(recording_handler, q, b);
	current->bio_list = saved;
	EXPECT_EQ(s.read_status, 0);
	free_bio(b);
	bdput(disk);
	memdisk_destroy(md);
}

TEST_F(RoutingTest, SavedFunctionOfADevice)
{
	struct memdisk *md = make_disk("sda", 8, 0);
	ASSERT_NE(md, nullptr);
	struct block_device *disk = bdget(memdisk_devt(md, 0));
	struct block_device *p2 = bdget(memdisk_devt(md, 2));
	struct request_queue *q = memdisk_disk(md)->queue;
	make_request_fn *own = q->make_request_fn;

	klog_clear();
	EXPECT_EQ(get_mrf_fn(nullptr), nullptr);
	EXPECT_EQ(klog_find("trn: ERROR: Get make request function for null block device!\n", LOGLEVEL_ERR), 1);
	// The lookup goes by the disk, so the message for partition 2 names (8,0).
	EXPECT_EQ(get_mrf_fn(p2), nullptr);
	EXPECT_EQ(klog_find("trn: ERROR: Could not find mrf for device (8,0)\n", LOGLEVEL_ERR), 1);

	struct saved_mrf *s = get_smrf(p2);
	EXPECT_EQ(get_mrf_fn(p2), nullptr);  // created, not installed
	ASSERT_EQ(set_mrf(s, p2, cow_request), 0);
	// The disk's own function is returned although the queue now runs cow_request; partition and
	// whole disk share the one entry.
	EXPECT_EQ(get_mrf_fn(p2), own);
	EXPECT_EQ(get_mrf_fn(disk), own);
	EXPECT_EQ(unset_mrf(s), 0);
	put_smrf(s);
	bdput(disk);
	bdput(p2);
	memdisk_destroy(md);
}

TEST_F(RoutingTest, InterceptedDiskWithoutSavedFunctionFailsRequests)
{
	struct memdisk *md = make_disk("sda", 8, 0);
	ASSERT_NE(md, nullptr);
	struct request_queue *q = memdisk_disk(md)->queue;
	make_request_fn *own = q->make_request_fn;
	// Bypassing set_mrf leaves the table without an entry. cow_request then has nowhere to forward
	// to and must end the request with an error, which the writer sees as EIO.
	q->make_request_fn = cow_request;  // installed without an entry

	int fd = sys_open("/dev/sda1", O_RDWR);
	ASSERT_GE(fd, 0);
	void *buf = sys_user_alloc(4096);
	errno = 0;
	EXPECT_EQ(sys_pwrite(fd, buf, 4096, 0), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_GE(klog_find("trn: ERROR: could not find MRF.\n", LOGLEVEL_ERR), 1);
	sys_close(fd);
	sys_user_free(buf);
	q->make_request_fn = own;
	memdisk_destroy(md);
}

TEST_F(RoutingTest, SnapshotRequestWithoutDeviceIsRefused)
{
	struct memdisk *md = make_disk("sda", 8, 0);
	ASSERT_NE(md, nullptr);
	struct block_device *disk = bdget(memdisk_devt(md, 0));
	struct request_queue *q = memdisk_disk(md)->queue;
	char comm[TASK_COMM_LEN];
	get_task_comm(comm, current);
	struct refusal {
		const char *comm;
		bool uptodate;
	} cases[] = {{"backup", true}, {"orbagent", false}};
	for (const auto &c : cases) {
		klog_clear();
		// The outcome depends on the task's name: under "orbagent" the request fails, under
		// "backup" it ends up to date although no device served it.
		sys_set_comm(c.comm);
		struct bio *b = make_bio(disk, 0, READ);
		virt_request(q, b);
		EXPECT_EQ(klog_find("trn: ERROR: IO on virtual device without clone!\n", LOGLEVEL_ERR), 1);
		EXPECT_EQ(bio_flagged(b, BIO_UPTODATE), c.uptodate) << c.comm;
		free_bio(b);
	}
	// The name belongs to the running thread and would carry over into later tests.
	sys_set_comm(comm);
	bdput(disk);
	memdisk_destroy(md);
}

TEST_F(RoutingTest, StatfsOfAHostFile)
{
	struct file *f = filp_open("/tmp", O_RDONLY, 0);
	ASSERT_FALSE(IS_ERR_OR_NULL(f));
	struct kstatfs st = {};
	EXPECT_EQ(statfs(f, &st), 0);
	EXPECT_GT(st.f_bsize, 0);
	filp_close(f, nullptr);
	// A missing file gives 1, not a negative error code.
	EXPECT_EQ(statfs(nullptr, &st), 1);
}

} // namespace
