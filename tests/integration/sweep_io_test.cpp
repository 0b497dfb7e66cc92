// Each I/O of a whole operation failed in turn, for every operation of the
// sweep table and every kind of I/O: origin reads and writes, backing-file
// reads and writes, backing-file transfers cut short and a backing file
// system that fills up.
#include "tests/support/driver/sweep.h"

namespace
{

class SweepIoTest : public SweepTest, public ::testing::WithParamInterface<size_t>
{
};

TEST_P(SweepIoTest, EachIoFailsInTurn)
{
	sweep_op op = sweep_operations()[GetParam()];
	for (enum sweep_kind kind : {SWEEP_ORIGIN_READ, SWEEP_ORIGIN_WRITE, SWEEP_BACKING_READ,
				     SWEEP_BACKING_WRITE, SWEEP_SHORT_WRITE, SWEEP_BACKING_FULL}) {
		EXPECT_GE(sweep(op, kind), 0);
		if (HasFailure())
			return;
	}
}

INSTANTIATE_TEST_SUITE_P(Ops, SweepIoTest, ::testing::Range((size_t)0, sweep_operations().size()), sweep_op_test_name);

} // namespace
