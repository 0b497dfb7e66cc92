// The control interface of the trn driver: the records exchanged with the
// agent through the control device "/dev/trndriver", the command codes and
// the mode bits.
//
// This header is the wire contract. It stands alone (standard headers only)
// so that agent code can include it without any kernel-side header. Every
// record has the native x86-64 layout; the static_asserts below pin each size
// and field offset, because the agent and the driver must agree byte for byte.
#pragma once

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <assert.h>  // static_assert in C11: agents in plain C include this header too
#endif

// ---- version reported by IOCTL_GET_VERSION ----
#define TRN_VERSION_MAJOR 4
#define TRN_VERSION_MINOR 6
#define TRN_VERSION_MAINT 0
#define TRN_VERSION_BUILD 270

// ---- the control device ----
#define TRN_CTL_NAME "trndriver"
#define TRN_CTL_PATH "/dev/trndriver"
#define TRN_CTL_MAJOR 120

// ---- mode bits of snap_shot_request.mode ----
#define CHANGE_TRACKING 1  // agent, start: track the origin's changed extents
#define SESSION_STARTED 2  // driver, start result only
#define USER_SPACE_FILE 4  // agent, start: backing file served by lent I/O threads

#define TRN_NAME_LEN 256
#define TRN_PATH_LEN 4096

// Session commands: start, stop, device lookup, thread checks.
struct snap_shot_request {
	int32_t id;
	int32_t major;
	int32_t minor;
	int32_t mode;
	int32_t active_sessions;
	char device_name[TRN_NAME_LEN];
	char device_path[TRN_PATH_LEN];
	char backing_file[TRN_PATH_LEN];
	char backing_dev[TRN_PATH_LEN];
	uint64_t time;
	uint64_t bfree;
	uint64_t sec_get_freez;
	uint64_t nsec_get_freez;
	uint64_t sec_froze;
	uint64_t nsec_froze;
};

// One live session in a listing.
struct session_list {
	int32_t id;
	uint64_t time;
	uint64_t changed_blocks;
	uint64_t block_size;
	uint64_t sec_get_freez;
	uint64_t nsec_get_freez;
	uint64_t sec_froze;
	uint64_t nsec_froze;
	int32_t mode;
	int32_t error;
};

// A session id in, a text out (device path, backing file, error text).
struct get_string {
	int32_t id;
	char string[TRN_PATH_LEN];
};

// Attaches an open backing file of the caller to a session.
struct set_cow_file {
	int32_t id;
	int32_t fd;
	char backing_file[TRN_PATH_LEN];
};

// A listing into a caller's array of `size` session_list records.
struct session_list_request {
	int32_t size;
	struct session_list *sl;
};

// One changed extent, short form (device numbers cut to 16 bits).
struct change_record_usr {
	uint16_t major;
	uint16_t minor;
	uint64_t start_sector;
	uint64_t num_sectors;
};

// One changed extent, full-width numbers.
struct change_record_usr_v2 {
	uint64_t major;
	uint64_t minor;
	uint64_t start_sector;
	uint64_t num_sectors;
};

// A fetch of up to `size` change records into the array at `cru`.
struct change_recrod_request {
	int32_t size;
	int32_t tracking;
	int32_t inqueue;
	struct change_record_usr *cru;
};

struct change_recrod_request_v2 {
	int32_t size;
	int32_t tracking;
	int32_t inqueue;
	struct change_record_usr_v2 *cru;
};

struct version_info {
	uint64_t major;
	uint64_t minor;
	uint64_t maint;
	uint64_t build;
};

// Lends the calling thread to a session as an I/O thread.
struct qx_thread_info {
	int32_t id;
	int32_t session_id;
	int32_t file_fd;
	int32_t buffer_size;
	uint64_t user_addr;
};

// ---- command codes ----
// Bits 0-7 the number, 8-15 the type '*', 16-29 a size, 30-31 the direction.
// Every command is coded with direction 1 (write), whichever way its data
// flows, and with the size the contract fixes (not always the bytes moved).
#define TRN_IOC_TYPE 0x2a
#define TRN_IOC_WRITE 1U
#define TRN_IOC_SIZEBITS 14
#define TRN_IOC(dir, type, nr, size) \
	((unsigned int)(((dir) << 30) | ((unsigned int)(size) << 16) | ((type) << 8) | (nr)))
#define TRN_IOW(nr, size) TRN_IOC(TRN_IOC_WRITE, TRN_IOC_TYPE, (nr), (size))
#define TRN_IOC_NR(code) ((code) & 0xffU)
#define TRN_IOC_TYPE_OF(code) (((code) >> 8) & 0xffU)
#define TRN_IOC_SIZE(code) (((code) >> 16) & ((1U << TRN_IOC_SIZEBITS) - 1))

#define IOCTL_START_TN TRN_IOW(21, sizeof(struct snap_shot_request))
#define IOCTL_STOP_TN TRN_IOW(22, sizeof(struct snap_shot_request))
#define IOCTL_GET_TN_LIST TRN_IOW(23, sizeof(struct session_list))
#define IOCTL_GET_TN_DEV TRN_IOW(25, sizeof(struct snap_shot_request))
#define IOCTL_GET_DEV_PATH TRN_IOW(26, sizeof(struct get_string))
#define IOCTL_GET_BACKING_FILE TRN_IOW(27, sizeof(struct get_string))
#define IOCTL_GET_SESSION_ERROR TRN_IOW(28, sizeof(struct get_string))
#define IOCTL_GET_CHANGED_RECORDS TRN_IOW(29, sizeof(struct change_recrod_request))
#define IOCTL_UNBLOCK_CHANGE_RECORDS TRN_IOW(30, sizeof(int32_t))
#define IOCTL_LIST_LOCKS TRN_IOW(31, sizeof(int32_t))
#define IOCTL_GET_VERSION TRN_IOW(32, sizeof(uint64_t))
#define IOCTL_GET_TN_LIST2 TRN_IOW(33, sizeof(struct session_list_request))
#define IOCTL_GET_TN_LIST_COUNT TRN_IOW(34, sizeof(int32_t))
#define IOCTL_UNLOAD TRN_IOW(35, sizeof(int32_t))
#define IOCTL_ERROR_CTS TRN_IOW(36, sizeof(int32_t))
#define IOCTL_SET_COW_FILE TRN_IOW(37, sizeof(struct set_cow_file))
#define IOCTL_START_TN2 TRN_IOW(38, sizeof(struct snap_shot_request))
#define IOCTL_RUN_IO_THREAD TRN_IOW(39, sizeof(struct qx_thread_info))
#define IOCTL_THREAD_WAIT_TIMEOUT TRN_IOW(40, sizeof(struct snap_shot_request))
#define IOCTL_NO_THREAD_SHUTDOWN TRN_IOW(41, sizeof(struct snap_shot_request))
#define IOCTL_GET_CHANGED_RECORDS_V2 TRN_IOW(42, sizeof(struct change_recrod_request_v2))

// ---- the contract, checked ----
#define TRN_CHECK_FIELD(rec, field, off) static_assert(offsetof(struct rec, field) == (off), #rec "." #field)

static_assert(sizeof(struct snap_shot_request) == 12616, "snap_shot_request");
TRN_CHECK_FIELD(snap_shot_request, id, 0);
TRN_CHECK_FIELD(snap_shot_request, major, 4);
TRN_CHECK_FIELD(snap_shot_request, minor, 8);
TRN_CHECK_FIELD(snap_shot_request, mode, 12);
TRN_CHECK_FIELD(snap_shot_request, active_sessions, 16);
TRN_CHECK_FIELD(snap_shot_request, device_name, 20);
TRN_CHECK_FIELD(snap_shot_request, device_path, 276);
TRN_CHECK_FIELD(snap_shot_request, backing_file, 4372);
TRN_CHECK_FIELD(snap_shot_request, backing_dev, 8468);
TRN_CHECK_FIELD(snap_shot_request, time, 12568);
TRN_CHECK_FIELD(snap_shot_request, bfree, 12576);
TRN_CHECK_FIELD(snap_shot_request, sec_get_freez, 12584);
TRN_CHECK_FIELD(snap_shot_request, nsec_get_freez, 12592);
TRN_CHECK_FIELD(snap_shot_request, sec_froze, 12600);
TRN_CHECK_FIELD(snap_shot_request, nsec_froze, 12608);

static_assert(sizeof(struct session_list) == 72, "session_list");
TRN_CHECK_FIELD(session_list, id, 0);
TRN_CHECK_FIELD(session_list, time, 8);
TRN_CHECK_FIELD(session_list, changed_blocks, 16);
TRN_CHECK_FIELD(session_list, block_size, 24);
TRN_CHECK_FIELD(session_list, sec_get_freez, 32);
TRN_CHECK_FIELD(session_list, nsec_get_freez, 40);
TRN_CHECK_FIELD(session_list, sec_froze, 48);
TRN_CHECK_FIELD(session_list, nsec_froze, 56);
TRN_CHECK_FIELD(session_list, mode, 64);
TRN_CHECK_FIELD(session_list, error, 68);

static_assert(sizeof(struct get_string) == 4100, "get_string");
TRN_CHECK_FIELD(get_string, id, 0);
TRN_CHECK_FIELD(get_string, string, 4);

static_assert(sizeof(struct set_cow_file) == 4104, "set_cow_file");
TRN_CHECK_FIELD(set_cow_file, id, 0);
TRN_CHECK_FIELD(set_cow_file, fd, 4);
TRN_CHECK_FIELD(set_cow_file, backing_file, 8);

static_assert(sizeof(struct session_list_request) == 16, "session_list_request");
TRN_CHECK_FIELD(session_list_request, size, 0);
TRN_CHECK_FIELD(session_list_request, sl, 8);

static_assert(sizeof(struct change_record_usr) == 24, "change_record_usr");
TRN_CHECK_FIELD(change_record_usr, major, 0);
TRN_CHECK_FIELD(change_record_usr, minor, 2);
TRN_CHECK_FIELD(change_record_usr, start_sector, 8);
TRN_CHECK_FIELD(change_record_usr, num_sectors, 16);

static_assert(sizeof(struct change_record_usr_v2) == 32, "change_record_usr_v2");
TRN_CHECK_FIELD(change_record_usr_v2, major, 0);
TRN_CHECK_FIELD(change_record_usr_v2, minor, 8);
TRN_CHECK_FIELD(change_record_usr_v2, start_sector, 16);
TRN_CHECK_FIELD(change_record_usr_v2, num_sectors, 24);

static_assert(sizeof(struct change_recrod_request) == 24, "change_recrod_request");
TRN_CHECK_FIELD(change_recrod_request, size, 0);
TRN_CHECK_FIELD(change_recrod_request, tracking, 4);
TRN_CHECK_FIELD(change_recrod_request, inqueue, 8);
TRN_CHECK_FIELD(change_recrod_request, cru, 16);

static_assert(sizeof(struct change_recrod_request_v2) == 24, "change_recrod_request_v2");
TRN_CHECK_FIELD(change_recrod_request_v2, size, 0);
TRN_CHECK_FIELD(change_recrod_request_v2, tracking, 4);
TRN_CHECK_FIELD(change_recrod_request_v2, inqueue, 8);
TRN_CHECK_FIELD(change_recrod_request_v2, cru, 16);

static_assert(sizeof(struct version_info) == 32, "version_info");
TRN_CHECK_FIELD(version_info, major, 0);
TRN_CHECK_FIELD(version_info, minor, 8);
TRN_CHECK_FIELD(version_info, maint, 16);
TRN_CHECK_FIELD(version_info, build, 24);

static_assert(sizeof(struct qx_thread_info) == 24, "qx_thread_info");
TRN_CHECK_FIELD(qx_thread_info, id, 0);
TRN_CHECK_FIELD(qx_thread_info, session_id, 4);
TRN_CHECK_FIELD(qx_thread_info, file_fd, 8);
TRN_CHECK_FIELD(qx_thread_info, buffer_size, 12);
TRN_CHECK_FIELD(qx_thread_info, user_addr, 16);

static_assert(IOCTL_START_TN == 0x71482a15U, "IOCTL_START_TN");
static_assert(IOCTL_STOP_TN == 0x71482a16U, "IOCTL_STOP_TN");
static_assert(IOCTL_GET_TN_LIST == 0x40482a17U, "IOCTL_GET_TN_LIST");
static_assert(IOCTL_GET_TN_DEV == 0x71482a19U, "IOCTL_GET_TN_DEV");
static_assert(IOCTL_GET_DEV_PATH == 0x50042a1aU, "IOCTL_GET_DEV_PATH");
static_assert(IOCTL_GET_BACKING_FILE == 0x50042a1bU, "IOCTL_GET_BACKING_FILE");
static_assert(IOCTL_GET_SESSION_ERROR == 0x50042a1cU, "IOCTL_GET_SESSION_ERROR");
static_assert(IOCTL_GET_CHANGED_RECORDS == 0x40182a1dU, "IOCTL_GET_CHANGED_RECORDS");
static_assert(IOCTL_UNBLOCK_CHANGE_RECORDS == 0x40042a1eU, "IOCTL_UNBLOCK_CHANGE_RECORDS");
static_assert(IOCTL_LIST_LOCKS == 0x40042a1fU, "IOCTL_LIST_LOCKS");
static_assert(IOCTL_GET_VERSION == 0x40082a20U, "IOCTL_GET_VERSION");
static_assert(IOCTL_GET_TN_LIST2 == 0x40102a21U, "IOCTL_GET_TN_LIST2");
static_assert(IOCTL_GET_TN_LIST_COUNT == 0x40042a22U, "IOCTL_GET_TN_LIST_COUNT");
static_assert(IOCTL_UNLOAD == 0x40042a23U, "IOCTL_UNLOAD");
static_assert(IOCTL_ERROR_CTS == 0x40042a24U, "IOCTL_ERROR_CTS");
static_assert(IOCTL_SET_COW_FILE == 0x50082a25U, "IOCTL_SET_COW_FILE");
static_assert(IOCTL_START_TN2 == 0x71482a26U, "IOCTL_START_TN2");
static_assert(IOCTL_RUN_IO_THREAD == 0x40182a27U, "IOCTL_RUN_IO_THREAD");
static_assert(IOCTL_THREAD_WAIT_TIMEOUT == 0x71482a28U, "IOCTL_THREAD_WAIT_TIMEOUT");
static_assert(IOCTL_NO_THREAD_SHUTDOWN == 0x71482a29U, "IOCTL_NO_THREAD_SHUTDOWN");
static_assert(IOCTL_GET_CHANGED_RECORDS_V2 == 0x40182a2aU, "IOCTL_GET_CHANGED_RECORDS_V2");
