// The small-object allocation layer.
#include "cow/alloc.h"

#include "cow/cow.h"
#include "cow/pagetree.h"

// Serves small objects without sleeping, from a slab cache or from kmalloc; allocation and release
// both choose by testing the same cache pointer, so that pointer must not change while objects are
// outstanding.
struct kmem_cache *record_cache;
struct kmem_cache *saved_cache;
struct kmem_cache *cl_cache;
struct kmem_cache *fc_cache;
struct kmem_cache *rb_cache;

void *alloc_common(struct kmem_cache *cache, size_t size)
{
	void *obj;
	if (cache) {
		// size is ignored on this branch: the object is as large as the cache was created for, so
		// the caller's type must fit that.
		obj = kmem_cache_alloc(cache, GFP_ATOMIC);
		if (!obj)
			obj = kmem_cache_alloc(cache, GFP_ATOMIC);
	} else {
		obj = kmalloc(size, GFP_ATOMIC);
		if (!obj)
			obj = kmalloc(size, GFP_ATOMIC);
	}
	return obj;
}

void free_common(struct kmem_cache *cache, void *obj)
{
	if (!obj)
		return;
	if (cache)
		kmem_cache_free(cache, obj);
	else
		kfree(obj);
}

struct saved_info *alloc_saved_info(void) { return (struct saved_info *)alloc_common(saved_cache, SAVED_CACHE_SIZE); }
void put_saved_info(struct saved_info *si) { free_common(saved_cache, si); }
struct chunk_list *alloc_chunk_list(void) { return (struct chunk_list *)alloc_common(cl_cache, CL_CACHE_SIZE); }
void put_chunk_list(struct chunk_list *cl) { free_common(cl_cache, cl); }
struct rb_cache *alloc_rb_cache(void) { return (struct rb_cache *)alloc_common(rb_cache, RB_CACHE_SIZE); }
void put_rb_cache(struct rb_cache *node) { free_common(rb_cache, node); }
