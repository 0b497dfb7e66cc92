// The control device "trndriver" and the command dispatcher.
#include "control/session_ctl.h"
#include "control/trn.h"
#include "control/trndriver.h"
#include "control/watchdog.h"
#include "cow/changes.h"
#include "fileio/runio.h"
#include "platform/printk.h"
#include "session/cts.h"

// Counts the opens of the control device and turns each ioctl on it into a call of one handler. An
// open raises the users count, and the close that brings it back to zero ends change tracking. In
// between, cow_ioctl_unlocked passes the command to cow_ioctl, which picks the handler by number
// and returns its result unchanged. The handlers get the raw argument, so each one that needs user
// memory copies it itself. Read, write, poll and mmap are stubs that return 0.
int cow_open(struct inode *inode, struct file *file)
{
	atomic_inc(&users);
	return 0;
}

// The last close leaves no agent to read change records: tracking is
// marked broken and the queued records are discarded.
int cow_release(struct inode *inode, struct file *file)
{
	// True only for the decrement that reaches zero: with two opens, the first close leaves 1 and
	// skips the cleanup.
	if (atomic_dec_and_test(&users)) {
		clear_all_cts();
		safe_flush_changed_records();
	}
	return 0;
}

ssize_t cow_read(struct file *file, char __user *buf, size_t len, loff_t *pos) { return 0; }

ssize_t cow_write(struct file *file, const char __user *buf, size_t len, loff_t *pos) { return 0; }

unsigned int cow_poll(struct file *file, struct poll_table_struct *wait) { return 0; }

int cow_mmap(struct file *file, struct vm_area_struct *vma) { return 0; }

long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg)
{
	// The inode is passed as NULL, which works because cow_ioctl reads neither inode nor file.
	return (long)cow_ioctl(NULL, file, cmd, arg);
}

int handle_ioctlStartTN(unsigned long arg)
{
	// The old start command is refused without reading arg, so the caller's request stays as it
	// was.
	printk(KERN_ERR "%s: ERROR: The tarnet or orb-agent making this snapshot request is out of date. Please update to the latest version.\n",
	       TRN_TAG);
	return -255;
}

int handle_ioctlUnload(unsigned long arg) { return trn_unload() ? -1 : 0; }

int cow_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg)
{
	// No lock is held here; a handler that needs workLock takes it itself.
	switch (cmd) {
	case IOCTL_START_TN:
		return handle_ioctlStartTN(arg);
	case IOCTL_GET_CHANGED_RECORDS:
		return handle_ioctlGetChangedRecords(arg);
	case IOCTL_GET_CHANGED_RECORDS_V2:
		return handle_ioctlGetChangedRecordsV2(arg);
	case IOCTL_UNBLOCK_CHANGE_RECORDS:
		return handle_ioctlUnblockChangeRecords(arg);
	case IOCTL_LIST_LOCKS:
		return handle_ioctlListLokcs(arg);
	case IOCTL_GET_VERSION:
		return handle_ioctlGetVersion(arg);
	case IOCTL_GET_TN_LIST_COUNT:
		return handle_ioctlGetTNListCount(arg);
	case IOCTL_UNLOAD:
		return handle_ioctlUnload(arg);
	case IOCTL_ERROR_CTS:
		return handle_ioctlErrorCTS(arg);
	case IOCTL_START_TN2:
		return handle_ioctlStartTN2(arg);
	case IOCTL_STOP_TN:
		return handle_ioctlStopTN(arg);
	case IOCTL_GET_TN_LIST:
		return handle_ioctlGetTNList(arg);
	case IOCTL_GET_TN_DEV:
		return handle_ioctlGetTNDev(arg);
	case IOCTL_GET_DEV_PATH:
		return handle_ioctlGetDevPath(arg);
	case IOCTL_GET_BACKING_FILE:
		return handle_ioctlGetBackingFile(arg);
	case IOCTL_GET_SESSION_ERROR:
		return handle_ioctlGetSessionError(arg);
	case IOCTL_GET_TN_LIST2:
		return handle_ioctlGetTNList2(arg);
	case IOCTL_SET_COW_FILE:
		return handle_SetCowFile(arg);
	case IOCTL_THREAD_WAIT_TIMEOUT:
		return handle_ioctlThreadWaitTimeout(arg);
	case IOCTL_NO_THREAD_SHUTDOWN:
		return handle_ioctlNoThreadShutdown(arg);
	case IOCTL_RUN_IO_THREAD:
		return handel_RunIOThread(arg);
	default:
		printk(KERN_ERR "%s: ERROR: ioctl command not found.\n", TRN_TAG);
		return -1;
	}
}
