// Chunk copy: a snapshot write laid over the saved data, and page
// allocation failing on both attempts.
#include "control/trn.h"
#include "cow/copy.h"
#include "cow/inflight.h"
#include "cow/inflight_ref.h"
#include "intercept/routing.h"
#include "session/session.h"
#include "tests/cow/cow_util.h"

namespace {

// Drives copy_chunk directly, doing by hand the in-flight steps around it: list the chunk, copy
// it, record it in the chunk table, release its locks and drop the reference. The file the lent
// thread wrote is then compared with the frozen image patched with the request's bytes.
TEST_F(CowTest, SnapshotWriteIsLaidOverTheCopiedPages)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	lend(id);
	struct cow_session *cs = session(id);
	struct block_device *disk = bdget(memdisk_devt(md_, 0));
	ASSERT_NE(disk, nullptr);
	make_request_fn *mrf = get_mrf_fn(disk);
	ASSERT_NE(mrf, nullptr);

	struct if_chunk *ic = alloc_if_chunk(60);
	ASSERT_NE(ic, nullptr);
	ic->created = 2;
	add_and_inc_if(cs, ic);
	// 4096 bytes at byte 8192 of chunk 60, in image sectors.
	struct bio *req = bio_alloc(GFP_KERNEL, 1);
	struct page *pg = alloc_page(GFP_KERNEL);
	memset(page_address(pg), 0xab, PAGE_SIZE);
	req->bi_io_vec[0] = {pg, PAGE_SIZE, 0};
	req->bi_vcnt = 1;
	req->bi_size = PAGE_SIZE;
	// With 128 sectors to a chunk this is 7680 + 16 = 7696, and 16 sectors of 512 bytes give the
	// offset 8192.
	req->bi_sector = 60 * ORIGIN_T_CHUNK_SECTORS + 16;
	u32 counter = 0;
	struct cow_chunk *cc = copy_chunk(cs, ic, disk, mrf, nullptr, req, &counter);
	ASSERT_NE(cc, nullptr) << klog_dump();
	EXPECT_EQ(counter, 4096u);
	EXPECT_EQ(ic->cc, cc);
	// The record enters the table before the two semaphores are released, so whoever was waiting
	// on them can find it.
	unsigned long flags;
	spin_lock_irqsave(&cs->chunk_lock, flags);
	add_cow_chunk(&cs->chunk_table, cc);
	spin_unlock_irqrestore(&cs->chunk_lock, flags);
	up(&ic->real_lock);
	up(&ic->virt_lock);
	put_and_dec_if(cs, ic);
	// The request and its page go before the drain is awaited, so the backing file can match only
	// if copy_chunk took the data into pages of its own.
	bio_put(req);
	__free_page(pg);
	bdput(disk);

	ASSERT_TRUE(wait_drained(cs));
	std::vector<unsigned char> got = backing_chunk(cs, 60), want = oracle_chunk(60);
	ASSERT_EQ(got.size(), want.size());
	for (size_t i = 8192; i < 8192 + 4096; i++)
		want[i] = 0xab;
	EXPECT_TRUE(got == want);
}

struct page_fail_case {
	const char *name;
	long nth;       // page allocation that fails, with its second attempt
	int allocated;  // copy pages held when it fails
};

class CopyPageFailTest : public CowTest, public ::testing::WithParamInterface<page_fail_case> {};

TEST_P(CopyPageFailTest, PageFailingTwiceInvalidatesAndReleasesThePages)
{
	const page_fail_case &pc = GetParam();
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	lend(id);
	struct cow_session *cs = session(id);
	struct task_struct *self = current;
	int before = atomic_read(&total_cow_pages);
	// Sectors 9000 to 9007 lie inside chunk 70 (8960 to 9087), so one chunk is copied. The write
	// must return 0 even though that copy fails.
	ASSERT_EQ(write_part(9000, 4096, 0x71, WRITE,
			     [&] {
				     plat_fail_only_task(self);
				     plat_fail_nth_alloc(PLAT_ALLOC_PAGE, pc.nth, 2);
			     }),
		  0);
	plat_fail_clear();
	char msg[128];
	// The page counter is global, so the expected figure starts from its earlier value: in the
	// Third case two pages are held, giving before + 2.
	snprintf(msg, sizeof(msg), "failed to allocate page after 2 tries.  currently have %d pages allocated.",
		 before + pc.allocated);
	EXPECT_EQ(klog_lines(msg), 1) << klog_dump();
	EXPECT_EQ(klog_lines("could not copy chunk 70."), 1);
	EXPECT_EQ(error_text(cs), "OUT OF MEMORY");
	EXPECT_EQ(atomic_read(&total_cow_pages), before);
	EXPECT_EQ(atomic_read(&cs->fc_count), 0);
	EXPECT_EQ(copied_chunks(cs, 256), 0);
}

// A 64 KiB chunk takes 16 pages of 4 KiB, so Last fails on the final page with 15 held.
INSTANTIATE_TEST_SUITE_P(Pages, CopyPageFailTest,
			 ::testing::Values(page_fail_case{"First", 1, 0}, page_fail_case{"Third", 3, 2},
					   page_fail_case{"Last", 16, 15}),
			 [](const ::testing::TestParamInfo<page_fail_case> &i) { return std::string(i.param.name); });

}  // namespace
