// Session control commands: start, stop, lookups, listings, the backing
// file and the two I/O-thread checks. Each handler takes the caller's
// argument address and returns the ioctl result.
#pragma once

#include "control/trndriver.h"

struct cow_session;

#define TRN_MAX_LIST 16  // records of IOCTL_GET_TN_LIST
#define TRN_THREAD_WAIT_MS 30000
#define TRN_STOP_TRIES 5
#define TRN_STOP_RETRY_MS 1000

// Stops every registered session in order, each unlinked before its stop
// and freed once its users are gone; 0, or 1 when one's snapshot device
// stayed open (it and the later ones keep running). Needs workLock. It may
// sleep.
int stop_all_trn_sessions(void);
// Flushes and shuts down the snapshot device major:minor, retrying up to 5
// times one second apart; 0 when it could go (or names no snapshot device),
// 1 when it stayed open. It may sleep.
int bdev_stop_wait_flush(int major, int minor);

// Workers on a kernel copy of the record. They take workLock (start and
// stop interruptibly). They may sleep.
struct cow_session *ioctl_start_trn_session(struct snap_shot_request *req);
int ioctl_stop_trn_session(struct snap_shot_request *req);
// Need workLock. They may sleep.
int ioctl_get_trn_device(struct snap_shot_request *req);
int ioctl_get_real_device_path(struct get_string *gs);
int ioctl_get_backing_file(struct get_string *gs);
int ioctl_get_session_error(struct get_string *gs);
int ioctl_get_session_list(struct session_list *sl, int max);
int ioctl_get_session_list_count(void);
int ioctl_get_version(struct version_info *vi);
int ioctl_set_session_file(struct set_cow_file *scf);

int handle_ioctlStartTN2(unsigned long arg);
int handle_ioctlStopTN(unsigned long arg);
int handle_ioctlGetTNDev(unsigned long arg);
int handle_ioctlGetDevPath(unsigned long arg);
int handle_ioctlGetBackingFile(unsigned long arg);
int handle_ioctlGetSessionError(unsigned long arg);
int handle_ioctlGetTNList(unsigned long arg);
int handle_ioctlGetTNList2(unsigned long arg);
// IOCTL_GET_TN_LIST_COUNT: writes the number of registered sessions as a
// 4-byte count; 0, or -1 when it cannot be written. Takes workLock.
int handle_ioctlGetTNListCount(unsigned long arg);
// IOCTL_GET_VERSION: writes version_info {4, 6, 0, 270}; 0, or -1.
int handle_ioctlGetVersion(unsigned long arg);
// IOCTL_SET_COW_FILE: 0, or 1 on failure (not -1).
int handle_SetCowFile(unsigned long arg);
int handle_ioctlThreadWaitTimeout(unsigned long arg);
int handle_ioctlNoThreadShutdown(unsigned long arg);
