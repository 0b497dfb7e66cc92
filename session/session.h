// Snapshot sessions: the session record and its life cycle (creation, start,
// stop, release) with the small state tests the request paths use.
//
// Creation, start, stop and release run in control commands, one at a time
// under workLock. A started session is listed in the registry
// (session/registry.h) from its start until a stop command unlinks it.
#pragma once

#include "control/trndriver.h"
#include "cow/chunk.h"
#include "intercept/mrf.h"
#include "platform/blkdev.h"
#include "platform/fs.h"
#include "platform/list.h"
#include "platform/rbtree.h"
#include "platform/sync.h"
#include "session/cts.h"

struct io_thread_info;

#define COW_ERROR_MSG_LEN 256
#define COW_MAX_SESSIONS 16
#define COW_BACKING_NAME_FMT "%s.cow_trn%d"

// The arguments of a "(%d,%d)" device number in a message.
#define DEV_ARGS(d) MAJOR(d), MINOR(d)

// Timing of a snapshot; owned by its session, zero-filled at creation.
struct snap_info {
	unsigned long sec_get_freez;   // from just before the freeze call until it returned
	unsigned long nsec_get_freez;
	unsigned long sec_froze;       // from just before the freeze call until just after the thaw
	unsigned long nsec_froze;
	unsigned long snap_time;       // wall-clock seconds right after the freeze
};

// Names and paths of a session; owned, one order-2 block.
struct other_info {
	char device_name[TRN_NAME_LEN];
	char device_path[TRN_PATH_LEN];
	char backing_file[TRN_PATH_LEN];   // "%s.cow_trn%d", or the name given with the backing file
	char backing_device[TRN_PATH_LEN];
};
static_assert(sizeof(struct other_info) == 12544, "other_info");
#define OTHER_INFO_ORDER 2

// Pages the snapshot device serves once its session is no longer valid.
struct simple_cached_page {
	sector_t sector;
	struct page *page;
	struct list_head list;
};
struct simple_page_cache {
	int size;               // cached pages
	struct list_head list;  // of simple_cached_page
	spinlock_t lock;
};

// One snapshot session; allocated zero-filled.
struct cow_session {
	dev_t dev;             // the origin as requested: major << 20 | minor
	int major;             // the origin's disk
	int first_minor;
	struct hd_struct part; // copy of the origin's partition record (part0 for a disk)
	u32 hw_sector_size;    // physical block size of the origin
	int clone_id;          // snapshot device id, 1..254; 0 until the start created it
	int mode;              // mode bits of the start request
	sector_t chunk_size;
	sector_t chunk_mask;
	sector_t chunk_shift;
	sector_t sector_shift;
	spinlock_t chunk_lock;  // guards chunk_table
	struct chunk_table chunk_table;
	spinlock_t if_lock;     // guards if_table
	struct chunk_table if_table;
	struct file *cow_file;  // attached backing file, or null; closed by stop
	u64 pos;                // chunk copies started; under pos_lock
	spinlock_t pos_lock;
	struct io_thread_info *thread_info;  // owned
	struct snap_info *snap_info;         // owned
	struct other_info *other_info;       // owned
	int set_mrf;
	struct simple_page_cache *spc;       // owned
	struct rb_root block_tree;
	struct rb_root page_tree;
	spinlock_t write_list_lock;  // guards write_locks and write_locked
	struct rb_root write_locks;
	struct rb_root write_locked;
	atomic_t write_locks_count;  // records in write_locks; changed under write_list_lock
	struct block_device *bdev;   // the origin; one reference from creation to release
	struct ct_session *cts;      // not owned, except one never started (see put_cow_session)
	struct saved_mrf *smrf;      // one count reference; one mapped reference while mapped
	u64 bfree;
	atomic_t fc_count;
	atomic_t sd;           // shutdown flag, raised once by stop
	atomic_t close_files;
	atomic_t error;        // raised once by invalidate_session
	atomic_t error_told;   // raised once errorMsg holds the reason; it is read only then
	spinlock_t users_lock; // guards cs_users
	u64 cs_users;
	wait_queue_head_t users_wait; // the stop sleeps here until cs_users is 0
	char *errorMsg;        // COW_ERROR_MSG_LEN bytes: the first reason, empty while healthy
	struct list_head list; // link in session_list_head
	int mapped;            // 1 from a successful start step 5 until stop gives the mapping back
};

// Sessions whose start completed and that were not stopped. Under workLock.
extern int session_count;

// A zero-filled record, or null. It may sleep.
struct cow_session *alloc_cow_session(void);
// True when major and minor fit the device-number encoding (MKDEV: a 12-bit
// major, a 20-bit minor, neither negative). Numbers that do not fit name no
// device: MKDEV would wrap them onto another one. Does not sleep.
static inline int dev_numbers_fit(int major, int minor)
{
	return major >= 0 && major < (1 << (32 - MINORBITS)) && minor >= 0 &&
	       (unsigned int)minor <= MINORMASK;
}
// Builds a session for req's device, not yet started or listed; null after
// logging why (numbers that do not fit are a device that does not exist).
// Needs workLock. It may sleep.
struct cow_session *new_cow_session(struct snap_shot_request *req);
// Flushes and freezes the origin, installs the interception, lists the
// session, starts its change tracking, thaws and creates the snapshot device;
// 0, or 1 with the session unlisted and uncounted (the caller then stops and
// releases it). Needs workLock. It may sleep.
int start_cow_session(struct cow_session *cs);
// Raises sd, destroys the snapshot device, gives the interception back, tells
// the I/O threads to leave, sleeps until every user reference is gone, fails
// the copies still queued (no thread is left to write them), closes the
// backing file and uncounts a started session. Neither unlinks nor frees.
// 0, or 1 when the interception could not be given back. Needs workLock.
// It may sleep.
int stop_cow_session(struct cow_session *cs);
// Frees cs and everything it owns; null does nothing. cs is unlinked and
// stopped. It may sleep.
void put_cow_session(struct cow_session *cs);
// Frees every cached page and entry of spc (not spc itself). Does not sleep.
void clean_spc(struct simple_page_cache *spc);

// Marks cs failed with errorMsg unless it failed before; the first reason
// stays. Null does nothing. Takes no lock. Does not sleep.
void invalidate_session(struct cow_session *cs, const char *errorMsg);
// Copies cs's reason into out (COW_ERROR_MSG_LEN bytes, zeroed by the caller)
// and returns true when cs has failed; false, out untouched, while it is
// healthy. A reason still being written is waited for (a few instructions).
bool session_error_text(struct cow_session *cs, char *out);
// 1 when the first three characters of the current task's command name are
// "orb" (the companion backup agent), else 0. Does not sleep.
int is_orb_process(void);
// 1 when neither sd nor error is raised, else 0. Does not sleep.
int is_valid_session(struct cow_session *cs);
int is_error(struct cow_session *cs);
int is_shutdown(struct cow_session *cs);
int close_files(struct cow_session *cs);
void set_close_files(struct cow_session *cs);

// Copies src into a field of size bytes, cut at its end and always ended.
// Does not sleep.
void copy_field(char *dst, const char *src, size_t size);

// timeDiff = end - start (nanoseconds borrowing a second when negative).
void calcTimeDiff(struct timespec *start, struct timespec *end, struct timespec *timeDiff);
// Take and release bdev's freeze mutex. They may sleep.
void lock_bdev(struct block_device *bdev);
void unlock_bdev(struct block_device *bdev);

// stop_cow_session on every listed session, in registry order. Needs workLock.
void stop_all_cow_sessions(void);
// put_cow_session on every listed session, taking each successor first.
// Needs workLock; the sessions must be stopped and leave the list with it.
void put_all_cow_sessions(void);
