// Fault injection over the write path's allocations.
#include "control/trn.h"
#include "session/session.h"
#include "tests/cow/cow_util.h"

namespace {

// Every allocation of one write over an uncopied chunk fails in turn (with
// its retry): the session is invalidated with the reason of the failing
// step, the write still reaches the origin, and nothing leaks or hangs.
TEST_F(CowTest, EachAllocationOfTheWritePathFailsInTurn)
{
	make_origin();
	struct task_struct *self = current;
	long n;
	for (n = 1; n < 500; n++) {
		int id = start_session();
		ASSERT_GT(id, 0);
		lend(id);
		struct cow_session *cs = session(id);
		unsigned char seed = (unsigned char)(n & 0x7f);
		long failed = 0;
		int r = write_part(6400, 4096, seed, WRITE, [&] {
			plat_fail_only_task(self);
			plat_fail_nth_alloc(PLAT_ALLOC_ANY, n, 2);
		});
		failed = plat_failed_allocs();
		plat_fail_clear();
		plat_fail_only_task(nullptr);
		EXPECT_EQ(r, 0) << "allocation " << n;
		unsigned char b;
		memdisk_read_direct(md_, 2048 + 6400, &b, 1);
		EXPECT_EQ(b, seed) << "allocation " << n;
		ASSERT_TRUE(wait_drained(cs)) << "allocation " << n;
		if (failed) {
			EXPECT_EQ(error_text(cs), "OUT OF MEMORY") << "allocation " << n;
			EXPECT_EQ(copied_chunks(cs, 256), 0) << "allocation " << n;
		} else {
			EXPECT_EQ(is_error(cs), 0) << "allocation " << n;
			EXPECT_TRUE(backing_chunk(cs, 50, (int)oracles_.size() - 1) == oracle_chunk(50, (int)oracles_.size() - 1));
		}
		ASSERT_EQ(stop_session(id), 0);
		EXPECT_EQ(atomic_read(&total_cow_pages), 0) << "allocation " << n;
		if (!failed)
			break;
	}
	EXPECT_GT(n, 5);
}

}  // namespace
