// Request routing: the request-entry functions the driver installs, and the
// lookup of the function saved for a disk.
#pragma once

#include "platform/blkdev.h"
#include "platform/fs.h"

// A handler that serves one request of its kind of device; returns 0.
typedef int(trn_request_fn)(struct request_queue *q, struct bio *bio);

// Installed on origin disks: routes to __cow_request, holding a users
// reference on the disk's saved entry while it runs (get_smrf_user). It may
// sleep.
void cow_request(struct request_queue *q, struct bio *bio);
// Installed on snapshot devices: routes to __virt_request. It may sleep.
void virt_request(struct request_queue *q, struct bio *bio);

// Runs request_fn on bio and then on every request pending on the task,
// with the task's pending list detached so that what the handler submits is
// dispatched at once. A pending request aimed at another queue (or not yet
// remapped onto this disk) is passed to the block layer, which hands it to
// its own queue's function. The task's list is restored before returning.
// Returns 0. It may sleep.
int generic_request(trn_request_fn *request_fn, struct request_queue *q, struct bio *bio);
// Calls request_fn with q and bio; returns its result.
int do_request(trn_request_fn *request_fn, struct request_queue *q, struct bio *bio);

// The function saved for bdev's disk, or null (logged), read under the
// table lock. Takes no reference: the function is code that stays valid while
// the driver is loaded. Does not sleep.
make_request_fn *get_mrf_fn(struct block_device *bdev);
// get_mrf_fn for a request inside cow_request on the calling thread: the
// function cow_request found with the disk's entry when bdev is on that
// disk, without a second lookup; else get_mrf_fn. Does not sleep.
make_request_fn *cow_request_mrf_fn(struct block_device *bdev);

// Fills st with the statistics of the file system holding file; 0, or 1 on
// failure (st is then not to be used). It may sleep.
int statfs(struct file *file, struct kstatfs *st);
