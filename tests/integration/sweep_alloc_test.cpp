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

std::string op_name(const ::testing::TestParamInfo<size_t> &info)
{
	std::string n = sweep_operations()[info.param].name;
	for (char &c : n)
		if (!isalnum((unsigned char)c))
			c = '_';
	return n;
}

INSTANTIATE_TEST_SUITE_P(Ops, SweepAllocTest, ::testing::Range((size_t)0, sweep_operations().size()),
			 op_name);

} // namespace
