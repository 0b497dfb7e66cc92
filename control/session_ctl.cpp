// Session control commands.
#include "control/session_ctl.h"

#include "control/trn.h"
#include "control/trndriver.h"
#include "platform/printk.h"
#include "platform/uaccess.h"

int stop_all_trn_sessions(void)
{
	// Sessions enter the registry only once session start exists; a
	// registered session cannot be stopped here yet, which counts as open.
	if (WARN_ON(!list_empty(&session_list_head)))
		return 1;
	return 0;
}

int handle_ioctlGetVersion(unsigned long arg)
{
	struct version_info vi = {TRN_VERSION_MAJOR, TRN_VERSION_MINOR, TRN_VERSION_MAINT, TRN_VERSION_BUILD};
	if (copy_to_user((void __user *)arg, &vi, sizeof(vi))) {
		printk(KERN_ERR "%s: ERROR: Could not copy version info to user space.\n", TRN_TAG);
		return -1;
	}
	return 0;
}

int handle_ioctlGetTNListCount(unsigned long arg)
{
	struct list_head *pos;
	int32_t count = 0;
	down(&workLock);
	trn_lock_signal();
	list_for_each(pos, &session_list_head)
		count++;
	up(&workLock);
	if (copy_to_user((void __user *)arg, &count, sizeof(count)))
		return -1;
	return 0;
}
