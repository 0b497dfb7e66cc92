// Origins with mounted file systems, a loaded driver and an agent handle,
// for the session integration tests.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "agent/trn_agent.h"
#include "platform/drivers/memdisk.h"
#include "platform/hold.h"
#include "platform/sched.h"
#include "tests/support/fixture.h"

struct cow_session;

#define ORIGIN_MAJOR 8
#define ORIGIN_FIRST_MINOR 16
// Partitions 1 and 2 carry simplefs; partition 3 carries a file system
// whose freeze fails; partition 4 carries none.
#define ORIGIN_PARTS 4
#define ORIGIN_PART_SECTS 4096

// The module is loaded and the control device opened for each test; the
// sessions a test leaves are stopped by the unload at its end.
class SessionTest : public PlatformTest {
protected:
	void SetUp() override;
	void TearDown() override;

	dev_t part_dev(int partno) const { return memdisk_devt(md_, partno); }
	// A start request for partition partno (0: the disk).
	snap_shot_request request(int partno, int mode, const std::string &backing) const;
	// Starts a session on partno; its id, or -1 (with the request in *out).
	int start(int partno, int mode, const std::string &backing, snap_shot_request *out = nullptr);
	trn::result stop(int id, snap_shot_request *out = nullptr);
	// The registered session of id, looked up under workLock; null when none.
	struct cow_session *session(int id);
	// The request function of the origin disk's queue.
	make_request_fn *origin_mrf() const;
	make_request_fn *own_mrf_ = nullptr;  // the disk's own function

	struct memdisk *md_ = nullptr;
	struct super_block *sb_[ORIGIN_PARTS + 1] = {};
	trn::control ctl_;
};

// One I/O thread lent by a thread of the agent process with its own control
// handle, backing file at path and 64 KiB staging buffer. done is set, and r
// holds the lend's result, once the lend returned (when the session drains).
struct agent_lender {
	int session_id = 0;
	std::string path;
	std::atomic<bool> done{false};
	trn::result r;
};
// The lender thread's body: plat_thread_start(agent, agent_lend_main, l, name).
void agent_lend_main(void *arg);

// Submits a request of bytes at sector of bdev and waits for it: a write
// with pages, a flush without data, or a discard; its completion status,
// or -ENOMEM.
int submit_wait(struct block_device *bdev, unsigned long rw, sector_t sector, unsigned int bytes);
// One 4 KiB write at sector of dev, waited for; its completion status.
int write_page(dev_t dev, sector_t sector);

// Gives lock-activity signals every millisecond while it lives, as a busy
// driver does, so that the watchdog walks only on request.
class signaller
{
      public:
	signaller();
	~signaller();
	signaller(const signaller &) = delete;
	signaller &operator=(const signaller &) = delete;

      private:
	std::atomic<bool> stop_{false};
	std::thread t_;
};

// What an attaching I/O thread does last (its step 8): counts itself and
// completes io_thread_done. Test aid; no I/O thread serves the session.
void test_attach_io_thread(struct cow_session *cs);

// Runs fn in a task of its own. The task may park at a hold point: leaving
// the scope early (a failed assertion) releases every point, then joins.
class racer
{
      public:
	explicit racer(std::function<void()> fn) : fn_(std::move(fn))
	{
		t_ = plat_thread_start(plat_host_process(), run, this, "racer");
	}
	~racer()
	{
		if (t_) {
			hold_reset();
			join();
		}
	}
	struct task_struct *task() { return plat_thread_task(t_); }
	void join()
	{
		if (t_)
			plat_thread_join(t_);
		t_ = nullptr;
	}

      private:
	static void run(void *arg) { static_cast<racer *>(arg)->fn_(); }
	std::function<void()> fn_;
	struct plat_thread *t_ = nullptr;
};
