// Reading and comparing the platform's live counters.
#include "platform/live.h"

#include <chrono>
#include <cstdarg>
#include <thread>

// The groups are read one after another under no common lock, so work on other threads can land
// between two reads; plat_live_wait copes by reading again.
void plat_live_read(struct plat_live *out)
{
	plat_mem_counters(&out->mem);
	plat_blk_counters(&out->blk);
	out->files = plat_live_files();
	out->kthreads = plat_live_kthreads();
}

int plat_live_diff(const struct plat_live *a, const struct plat_live *b, char *buf, size_t len)
{
	// kmalloc_bytes has no row here, so a change in bytes with equal object counts is not
	// reported.
	struct item {
		const char *name;
		long x, y;
	} items[] = {
		{"kmalloc objects", a->mem.kmalloc_objects, b->mem.kmalloc_objects},
		{"vmalloc objects", a->mem.vmalloc_objects, b->mem.vmalloc_objects},
		{"caches", a->mem.caches, b->mem.caches},
		{"cache objects", a->mem.cache_objects, b->mem.cache_objects},
		{"mempools", a->mem.mempools, b->mem.mempools},
		{"pages", a->mem.pages, b->mem.pages},
		{"bios", a->blk.bios, b->blk.bios},
		{"bdev refs", a->blk.bdev_refs, b->blk.bdev_refs},
		{"disks", a->blk.disks, b->blk.disks},
		{"queues", a->blk.queues, b->blk.queues},
		{"block majors", a->blk.majors, b->blk.majors},
		{"files", a->files, b->files},
		{"kernel threads", a->kthreads, b->kthreads},
	};
	size_t used = 0;
	int differ = 0;
	if (len)
		buf[0] = '\0';
	for (const item &it : items) {
		if (it.x == it.y)
			continue;
		differ++;
		if (used < len) {
			int n = snprintf(buf + used, len - used, "%s: %ld -> %ld; ", it.name, it.x, it.y);
			// snprintf returns the untruncated length, so used is capped at the terminator: with
			// len 20 and a first n of 30 it stops at 19, and later items add no text but still
			// count in differ.
			if (n > 0)
				used += (size_t)n < len - used ? (size_t)n : len - used - 1;
		}
	}
	return differ;
}

int plat_live_wait(const struct plat_live *base, int timeout_ms, char *buf, size_t len)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		struct plat_live now;
		plat_live_read(&now);
		int differ = plat_live_diff(base, &now, buf, len);
		// Tested after the comparison, so even a timeout of 0 compares once and buf describes the
		// last reading.
		if (!differ || std::chrono::steady_clock::now() > deadline)
			return differ;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
}
