/*
 * Builds the disks and one-page requests that the interception tests share and loads the module
 * around each test; a request from make_bio carries its own page, so it is handed back through
 * free_bio.
 */
#include "tests/intercept/disk_util.h"

#include "platform/module.h"

struct memdisk *make_disk(const char *name, unsigned int major, int first_minor)
{
	struct memdisk_config cfg = {};
	cfg.name = name;
	cfg.major = major;
	cfg.first_minor = first_minor;
	cfg.nr_sects = 8192;
	cfg.completion = MEMDISK_COMPLETE_INLINE;
	cfg.nr_parts = 2;
	cfg.parts[0] = {2048, 2048};
	cfg.parts[1] = {4096, 2048};
	return memdisk_create(&cfg);
}

void InterceptTest::SetUp()
{
	PlatformTest::SetUp();
	ASSERT_EQ(plat_module_load(THIS_MODULE), 0);
}

void InterceptTest::TearDown()
{
	EXPECT_EQ(plat_module_unload(THIS_MODULE), 0);
	PlatformTest::TearDown();
}

struct bio *make_bio(struct block_device *bdev, sector_t sector, unsigned long rw)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	struct page *pg = alloc_page(GFP_KERNEL);
	if (!bio || !pg)
		return nullptr;
	bio->bi_bdev = bdev;
	bio->bi_sector = sector;
	bio->bi_rw = rw;
	bio_add_page(bio, pg, PAGE_SIZE, 0);
	return bio;
}

void free_bio(struct bio *bio)
{
	// The page is read out before bio_put, because the put may free the request together with its
	// vector.
	struct page *pg = bio->bi_io_vec[0].bv_page;
	bio_put(bio);
	__free_page(pg);
}
