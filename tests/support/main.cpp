// Test entry point: tests run with the platform's time scale so that the
// driver's long waits stay short (TRN_TIME_SCALE overrides the default).
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/sched.h"

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	if (!getenv("TRN_TIME_SCALE"))
		plat_set_time_scale(0.01);
	return RUN_ALL_TESTS();
}
