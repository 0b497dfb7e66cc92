// A repository of restore points: complete point-in-time images of any
// number of devices, each image cut into fixed-size chunks that are stored
// once, addressed by their SHA-256, compressed, in a store (store.h).
//
// A point is a manifest (the catalog entry) and an index of its chunks'
// digests; its image digest is the SHA-256 of its chunk digests in order, so
// that a chain's identity needs no re-read of any image. A chunk that is all
// zeros, or that holds only blocks a file system marks free, is stored as
// nothing and reads back as zeros; its digest is the digest of that many zero
// bytes.
//
// A point is committed by writing its manifest last, once every chunk and its
// index are durable: a point is complete or absent, whatever instant a
// process dies at. Objects a dead writer left behind belong to no point and
// are removed by the next prune.
//
// Locks: every command holds the repository lock shared, except prune, which
// holds it exclusive (so no chunk it frees can be one a running backup has
// just found stored); a backup also holds its device's lock exclusive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "repository/store.h"

namespace trn::repo
{

// A point's manifest, as the catalog lists it.
struct point_info {
	std::string id;	    // unique in the repository: "YYYYMMDDTHHMMSSZ-xxxxxxxx" (UTC, random hex)
	std::string device; // "MACHINE/NAME", the device it is an image of
	std::string parent; // the point it was made against (empty for the first)
	std::string kind;   // "full", "incremental" or "resync"
	std::string why;    // for a full or resync point after the first: why not incremental
	uint64_t size = 0;  // bytes of the image
	uint64_t chunk_size = 0;
	uint64_t snapshot_time = 0; // seconds since the epoch, when the snapshot was taken
	uint64_t created = 0;	    // seconds since the epoch, when the point committed
	uint64_t freeze_call_ns = 0, frozen_ns = 0;
	std::string image_digest;  // hex SHA-256 of the chunk digests in order
	uint64_t bytes_read = 0;   // bytes read from the snapshot to make the point
	uint64_t bytes_stored = 0; // bytes of chunk objects this point added to the store (compressed)
	uint64_t chunks = 0;	   // chunks of the image
	uint64_t chunks_new = 0;   // chunks this point stored that were not stored before
	uint64_t chunks_empty = 0; // chunks stored as nothing (zeros or free blocks)
	std::string source;	   // who made it: free text (the daemon's identity, the agent's version)
	std::string index;	   // hex digest of the point's top index object (the writer's)
};

// One chunk of a point as its index holds it.
struct chunk_ref {
	uint8_t digest[32];
	bool empty; // stored as nothing: reads as zeros
};

// Reads the image of one point. Safe to use from several threads at once.
class point_reader
{
      public:
	virtual ~point_reader() = default;
	virtual const point_info &info() const = 0;
	// Reads len bytes at off of the image into buf (off + len <= size).
	// Every chunk read is checked against its digest: a chunk object that is
	// missing, damaged or of the wrong digest fails the read with *err naming
	// the chunk. It may sleep.
	virtual bool read(uint64_t off, void *buf, size_t len, std::string *err) = 0;
	// The index: one entry per chunk, in order.
	virtual const std::vector<chunk_ref> &chunks() const = 0;
};

// Makes one point. Created by repository::begin; destroying it without a
// commit leaves no point (what it stored is garbage for the next prune).
class point_writer
{
      public:
	virtual ~point_writer() = default;
	virtual uint64_t chunk_count() const = 0;
	// Chunk i of the image: chunk_size bytes (the last chunk may be
	// shorter). Stored unless an object of its digest is stored already (in
	// which case nothing is written); all zeros is stored as nothing. May be
	// called from several threads; it may return before the chunk is stored
	// (workers hash, compress and write), and commit waits for them. False
	// with *err after a failure of any chunk put so far.
	virtual bool put(uint64_t i, const void *data, size_t len, std::string *err) = 0;
	// Chunk i holds only free blocks: stored as nothing, reads as zeros.
	virtual void put_empty(uint64_t i) = 0;
	// Commits the point: every chunk not put keeps the parent's entry (an
	// incremental point); without a parent, a chunk not put is a failure.
	// fields gives kind, why, snapshot_time, the freeze figures, bytes_read
	// and source; the rest is the writer's. On success *out is the committed
	// manifest. The device's lock is released by the destructor.
	virtual bool commit(const point_info &fields, point_info *out, std::string *err) = 0;
};

struct verify_report {
	uint64_t points = 0, chunks_checked = 0;
	// Each broken chunk (missing, unreadable, wrong digest) with every point
	// it breaks; empty when all is well.
	struct broken {
		std::string chunk; // hex digest
		std::string what;  // "missing", "damaged: ...", "wrong digest ..."
		std::vector<std::string> points;
	};
	std::vector<broken> broken_chunks;
	std::vector<std::string> broken_points; // points whose manifest or index is bad, with why
};

struct prune_policy {
	int keep_last = 0;
	int keep_daily = 0, keep_weekly = 0, keep_monthly = 0;
	std::string device; // only this device's points; empty: every device
	bool dry_run = false;
	int wait_ms = 0; // how long to wait for the repository lock (0: refuse at once)
};

struct prune_report {
	std::vector<std::string> kept, removed; // point ids
	uint64_t chunks_removed = 0, bytes_freed = 0;
};

// How a repository is opened; the settings apply when it is made.
struct open_options {
	uint64_t chunk_size = 0;   // bytes per chunk of a new repository (0: the default)
	uint32_t page_entries = 0; // chunk entries per index page of a new repository (0: the default)
	int lock_wait_ms = 30000;  // how long begin waits for the repository lock a prune holds
	std::string owner;	   // who we are, for lock refusals (default: program, pid, host)
};

// The chunk size of a new repository (chosen by measurement:
// docs/repository.md).
constexpr uint64_t default_chunk_size = 256 << 10;

class repository
{
      public:
	virtual ~repository() = default;

	// Opens (with create, makes) the repository at url (store.h). Null with *err.
	static std::unique_ptr<repository> open(const std::string &url, bool create, std::string *err);
	static std::unique_ptr<repository> open(const std::string &url, bool create, const open_options &opt,
						std::string *err);

	virtual store &backend() = 0;
	virtual uint64_t chunk_size() const = 0;

	// Every point (of device when not empty: the whole "MACHINE/NAME", or
	// NAME alone), oldest first.
	virtual bool points(const std::string &device, std::vector<point_info> *out, std::string *err) = 0;
	// The point named by spec: an id, "latest" (of the whole repository),
	// or "DEVICE@latest". False with *err when none or ambiguous.
	virtual bool resolve(const std::string &spec, point_info *out, std::string *err) = 0;
	// The newest point of device; *found false when it has none.
	virtual bool latest(const std::string &device, point_info *out, bool *found, std::string *err) = 0;

	// Begins a point of device (size bytes) against parent (null: the first
	// of a chain, or a full point). Takes the device's lock (a second backup
	// of one device is refused with the holder named) and the repository
	// lock shared. Null with *err.
	virtual std::unique_ptr<point_writer> begin(const std::string &device, uint64_t size,
						    const point_info *parent, std::string *err) = 0;
	// Opens p for reading: its index loaded and checked against its image
	// digest. The reader holds the repository lock shared for its life, so
	// no prune removes what it reads (a prune meanwhile is refused with the
	// reader named). Null with *err.
	virtual std::unique_ptr<point_reader> open_point(const point_info &p, std::string *err) = 0;

	// Writes the image of p into path: a sparse file (created or replaced
	// atomically: written beside, synced, renamed) or a block device
	// (written in place). Verified while written; progress(bytes done,
	// bytes total) is called now and then.
	virtual bool restore(const point_info &p, const std::string &path,
			     const std::function<void(uint64_t, uint64_t)> &progress, std::string *err) = 0;
	// Reads and checks every chunk of the named points (all when empty).
	virtual bool verify(const std::vector<std::string> &ids, verify_report *rep, std::string *err) = 0;
	// Removes the points the policy does not keep and every object no
	// surviving point needs. Crash-safe: a prune killed at any instant
	// leaves every surviving point whole, and the next prune finishes.
	virtual bool prune(const prune_policy &pol, prune_report *rep, std::string *err) = 0;
};

} // namespace trn::repo
