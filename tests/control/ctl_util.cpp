/*
 * Loads and unloads THIS_MODULE through the platform layer and opens the control device
 * read-write, handing each result back unchanged.
 */
#include "tests/control/ctl_util.h"

#include <fcntl.h>

#include "control/trndriver.h"
#include "platform/module.h"
#include "platform/printk.h"
#include "platform/syscalls.h"

int ctl_load(void) { return plat_module_load(THIS_MODULE); }
int ctl_unload(void) { return plat_module_unload(THIS_MODULE); }
int ctl_open(void) { return sys_open(TRN_CTL_PATH, O_RDWR); }
