// The change-record journal: for each device of a repository, the extents
// written since its latest point, kept durable in the store between two
// backups, so that the next point reads only what changed.
//
// A device's journal is the object journal/dev/<escaped device>, a sequence
// of framed records (u32 length, u32 CRC32C of the payload, the payload),
// appended with store::append; a torn or damaged record makes the whole
// journal untrusted (a resync), never a shorter history. Its records:
//   HEADER  the point it continues (its base: every extent written after
//           that point's snapshot follows), the daemon instance and the
//           claim generation the history was kept under
//   BATCH   extents in sectors of the device
//   EPOCH   a backup attempt began here: the batches after it belong to
//           the point after that attempt's too
//   BROKEN  the history has a gap (why)
// A point that commits replaces its device's journal (store::put, atomic)
// with one whose base is the new point, holding what followed the attempt's
// EPOCH; nothing is consumed before that.
//
// Fetch intent: a process puts journal/fetching/<owner> before it takes
// records from the driver and removes it once they are durable in their
// journals. Fetches of one repository are serialised by the store lock
// "journal-fetch", so a marker found while holding that lock belongs to a
// process that died in a fetch: its records may be lost, and every journal
// gets BROKEN.
//
// Locks: each journal's appends and replacement hold the store lock
// "journal-<escaped device>" exclusive (and an in-process mutex of the same
// name), so a fetch in flight never lands in a journal that a commit then
// replaces without it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "repository/store.h"

namespace trn::repo
{

struct sector_extent {
	uint64_t start = 0, count = 0; // sectors of 512 bytes
};

struct journal_header {
	std::string device;   // "MACHINE/NAME"
	std::string base;     // point id; empty before the device's first point
	std::string instance; // the daemon's identity the history was kept under
	uint64_t gen = 0;     // the claim's generation at the claim
};

struct journal_entry {
	enum kind { batch, epoch, broken } k = batch;
	std::vector<sector_extent> extents; // batch
	std::string text;		    // epoch: the attempt's id; broken: why
};

struct journal_contents {
	bool found = false;   // the object exists
	bool damaged = false; // a record is torn or damaged, or the header is missing
	std::string damage;   // why, when damaged
	journal_header header;
	std::vector<journal_entry> entries; // after the header, in order
};

// Framing and parsing, for the store functions below and their tests.
std::string journal_encode_header(const journal_header &h);
std::string journal_encode_batch(const std::vector<sector_extent> &extents);
std::string journal_encode_epoch(const std::string &attempt);
std::string journal_encode_broken(const std::string &why);
// Parses a whole journal object into *out (found set); damage is reported in
// out, never as a failure.
void journal_parse(const std::string &data, journal_contents *out);
// CRC32C (Castagnoli) of n bytes.
uint32_t crc32c(const void *data, size_t n);

// Why contents cannot continue base (empty when they can): damage, another
// base, BROKEN.
std::string journal_gap(const journal_contents &c, const std::string &base);
// Every extent of the batches (before and after any EPOCH).
std::vector<sector_extent> journal_extents(const journal_contents &c);

// The journals of one repository's store, as one process uses them.
class journal_set
{
      public:
	// owner names this process in fetch markers: [A-Za-z0-9._-], unique.
	journal_set(store &s, std::string owner) : s_(s), owner_(std::move(owner)) {}

	static std::string object_name(const std::string &device);

	// Reads device's journal (found false when there is none).
	bool read(const std::string &device, journal_contents *out, std::string *err);
	// Makes device's journal with header h when it has none.
	bool create_if_missing(const journal_header &h, std::string *err);
	// Appends one encoded record to device's journal, if it exists
	// (*appended). A journal that would grow past its bound is cut to its
	// header and a BROKEN instead.
	bool append(const std::string &device, const std::string &record, bool *appended, std::string *err);
	// Appends BROKEN (why) to every journal of the repository.
	bool break_all(const std::string &why, std::string *err);
	// After the point that attempt made committed: replaces device's journal
	// with h followed by what came after the attempt's EPOCH. A journal
	// without that EPOCH (or damaged) is replaced by h and a BROKEN: its
	// history after the point is unknown.
	bool replace(const journal_header &h, const std::string &attempt, std::string *err);

	// A fetch of records from the driver: begin_fetch takes the repository's
	// fetch lock (waiting at most wait_ms), settles any stale marker (BROKEN
	// everywhere, reason stale_why) and puts this owner's marker; end_fetch
	// appends each device's extents (and BROKEN everywhere when broken_why is
	// not empty), then removes the marker and releases the lock. A failed
	// end_fetch leaves the marker: the next fetch treats it as stale.
	bool begin_fetch(int wait_ms, std::string *err);
	bool end_fetch(const std::map<std::string, std::vector<sector_extent>> &by_device,
		       const std::string &broken_why, std::string *err);
	// Settles stale markers under the fetch lock without fetching; *found
	// set when there was one.
	bool settle_stale(int wait_ms, bool *found, std::string *err);

	// The repository's id as a consumer of the record stream, made once.
	bool consumer_id(std::string *id, std::string *err);

	static const char *const stale_reason;
	// The bound of one journal (bytes); tests lower it.
	void set_max_journal(uint64_t bytes) { max_journal_ = bytes; }

      private:
	bool settle_stale_locked(bool *found, std::string *err);
	std::unique_ptr<store_lock> lock_journal(const std::string &device, std::string *err);
	// Lock name exclusive, waiting at most wait_ms; null with *err naming
	// what and its holder.
	std::unique_ptr<store_lock> take_lock(const std::string &name, int wait_ms, const std::string &what,
					      std::string *err);

	store &s_;
	std::string owner_;
	std::unique_ptr<store_lock> fetch_lock_;
	uint64_t max_journal_ = 256ull << 20;
};

} // namespace trn::repo
