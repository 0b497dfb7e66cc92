// Write interception end to end: writers change an origin under snapshot and
// every copied chunk, read back from its I/O thread's backing file at its
// slot, equals the image recorded at the freeze.
#include <thread>

#include "control/trn.h"
#include "cow/cow_thread.h"
#include "fileio/fc.h"
#include "session/session.h"
#include "tests/cow/cow_util.h"

namespace {

struct write_case {
	const char *name;
	sector_t sector;      // partition sector
	unsigned int bytes;
	std::vector<unsigned long long> chunks;  // chunks that must be copied
};

class CowWriteTest : public CowTest, public ::testing::WithParamInterface<write_case> {};

TEST_P(CowWriteTest, CopiesEveryAffectedChunkBeforeTheWrite)
{
	const write_case &wc = GetParam();
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	lend(id);
	struct cow_session *cs = session(id);
	std::vector<unsigned char> before(wc.bytes);
	ASSERT_EQ(write_part(wc.sector, wc.bytes, 0x5a), 0);
	ASSERT_TRUE(wait_drained(cs));
	EXPECT_EQ(copied_chunks(cs, 256), (int)wc.chunks.size());
	for (unsigned long long c : wc.chunks) {
		std::vector<unsigned char> got = backing_chunk(cs, c);
		ASSERT_EQ(got.size(), (size_t)COW_T_CHUNK) << "chunk " << c;
		EXPECT_TRUE(got == oracle_chunk(c)) << "chunk " << c;
	}
	// The write itself reached the origin.
	std::vector<unsigned char> dev(wc.bytes);
	memdisk_read_direct(md_, 2048 + wc.sector, dev.data(), dev.size());
	EXPECT_EQ(dev[0], 0x5a);
	EXPECT_EQ(is_error(cs), 0) << error_text(cs);
}

INSTANTIATE_TEST_SUITE_P(Patterns, CowWriteTest,
			 ::testing::Values(write_case{"AcrossBoundary", 120, 4096, {0, 1}},
					   write_case{"InsideOneChunk", 130, 512, {1}},
					   write_case{"EndsOnBoundary", 256, 65536, {2, 3}},
					   write_case{"ThreeChunks", 100, 2 * 65536 - 4096, {0, 1, 2}}),
			 [](const ::testing::TestParamInfo<write_case> &i) { return std::string(i.param.name); });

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
