// Requests of snapshot devices.
#pragma once

#include "platform/blkdev.h"

// Serves one request of a snapshot device. A request on a minor that has no
// snapshot device is refused: status -5 for the agent's own processes, 0 for
// any other. Always returns 0. It may sleep.
int __virt_request(struct request_queue *q, struct bio *bio);
