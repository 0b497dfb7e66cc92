// The base fixture of every test: each test starts with an empty kernel log
// and no debug violations, and must end with the platform's live counters
// back where they were (nothing leaked) and no context violation reported.
#pragma once

#include <gtest/gtest.h>

#include <functional>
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
// Lines of the kernel log that contain needle.
long klog_lines(const char *needle);
// Index of the first log record containing needle, or -1.
long klog_index(const char *needle);
// Waits (bounded, real time) until the log holds at least n lines containing
// needle.
bool klog_wait_for(const char *needle, long n = 1, int timeout_ms = 30000);
// Polls pred (real time) until it holds or timeout_ms passed; returns its last
// value.
bool wait_until_true(const std::function<bool()> &pred, int timeout_ms = 20000);

// A block of the calling process's user memory, freed on destruction.
struct user_buf {
	explicit user_buf(size_t len);
	~user_buf();
	user_buf(const user_buf &) = delete;
	user_buf &operator=(const user_buf &) = delete;
	template <typename T> T *as() { return static_cast<T *>(p); }
	unsigned long addr() const { return (unsigned long)p; }
	void *p;
};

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
