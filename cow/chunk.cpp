// Chunk geometry and chunk tables.
#include "cow/chunk.h"

#include "platform/mm.h"

// Maps sectors to chunks and keeps hash tables of chunk records, each bucket a list picked by the
// low bits of the chunk index. A table must be built before anything is added, since only lookups
// and releases tolerate an unbuilt one. Adding hands the record to the table, whose release frees
// whatever is still linked.
u32 down_to_power_of_2(u32 v)
{
	// Each pass clears the lowest set bit until one is left: 13 becomes 12, then 8.
	while (v & (v - 1))
		v &= v - 1;
	return v;
}

u64 get_chunk(u32 sector_shift, u64 chunk_mask, u32 chunk_shift, u64 s)
{
	// With shifts 9 and 16 and mask 65535, sector 300 is byte 153600, which rounds down to 131072
	// and gives chunk 2.
	return ((s << (sector_shift & 63)) & ~chunk_mask) >> (chunk_shift & 63);
}

struct cow_chunk *get_cow_chunk(struct chunk_table *t, u64 chunk)
{
	struct cow_chunk *cc;
	if (!t || !t->table)
		return NULL;
	list_for_each_entry(cc, &t->table[chunk_hash(t, (u32)chunk)], list)
	{
		// The bucket comes from the low 32 bits at most, so the full index must still be compared.
		if (cc->old_chunk == chunk)
			return cc;
	}
	return NULL;
}

struct if_chunk *get_if_chunk(struct chunk_table *t, u64 chunk)
{
	struct if_chunk *ic;
	if (!t || !t->table)
		return NULL;
	list_for_each_entry(ic, &t->table[chunk_hash(t, (u32)chunk)], list)
	{
		if (ic->chunk == chunk)
			return ic;
	}
	return NULL;
}

void add_cow_chunk(struct chunk_table *t, struct cow_chunk *cc)
{
	list_add(&cc->list, &t->table[chunk_hash(t, (u32)cc->old_chunk)]);
}

void add_if_chunk(struct chunk_table *t, struct if_chunk *ic)
{
	list_add(&ic->list, &t->table[chunk_hash(t, (u32)ic->chunk)]);
}

struct if_chunk *alloc_if_chunk(u64 chunk)
{
	struct if_chunk *ic = (struct if_chunk *)kzalloc(sizeof(*ic), GFP_NOIO);
	if (!ic)
		return NULL;
	INIT_LIST_HEAD(&ic->list);
	ic->chunk = chunk;
	atomic_set(&ic->count, 0);
	sema_init(&ic->real_lock, 0);
	sema_init(&ic->virt_lock, 0);
	INIT_LIST_HEAD(&ic->fc_list_head);
	INIT_LIST_HEAD(&ic->submit_list);
	atomic_set(&ic->processed, 0);
	ic->anon = 0;
	ic->created = -1;
	ic->real_free = 0;
	ic->real_thread_free = 0;
	return ic;
}

struct if_chunk *alloc_anon_if_chunk(struct cow_chunk *cc)
{
	struct if_chunk *ic = alloc_if_chunk(cc->old_chunk);
	if (!ic)
		return NULL;
	up(&ic->real_lock);
	up(&ic->virt_lock);
	ic->cc = cc;
	ic->anon = 1;
	atomic_set(&ic->count, 1);
	return ic;
}

void free_if_chunk(struct if_chunk *ic) { kfree(ic); }

struct cow_chunk *alloc_cow_chunk(void)
{
	struct cow_chunk *cc = (struct cow_chunk *)kzalloc(sizeof(*cc), GFP_NOIO);
	if (!cc)
		return NULL;
	INIT_LIST_HEAD(&cc->list);
	cc->thread = -1;
	return cc;
}

void free_cow_chunk(struct cow_chunk *cc) { kfree(cc); }

void *alloc_table(u64 count, u32 size)
{
	u64 bytes = count * size;
	// Dividing back detects a product that wrapped in 64 bits, which would otherwise yield a table
	// too small for count.
	if (size && bytes / size != count)
		return NULL;
	return vzalloc((unsigned long)bytes);
}

int init_chunk_table(struct chunk_table *t, u32 n)
{
	struct list_head *buckets;
	t->table = NULL;
	// n must be a power of two: n = 6 would give mask 5, which never selects buckets 2 and 3.
	t->hash_mask = n - 1;
	buckets = (struct list_head *)alloc_table(n, sizeof(struct list_head));
	if (!buckets)
		return -ENOMEM;
	for (u32 i = 0; i < n; i++)
		INIT_LIST_HEAD(&buckets[i]);
	t->table = buckets;
	return 0;
}

void put_cow_chunk_table(struct chunk_table *t)
{
	if (!t || !t->table)
		return;
	// The 64-bit index lets the loop end even when hash_mask is the largest 32-bit value.
	for (u64 i = 0; i <= t->hash_mask; i++) {
		struct cow_chunk *cc, *n;
		list_for_each_entry_safe(cc, n, &t->table[i], list)
		{
			list_del(&cc->list);
			free_cow_chunk(cc);
		}
	}
	vfree(t->table);
	t->table = NULL;
}

void put_cow_if_table(struct chunk_table *t)
{
	if (!t || !t->table)
		return;
	for (u64 i = 0; i <= t->hash_mask; i++) {
		struct if_chunk *ic, *n;
		list_for_each_entry_safe(ic, n, &t->table[i], list)
		{
			list_del(&ic->list);
			free_if_chunk(ic);
		}
	}
	vfree(t->table);
	t->table = NULL;
}
