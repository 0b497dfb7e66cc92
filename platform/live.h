// Live counters of the whole platform, read together, for the leak checks of
// tests and hosts: what every allocator, the block layer, the file table and
// the kernel-thread registry hold right now.
#pragma once

#include "blkdev.h"
#include "fs.h"
#include "mm.h"
#include "sched.h"

struct plat_live {
	struct plat_mem_counters mem;
	struct plat_blk_counters blk;
	long files;
	long kthreads;
};

// Reads every counter. Does not sleep.
void plat_live_read(struct plat_live *out);
// Describes each counter that differs between a and b as "name: x -> y; "
// into buf (always terminated when len > 0); returns how many differ.
int plat_live_diff(const struct plat_live *a, const struct plat_live *b, char *buf, size_t len);
// Waits (real time, at most timeout_ms) until the counters equal base again:
// background completions may still be ending. Returns how many differ at the
// end and describes them in buf as plat_live_diff does. It may sleep.
int plat_live_wait(const struct plat_live *base, int timeout_ms, char *buf, size_t len);
