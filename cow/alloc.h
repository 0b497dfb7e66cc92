// The allocation layer for the engine's small objects: each kind has its
// named object cache, created at module load; a cache that could not be
// created is null and its objects come from the general allocator instead.
#pragma once

#include "platform/mm.h"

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
