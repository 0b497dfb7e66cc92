// Lending I/O threads to a session.
//
// The driver owns no threads for its backing files: the agent sends threads
// of its own into the lend command, each with its own backing file and its
// own staging buffer, and each stays in the driver until the session drains
// (it stops or fails). io_lender starts such threads and reports how each
// one ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/trn_agent.h"
#include "control/trndriver.h"

namespace trn
{

struct lend_options {
	// Directory that holds the backing files; must be an absolute path.
	std::string dir;
	// Name of the files in dir: "<base>.io<k>" for thread k. Must be a
	// plain file name (no '/', not "." or "..").
	std::string base;
	int threads = 2;	       // 1 to 64
	int32_t buffer_size = 1 << 20; // staging buffer of each thread, bytes (at least 4096)
};

// What became of one lent thread.
struct lent_thread {
	int k = 0;		 // the agent's number for the thread
	std::string file;	 // its backing file
	std::string setup_error; // non-empty when it never entered the lend command
	bool returned = false;	 // its lend command has returned
	result lend;		 // the lend command's result
};

class io_lender
{
      public:
	io_lender() = default;
	~io_lender();
	io_lender(const io_lender &) = delete;
	io_lender &operator=(const io_lender &) = delete;

	// Checks the options and starts opt.threads threads for session id, each
	// named "orbio/<k>": it opens its own control handle, creates (or
	// truncates) its backing file, allocates its staging buffer with
	// sys_user_alloc and enters the lend command. False with *err when the
	// options are wrong (nothing started). Threads that fail their set-up
	// report it in threads().
	bool start(int32_t session_id, const lend_options &opt, std::string *err);
	// Waits until every lent thread has returned.
	void join();
	// Number of threads that have ended so far (their lend command returned,
	// or their set-up failed).
	int returned() const { return returned_.load(); }
	// Waits until every thread has either entered (or is entering) its lend
	// command or failed its set-up; returns how many entered. Each one that
	// enters attaches to a live session and completes one thread wait
	// (command 40), so a caller that waited once per entered thread knows
	// that no lend is still on its way in when it stops the session.
	int wait_entered();
	int started() const { return (int)threads_.size(); }
	// How each thread ended; call after join().
	std::vector<lent_thread> threads() const;
	// Removes the backing files the threads created; call after join().
	// False with *err naming each file that could not be removed.
	bool remove_files(std::string *err);
	// The files the threads created.
	std::vector<std::string> files() const;

      private:
	void serve(size_t k, int32_t session_id, int32_t buffer_size);
	void settle(bool entered);

	mutable std::mutex lock_; // guards state_
	std::vector<lent_thread> state_;
	std::vector<std::thread> threads_;
	std::atomic<int> returned_{0};
	std::condition_variable settled_cv_; // with lock_: a thread entered or failed
	int settled_ = 0;		     // guarded by lock_
	int entered_ = 0;		     // guarded by lock_
};

// True when name can be used as a file name inside a directory: not empty,
// no '/', not "." or "..", no NUL.
bool plain_file_name(const std::string &name);

} // namespace trn
