#include "tests/support/fixture.h"

#include <chrono>
#include <sstream>
#include <thread>

plat_snapshot plat_take_snapshot()
{
	plat_snapshot s{};
	plat_mem_counters(&s.mem);
	plat_blk_counters(&s.blk);
	s.files = plat_live_files();
	s.kthreads = plat_live_kthreads();
	return s;
}

std::string plat_leaks_between(const plat_snapshot &a, const plat_snapshot &b)
{
	std::ostringstream os;
	auto cmp = [&](const char *name, long x, long y) {
		if (x != y)
			os << name << ": " << x << " -> " << y << "; ";
	};
	cmp("kmalloc objects", a.mem.kmalloc_objects, b.mem.kmalloc_objects);
	cmp("vmalloc objects", a.mem.vmalloc_objects, b.mem.vmalloc_objects);
	cmp("caches", a.mem.caches, b.mem.caches);
	cmp("cache objects", a.mem.cache_objects, b.mem.cache_objects);
	cmp("mempools", a.mem.mempools, b.mem.mempools);
	cmp("pages", a.mem.pages, b.mem.pages);
	cmp("bios", a.blk.bios, b.blk.bios);
	cmp("bdev refs", a.blk.bdev_refs, b.blk.bdev_refs);
	cmp("disks", a.blk.disks, b.blk.disks);
	cmp("queues", a.blk.queues, b.blk.queues);
	cmp("block majors", a.blk.majors, b.blk.majors);
	cmp("files", a.files, b.files);
	cmp("kthreads", a.kthreads, b.kthreads);
	return os.str();
}

std::string klog_dump()
{
	std::ostringstream os;
	long n = klog_count();
	for (long i = 0; i < n; i++) {
		klog_record r;
		if (klog_get(i, &r))
			os << "<" << r.level << ">" << r.text << (r.text[0] && r.text[strlen(r.text) - 1] == '\n' ? "" : "\n");
	}
	return os.str();
}

void PlatformTest::SetUp()
{
	klog_clear();
	plat_reset_debug_violations();
	plat_fail_clear();
	baseline_ = plat_take_snapshot();
}

std::string PlatformTest::wait_for_no_leaks(int timeout_ms)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	std::string leaks;
	for (;;) {
		leaks = plat_leaks_between(baseline_, plat_take_snapshot());
		if (leaks.empty() || std::chrono::steady_clock::now() > deadline)
			return leaks;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
}

void PlatformTest::TearDown()
{
	plat_fail_clear();
	if (check_leaks_) {
		std::string leaks = wait_for_no_leaks();
		EXPECT_TRUE(leaks.empty()) << "leaked: " << leaks;
	}
	EXPECT_EQ(plat_debug_violations(), 0) << "context violations; kernel log:\n" << klog_dump();
}
