/*
 * Reads and searches the kernel log, polls conditions in real time, and brackets each test between
 * two readings of the platform's live counters. SetUp clears the log, violations and injected
 * failures, then records the baseline; TearDown undoes holds and perturbation before it waits for
 * the counters to return to that baseline.
 */
#include "tests/support/fixture.h"

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/hold.h"
#include "platform/perturb.h"
#include "platform/syscalls.h"

plat_snapshot plat_take_snapshot()
{
	plat_snapshot s{};
	plat_live_read(&s);
	return s;
}

std::string plat_leaks_between(const plat_snapshot &a, const plat_snapshot &b)
{
	char buf[1024];
	plat_live_diff(&a, &b, buf, sizeof(buf));
	return buf;
}

std::string klog_dump()
{
	std::ostringstream os;
	long n = klog_count();
	for (long i = 0; i < n; i++) {
		klog_record r;
		// An empty text has no last character to look at, so text[0] is tested first; it gets a
		// newline like any unterminated record.
		if (klog_get(i, &r))
			os << "<" << r.level << ">" << r.text << (r.text[0] && r.text[strlen(r.text) - 1] == '\n' ? "" : "\n");
	}
	return os.str();
}

long klog_lines(const char *needle) { return klog_find(needle, -1); }

long klog_index(const char *needle)
{
	klog_record r;
	for (long i = 0; klog_get(i, &r); i++)
		if (strstr(r.text, needle))
			return i;
	return -1;
}

bool klog_wait_for(const char *needle, long n, int timeout_ms)
{
	return wait_until_true([&] { return klog_lines(needle) >= n; }, timeout_ms);
}

bool wait_until_true(const std::function<bool()> &pred, int timeout_ms)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		if (pred())
			return true;
		// One last look after the deadline, so a condition that came true during the final sleep
		// still counts; even a timeout of 0 evaluates pred.
		if (std::chrono::steady_clock::now() > deadline)
			return pred();
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
}

user_buf::user_buf(size_t len) : p(sys_user_alloc(len)) {}
user_buf::~user_buf() { sys_user_free(p); }

void PlatformTest::SetUp()
{
	klog_clear();
	plat_reset_debug_violations();
	plat_fail_clear();
	// Whatever is live at this point is not counted as leaked.
	baseline_ = plat_take_snapshot();
}

std::string PlatformTest::wait_for_no_leaks(int timeout_ms)
{
	char buf[1024];
	plat_live_wait(&baseline_, timeout_ms, buf, sizeof(buf));
	return buf;
}

void PlatformTest::TearDown()
{
	// A test that failed with a task parked must not leave it parked, nor
	// the schedule perturbed for the next.
	hold_reset();
	plat_perturb_stop();
	plat_fail_clear();
	if (check_leaks_) {
		std::string leaks = wait_for_no_leaks();
		EXPECT_TRUE(leaks.empty()) << "leaked: " << leaks;
	}
	// Read after the leak wait, so violations from completions that finish during it count too.
	EXPECT_EQ(plat_debug_violations(), 0) << "context violations; kernel log:\n" << klog_dump();
}
