// The fixture of the driver's engine tests: a mounted origin disk whose
// partition 1 is put under snapshot by the session commands, I/O threads lent
// by threads of an agent process, the freeze oracle of every start, and
// kernel-side and user-side access to the origin and the snapshot devices.
// The module is loaded for each test; TearDown stops what a test left running
// and waits for every lender to return before it unloads.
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

#define ORIGIN_T_MAJOR 8
#define ORIGIN_T_PART_START 2048 // partition 1's first sector; as many sectors follow it
#define ORIGIN_T_CHUNK 65536
#define ORIGIN_T_CHUNK_SECTORS 128

// What a folder's fixture fixes: the disk's name (partition 1 is mounted at
// /mnt/<name>1) and first minor, and the command name of the agent process
// and its threads.
struct origin_identity {
	const char *disk;
	int first_minor;
	const char *agent;
};

// The shape of the origin disk: partition 1 carries simplefs.
struct origin_shape {
	sector_t part_sects = 32768;  // partition 1 length (256 chunks)
	unsigned int max_sectors = 0; // 0: the default limits
	int completion = MEMDISK_COMPLETE_THREAD;
};

// One lend command issued by a thread of the agent process: its own backing
// file and staging buffer; `result` holds the command's result once the
// thread has returned (the lend ends when the session drains).
struct lender {
	std::string path; // backing host file
	int buffer_size = ORIGIN_T_CHUNK;
	int session_id = 0;
	int fd = -1;		    // descriptor the thread opened
	bool bad_fd = false;	    // pass a descriptor that is not open
	unsigned long bad_addr = 0; // non-zero: pass this staging address instead
	std::atomic<int> result{-100};
	std::atomic<bool> done{false};
	struct plat_thread *thread = nullptr;
};

// What a user-side call returned: its result and, when -1, errno.
struct user_io {
	long ret = 0;
	int err = 0;
};

// The registered session of id, looked up under workLock; null when none.
struct cow_session *session_by_id(int id);

// A buffer of n bytes, each from seed and its index; byte 0 is seed.
std::vector<unsigned char> fill_pattern(size_t n, unsigned char seed);

class OriginTest : public PlatformTest
{
      protected:
	OriginTest(const origin_identity &id, const origin_shape &shape) : id_(id), default_shape_(shape) {}
	void SetUp() override;
	void TearDown() override;

      public:
	// Creates the disk and mounts partition 1; once per test. Without a shape
	// the folder's own.
	void make_origin() { make_origin(default_shape_); }
	void make_origin(const origin_shape &shape);
	// Starts a session on partition 1 and keeps a copy of the freeze image;
	// the session id, or -1.
	int start_session(int mode = USER_SPACE_FILE, uint64_t bfree = 0);
	// Stops session id; 0 on success.
	int stop_session(int id);
	// The registered session of id, looked up under workLock; null when none.
	struct cow_session *session(int id);
	// Lends one I/O thread to session id and waits until it attached (or
	// returned); the lender stays until the session drains.
	lender *lend(int id, int buffer_size = ORIGIN_T_CHUNK, bool bad_fd = false,
		     unsigned long bad_addr = 0);
	// Waits until the lender's command returned.
	bool wait_returned(lender *l, int timeout_ms = 30000);

	// Writes nbytes of fill_pattern(nbytes, seed) at partition sector through
	// the block layer, as a file system would, in the calling thread; the
	// completion status. A discard carries no data. armed, when set, runs just
	// before the submission (the request is built). With bdev set, sector is
	// one of that device (the whole disk, say).
	int write_part(sector_t sector, unsigned int nbytes, unsigned char seed, unsigned long rw = WRITE,
		       const std::function<void()> &armed = nullptr, struct block_device *bdev = nullptr);
	// The partition's current bytes [off, off + len).
	std::vector<unsigned char> origin_bytes(long long off, size_t len);
	// The freeze image's bytes [off, off + len) of the sess-th start, zeros
	// past the partition's end.
	std::vector<unsigned char> oracle_bytes(long long off, size_t len, int sess = 0);
	// The oracle's 64 KiB of chunk.
	std::vector<unsigned char> oracle_chunk(unsigned long long chunk, int sess = 0);
	// The 64 KiB a backing file holds for chunk of cs (the sess-th start),
	// found through the session's chunk table; empty when the chunk was not
	// copied.
	std::vector<unsigned char> backing_chunk(struct cow_session *cs, unsigned long long chunk,
						 int sess = 0);

	// Waits until cs has no file copy and no copy page left.
	bool wait_drained(struct cow_session *cs, int timeout_ms = 30000);
	// Waits until chunk's in-flight record of cs is gone (written out).
	bool wait_chunk_written(struct cow_session *cs, unsigned long long chunk, int timeout_ms = 30000);
	bool chunk_copied(struct cow_session *cs, unsigned long long chunk);
	bool chunk_in_flight(struct cow_session *cs, unsigned long long chunk);
	// Number of copied-chunk records of cs among chunks [0, n).
	int copied_chunks(struct cow_session *cs, unsigned long long n);
	std::string error_text(struct cow_session *cs);

	// Runs fn in a new thread of the agent process named comm and waits for it.
	void run_as(const char *comm, const std::function<void()> &fn);
	// Opens /dev/trn<id>, moves buf.size() bytes at byte offset off (a write
	// when write is set) and closes, in a thread named comm. ret is -2 when
	// the open failed.
	user_io snap_io(const char *comm, int id, bool write, long long off, std::vector<unsigned char> &buf);
	// The same in the calling thread (a thread of the agent process).
	static user_io snap_io_here(int id, bool write, long long off, std::vector<unsigned char> &buf);

	const origin_identity id_;
	const origin_shape default_shape_;
	origin_shape shape_; // the origin's, once made
	struct memdisk *md_ = nullptr;
	struct super_block *sb_ = nullptr;
	struct block_device *part_ = nullptr;
	struct process *agent_ = nullptr;
	std::string dir_;
	std::vector<int> sessions_;			  // running sessions
	std::vector<int> started_ids_;			  // the id of every start, in start order
	std::vector<std::vector<unsigned char>> oracles_; // per start, in start order
	std::vector<lender *> lenders_;
	std::vector<std::vector<lender *>> session_lenders_; // per start: lenders in thread-id order
	int time_scale_changed_ = 0; // set by a test that changed the time scale: TearDown restores 0.01
};
