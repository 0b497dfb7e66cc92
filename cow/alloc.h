// The allocation layer for the engine's small objects: each kind has its
// named object cache, created at module load; a cache that could not be
// created is null and its objects come from the general allocator instead.
#pragma once

#include "platform/blkdev.h"
#include "platform/mm.h"
#include "platform/sync.h"

struct chunk_list;
struct cow_session;
struct rb_cache;
struct rb_wl;

#define RECORD_CACHE_SIZE 56
#define SAVED_CACHE_SIZE 96
#define CL_CACHE_SIZE 72
#define FC_CACHE_SIZE 112
#define RB_CACHE_SIZE 40

// Created by trn_init and destroyed by trn_exit; null when not created.
extern struct kmem_cache *record_cache;
extern struct kmem_cache *saved_cache;
extern struct kmem_cache *cl_cache;
extern struct kmem_cache *fc_cache;
extern struct kmem_cache *rb_cache;

// One object of size bytes from cache (or the general allocator when cache
// is null), with one immediate retry; not zeroed; null when both attempts
// fail. Does not sleep.
void *alloc_common(struct kmem_cache *cache, size_t size);
// Returns obj to where alloc_common took it from. Does not sleep.
void free_common(struct kmem_cache *cache, void *obj);

// The fields of a snapshot-device read sent on to the origin, saved so that
// they can be put back when it completes.
struct saved_info {
	struct completion *event;
	u32 bi_size;
	sector_t bi_sector;
	void *bi_private;
	bio_end_io_t *bi_end_io;
	struct block_device *bi_bdev;
	u16 bi_idx;
	int count;
	make_request_fn *savedMRF;
	struct block_device *target_bdev;
	struct cow_session *cs;
	struct rb_wl *rbwl;
	u32 copied;
};
static_assert(sizeof(struct saved_info) <= SAVED_CACHE_SIZE, "saved_info must fit an orb_saved_cache object");

// The typed pairs of the layer: not zeroed, null when out of memory.
// Do not sleep.
struct saved_info *alloc_saved_info(void);
void put_saved_info(struct saved_info *si);
struct chunk_list *alloc_chunk_list(void);
void put_chunk_list(struct chunk_list *cl);
struct rb_cache *alloc_rb_cache(void);
void put_rb_cache(struct rb_cache *node);
