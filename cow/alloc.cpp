// The small-object allocation layer.
#include "cow/alloc.h"

struct kmem_cache *record_cache;
struct kmem_cache *saved_cache;
struct kmem_cache *cl_cache;
struct kmem_cache *fc_cache;
struct kmem_cache *rb_cache;

void *alloc_common(struct kmem_cache *cache, size_t size)
{
	void *obj;
	if (cache) {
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
