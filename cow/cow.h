// Write interception on origin disks.
#pragma once

#include "platform/blkdev.h"

// The interception step of every request reaching an intercepted disk:
// copies what the snapshot sessions covering the request still need, records
// the write for change tracking and passes the request, unchanged, to the
// disk's saved function; without one the request is ended with -EIO.
// Always returns 0. It may sleep.
int __cow_request(struct request_queue *q, struct bio *bio);

// True when the request may change data: discard, write or write-same.
static inline bool cow_bio_is_write(const struct bio *bio)
{
	return (bio->bi_rw & (REQ_DISCARD | REQ_WRITE | REQ_WRITE_SAME)) != 0;
}
