// Each allocation of a whole operation failed in turn, for every operation
// of the sweep table: starts, origin writes, snapshot reads and writes on
// every path of their chunk, a lend and its service, a change-record fetch,
// a stop and the unloads.
#include "tests/support/driver/sweep.h"

namespace
{

class SweepAllocTest : public SweepTest, public ::testing::WithParamInterface<size_t>
{
};

TEST_P(SweepAllocTest, EachAllocationFailsInTurn)
{
	sweep_op op = sweep_operations()[GetParam()];
	for (enum sweep_kind kind : {SWEEP_ALLOC, SWEEP_ALLOC_RETRY}) {
		EXPECT_GE(sweep(op, kind), 0);
		if (HasFailure())
			return;
	}
}

INSTANTIATE_TEST_SUITE_P(Ops, SweepAllocTest, ::testing::Range((size_t)0, sweep_operations().size()),
			 sweep_op_test_name);

} // namespace
