// Write interception end to end: writers change an origin under snapshot and
// every copied chunk, read back from its I/O thread's backing file at its
// slot, equals the image recorded at the freeze.
#include <atomic>
#include <chrono>
#include <thread>

#include "control/trn.h"
#include "cow/cow_thread.h"
#include "cow/wlock.h"
#include "fileio/fc.h"
#include "session/session.h"
#include "tests/cow/cow_util.h"

namespace {

struct write_case {
	const char *name;
	sector_t sector;      // partition sector
	unsigned int bytes;
	std::vector<unsigned long long> chunks;  // chunks that must be copied
	bool whole_disk = false;		 // written through the disk, not the partition
};

class CowWriteTest : public CowTest, public ::testing::WithParamInterface<write_case> {};

// The end sector is not part of a request: a write ending on a chunk
// boundary copies no chunk past it, nor does one just past the partition.
TEST_P(CowWriteTest, CopiesEveryAffectedChunkBeforeTheWrite)
{
	const write_case &wc = GetParam();
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	lend(id);
	struct cow_session *cs = session(id);
	struct block_device *disk = bdget(memdisk_devt(md_, 0));
	ASSERT_NE(disk, nullptr);
	int r = wc.whole_disk ? write_part(2048 + wc.sector, wc.bytes, 0x5a, WRITE, nullptr, disk)
			      : write_part(wc.sector, wc.bytes, 0x5a);
	bdput(disk);
	ASSERT_EQ(r, 0);
	ASSERT_TRUE(wait_drained(cs));
	// Chunks 256 and 257 lie past the partition.
	EXPECT_EQ(copied_chunks(cs, 258), (int)wc.chunks.size());
	for (unsigned long long c : wc.chunks) {
		std::vector<unsigned char> got = backing_chunk(cs, c);
		ASSERT_EQ(got.size(), (size_t)ORIGIN_T_CHUNK) << "chunk " << c;
		EXPECT_TRUE(got == oracle_chunk(c)) << "chunk " << c;
	}
	// The write itself reached the origin.
	std::vector<unsigned char> dev(wc.bytes);
	memdisk_read_direct(md_, 2048 + wc.sector, dev.data(), dev.size());
	EXPECT_EQ(dev[0], 0x5a);
	EXPECT_EQ(is_error(cs), 0) << error_text(cs);
}

INSTANTIATE_TEST_SUITE_P(Patterns, CowWriteTest,
			 ::testing::Values(write_case{"AcrossBoundary", 124, 4096, {0, 1}},
					   write_case{"InsideOneChunk", 130, 512, {1}},
					   write_case{"EndsOnBoundary", 120, 4096, {0}},
					   write_case{"OneWholeChunk", 256, 65536, {2}},
					   write_case{"ThreeChunks", 100, 2 * 65536 - 4096, {0, 1, 2}},
					   write_case{"EndsOnThePartitionEnd", 32768 - 8, 4096, {255}, true},
					   write_case{"JustPastThePartition", 32768, 4096, {}, true}),
			 [](const ::testing::TestParamInfo<write_case> &i) {
				 return std::string(i.param.name);
			 });

TEST_F(CowTest, AlreadyCopiedChunkIsNotCopiedAgain)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	lend(id);
	struct cow_session *cs = session(id);
	ASSERT_EQ(write_part(640, 4096, 1), 0);
	ASSERT_TRUE(wait_drained(cs));
	ASSERT_EQ(write_part(648, 4096, 2), 0);
	ASSERT_TRUE(wait_drained(cs));
	EXPECT_EQ(cs->pos, 1u);
	EXPECT_TRUE(backing_chunk(cs, 5) == oracle_chunk(5));
}

}  // namespace

namespace {

TEST_F(CowTest, ChunkIsCopiedOnceWhileTwoWritersRaceForIt)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	lend(id);
	struct cow_session *cs = session(id);
	// A slow origin keeps the first copy in progress while the second writer arrives.
	memdisk_set_delay(md_, 20000);
	memdisk_reset_stats(md_);
	std::thread a([&] { EXPECT_EQ(write_part(1280, 4096, 0x11), 0); });
	std::thread b([&] { EXPECT_EQ(write_part(1288, 4096, 0x22), 0); });
	a.join();
	b.join();
	memdisk_set_delay(md_, 0);
	ASSERT_TRUE(wait_drained(cs));
	struct memdisk_stats st;
	memdisk_get_stats(md_, &st);
	EXPECT_EQ(st.read_sectors, ORIGIN_T_CHUNK_SECTORS);
	EXPECT_EQ(cs->pos, 1u);
	EXPECT_EQ(copied_chunks(cs, 256), 1);
	EXPECT_TRUE(backing_chunk(cs, 10) == oracle_chunk(10));
}

TEST_F(CowTest, TwoSessionsOnOneDeviceReadTheChunkOnce)
{
	make_origin();
	int id1 = start_session();
	int id2 = start_session();
	ASSERT_GT(id1, 0);
	ASSERT_GT(id2, 0);
	lend(id1);
	lend(id2);
	struct cow_session *cs1 = session(id1), *cs2 = session(id2);
	memdisk_reset_stats(md_);
	ASSERT_EQ(write_part(2560, 8192, 0x33), 0);
	ASSERT_TRUE(wait_drained(cs1));
	ASSERT_TRUE(wait_drained(cs2));
	struct memdisk_stats st;
	memdisk_get_stats(md_, &st);
	EXPECT_EQ(st.read_sectors, ORIGIN_T_CHUNK_SECTORS);
	std::vector<unsigned char> c1 = backing_chunk(cs1, 20, 0), c2 = backing_chunk(cs2, 20, 1);
	ASSERT_EQ(c1.size(), (size_t)ORIGIN_T_CHUNK);
	EXPECT_TRUE(c1 == c2);
	EXPECT_TRUE(c2 == oracle_chunk(20, 1));
	EXPECT_EQ(copied_chunks(cs1, 256), 1);
	EXPECT_EQ(copied_chunks(cs2, 256), 1);
}

struct shape_case {
	const char *name;
	sector_t part_sects;
	unsigned int max_sectors;
	long reads;          // copy reads of the last chunk
	long read_sectors;   // sectors they read
};

class CowShapeTest : public CowTest, public ::testing::WithParamInterface<shape_case> {};

// The last chunk of the partition: read up to the partition end only, the
// rest reaches the backing file as zeros.
TEST_P(CowShapeTest, LastChunkIsCopiedWholeWithZerosPastTheEnd)
{
	const shape_case &sc = GetParam();
	origin_shape shape;
	shape.part_sects = sc.part_sects;
	shape.max_sectors = sc.max_sectors;
	make_origin(shape);
	int id = start_session();
	ASSERT_GT(id, 0);
	lend(id);
	struct cow_session *cs = session(id);
	unsigned long long last = (sc.part_sects - 1) / ORIGIN_T_CHUNK_SECTORS;
	memdisk_reset_stats(md_);
	ASSERT_EQ(write_part(sc.part_sects - 8, 4096, 0x44), 0);
	ASSERT_TRUE(wait_drained(cs));
	struct memdisk_stats st;
	memdisk_get_stats(md_, &st);
	EXPECT_EQ(st.reads, sc.reads);
	EXPECT_EQ(st.read_sectors, sc.read_sectors);
	std::vector<unsigned char> got = backing_chunk(cs, last);
	ASSERT_EQ(got.size(), (size_t)ORIGIN_T_CHUNK);
	EXPECT_TRUE(got == oracle_chunk(last));
	EXPECT_EQ(is_error(cs), 0) << error_text(cs);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CowShapeTest,
			 ::testing::Values(
				 // 680 = 5 chunks + 40 sectors.
				 shape_case{"PartialLastChunk", 680, 0, 1, 40},
				 // 3 pages per request: 6 requests cover a chunk.
				 shape_case{"ThreePagesPerRequest", 32768, 24, 6, 128},
				 // 2 pages per request: the requests from 672 on lie past the end
				 // (no read) or are clipped at it.
				 shape_case{"PartialAndTwoPagesPerRequest", 680, 16, 3, 40}),
			 [](const ::testing::TestParamInfo<shape_case> &i) { return std::string(i.param.name); });

TEST_F(CowTest, WritesOfARegisteredIoThreadPassWithoutACopy)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	struct cow_session *cs = session(id);
	plat_fail_only_task(current);
	plat_fail_nth_alloc(PLAT_ALLOC_KMALLOC, 1);
	EXPECT_EQ(add_cow_thread(), 1);
	plat_fail_clear();
	EXPECT_EQ(is_cow_thread(), 0);
	ASSERT_EQ(add_cow_thread(), 0);
	ASSERT_EQ(add_cow_thread(), 0);  // registered once
	EXPECT_EQ(is_cow_thread(), 1);
	ASSERT_EQ(write_part(0, 4096, 0x55), 0);
	remove_cow_thread();
	EXPECT_EQ(is_cow_thread(), 0);
	EXPECT_EQ(copied_chunks(cs, 256), 0);
	EXPECT_EQ(cs->pos, 0u);
	unsigned char b;
	memdisk_read_direct(md_, 2048, &b, 1);
	EXPECT_EQ(b, 0x55);
}

TEST_F(CowTest, DiscardIsCopiedLikeAWrite)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	lend(id);
	struct cow_session *cs = session(id);
	ASSERT_EQ(write_part(3840, 2 * 65536, 0, REQ_WRITE | REQ_DISCARD), 0);
	ASSERT_TRUE(wait_drained(cs));
	// 3840 .. 4095 covers chunks 30 and 31.
	EXPECT_EQ(copied_chunks(cs, 256), 2);
	for (unsigned long long c : {30ull, 31ull})
		EXPECT_TRUE(backing_chunk(cs, c) == oracle_chunk(c)) << c;
}

TEST_F(CowTest, FailedCopyReadInvalidatesTheSessionAndTheWritePasses)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	lend(id);
	struct cow_session *cs = session(id);
	memdisk_fail_range(md_, 2048 + 40 * ORIGIN_T_CHUNK_SECTORS, ORIGIN_T_CHUNK_SECTORS, 1);
	ASSERT_EQ(write_part(40 * ORIGIN_T_CHUNK_SECTORS, 4096, 0x66), 0);
	memdisk_clear_faults(md_);
	EXPECT_EQ(error_text(cs), "COPY CHUNK ERROR");
	EXPECT_EQ(copied_chunks(cs, 256), 0);
	EXPECT_GE(klog_lines("could not copy chunk 40."), 1);
	ASSERT_TRUE(wait_drained(cs));
	// A failed session takes no part in later writes.
	ASSERT_EQ(write_part(0, 4096, 0x67), 0);
	EXPECT_EQ(copied_chunks(cs, 256), 0);
}

}  // namespace

namespace {

// A snapshot read in progress on the origin for an uncopied chunk: the write
// copies the chunk, then waits for that read before it reaches the device.
TEST_F(CowTest, WriteWaitsForASnapshotReadOfItsChunk)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	lend(id);
	struct cow_session *cs = session(id);
	struct rb_wl *reader = wl_reader_register(cs, 30);
	ASSERT_NE(reader, nullptr);
	std::atomic<bool> written{false};
	std::thread w([&] {
		EXPECT_EQ(write_part(30 * ORIGIN_T_CHUNK_SECTORS, 4096, 0x77), 0);
		written = true;
	});
	for (int i = 0; i < 30000 && copied_chunks(cs, 256) == 0; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_EQ(copied_chunks(cs, 256), 1);
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	unsigned char b;
	memdisk_read_direct(md_, 2048 + 30 * ORIGIN_T_CHUNK_SECTORS, &b, 1);
	EXPECT_NE(b, 0x77) << "the write overtook the snapshot read";
	EXPECT_FALSE(written);
	wl_reader_complete(cs, reader);
	w.join();
	memdisk_read_direct(md_, 2048 + 30 * ORIGIN_T_CHUNK_SECTORS, &b, 1);
	EXPECT_EQ(b, 0x77);
	EXPECT_TRUE(RB_EMPTY_ROOT(&cs->write_locks));
	EXPECT_TRUE(RB_EMPTY_ROOT(&cs->write_locked));
	ASSERT_TRUE(wait_drained(cs));
	EXPECT_TRUE(backing_chunk(cs, 30) == oracle_chunk(30));
}

}  // namespace

namespace {

// An origin read of a chunk whose copy is under way waits until the old data
// is in memory (the copied-chunk record is then in the table).
TEST_F(CowTest, OriginReadWaitsForTheCopyUnderWay)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	lend(id);
	struct cow_session *cs = session(id);
	memdisk_set_delay(md_, 30000);
	std::thread w([&] { EXPECT_EQ(write_part(35 * ORIGIN_T_CHUNK_SECTORS, 4096, 0x78), 0); });
	bool in_flight = false;
	for (int i = 0; i < 30000 && !in_flight; i++) {
		unsigned long flags;
		spin_lock_irqsave(&cs->if_lock, flags);
		in_flight = get_if_chunk(&cs->if_table, 35) != nullptr;
		spin_unlock_irqrestore(&cs->if_lock, flags);
		if (!in_flight)
			std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	ASSERT_TRUE(in_flight);
	EXPECT_EQ(copied_chunks(cs, 256), 0);
	ASSERT_EQ(write_part(35 * ORIGIN_T_CHUNK_SECTORS + 8, 4096, 0, READ), 0);
	EXPECT_EQ(copied_chunks(cs, 256), 1);
	w.join();
	memdisk_set_delay(md_, 0);
	EXPECT_EQ(cs->pos, 1u);
	ASSERT_TRUE(wait_drained(cs));
}

}  // namespace

namespace {

TEST_F(CowTest, WriteWithoutDataCopiesNothing)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	struct cow_session *cs = session(id);
	memdisk_reset_stats(md_);
	ASSERT_EQ(write_part(0, 0, 0, WRITE_FLUSH), 0);
	EXPECT_EQ(copied_chunks(cs, 256), 0);
	EXPECT_EQ(cs->pos, 0u);
	struct memdisk_stats st;
	memdisk_get_stats(md_, &st);
	EXPECT_EQ(st.read_sectors, 0);
	EXPECT_EQ(st.flushes, 1);
}

}  // namespace
