// The registry of lent I/O threads (cow_pids_list under cow_thread_lock,
// control/trn.h): requests a registered thread issues pass through the
// interception without copy-on-write.
#pragma once

#include "platform/list.h"
#include "platform/types.h"

struct cow_pid_tracker {
	pid_t pid;  // thread id of the registered task
	struct list_head list;
};

// Registers the calling task; 0 (also when it was registered already), or 1
// when no tracker can be allocated. It may sleep.
int add_cow_thread(void);
// Removes every registration of the calling task. Does not sleep.
void remove_cow_thread(void);
// 1 when the calling task is registered, else 0. Does not sleep.
int is_cow_thread(void);
