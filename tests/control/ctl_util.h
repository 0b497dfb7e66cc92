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
