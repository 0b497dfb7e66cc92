// Origins under snapshot, lent I/O threads and the snapshot oracle for the
// copy-on-write engine tests.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "control/trndriver.h"
#include "platform/drivers/memdisk.h"
#include "tests/support/fixture.h"

struct cow_session;
struct process;
struct plat_thread;

#define COW_T_MAJOR 8
#define COW_T_FIRST_MINOR 32
#define COW_T_CHUNK 65536
#define COW_T_CHUNK_SECTORS 128

// The shape of the origin disk: partition 1 carries simplefs.
struct origin_shape {
	sector_t part_sects = 32768;   // partition 1 length (256 chunks)
	unsigned int max_sectors = 0;  // 0: the default limits
	int completion = MEMDISK_COMPLETE_THREAD;
};

// One lend command issued by a thread of the agent process: its own backing
// file and staging buffer; `result` holds the command's result once the
// thread has returned (the lend ends when the session drains).
struct lender {
	std::string path;     // backing host file
	int buffer_size = COW_T_CHUNK;
	int session_id = 0;
	int fd = -1;          // descriptor the thread opened (or a bad one to pass)
	bool bad_fd = false;  // pass a descriptor that is not open
	unsigned long bad_addr = 0;  // non-zero: pass this staging address instead
	std::atomic<int> result{-100};
	std::atomic<bool> done{false};
	struct plat_thread *thread = nullptr;
};

class CowTest : public PlatformTest {
protected:
	void SetUp() override;
	void TearDown() override;

	// Creates the disk and mounts partition 1; once per test.
	void make_origin(const origin_shape &shape = origin_shape());
	// Starts a session on partition 1 and keeps a copy of the freeze image;
	// the session id, or -1.
	int start_session(uint64_t bfree = 0);
	// Stops session id; 0 on success.
	int stop_session(int id);
	struct cow_session *session(int id);
	// Lends one I/O thread to session id and waits until it attached (or
	// returned); the lender stays until the session drains.
	lender *lend(int id, int buffer_size = COW_T_CHUNK, bool bad_fd = false, unsigned long bad_addr = 0);
	// Waits until the lender's command returned.
	bool wait_returned(lender *l, int timeout_ms = 30000);
	// Writes nbytes at partition sector with a byte pattern from seed,
	// through the block layer as a file system would; the completion status.
	// armed, when set, runs just before the submission (the request is built).
	// With bdev set, sector is one of that device (the whole disk, say).
	int write_part(sector_t sector, unsigned int nbytes, unsigned char seed, unsigned long rw = WRITE,
		       const std::function<void()> &armed = nullptr, struct block_device *bdev = nullptr);
	// Waits until every queued copy of cs has reached its backing file.
	bool wait_drained(struct cow_session *cs, int timeout_ms = 30000);
	// The 64 KiB a backing file holds for chunk `chunk` of cs, found through
	// the session's chunk table; empty when the chunk was not copied.
	std::vector<unsigned char> backing_chunk(struct cow_session *cs, unsigned long long chunk, int sess = 0);
	// The oracle's 64 KiB of chunk (zeros past the partition end).
	std::vector<unsigned char> oracle_chunk(unsigned long long chunk, int sess = 0);
	// Number of copied-chunk records of cs among chunks [0, n).
	int copied_chunks(struct cow_session *cs, unsigned long long n);
	std::string error_text(struct cow_session *cs);

	origin_shape shape_;
	struct memdisk *md_ = nullptr;
	struct super_block *sb_ = nullptr;
	struct block_device *part_ = nullptr;
	struct process *agent_ = nullptr;
	std::string dir_;
	std::vector<int> sessions_;     // running sessions
	std::vector<int> started_ids_;  // the id of every start, in start order
	std::vector<std::vector<unsigned char>> oracles_;  // per started session, in start order
	std::vector<lender *> lenders_;
	std::vector<std::vector<lender *>> session_lenders_;  // per start order: lenders in thread-id order
	int time_scale_changed_ = 0;
};

// Lines of the kernel log that contain needle.
long klog_count_of(const char *needle);
// Waits (bounded, real time) until the log holds a line containing needle.
bool klog_wait_for_line(const char *needle, int timeout_ms = 30000);
