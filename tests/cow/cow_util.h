// The copy-on-write engine tests' fixture: the shared origin fixture on disk
// "sdc" (8,32) with a partition of 256 chunks, and an agent process named
// "agent".
#pragma once

#include "tests/support/driver/origin.h"

class CowTest : public OriginTest
{
      protected:
	CowTest() : OriginTest({"sdc", 32, "agent"}, origin_shape()) {}
};
