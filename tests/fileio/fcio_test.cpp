// File copies: binding to queues and slots, file positions, transfers
// through the staging buffer and failing without I/O.
#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cow/chunk.h"
#include "fileio/fc.h"
#include "fileio/fcio.h"
#include "platform/fs.h"
#include "platform/sched.h"
#include "platform/uaccess.h"
#include "session/session.h"
#include "tests/fileio/fileio_util.h"

namespace {

struct completion_log {
	std::vector<int> statuses;
};
// The completion callback receives just the copy and its status, so it reaches the running test's
// log through this global, which SetUp points at log_.
completion_log *g_log;

void record_end_io(struct file_copy *fc, int status) { g_log->statuses.push_back(status); }

class FcioTest : public IoThreadContextTest {
protected:
	void SetUp() override
	{
		IoThreadContextTest::SetUp();
		g_log = &log_;
		cs_ = (struct cow_session *)kzalloc(sizeof(*cs_), GFP_KERNEL);
		cs_->errorMsg = (char *)kzalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
		cs_->thread_info = (struct io_thread_info *)kzalloc(sizeof(struct io_thread_info), GFP_KERNEL);
		// new_io_threads reports success as 1, unlike the helpers that return 0.
		ASSERT_EQ(new_io_threads(cs_->thread_info->io_threads), 1);
		spin_lock_init(&cs_->thread_info->io_threads_lock);
		cs_->chunk_size = COW_CHUNK_SIZE;
		cs_->sector_shift = COW_SECTOR_SHIFT;
	}
	void TearDown() override
	{
		// The pages are found through the bio's own vector, so they are freed before the bio is
		// put.
		for (struct bio *b : bios_) {
			for (unsigned int i = 0; i < b->bi_vcnt; i++)
				__free_page(b->bi_io_vec[i].bv_page);
			bio_put(b);
		}
		if (file_)
			fput(file_);
		if (buf_)
			plat_user_free(proc_, buf_);
		plat_set_file_faults("", nullptr);
		// Freed from the inside out, because each pointer is stored in the structure released
		// after it. The base TearDown comes last, since it destroys the process that owned buf_.
		free_io_threads(cs_->thread_info->io_threads);
		kfree(cs_->thread_info);
		kfree(cs_->errorMsg);
		kfree(cs_);
		IoThreadContextTest::TearDown();
	}
	// A request of `pages` filled pages at image sector `sector`, kept for TearDown.
	struct bio *make_req(sector_t sector, int pages, unsigned char seed)
	{
		// The bio has room for 16 segments, so pages must not exceed 16.
		struct bio *b = bio_alloc(GFP_KERNEL, 16);
		b->bi_sector = sector;
		for (int i = 0; i < pages; i++) {
			struct page *pg = alloc_page(GFP_KERNEL);
			// Each page gets its own fill byte: seed 1 with three pages gives 1, 2 and 3.
			memset(page_address(pg), seed + i, PAGE_SIZE);
			b->bi_io_vec[i] = {pg, PAGE_SIZE, 0};
			b->bi_vcnt++;
			b->bi_size += PAGE_SIZE;
		}
		bios_.push_back(b);
		return b;
	}
	void open_file(const struct plat_file_faults *faults)
	{
		std::string p = dir_ + "/backing";
		if (faults)
			plat_set_file_faults(p.c_str(), faults);
		file_ = plat_open_path(p.c_str(), O_RDWR | O_CREAT, 0644);
		ASSERT_FALSE(IS_ERR_OR_NULL(file_));
		buf_ = plat_user_alloc(proc_, 4096);
		// One page of staging buffer with an empty window. A page segment fills it completely, so
		// each page of a request becomes a file transfer of its own.
		ub_ = {(unsigned long)buf_, 4096, 0, 0, 0, 0};
	}
	struct file_copy *new_fc(struct cow_chunk *cc, struct bio *b, unsigned long rw)
	{
		struct file_copy *fc = alloc_file_copy(cs_);
		init_fc(fc, cc, b, COW_CHUNK_SIZE, 0, COW_SECTOR_SHIFT, record_end_io, rw);
		return fc;
	}

	completion_log log_;
	struct cow_session *cs_ = nullptr;
	std::vector<struct bio *> bios_;
	struct file *file_ = nullptr;
	void *buf_ = nullptr;
	struct user_buffer ub_ = {};
};

TEST_F(FcioTest, ChunksBindToQueuesAndDenseSlots)
{
	struct io_thread_info *ti = cs_->thread_info;
	struct cow_chunk cc[4] = {};
	struct if_chunk ic[4] = {};
	sector_t chunks[4] = {5, 6, 7, 7};
	for (int i = 0; i < 4; i++) {
		// A thread of -1 marks a chunk not yet bound to a queue; the slot 99 is a marker that
		// binding has to overwrite.
		cc[i].thread = -1;
		cc[i].old_chunk = chunks[i];
		cc[i].new_chunk = 99;
		ic[i].cc = &cc[i];
	}
	submit_ic_file_io(&ic[0], cs_);
	submit_ic_file_io(&ic[1], cs_);
	EXPECT_EQ(cc[0].thread, 0);
	EXPECT_EQ(cc[0].new_chunk, 0u);
	EXPECT_EQ(cc[1].thread, 0);
	EXPECT_EQ(cc[1].new_chunk, 1u);
	EXPECT_EQ(atomic_read(&ti->io_threads[0]->pending_io), 2);
	atomic_set(&ti->io_threads_started, 3);
	// With three threads started, chunk 7 goes to queue 7 mod 3 = 1. Slots are counted per queue,
	// so it gets slot 0 there although queue 0 has already given out two.
	submit_ic_file_io(&ic[2], cs_);
	EXPECT_EQ(cc[2].thread, 1);
	EXPECT_EQ(cc[2].new_chunk, 0u);
	// A bound chunk keeps queue and slot when more threads join.
	atomic_set(&ti->io_threads_started, 5);
	// The anonymous record reuses the bound chunk cc[2]. Binding it afresh with five threads would
	// give queue 7 mod 5 = 2, but it stays on queue 1 and is counted in pending_anon_io instead of
	// pending_io.
	ic[3].anon = 1;
	ic[3].cc = &cc[2];
	submit_ic_file_io(&ic[3], cs_);
	EXPECT_EQ(cc[2].thread, 1);
	EXPECT_EQ(cc[2].new_chunk, 0u);
	EXPECT_EQ(atomic_read(&ti->io_threads[1]->pending_anon_io), 1);
	EXPECT_EQ(atomic_read(&ti->io_threads[1]->pending_io), 1);
	// The lists still link if_chunk records of this stack frame, so they are emptied before the
	// frame ends and TearDown frees the queues.
	for (int q = 0; q < 2; q++)
		INIT_LIST_HEAD(&ti->io_threads[q]->io_list);
	// A divisor of zero yields 0 instead of a division trap.
	EXPECT_EQ(mod(17, 0), 0u);
	EXPECT_EQ(mod(17, 5), 2u);
}

TEST_F(FcioTest, FileStartIsTheSlotPlusTheOffsetInTheChunk)
{
	struct cow_chunk cc = {};
	cc.old_chunk = 7;
	cc.new_chunk = 2;
	// A chunk of 65536 bytes is 128 sectors of 512, so this request starts 8 sectors, or 4096
	// bytes, into chunk 7. The position on disk keeps chunk 7, while the file position uses slot
	// 2: 2 * 65536 + 4096 = 135168.
	struct bio *b = make_req(7 * 128 + 8, 1, 0);
	struct file_copy *fc = new_fc(&cc, b, 0);
	calc_fc_file_start(fc, COW_CHUNK_SIZE);
	EXPECT_EQ(fc->disk_start, 7 * 65536 + 4096);
	EXPECT_EQ(fc->file_start, 2 * 65536 + 4096);
	put_file_copy(fc, cs_);
}

struct transfer_case {
	const char *name;
	unsigned long rw;
	long short_after;   // file fault: bytes moved before transfers are cut
	long file_bytes;    // bytes in the file before a read
	const char *message;  // the Part's transfer message, or null on success
};

class FcioTransferTest : public FcioTest, public ::testing::WithParamInterface<transfer_case> {};

// Three segments; a failure at the second fails the session once and the
// third is never attempted.
TEST_P(FcioTransferTest, SegmentsMoveUntilTheFirstShortTransfer)
{
	const transfer_case &tc = GetParam();
	struct plat_file_faults f = {tc.short_after, -1, 0, 0};
	open_file(&f);
	if (tc.file_bytes > 0) {
		std::string data((size_t)tc.file_bytes, 'x');
		// open_file has already created the file, so it can be opened here without O_CREAT and
		// filled directly, past the transfer code.
		int fd = open((dir_ + "/backing").c_str(), O_WRONLY);
		ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), (ssize_t)data.size());
		close(fd);
	}
	struct cow_chunk cc = {};
	cc.old_chunk = 0;
	cc.new_chunk = 0;
	struct if_chunk ic = {};
	INIT_LIST_HEAD(&ic.fc_list_head);
	// The request is 12288 bytes long. In the short cases 5120 bytes are available: the first page
	// moves whole and the second stops after 1024 bytes.
	struct file_copy *fc = new_fc(&cc, make_req(0, 3, 1), tc.rw);
	list_add_tail(&fc->fc_list, &ic.fc_list_head);
	do_file_io(cs_, &ub_, &ic, file_);
	EXPECT_TRUE(list_empty(&ic.fc_list_head));
	EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
	// The request completes once as a whole, not once per segment.
	ASSERT_EQ(log_.statuses.size(), 1u);
	if (!tc.message) {
		EXPECT_EQ(log_.statuses[0], 0);
		EXPECT_EQ(is_error(cs_), 0);
		return;
	}
	EXPECT_EQ(log_.statuses[0], -EIO);
	EXPECT_STREQ(cs_->errorMsg, "FILE IO ERROR");
	EXPECT_EQ(klog_find("Error while doing IO on file!", 3), 1);
	EXPECT_EQ(klog_find(tc.message, 3), 1);
	// A short write leaves 4096 + 1024 = 5120 bytes, which also shows that the third page never
	// reached the file; a read leaves the size alone.
	EXPECT_EQ(std::filesystem::file_size(dir_ + "/backing"), (uintmax_t)(tc.rw ? 4096 + 1024 : tc.file_bytes));
}

INSTANTIATE_TEST_SUITE_P(
	Transfers, FcioTransferTest,
	::testing::Values(transfer_case{"Writes", 1, -1, 0, nullptr},
			  transfer_case{"ShortWrite", 1, 4096 + 1024, 0, "An error occurred while writing to file:"},
			  transfer_case{"Reads", 0, -1, 3 * 4096, nullptr},
			  transfer_case{"ShortRead", 0, -1, 4096 + 1024, "An error occurred while reading from file:"}),
	[](const ::testing::TestParamInfo<transfer_case> &i) { return std::string(i.param.name); });

TEST_F(FcioTest, FailedSessionAndEmptyRequestsNeedNoFileIo)
{
	struct cow_chunk cc = {};
	struct file_copy *empty = new_fc(&cc, make_req(0, 0, 0), 1);
	// The null file shows that the request is completed without touching one: having no segments,
	// it succeeds with status 0.
	io_on_chunk(cs_, &ub_, empty, nullptr);
	put_file_copy(empty, cs_);
	// From here the session counts as failed, so the next copy ends with -EIO even though it has
	// two pages to write, and no I/O error is logged.
	invalidate_session(cs_, "NO COPY");
	struct file_copy *fc = new_fc(&cc, make_req(0, 2, 0), 1);
	io_on_chunk(cs_, &ub_, fc, nullptr);
	put_file_copy(fc, cs_);
	ASSERT_EQ(log_.statuses.size(), 2u);
	EXPECT_EQ(log_.statuses[0], 0);
	EXPECT_EQ(log_.statuses[1], -EIO);
	EXPECT_EQ(klog_find("Error while doing IO on file!", -1), 0);
}

TEST_F(FcioTest, CleanupFailsEveryCopyWithoutIo)
{
	struct cow_chunk cc = {};
	struct if_chunk ic = {};
	INIT_LIST_HEAD(&ic.fc_list_head);
	for (int i = 0; i < 3; i++)
		list_add_tail(&new_fc(&cc, make_req(0, 1, 0), 1)->fc_list, &ic.fc_list_head);
	EXPECT_EQ(atomic_read(&cs_->fc_count), 3);
	// Each copy is completed with -EIO, unlinked and released, which brings fc_count from 3 back
	// to 0.
	cleanup_ic(&ic, cs_);
	EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
	EXPECT_EQ(log_.statuses, (std::vector<int>{-EIO, -EIO, -EIO}));
	EXPECT_TRUE(list_empty(&ic.fc_list_head));
}

}  // namespace
