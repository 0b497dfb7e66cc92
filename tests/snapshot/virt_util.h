// The snapshot-device request tests' fixture: the shared origin fixture on
// disk "sdd" (8,48) with a partition of 128 chunks, and an agent process named
// as the companion agent.
#pragma once

#include "tests/support/driver/origin.h"

// Task names: the companion agent's and an ordinary process's.
#define VT_ORB "orbagent"
#define VT_OTHER "backup"

class VirtTest : public OriginTest
{
      protected:
	VirtTest() : OriginTest({"sdd", 48, VT_ORB}, {16384}) {}
};
