// Driving the control device as an agent does.
#pragma once

#include <cstddef>

#include "tests/support/fixture.h"

// Loads the trn module; 0 or the load's error.
int ctl_load(void);
// Unloads it; 0 or the unload's error.
int ctl_unload(void);
// Opens /dev/trndriver through the syscall surface; fd or -1.
int ctl_open(void);

// A block of the calling process's user memory, freed on destruction.
struct user_buf {
	explicit user_buf(size_t len);
	~user_buf();
	user_buf(const user_buf &) = delete;
	user_buf &operator=(const user_buf &) = delete;
	template <typename T> T *as() { return static_cast<T *>(p); }
	unsigned long addr() const { return (unsigned long)p; }
	void *p;
};

// Waits (bounded, real time) until the log holds a line containing needle.
bool klog_wait_for(const char *needle, int timeout_ms = 10000);
