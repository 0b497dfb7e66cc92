// Chunk geometry and the per-session tables of copied and in-flight chunks.
#pragma once

#include "platform/list.h"
#include "platform/sync.h"
#include "platform/types.h"

// Geometry every session uses (fields chunk_size, chunk_mask, chunk_shift,
// sector_shift of the session record).
#define COW_SECTOR_SHIFT 9
#define COW_CHUNK_SHIFT 16
#define COW_CHUNK_SIZE (1ULL << COW_CHUNK_SHIFT)  // 65536 bytes, 128 sectors
#define COW_CHUNK_MASK (COW_CHUNK_SIZE - 1)
#define COW_CHUNK_SECTORS (COW_CHUNK_SIZE >> COW_SECTOR_SHIFT)
// Buckets of each table: the largest power of two not above this.
#define COW_TABLE_BUCKETS 0x20000U

// One copied chunk: where the chunk's old contents lie in a backing file.
struct cow_chunk {
	struct list_head list;  // link in its chunk-table bucket
	int thread;             // I/O thread holding it; -1 until first submitted
	sector_t old_chunk;     // chunk index on the origin (the key)
	sector_t new_chunk;     // slot in that thread's backing file
};

struct file_copy;

// One chunk whose copy is under way or still held in memory.
struct if_chunk {
	struct list_head list;    // link in its in-flight bucket; unlinked when anon
	sector_t chunk;           // chunk index (the key)
	atomic_t count;           // references; the last one frees the record
	struct cow_chunk *cc;     // the copied-chunk record once allocated
	struct semaphore real_lock;  // created taken; up once the old data is queued
	struct semaphore virt_lock;  // created taken; snapshot access vs the I/O thread
	struct list_head fc_list_head;  // file copies carrying the data, device order
	struct list_head submit_list;   // link in an I/O thread's queue
	atomic_t processed;       // file transfers finished by the I/O thread
	int anon;                 // 1 when in no table
	int created;              // -1 allocated, 1 origin write, 2 snapshot write
	int real_free;            // 1 once the origin-write path finished its copy
	int real_thread_free;     // never changed
};

// A hash table of cow_chunk or if_chunk records. The caller holds the
// table's lock (chunk_lock or if_lock) around every lookup and insertion.
struct chunk_table {
	u32 hash_mask;            // buckets - 1
	struct list_head *table;  // null when not built or released
	sector_t page_shift;      // unused
	sector_t page_mask;       // unused
};

// The largest power of two not above v; 0 for 0.
u32 down_to_power_of_2(u32 v);
// The chunk of partition-relative sector s. Shift counts use their low 6 bits.
u64 get_chunk(u32 sector_shift, u64 chunk_mask, u32 chunk_shift, u64 s);
// The bucket of a chunk index.
static inline u32 chunk_hash(const struct chunk_table *t, u32 chunk) { return chunk & t->hash_mask; }

// Byte offset of partition-relative sector s.
static inline u64 cow_sector_to_byte(u64 s) { return s << COW_SECTOR_SHIFT; }
// Absolute device sector of byte o of chunk c, for a partition at start_sect.
static inline sector_t cow_chunk_byte_to_sector(u64 c, u64 o, sector_t start_sect)
{
	return ((c * COW_CHUNK_SIZE + o) >> COW_SECTOR_SHIFT) + start_sect;
}
// Backing-file position of partition byte b of chunk c held in slot n.
static inline u64 cow_backing_pos(u64 n, u64 b, u64 c) { return n * COW_CHUNK_SIZE + (b - c * COW_CHUNK_SIZE); }

// Lookups: the first record of the key in its chain, or null (also when the
// table is not built). Need the table's lock. Do not sleep.
struct cow_chunk *get_cow_chunk(struct chunk_table *t, u64 chunk);
struct if_chunk *get_if_chunk(struct chunk_table *t, u64 chunk);
// Link at the head of the record's chain; no duplicate test. Need the lock.
void add_cow_chunk(struct chunk_table *t, struct cow_chunk *cc);
void add_if_chunk(struct chunk_table *t, struct if_chunk *ic);

// A new in-flight record for chunk: count 0, both semaphores taken. Null when
// memory is short. It may sleep (never starts I/O).
struct if_chunk *alloc_if_chunk(u64 chunk);
// An anonymous record for cc: count 1, both semaphores free, in no table.
// It may sleep (never starts I/O).
struct if_chunk *alloc_anon_if_chunk(struct cow_chunk *cc);
void free_if_chunk(struct if_chunk *ic);
// A new copied-chunk record with thread -1, or null. It may sleep.
struct cow_chunk *alloc_cow_chunk(void);
void free_cow_chunk(struct cow_chunk *cc);

// count * size zero-filled bytes, virtually contiguous, or null. It may sleep.
void *alloc_table(u64 count, u32 size);
// Builds n empty buckets; 0, or -ENOMEM with table left null. It may sleep.
int init_chunk_table(struct chunk_table *t, u32 n);
// Free every record of the table, then its buckets; a table not built (or
// already released) is left alone. It may sleep.
void put_cow_chunk_table(struct chunk_table *t);
void put_cow_if_table(struct chunk_table *t);
