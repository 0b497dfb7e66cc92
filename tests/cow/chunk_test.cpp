// Chunk geometry, conversions and the chunk tables.
#include "cow/chunk.h"
#include "platform/mm.h"
#include "tests/support/fixture.h"

namespace {

using ChunkTest = PlatformTest;

TEST_F(ChunkTest, DownToPowerOfTwo)
{
	struct {
		// Only the highest set bit survives: 100 (binary 1100100) gives 64 and 0xffffffff gives
		// 0x80000000. Exact powers come back unchanged, and 0, which has no bit set, stays 0.
		u32 in, out;
	} cases[] = {{0x20000, 0x20000}, {100, 64}, {1, 1}, {0, 0}, {0xffffffff, 0x80000000}, {3, 2}};
	for (const auto &c : cases)
		EXPECT_EQ(down_to_power_of_2(c.in), c.out) << c.in;
}

TEST_F(ChunkTest, SectorsToChunksAndBack)
{
	const sector_t start = 2048;
	struct {
		// A chunk is 128 sectors, so 127 is the last sector of chunk 0 and 128 the first of chunk
		// 1. The last case needs more than 32 bits, so a truncated sector number would show.
		u64 sector, chunk;
	} cases[] = {{0, 0}, {127, 0}, {128, 1}, {255, 1}, {256, 2}, {(1ULL << 40) + 5, (1ULL << 40) / 128}};
	for (const auto &c : cases)
		EXPECT_EQ(get_chunk(COW_SECTOR_SHIFT, COW_CHUNK_MASK, COW_CHUNK_SHIFT, c.sector), c.chunk) << c.sector;
	// Absolute sector start + 256 is chunk 2 of the partition.
	EXPECT_EQ(get_chunk(COW_SECTOR_SHIFT, COW_CHUNK_MASK, COW_CHUNK_SHIFT, (start + 256) - start), 2u);
	// Shift counts use their low six bits.
	EXPECT_EQ(get_chunk(COW_SECTOR_SHIFT + 64, COW_CHUNK_MASK, COW_CHUNK_SHIFT + 64, 256), 2u);
	EXPECT_EQ(cow_sector_to_byte(3), 1536u);
	EXPECT_EQ(cow_chunk_byte_to_sector(2, 0, start), start + 256);
	// Chunk 2 begins 2 * 128 = 256 sectors into the partition, and byte 4096 adds 8 more, giving
	// start + 264.
	EXPECT_EQ(cow_chunk_byte_to_sector(2, 4096, start), start + 264);
	// The position lies 512 bytes into chunk 3; that offset is kept while the chunk is replaced by
	// backing chunk 7.
	EXPECT_EQ(cow_backing_pos(7, 3 * COW_CHUNK_SIZE + 512, 3), 7 * COW_CHUNK_SIZE + 512);
	EXPECT_EQ(COW_CHUNK_SECTORS, 128u);
}

TEST_F(ChunkTest, LookupsFindTheirOwnKeyAndTheNewestDuplicate)
{
	struct chunk_table t = {};
	ASSERT_EQ(init_chunk_table(&t, down_to_power_of_2(COW_TABLE_BUCKETS)), 0);
	EXPECT_EQ(t.hash_mask, 0x1ffffu);
	struct cow_chunk *a = alloc_cow_chunk(), *b = alloc_cow_chunk(), *dup = alloc_cow_chunk();
	ASSERT_TRUE(a && b && dup);
	EXPECT_EQ(a->thread, -1);
	a->old_chunk = 5;
	// With mask 0x1ffff this key lands in the same bucket as 5, so the lookups below succeed only
	// if the whole key is compared.
	b->old_chunk = 131072 + 5;
	dup->old_chunk = 5;
	EXPECT_EQ(chunk_hash(&t, 5), chunk_hash(&t, 131072 + 5));
	add_cow_chunk(&t, a);
	add_cow_chunk(&t, b);
	EXPECT_EQ(get_cow_chunk(&t, 5), a);
	EXPECT_EQ(get_cow_chunk(&t, 131072 + 5), b);
	EXPECT_EQ(get_cow_chunk(&t, 6), nullptr);
	// The older record for key 5 stays in the table, hidden behind this one, and is still freed
	// with it.
	add_cow_chunk(&t, dup);
	EXPECT_EQ(get_cow_chunk(&t, 5), dup);
	put_cow_chunk_table(&t);  // frees the three records
	EXPECT_EQ(t.table, nullptr);
	EXPECT_EQ(get_cow_chunk(&t, 5), nullptr);
	put_cow_chunk_table(&t);  // a second release does nothing
	// A zeroed table that was never initialised must accept lookups and release, as must a null
	// table pointer for lookups.
	struct chunk_table never = {};
	EXPECT_EQ(get_cow_chunk(&never, 0), nullptr);
	EXPECT_EQ(get_if_chunk(&never, 0), nullptr);
	EXPECT_EQ(get_cow_chunk(nullptr, 0), nullptr);
	put_cow_if_table(&never);
}

TEST_F(ChunkTest, InFlightRecords)
{
	struct chunk_table t = {};
	ASSERT_EQ(init_chunk_table(&t, COW_TABLE_BUCKETS), 0);
	struct if_chunk *ic = alloc_if_chunk(131072 + 9);
	ASSERT_NE(ic, nullptr);
	EXPECT_EQ(atomic_read(&ic->count), 0);
	EXPECT_EQ(ic->created, -1);
	EXPECT_EQ(ic->anon, 0);
	// down_trylock returns 1 when the semaphore is already held, and 0 when it has just been
	// acquired.
	EXPECT_EQ(down_trylock(&ic->real_lock), 1);  // created taken
	EXPECT_EQ(down_trylock(&ic->virt_lock), 1);
	EXPECT_TRUE(list_empty(&ic->fc_list_head));
	add_if_chunk(&t, ic);
	EXPECT_EQ(get_if_chunk(&t, 131072 + 9), ic);
	EXPECT_EQ(get_if_chunk(&t, 9), nullptr);

	struct cow_chunk *cc = alloc_cow_chunk();
	ASSERT_NE(cc, nullptr);
	cc->old_chunk = 9;
	struct if_chunk *anon = alloc_anon_if_chunk(cc);
	ASSERT_NE(anon, nullptr);
	EXPECT_EQ(anon->anon, 1);
	EXPECT_EQ(atomic_read(&anon->count), 1);
	EXPECT_EQ(anon->cc, cc);
	EXPECT_EQ(down_trylock(&anon->real_lock), 0);  // free
	EXPECT_EQ(down_trylock(&anon->virt_lock), 0);
	EXPECT_EQ(get_if_chunk(&t, 9), nullptr);  // in no table
	free_if_chunk(anon);
	// The anonymous record only points at cc, which is in no table here, so the test frees it
	// separately.
	free_cow_chunk(cc);
	put_cow_if_table(&t);  // frees ic
	EXPECT_EQ(t.table, nullptr);
}

TEST_F(ChunkTest, TableAllocationFailure)
{
	struct chunk_table t = {};
	plat_fail_nth_alloc(PLAT_ALLOC_VMALLOC, 1);
	EXPECT_EQ(init_chunk_table(&t, COW_TABLE_BUCKETS), -ENOMEM);
	plat_fail_clear();
	EXPECT_EQ(t.table, nullptr);
	// Releasing a table whose initialisation failed must be harmless, since its pointer stayed
	// null.
	put_cow_chunk_table(&t);
	plat_fail_nth_alloc(PLAT_ALLOC_KMALLOC, 1);
	EXPECT_EQ(alloc_if_chunk(1), nullptr);
	plat_fail_clear();
}

} // namespace
