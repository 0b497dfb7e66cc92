// The base fixture of every test: each test starts with an empty kernel log
// and no debug violations, and must end with the platform's live counters
// back where they were (nothing leaked) and no context violation reported.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/blkdev.h"
#include "platform/fs.h"
#include "platform/live.h"
#include "platform/mm.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/sync.h"

typedef struct plat_live plat_snapshot;

plat_snapshot plat_take_snapshot();
// Empty when b shows nothing live beyond a; else a description of each difference.
std::string plat_leaks_between(const plat_snapshot &a, const plat_snapshot &b);
// Every kernel log line (level and text), for failure messages.
std::string klog_dump();

class PlatformTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;
	// Waits (real time, bounded) until the live counters return to the
	// baseline; background completions may still be finishing.
	std::string wait_for_no_leaks(int timeout_ms = 5000);
	plat_snapshot baseline_;
	// Tests that leak on purpose clear this.
	bool check_leaks_ = true;
};
