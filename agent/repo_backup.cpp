// Backups into a repository of restore points.
#include "agent/repo_backup.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "agent/agent_thread.h"
#include "agent/errors.h"
#include "agent/tracker.h"
#include "agent/ufile.h"
#include "platform/syscalls.h"
#include "repository/ext4_used.h"
#include "repository/journal.h"

namespace trn
{

namespace
{

const uint64_t sector_size = 512;
// How long a fetch waits for another process's fetch of the repository.
const int fetch_lock_ms = 120000;

// Fetched records go to the journals of their devices, durable before the
// drain that asked for them returns.
class journal_sink : public record_sink
{
      public:
	journal_sink(repo::journal_set &js,
		     const std::map<std::pair<uint64_t, uint64_t>, std::string> &devices,
		     const std::function<void(const char *)> &step)
	    : js_(js), devices_(devices), step_(step)
	{
	}
	bool before_fetch(std::string *err) override { return js_.begin_fetch(fetch_lock_ms, err); }
	bool after_fetch(const change_record_usr_v2 *recs, long n, int tracking, bool failed,
			 std::string *err) override
	{
		// Records taken, not yet durable: the window the intent marker covers.
		if (n > 0 && step_)
			step_("fetched");
		std::map<std::string, std::vector<repo::sector_extent>> by;
		for (long i = 0; i < n; i++) {
			auto it = devices_.find({recs[i].major, recs[i].minor});
			if (it != devices_.end() && recs[i].num_sectors)
				by[it->second].push_back({recs[i].start_sector, recs[i].num_sectors});
		}
		// One write gives one record, repeats included: each device's
		// extents of this fetch are merged.
		for (auto &[dev, ext] : by) {
			std::sort(ext.begin(), ext.end(),
				  [](const repo::sector_extent &a, const repo::sector_extent &b) {
					  return a.start < b.start;
				  });
			std::vector<repo::sector_extent> merged;
			for (const repo::sector_extent &e : ext) {
				if (!merged.empty() && e.start <= merged.back().start + merged.back().count)
					merged.back().count = std::max(
					    merged.back().count, e.start + e.count - merged.back().start);
				else
					merged.push_back(e);
			}
			ext.swap(merged);
		}
		std::string why = failed      ? "a change-record fetch failed; records it took may be lost"
				  : !tracking ? "the driver reported change tracking broken"
					      : "";
		return js_.end_fetch(by, why, err);
	}

      private:
	repo::journal_set &js_;
	const std::map<std::pair<uint64_t, uint64_t>, std::string> &devices_;
	const std::function<void(const char *)> &step_;
};

std::string random_hex(int bytes)
{
	std::random_device rd;
	std::string out;
	char b[3];
	for (int i = 0; i < bytes; i++) {
		snprintf(b, sizeof(b), "%02x", (unsigned)(rd() & 0xff));
		out += b;
	}
	return out;
}

// Why a stream that moved from `was` (seen by the journal's claim) to `now`
// has a gap; empty when it has none.
std::string stream_gap(const repo::journal_header &h, const stream_state &before, const stream_state &now)
{
	if (h.instance != now.instance)
		return "the daemon was restarted";
	if (h.gen == now.gen)
		return "";
	if (before.gen != h.gen && before.holder.compare(0, 4, "pid:") == 0)
		return "another consumer took change records (" + before.holder + ")";
	if (before.gen != h.gen)
		return "another consumer claimed the change records (" + before.holder + ")";
	return "the change records passed to another consumer during the claim";
}

// The chunks extents (sectors) touch, for chunks of chunk_size bytes of an
// image of count chunks.
std::set<uint64_t> chunks_of(const std::vector<repo::sector_extent> &extents, uint64_t chunk_size,
			     uint64_t count)
{
	std::set<uint64_t> out;
	for (const repo::sector_extent &e : extents) {
		if (!e.count)
			continue;
		uint64_t first = e.start * sector_size / chunk_size;
		uint64_t last = ((e.start + e.count) * sector_size - 1) / chunk_size;
		for (uint64_t i = first; i <= last && i < count; i++)
			out.insert(i);
	}
	return out;
}

struct read_job {
	std::string error;
	std::string whole_why; // a full read of every chunk: why the file system's map was not used
	uint64_t bytes_read = 0, chunks_read = 0;
};

// Reads the listed chunks (all when whole) from the snapshot device dev into
// the writer, in o.read_threads companion-agent threads ("orbread") of their
// own descriptors and buffers; chunks the file system does not use are
// stored as nothing. Runs in a companion-agent thread.
void read_chunks(const std::string &dev, repo::point_writer &w, uint64_t size, uint64_t chunk_size,
		 bool whole, const std::set<uint64_t> &want, const repo_backup_options &o, read_job *out)
{
	ufd fd(sys_open(dev.c_str(), O_RDONLY));
	if (!fd.ok()) {
		out->error = "cannot open " + dev + ": " + strerror(errno);
		return;
	}
	long long dsize = sys_fsize(fd.get());
	if (dsize < 0 || (uint64_t)dsize != size) {
		out->error =
		    dev + " holds " + std::to_string(dsize) + " bytes, the device " + std::to_string(size);
		return;
	}
	const uint64_t count = w.chunk_count();
	std::vector<bool> used;
	if (whole && o.chunks_in_use) {
		user_buffer buf((size_t)chunk_size);
		std::string why, rerr;
		image_reader rd = [&](uint64_t off, void *p, size_t len) {
			for (size_t done = 0; done < len;) {
				size_t n = std::min(len - done, (size_t)chunk_size);
				if (!buf || !pread_all(fd.get(), buf.data(), n, off + done, dev, &rerr))
					return false;
				memcpy((char *)p + done, buf.data(), n);
				done += n;
			}
			return true;
		};
		if (!o.chunks_in_use(rd, size, chunk_size, &used, &why) || used.size() != count) {
			if (why.empty())
				why = used.size() != count
					  ? "the map of chunks in use has " + std::to_string(used.size()) +
						" entries, the device " + std::to_string(count) + " chunks"
					  : "no map of chunks in use";
			used.clear();
			out->whole_why = why;
			if (o.session.progress_out)
				fprintf(o.session.progress_out, "trnctl: reading every chunk of %s: %s\n",
					o.device.c_str(), why.c_str());
		}
	}
	std::vector<uint64_t> list;
	if (whole) {
		for (uint64_t i = 0; i < count; i++) {
			if (!used.empty() && !used[i])
				w.put_empty(i);
			else
				list.push_back(i);
		}
	} else {
		list.assign(want.begin(), want.end());
	}
	uint64_t total = 0;
	for (uint64_t i : list)
		total += std::min(chunk_size, size - i * chunk_size);
	progress bar(o.session.progress_out, o.session.progress,
		     (whole ? "full " : "incremental ") + o.device, total);

	std::mutex mu; // guards out and bar
	std::atomic<size_t> next{0};
	std::atomic<bool> stop{false};
	auto failed = [&](const std::string &why) {
		std::lock_guard<std::mutex> g(mu);
		if (out->error.empty())
			out->error = why;
		stop = true;
	};
	auto reader = [&] {
		ufd rfd(sys_open(dev.c_str(), O_RDONLY));
		user_buffer buf((size_t)chunk_size);
		if (!rfd.ok() || !buf)
			return failed(!rfd.ok() ? "cannot open " + dev + ": " + strerror(errno)
						: "out of user memory for a chunk of " +
						      std::to_string(chunk_size) + " bytes");
		std::string err;
		for (size_t k; !stop && (k = next++) < list.size();) {
			if (o.session.cancelled && o.session.cancelled())
				return failed("interrupted");
			uint64_t i = list[k];
			size_t len = (size_t)std::min(chunk_size, size - i * chunk_size);
			if (!pread_all(rfd.get(), buf.data(), len, i * chunk_size, dev, &err) ||
			    !w.put(i, buf.data(), len, &err))
				return failed(err);
			std::lock_guard<std::mutex> g(mu);
			out->bytes_read += len;
			out->chunks_read++;
			bar.update(out->bytes_read);
		}
	};
	std::vector<std::thread> threads;
	for (int t = 0; t < std::max(1, o.read_threads); t++)
		threads.push_back(start_agent_thread("orbread", reader));
	for (std::thread &t : threads)
		t.join();
	if (out->error.empty())
		bar.finish();
}

const char *const attempt_tag = "; attempt ";

// When latest was committed by an attempt whose journal replacement did not
// happen (the journal still continues latest's parent and holds the
// attempt's epoch), replaces the journal as that attempt would have: a
// header of latest under the attempt's claim, and what followed its epoch.
bool finish_replacement(repo::journal_set &js, const repo::point_info &latest, std::string *err)
{
	size_t at = latest.source.rfind(attempt_tag);
	if (at == std::string::npos)
		return true;
	const std::string attempt_id = latest.source.substr(at + strlen(attempt_tag));
	repo::journal_contents jc;
	if (!js.read(latest.device, &jc, err))
		return false;
	if (!jc.found || jc.damaged || jc.header.base != latest.parent)
		return true;
	for (const repo::journal_entry &e : jc.entries) {
		if (e.k != repo::journal_entry::epoch ||
		    e.text.compare(0, attempt_id.size() + 1, attempt_id + " "))
			continue;
		std::istringstream ls(e.text.substr(attempt_id.size() + 1));
		repo::journal_header h{latest.device, latest.id, "", 0};
		if (!(ls >> h.instance >> h.gen))
			return true;
		return js.replace(h, e.text, err);
	}
	return true;
}

} // namespace

bool ext4_chunks_in_use(const image_reader &read, uint64_t size, uint64_t chunk_size, std::vector<bool> *used,
			std::string *why)
{
	repo::ext4_usage u;
	if (!repo::ext4_used_chunks(read, size, chunk_size, &u, why))
		return false;
	*used = std::move(u.chunks);
	return true;
}

repo_backup_result repo_backup(repo::repository &repo, record_stream &rs, const repo_backup_options &o)
{
	repo_backup_result res;
	auto step = [&](const char *name) {
		if (o.step)
			o.step(name);
	};
	auto cancelled = [&] { return o.session.cancelled && o.session.cancelled(); };
	auto fail = [&](const std::string &why) {
		res.ok = false;
		res.interrupted = why == "interrupted" || cancelled();
		res.error = why;
		return res;
	};
	std::string err;

	// The device's point writer first: one backup of a device at a time.
	repo::point_info latest;
	bool have_latest = false;
	if (!repo.latest(o.device, &latest, &have_latest, &err))
		return fail(err);
	const bool same_size = have_latest && latest.size == o.size;
	std::unique_ptr<repo::point_writer> w =
	    repo.begin(o.device, o.size, same_size ? &latest : nullptr, &err);
	if (!w)
		return fail(err);

	// The claim: records this process fetches keep the generation.
	repo::journal_set js(repo.backend(), o.owner);
	std::string id;
	stream_state before, now;
	if (!js.consumer_id(&id, &err) || !rs.read(&before, &err) || !rs.claim(id, &err) ||
	    !rs.read(&now, &err))
		return fail(err);
	step("claimed");
	bool stale = false; // a stale marker breaks every journal, this one's too
	if (!js.settle_stale(fetch_lock_ms, &stale, &err))
		return fail(err);

	// A backup killed between its commit and its journal's replacement left
	// a journal of its parent holding its epoch: the replacement is made now.
	if (have_latest && !finish_replacement(js, latest, &err))
		return fail(err);

	// Records still queued belong to the device's journal before the epoch.
	repo::journal_header head{o.device, have_latest ? latest.id : "", now.instance, now.gen};
	if (!js.create_if_missing(head, &err))
		return fail(err);
	control ctl;
	if (!ctl.open())
		return fail(std::string("cannot open ") + TRN_CTL_PATH + ": " + strerror(errno));
	change_tracker tracker((uint64_t)o.session.major, (uint64_t)o.session.minor);
	journal_sink sink(js, o.devices, o.step);
	tracker.set_sink(&sink);
	if (!tracker.start(&err))
		return fail(err);
	auto drained = [&] {
		if (tracker.drain(ctl))
			return true;
		err = tracker.sink_error();
		err = "the change records could not be kept in the journal" + (err.empty() ? "" : ": " + err);
		return false;
	};
	if (!drained())
		return fail(err);
	// The epoch names the attempt and the claim it ran under; the point's
	// source names the attempt (finish_replacement).
	const std::string attempt_id = random_hex(12);
	const std::string attempt = attempt_id + " " + now.instance + " " + std::to_string(now.gen);
	bool appended = false;
	if (!js.append(o.device, repo::journal_encode_epoch(attempt), &appended, &err))
		return fail(err);
	if (!appended)
		return fail("the change-record journal of " + o.device + " vanished");
	if (cancelled())
		return fail("interrupted");

	backup_options so = o.session;
	so.change_tracking = true;
	live_session ls;
	if (!session_begin(ctl, so, base_name(so, 1), &ls))
		return fail(ls.failure);
	res.session_id = ls.id;
	std::string failure = ls.failure;
	step("started");

	// Everything written up to the snapshot is now in the journal once the
	// queue is drained (a fetch of another process of this repository held
	// the fetch lock until its records were durable).
	repo::journal_contents jc;
	if (failure.empty() && !drained())
		failure = err;
	step("drained");
	if (failure.empty() && !js.read(o.device, &jc, &err))
		failure = err;
	// Records taken by anybody else since the claim may be missing from the
	// journal: this point reads everything instead.
	stream_state mid;
	if (failure.empty() && !rs.read(&mid, &err))
		failure = err;

	// The kind.
	std::string kind = "full", why;
	if (have_latest) {
		// The stream's own account first: it names who broke the history.
		why = !same_size ? "the device's size changed" : "";
		if (why.empty() && jc.found && !jc.damaged)
			why = stream_gap(jc.header, before, now);
		if (why.empty() && failure.empty() && (mid.instance != now.instance || mid.gen != now.gen))
			why = "another consumer took change records during the backup (" + mid.holder + ")";
		if (why.empty())
			why = journal_gap(jc, latest.id);
		if (why.empty() && jc.header.gen != now.gen)
			why = "the change records passed to another consumer";
		kind = why.empty() ? "incremental" : "resync";
	}
	res.kind = kind;
	res.why = why;

	if (failure.empty()) {
		const uint64_t cs = repo.chunk_size();
		std::set<uint64_t> want;
		if (kind == "incremental")
			want = chunks_of(repo::journal_extents(jc), cs, w->chunk_count());
		read_job job;
		// Only a companion-agent thread may read the snapshot device.
		std::thread reader = start_agent_thread("orbread", [&] {
			read_chunks(ls.dev, *w, o.size, cs, kind != "incremental", want, o, &job);
		});
		reader.join();
		res.bytes_read = job.bytes_read;
		res.chunks_read = job.chunks_read;
		res.read_whole_why = job.whole_why;
		failure = job.error;
	}
	step("read");
	if (failure.empty() && cancelled())
		failure = "interrupted";

	// The claim still stands: records taken by anybody else before the
	// drain finished would be missing from an incremental point.
	stream_state after;
	if (failure.empty() && !rs.read(&after, &err))
		failure = err;
	if (failure.empty() && kind == "incremental" &&
	    (after.instance != now.instance || after.gen != now.gen))
		failure = "another consumer took change records during the backup (" + after.holder +
			  "); the next backup will be a resync";
	session_end(ctl, &ls, nullptr, nullptr, &failure);
	if (!failure.empty()) {
		tracker.stop();
		return fail(failure);
	}
	step("before-commit");
	if (cancelled()) {
		tracker.stop();
		return fail("interrupted");
	}

	repo::point_info fields;
	fields.kind = kind;
	fields.why = why;
	fields.snapshot_time = ls.req.time;
	fields.freeze_call_ns = (uint64_t)ls.req.sec_get_freez * 1000000000ull + ls.req.nsec_get_freez;
	fields.frozen_ns = (uint64_t)ls.req.sec_froze * 1000000000ull + ls.req.nsec_froze;
	fields.bytes_read = res.bytes_read;
	fields.source = o.source + attempt_tag + attempt_id;
	if (!w->commit(fields, &res.point, &err)) {
		tracker.stop();
		return fail(err);
	}
	step("committed");
	res.bytes_stored = res.point.bytes_stored;
	// The point holds every change up to its snapshot: its journal now
	// begins there. A failure here leaves a journal of the old base, which
	// the next backup resyncs.
	repo::journal_header next{o.device, res.point.id, now.instance, now.gen};
	if (!js.replace(next, attempt, &err))
		res.warning = "the point committed, but its change-record journal could not be replaced (" +
			      err + "): the next backup will be a resync";
	tracker.stop();
	res.ok = true;
	return res;
}

} // namespace trn
