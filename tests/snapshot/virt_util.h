// A mounted origin under snapshot, lent I/O threads and user-side access to
// the snapshot device, for the snapshot-device request tests.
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

#define VT_MAJOR 8
#define VT_FIRST_MINOR 48
#define VT_PART_START 2048
#define VT_CHUNK 65536
#define VT_CHUNK_SECTORS 128

// Task names: the companion agent's and an ordinary process's.
#define VT_ORB "orbagent"
#define VT_OTHER "backup"

// One lend command of a thread of the agent process.
struct vt_lender {
	std::string path;  // backing host file
	int buffer_size = VT_CHUNK;
	int session_id = 0;
	std::atomic<bool> done{false};
	struct plat_thread *thread = nullptr;
};

// What a user-side call returned: its result and, when -1, errno.
struct vt_io {
	long ret = 0;
	int err = 0;
};

class VirtTest : public PlatformTest {
protected:
	void SetUp() override;
	void TearDown() override;

public:
	// Creates the disk (partition 1 of part_sects at VT_PART_START) and
	// mounts simplefs on partition 1.
	void make_origin(sector_t part_sects = 16384, int completion = MEMDISK_COMPLETE_THREAD);
	// Starts a session on partition 1 and keeps the freeze image; id or -1.
	int start_session(int mode = USER_SPACE_FILE);
	int stop_session(int id);
	struct cow_session *session(int id);
	// Lends one I/O thread and waits until it attached.
	vt_lender *lend(int id, int buffer_size = VT_CHUNK);

	// Runs fn in a new thread of the agent process named comm and waits for it.
	void run_as(const char *comm, const std::function<void()> &fn);
	// Opens /dev/trn<id>, moves len bytes at byte offset off (write when
	// write is set) and closes, in a thread named comm.
	vt_io snap_io(const char *comm, int id, bool write, long long off, std::vector<unsigned char> &buf);
	// The same in the calling thread (a thread of the agent process).
	static vt_io snap_io_here(int id, bool write, long long off, std::vector<unsigned char> &buf);
	// Writes nbytes filled from seed at partition sector through the block
	// layer, in the calling thread; the completion status. With bdev set,
	// sector is one of that device (the whole disk, say) instead.
	int write_part(sector_t sector, unsigned int nbytes, unsigned char seed,
		       struct block_device *bdev = nullptr);
	// The partition's current bytes [off, off + len).
	std::vector<unsigned char> origin_bytes(long long off, size_t len);
	// The freeze image's bytes [off, off + len).
	std::vector<unsigned char> oracle_bytes(long long off, size_t len, int sess = 0);
	// Waits until cs has no file copy and no copy page left.
	bool wait_drained(struct cow_session *cs, int timeout_ms = 30000);
	// Waits until chunk's in-flight record of cs is gone (written out).
	bool wait_chunk_written(struct cow_session *cs, unsigned long long chunk, int timeout_ms = 30000);
	bool chunk_copied(struct cow_session *cs, unsigned long long chunk);
	bool chunk_in_flight(struct cow_session *cs, unsigned long long chunk);
	std::string error_text(struct cow_session *cs);

	struct memdisk *md_ = nullptr;
	struct super_block *sb_ = nullptr;
	struct block_device *part_ = nullptr;
	struct process *agent_ = nullptr;
	sector_t part_sects_ = 0;
	std::string dir_;
	std::vector<int> sessions_;
	std::vector<std::vector<unsigned char>> oracles_;
	std::vector<vt_lender *> lenders_;
};

// Lines of the kernel log that contain needle.
long vt_klog_count(const char *needle);
// A buffer of n bytes, each from seed and its index.
std::vector<unsigned char> vt_pattern(size_t n, unsigned char seed);
