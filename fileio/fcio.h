// Building file copies, binding chunks to I/O-thread queues and backing
// slots, and carrying a chunk's file copies out through a staging buffer
// (records in fileio/fc.h).
#pragma once

#include "fileio/fc.h"
#include "fileio/kfc.h"

// Sets fc's request, chunk, completion and direction, makes its event not
// done and sets disk_start = (first sector - sector_offset) << sector_shift.
// chunk_size is not read. Does not sleep.
void init_fc(struct file_copy *fc, struct cow_chunk *cc, struct bio *bio, sector_t chunk_size,
	     sector_t sector_offset, sector_t sector_shift, file_copy_end_io *end_io, unsigned long rw);
// Adds one whole page at offset 0 to fc's request and records the request's
// new size in fc->size. Returns the bytes added: 0 when the request or the
// device's limits take no more. Does not sleep.
int fc_add_page(struct file_copy *fc, struct page *page);
// file_start = the backing slot's offset plus the request's offset within
// its chunk. Does not sleep.
void calc_fc_file_start(struct file_copy *fc, sector_t chunk_size);

// Binds ic's chunk to a queue and backing slot when it is unbound (queue
// old_chunk mod the started threads; slot the queue's next), appends ic to
// that queue, counts it and wakes the queue's thread. The queue takes over
// the caller's reference on ic. ic->cc must be set. Takes io_threads_lock.
// When the queue's thread has left (the session failed or stops), nothing is
// queued: ic's file copies complete with -5 at once and the reference is
// dropped. No one else may reach ic's copies meanwhile: the caller made ic
// and holds its virt_lock, or ic is anonymous and not yet shared.
// Does not sleep.
void submit_ic_file_io(struct if_chunk *ic, struct cow_session *cs);
// Carries out every file copy of ic in list order against file through ub,
// completing and releasing each; ic's list is empty afterwards. The caller
// holds ic's virt_lock and no spin lock. It may sleep.
void do_file_io(struct cow_session *cs, struct user_buffer *ub, struct if_chunk *ic, struct file *file);
// Moves fc's segments one by one from file_start on and completes fc once:
// 0 when all moved; -5 once the session has failed, and -5 after a short
// transfer, which fails the session ("FILE IO ERROR"). It may sleep.
void io_on_chunk(struct cow_session *cs, struct user_buffer *ub, struct file_copy *fc, struct file *file);
