// Session control commands.
#pragma once

// Stops every registered session; 0, or 1 when one stayed open. Needs
// workLock. It may sleep.
int stop_all_trn_sessions(void);

// IOCTL_GET_VERSION: writes version_info {4, 6, 0, 270}; 0, or -1.
int handle_ioctlGetVersion(unsigned long arg);
// IOCTL_GET_TN_LIST_COUNT: writes the number of registered sessions as a
// 4-byte count; 0, or -1 when it cannot be written. Takes workLock.
int handle_ioctlGetTNListCount(unsigned long arg);
