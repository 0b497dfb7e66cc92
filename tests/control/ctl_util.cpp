#include "tests/control/ctl_util.h"

#include <fcntl.h>

#include <chrono>
#include <thread>

#include "control/trndriver.h"
#include "platform/module.h"
#include "platform/printk.h"
#include "platform/syscalls.h"

int ctl_load(void) { return plat_module_load(THIS_MODULE); }
int ctl_unload(void) { return plat_module_unload(THIS_MODULE); }
int ctl_open(void) { return sys_open(TRN_CTL_PATH, O_RDWR); }

user_buf::user_buf(size_t len) : p(sys_user_alloc(len)) {}
user_buf::~user_buf() { sys_user_free(p); }

bool klog_wait_for(const char *needle, int timeout_ms)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (klog_find(needle, -1) == 0) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return true;
}
