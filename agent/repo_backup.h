// Backups into a repository of restore points: incremental forever, with the
// change records kept in the repository's journal (repository/journal.h)
// and consumed only when the point that includes them commits.
//
// One backup: takes the device's point writer (its lock), claims the record
// stream, makes sure the device has a journal, drains what is queued into
// the journals, appends an EPOCH, starts a change-tracking session and lends
// its threads, drains again (everything up to the snapshot is then durable
// in the journal), decides the kind (full for the first point; incremental
// when the journal continues the latest point unbroken under the same daemon
// instance and claim generation; otherwise a resync, with the reason), reads
// the chunks it needs from the snapshot device in an "orbread" thread, checks
// the session, the claim and the lock, commits, replaces the journal, stops
// the session and removes the backing files. A failure or a kill at any
// step consumes nothing: the next backup covers every write since the last
// committed point.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/backup.h"
#include "agent/record_stream.h"
#include "repository/repository.h"

namespace trn
{

// Reads len bytes at off of an image into buf; false on failure.
using image_reader = std::function<bool(uint64_t off, void *buf, size_t len)>;

// The chunks an ext2/3/4 file system of an image uses: the default of
// repo_backup_options::chunks_in_use. False with *why when the image holds
// no such file system that can be read whole.
bool ext4_chunks_in_use(const image_reader &read, uint64_t size, uint64_t chunk_size, std::vector<bool> *used,
			std::string *why);

struct repo_backup_options {
	// The origin (device_path, major, minor), backing files, I/O threads,
	// progress and cancellation; change_tracking is always on.
	backup_options session;
	std::string device; // the repository's name of it, "MACHINE/NAME"
	uint64_t size = 0;  // bytes of the device
	// Repository names of every device whose records a fetch may bring,
	// by major:minor (their journals get them).
	std::map<std::pair<uint64_t, uint64_t>, std::string> devices;
	int read_threads = 4; // threads reading the snapshot device
	std::string owner;    // this process in the journal's markers and the store's locks
	std::string source;   // the point's source text
	// Which chunks of the snapshot image hold data in use (a file system's
	// used blocks): true in *used for each such chunk. Null, or false with
	// *why (said on the progress output), reads every chunk. Chunks not in
	// use are stored as nothing. By default the blocks an ext2/3/4 file
	// system's bitmaps mark in use (repository/ext4_used.h).
	std::function<bool(const image_reader &read, uint64_t size, uint64_t chunk_size,
			   std::vector<bool> *used, std::string *why)>
	    chunks_in_use = ext4_chunks_in_use;
	// Test aid: called at each named step ("claimed", "started", "drained",
	// "read", "before-commit", "committed"; "fetched" in the drain thread
	// when a fetch took records that are not yet in their journals).
	std::function<void(const char *step)> step;
};

struct repo_backup_result {
	bool ok = false;
	bool interrupted = false; // cancelled
	std::string error;
	std::string warning;	// committed, but something after the commit failed (said here)
	std::string kind, why;	// "full", "incremental" or "resync"; why not incremental
	repo::point_info point; // the committed point
	uint64_t bytes_read = 0, bytes_stored = 0, chunks_read = 0;
	// A full or resync point that read every chunk: why the chunks in use
	// were not known (no ext2/3/4 file system, ...). Empty otherwise.
	std::string read_whole_why;
	int32_t session_id = 0;
};

// Makes one point of o.device in repo. rs is the record stream the backup
// claims. Returns ok only when the point committed.
repo_backup_result repo_backup(repo::repository &repo, record_stream &rs, const repo_backup_options &o);

} // namespace trn
