// The kernel log: levels, records, the ring, readers and the assertions.
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixture.h"

namespace {

// Writes records through printk, the pr_* macros and WARN_ON, then reads them back by index, by
// search and by sequence number. The log is one store shared by the threads of the process, so
// tests that expect exact counts or read from index 0 need it empty at the start, and they clear
// it at the end. Sequence numbers survive a clear, so they are compared with a value taken
// beforehand. The abort and stderr cases run in a child process whose output the parent matches.
class PrintkTest : public PlatformTest {
};

TEST_F(PrintkTest, LevelsArePeeledOffTheText)
{
	// A KERN_SOH with no digit after it is not a level, so it stays in the text.
	struct {
		const char *msg;
		int level;
		const char *text;
	} cases[] = {
		{KERN_EMERG "emerg\n", 0, "emerg\n"},
		{KERN_ERR "trn: ERROR: x\n", 3, "trn: ERROR: x\n"},
		{KERN_WARNING "warn", 4, "warn"},
		{KERN_INFO "trn: INFO: y\n", 6, "trn: INFO: y\n"},
		{KERN_DEBUG "dbg\n", 7, "dbg\n"},
		{"no level\n", KERN_DEFAULT_LOGLEVEL, "no level\n"},
		{KERN_SOH "no digit", KERN_DEFAULT_LOGLEVEL, KERN_SOH "no digit"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.msg);
		u64 before = klog_last_seq();
		// The level prefix sits in the argument, not in the format, so it must be found in the
		// formatted text. The returned length leaves it out: 4 for "warn".
		EXPECT_EQ(printk("%s", c.msg), (int)strlen(c.text));
		klog_record r;
		ASSERT_TRUE(klog_get(klog_count() - 1, &r));
		EXPECT_EQ(r.level, c.level);
		EXPECT_STREQ(r.text, c.text);
		EXPECT_EQ(r.seq, before + 1);
	}
	klog_clear();
}

TEST_F(PrintkTest, FindCountsMatchingRecordsByLevel)
{
	pr_err("%s: ERROR: could not get %s\n", "trn", "workLock");
	pr_info("%s: INFO: %s\n", "trn", "started");
	pr_warn("%s: INFO: %s\n", "trn", "low space");
	printk(KERN_ERR "trn_watchdog[%d]: LOCKED(workLock) \n", 270);
	EXPECT_EQ(klog_count(), 4);
	EXPECT_EQ(klog_find("workLock", -1), 2);
	EXPECT_EQ(klog_find("workLock", LOGLEVEL_ERR), 2);
	EXPECT_EQ(klog_find("INFO:", -1), 2);
	EXPECT_EQ(klog_find("INFO:", LOGLEVEL_WARNING), 1);
	// The level must match exactly: the pr_warn record also contains INFO: but is not counted
	// here.
	EXPECT_EQ(klog_find("INFO:", LOGLEVEL_INFO), 1);
	EXPECT_EQ(klog_find("nothing like it", -1), 0);
	klog_record r;
	EXPECT_FALSE(klog_get(4, &r));
	EXPECT_FALSE(klog_get(-1, &r));

	u64 seq = klog_last_seq();
	klog_clear();
	EXPECT_EQ(klog_count(), 0);
	EXPECT_EQ(klog_find("workLock", -1), 0);
	EXPECT_EQ(klog_last_seq(), seq) << "numbers go on after a clear";
	printk("after\n");
	ASSERT_TRUE(klog_get(0, &r));
	EXPECT_EQ(r.seq, seq + 1);
	klog_clear();
}

TEST_F(PrintkTest, RingKeepsTheNewestRecords)
{
	const long extra = 10;
	u64 first = klog_last_seq() + 1;
	for (long i = 0; i < KLOG_CAPACITY + extra; i++)
		printk(KERN_INFO "record %ld\n", i);
	EXPECT_EQ(klog_count(), KLOG_CAPACITY);
	klog_record r;
	ASSERT_TRUE(klog_get(0, &r));
	EXPECT_STREQ(r.text, ("record " + std::to_string(extra) + "\n").c_str());
	// Records 0 to 9 were overwritten, so index 0 holds the eleventh, ten numbers after the first.
	EXPECT_EQ(r.seq, first + extra);
	ASSERT_TRUE(klog_get(KLOG_CAPACITY - 1, &r));
	EXPECT_STREQ(r.text, ("record " + std::to_string(KLOG_CAPACITY + extra - 1) + "\n").c_str());
	// The newline keeps this from matching "record 90" or "record 900", which are still in the
	// ring.
	EXPECT_EQ(klog_find("record 9\n", -1), 0);
	klog_clear();
}

TEST_F(PrintkTest, LongTextIsCutToTheRecord)
{
	std::string big(3000, 'x');
	// The result is the stored length, which leaves room for the final NUL, not the 3000
	// characters passed in.
	EXPECT_EQ(printk(KERN_ERR "%s", big.c_str()), (int)sizeof(klog_record::text) - 1);
	klog_record r;
	ASSERT_TRUE(klog_get(0, &r));
	EXPECT_EQ(strlen(r.text), sizeof(r.text) - 1);
	EXPECT_EQ(r.level, 3);
	klog_clear();
}

TEST_F(PrintkTest, ConcurrentWritersUnderSpinLocksLoseNothing)
{
	// All 4 * 2000 = 8000 records must fit in KLOG_CAPACITY, or the oldest would be overwritten
	// and the counts below would fall short.
	const int n = 4, each = 2000;
	DEFINE_SPINLOCK(lock);
	std::vector<std::thread> threads;
	for (int t = 0; t < n; t++)
		threads.emplace_back([&, t] {
			for (int i = 0; i < each; i++) {
				if (i % 2) {
					spin_lock(&lock);
					printk(KERN_INFO "writer %d line %d\n", t, i);
					spin_unlock(&lock);
				} else {
					printk(KERN_INFO "writer %d line %d\n", t, i);
				}
				if (i % 100 == 0)
					klog_find("writer", -1);
			}
		});
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(klog_count(), n * each);
	u64 prev = 0;
	for (long i = 0; i < klog_count(); i++) {
		klog_record r;
		ASSERT_TRUE(klog_get(i, &r));
		EXPECT_GT(r.seq, prev);
		prev = r.seq;
	}
	for (int t = 0; t < n; t++)
		EXPECT_EQ(klog_find(("writer " + std::to_string(t) + " line").c_str(), LOGLEVEL_INFO), each);
	klog_clear();
}

TEST_F(PrintkTest, WarnLogsTheSiteAndReturnsTheCondition)
{
	// Must stay directly above the WARN_ON line, whose number it works out.
	int line = __LINE__ + 1;
	bool fired = WARN_ON(1 + 1 == 2);
	EXPECT_TRUE(fired);
	EXPECT_FALSE(WARN_ON(false));
	EXPECT_EQ(klog_count(), 1);
	std::string site = std::string(__FILE__) + ":" + std::to_string(line);
	EXPECT_EQ(klog_find(site.c_str(), LOGLEVEL_WARNING), 1) << klog_dump();
	EXPECT_EQ(klog_find("1 + 1 == 2", LOGLEVEL_WARNING), 1);
	klog_clear();
}

TEST_F(PrintkTest, BugAbortsWithTheSite)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(BUG_ON(2 > 1), "kernel BUG at .*printk_test.cpp:[0-9]+.*2 > 1");
}

TEST_F(PrintkTest, MirrorsToStderrWhenAsked)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The death-test child starts afresh and reads the variable at its first record.
	setenv("TRN_KLOG_STDERR", "1", 1);
	EXPECT_DEATH(
		{
			printk(KERN_ERR "mirrored line %d\n", 17);
			abort();
		},
		"<3>mirrored line 17");
	setenv("TRN_KLOG_STDERR", "0", 1);
	// The anchor makes the match fail if the hidden line is printed first.
	EXPECT_DEATH(
		{
			printk(KERN_ERR "hidden line\n");
			fprintf(stderr, "end of child\n");
			abort();
		},
		"^end of child");
	unsetenv("TRN_KLOG_STDERR");
}

} // namespace
