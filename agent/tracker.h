// Change tracking between backups: a background thread that keeps its own
// control handle open and drains change records (long form) into sets of
// changed extents of one origin device.
//
// Epochs: the changes a backup needs are those since the previous backup's
// snapshot. Before a backup starts its session the agent begins a new epoch
// (begin_epoch); from then on every record goes into the old epoch and the
// new one. Once the session has started and the queue is drained, the old
// epoch holds every change up to the new snapshot (end_epoch hands it
// over), and the new epoch holds every change after it (and some before,
// which costs only a few extra reads).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "agent/extents.h"
#include "agent/trn_agent.h"

namespace trn
{

// The changes of one epoch.
struct change_epoch {
	extent_set changed;   // sectors of the origin, counted from its start
	bool broken = false;  // tracking was reported broken, or records were lost
	std::string reason;   // why, when broken
	uint64_t records = 0; // records of this device received
};

// Where a tracker's fetched records go besides its epochs: a durable
// history kept across processes. Called in the drain thread only.
class record_sink
{
      public:
	virtual ~record_sink() = default;
	// Before each fetch (an intent made durable); false with *err: no fetch,
	// and drains fail from then on.
	virtual bool before_fetch(std::string *err) = 0;
	// After it: the n records it took (of every device) and its tracking
	// flag; failed when the command failed (records it took may be lost).
	// False with *err: drains fail from then on.
	virtual bool after_fetch(const struct change_record_usr_v2 *recs, long n, int tracking, bool failed,
				 std::string *err) = 0;
};

class change_tracker
{
      public:
	// Tracks the origin whose change records carry major:minor.
	change_tracker(uint64_t major, uint64_t minor) : major_(major), minor_(minor) {}
	~change_tracker() { stop(); }
	change_tracker(const change_tracker &) = delete;
	change_tracker &operator=(const change_tracker &) = delete;

	// Opens the tracker's control handle and starts the drain thread
	// "orbcr". A tracker started again after stop() marks its epoch broken:
	// records may have been lost while it was away. False with *err when
	// the control device cannot be opened.
	bool start(std::string *err);
	// Gives every fetch to sink (set before start). With a sink the drain
	// thread fetches only while a drain asks for it, each fetch preceded by
	// an unblock so that none waits: between drains no fetch is in flight.
	void set_sink(record_sink *sink) { sink_ = sink; }
	// Why the sink failed, or empty.
	std::string sink_error() const;
	// Stops the drain thread and closes its control handle.
	void stop();
	bool running() const;

	// Returns once every record queued before the call has been received;
	// ctl is a handle of the caller's (used for the unblock command). False
	// when the tracker is not running or its sink failed.
	bool drain(control &ctl);
	void begin_epoch();
	// Hands over the old epoch and keeps the new one (see above). Without a
	// begin_epoch since the last end_epoch, hands over the current epoch and
	// starts an empty one.
	change_epoch end_epoch();
	// Forgets the new epoch of a backup that failed before end_epoch: the
	// old one goes on.
	void abandon_epoch();
	// Gives back an epoch that end_epoch handed over to a backup that then
	// failed: its changes and its break join the current epoch, so the next
	// backup still covers everything since the last good one.
	void merge_back(const change_epoch &old);
	// Whether the current epoch is broken, and why.
	bool current_broken(std::string *why) const;

	// Totals over the tracker's life.
	uint64_t records() const;
	uint64_t fetches() const;

      private:
	void run();
	void take(const struct change_record_usr_v2 *recs, long n, int tracking);
	void mark_broken(const std::string &why, bool both);

	const uint64_t major_, minor_;
	control ctl_; // opened and used by the drain thread only
	std::thread thread_;
	bool ever_started_ = false;
	record_sink *sink_ = nullptr;

	mutable std::mutex lock_; // guards everything below
	std::condition_variable cv_;
	bool running_ = false;
	int open_state_ = 0; // 1: the drain thread opened its handle, -1: it could not
	std::string open_error_;
	bool stopping_ = false;
	uint64_t drain_seq_ = 0;  // drains asked for
	uint64_t drain_done_ = 0; // drains served
	change_epoch cur_;
	change_epoch next_;
	bool have_next_ = false;
	uint64_t records_ = 0, fetches_ = 0;
	std::string sink_error_;
};

} // namespace trn
