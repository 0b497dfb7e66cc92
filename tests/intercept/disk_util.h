// Origin disks for the interception tests.
#pragma once

#include "platform/drivers/memdisk.h"
#include "tests/support/fixture.h"

// A RAM disk "name" of 8192 sectors on (major, first_minor) with two
// partitions: 1 at sector 2048 and 2 at sector 4096, 2048 sectors each.
struct memdisk *make_disk(const char *name, unsigned int major, int first_minor);

// The fixture of the interception tests: the module is loaded for each test
// and unloaded at its end.
class InterceptTest : public PlatformTest {
protected:
	void SetUp() override;
	void TearDown() override;
};

// A one-page request on bdev at sector, with its page; freed by free_bio.
struct bio *make_bio(struct block_device *bdev, sector_t sector, unsigned long rw);
void free_bio(struct bio *bio);
