// Change tracking between backups.
#include "agent/tracker.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "agent/agent_thread.h"
#include "agent/changes.h"
#include "agent/errors.h"

namespace trn
{

namespace
{

// Records asked for by one fetch. A fetch waits until this many are queued
// or an unblock comes, so a quiet device costs no wake-ups.
const int32_t fetch_batch = 4096;

} // namespace

bool change_tracker::start(std::string *err)
{
	std::unique_lock<std::mutex> g(lock_);
	if (running_)
		return true;
	if (ever_started_) {
		cur_.broken = true;
		if (cur_.reason.empty())
			cur_.reason = "the change-record drain was stopped and its control handle closed; "
				      "records may be lost";
	}
	ever_started_ = true;
	running_ = true;
	stopping_ = false;
	open_state_ = 0;
	if (thread_.joinable())
		thread_.join();
	// The handle belongs to the drain thread's process: it opens it itself.
	thread_ = start_agent_thread("orbcr", [this] { run(); });
	cv_.wait(g, [this] { return open_state_ != 0; });
	if (open_state_ < 0) {
		*err = open_error_;
		g.unlock();
		thread_.join();
		return false;
	}
	return true;
}

void change_tracker::stop()
{
	{
		std::lock_guard<std::mutex> g(lock_);
		if (!running_)
			return;
		stopping_ = true;
		cv_.notify_all();
	}
	// The drain thread may wait in a fetch: unblock it until it has left.
	control other;
	bool have = other.open();
	for (;;) {
		std::unique_lock<std::mutex> g(lock_);
		if (!running_)
			break;
		g.unlock();
		if (have)
			unblock_change_records(other);
		g.lock();
		cv_.wait_for(g, std::chrono::milliseconds(20), [this] { return !running_; });
	}
	other.close();
	thread_.join();
}

bool change_tracker::running() const
{
	std::lock_guard<std::mutex> g(lock_);
	return running_;
}

void change_tracker::run()
{
	{
		std::lock_guard<std::mutex> g(lock_);
		if (!ctl_.open()) {
			open_error_ = std::string("cannot open ") + TRN_CTL_PATH + ": " + strerror(errno);
			open_state_ = -1;
			running_ = false;
			cv_.notify_all();
			return;
		}
		open_state_ = 1;
		cv_.notify_all();
	}
	std::vector<change_record_usr_v2> recs(fetch_batch);
	for (;;) {
		uint64_t seq;
		{
			std::unique_lock<std::mutex> g(lock_);
			// With a sink: fetch only while a drain waits.
			if (sink_)
				cv_.wait(g, [&] {
					return stopping_ || (drain_seq_ > drain_done_ && sink_error_.empty());
				});
			if (stopping_)
				break;
			seq = drain_seq_;
		}
		std::string serr;
		if (sink_) {
			if (!sink_->before_fetch(&serr)) {
				std::lock_guard<std::mutex> g(lock_);
				sink_error_ = serr;
				cv_.notify_all();
				continue;
			}
			unblock_change_records(ctl_);
		}
		change_recrod_request_v2 req{};
		req.size = fetch_batch;
		result r = get_changed_records_v2(ctl_, req, recs);
		if (sink_ &&
		    !sink_->after_fetch(recs.data(), r.ret < 0 ? 0 : r.ret, req.tracking, r.ret < 0, &serr)) {
			std::lock_guard<std::mutex> g(lock_);
			sink_error_ = serr;
			mark_broken("the change records could not be kept: " + serr, true);
		}
		std::unique_lock<std::mutex> g(lock_);
		fetches_++;
		if (r.ret < 0) {
			// The records this fetch took (if any) are lost to the agent.
			mark_broken(result_text(IOCTL_GET_CHANGED_RECORDS_V2, r) +
					"; change records may be lost",
				    true);
			if (seq > drain_done_)
				drain_done_ = seq;
			cv_.notify_all();
			g.unlock();
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
			continue;
		}
		g.unlock();
		take(recs.data(), r.ret, req.tracking);
		g.lock();
		// A fetch that began after a drain was asked for and emptied the
		// queue has received everything queued before that drain.
		if (r.ret < fetch_batch || req.inqueue == 0) {
			if (seq > drain_done_)
				drain_done_ = seq;
		}
		cv_.notify_all();
	}
	ctl_.close();
	std::lock_guard<std::mutex> g(lock_);
	running_ = false;
	cv_.notify_all();
}

void change_tracker::take(const change_record_usr_v2 *recs, long n, int tracking)
{
	std::lock_guard<std::mutex> g(lock_);
	for (long i = 0; i < n; i++) {
		if (recs[i].major != major_ || recs[i].minor != minor_)
			continue;
		records_++;
		cur_.changed.add(recs[i].start_sector, recs[i].num_sectors);
		cur_.records++;
		if (have_next_) {
			next_.changed.add(recs[i].start_sector, recs[i].num_sectors);
			next_.records++;
		}
	}
	if (!tracking && !cur_.broken) {
		cur_.broken = true;
		cur_.reason = "the driver reported change tracking broken";
	}
}

void change_tracker::mark_broken(const std::string &why, bool both)
{
	if (!cur_.broken) {
		cur_.broken = true;
		cur_.reason = why;
	}
	if (both && have_next_ && !next_.broken) {
		next_.broken = true;
		next_.reason = why;
	}
}

bool change_tracker::drain(control &ctl)
{
	std::unique_lock<std::mutex> g(lock_);
	if (!running_ || stopping_)
		return false;
	if (!sink_error_.empty())
		return false;
	uint64_t want = ++drain_seq_;
	cv_.notify_all();
	while (drain_done_ < want) {
		if (!running_ || !sink_error_.empty())
			return false;
		g.unlock();
		unblock_change_records(ctl);
		g.lock();
		cv_.wait_for(g, std::chrono::milliseconds(20),
			     [&] { return drain_done_ >= want || !running_; });
	}
	return true;
}

void change_tracker::begin_epoch()
{
	std::lock_guard<std::mutex> g(lock_);
	next_ = change_epoch{};
	have_next_ = true;
}

change_epoch change_tracker::end_epoch()
{
	std::lock_guard<std::mutex> g(lock_);
	change_epoch out = std::move(cur_);
	// A break the driver reported before this point is the old epoch's: the
	// session start that ends it begins a new tracking period. Records lost
	// after begin_epoch were marked in both epochs.
	cur_ = have_next_ ? std::move(next_) : change_epoch{};
	next_ = change_epoch{};
	have_next_ = false;
	return out;
}

void change_tracker::abandon_epoch()
{
	std::lock_guard<std::mutex> g(lock_);
	next_ = change_epoch{};
	have_next_ = false;
}

void change_tracker::merge_back(const change_epoch &old)
{
	std::lock_guard<std::mutex> g(lock_);
	cur_.changed.add(old.changed);
	cur_.records += old.records;
	if (old.broken && !cur_.broken) {
		cur_.broken = true;
		cur_.reason = old.reason;
	}
}

bool change_tracker::current_broken(std::string *why) const
{
	std::lock_guard<std::mutex> g(lock_);
	if (why)
		*why = cur_.reason;
	return cur_.broken;
}

std::string change_tracker::sink_error() const
{
	std::lock_guard<std::mutex> g(lock_);
	return sink_error_;
}

uint64_t change_tracker::records() const
{
	std::lock_guard<std::mutex> g(lock_);
	return records_;
}

uint64_t change_tracker::fetches() const
{
	std::lock_guard<std::mutex> g(lock_);
	return fetches_;
}

} // namespace trn
