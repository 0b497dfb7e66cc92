// Helpers for block-layer tests: requests over fresh pages, synchronous
// transfers and memdisk configurations.
#pragma once

#include <cstring>
#include <vector>

#include "platform/blkdev.h"
#include "platform/drivers/memdisk.h"
#include "platform/mm.h"

// A read or write of len bytes (a multiple of 512) at sector of bdev over
// fresh pages, one page per 4096 bytes. Pages and request are freed by
// free_test_bio.
inline struct bio *make_test_bio(struct block_device *bdev, sector_t sector, size_t len)
{
	unsigned int npages = (unsigned int)((len + PAGE_SIZE - 1) / PAGE_SIZE);
	struct bio *bio = bio_alloc(GFP_KERNEL, npages);
	if (!bio)
		return nullptr;
	bio->bi_bdev = bdev;
	bio->bi_sector = sector;
	for (size_t done = 0; done < len;) {
		struct page *page = alloc_page(GFP_KERNEL);
		unsigned int n = (unsigned int)(len - done < PAGE_SIZE ? len - done : PAGE_SIZE);
		memset(page_address(page), 0, PAGE_SIZE);
		if (bio_add_page(bio, page, n, 0) != (int)n) {
			__free_page(page);
			break;
		}
		done += n;
	}
	return bio;
}

inline void free_test_bio(struct bio *bio)
{
	for (int i = 0; i < bio->bi_vcnt; i++)
		__free_page(bio->bi_io_vec[i].bv_page);
	bio_put(bio);
}

// Copies between buf and the pages of a request made by make_test_bio.
inline void test_bio_fill(struct bio *bio, const void *buf)
{
	const char *p = (const char *)buf;
	for (int i = 0; i < bio->bi_vcnt; i++) {
		struct bio_vec *bv = &bio->bi_io_vec[i];
		memcpy((char *)page_address(bv->bv_page) + bv->bv_offset, p, bv->bv_len);
		p += bv->bv_len;
	}
}

inline void test_bio_drain(struct bio *bio, void *buf)
{
	char *p = (char *)buf;
	for (int i = 0; i < bio->bi_vcnt; i++) {
		struct bio_vec *bv = &bio->bi_io_vec[i];
		memcpy(p, (char *)page_address(bv->bv_page) + bv->bv_offset, bv->bv_len);
		p += bv->bv_len;
	}
}

// Transfers len bytes between buf and bdev at sector through the block
// layer and waits; returns the completion status.
inline int test_bio_io(struct block_device *bdev, int rw, sector_t sector, void *buf, size_t len)
{
	struct bio *bio = make_test_bio(bdev, sector, len);
	if (!bio)
		return -ENOMEM;
	if (rw & REQ_WRITE)
		test_bio_fill(bio, buf);
	int err = submit_bio_wait(rw, bio);
	if (!err && !(rw & REQ_WRITE))
		test_bio_drain(bio, buf);
	free_test_bio(bio);
	return err;
}

// A byte pattern that differs per position and seed.
inline std::vector<unsigned char> test_pattern(size_t len, unsigned int seed)
{
	std::vector<unsigned char> v(len);
	for (size_t i = 0; i < len; i++)
		v[i] = (unsigned char)((i * 131 + seed * 7919 + (i >> 9) * 17) & 0xff);
	return v;
}

inline struct memdisk_config test_memdisk_config(const char *name, sector_t nr_sects, int completion)
{
	struct memdisk_config cfg = {};
	cfg.name = name;
	cfg.nr_sects = nr_sects;
	cfg.completion = completion;
	return cfg;
}
