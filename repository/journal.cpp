// The change-record journal.
#include "repository/journal.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>

namespace trn::repo
{

namespace
{

// The first payload byte of a record. These values are stored in journals, so changing one makes
// existing records parse as damage.
const char type_header = 'H', type_batch = 'B', type_epoch = 'E', type_broken = 'X';
// Longest payload a reader accepts: a larger length is damage, not a record.
const uint32_t max_payload = 64u << 20;
// How long a journal's lock is waited for.
const int journal_lock_ms = 60000;

void put_u32(std::string *s, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		s->push_back((char)(v >> (8 * i)));
}

void put_u64(std::string *s, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		s->push_back((char)(v >> (8 * i)));
}

uint64_t get_le(const char *p, int n)
{
	uint64_t v = 0;
	for (int i = n - 1; i >= 0; i--)
		v = v << 8 | (unsigned char)p[i];
	return v;
}

// Lays a record out as payload length, checksum of the payload, payload, with the type as the
// payload's first byte. An epoch with the text "a1" has a payload of 3 bytes and takes 4 + 4 + 3 =
// 11.
std::string frame(char type, const std::string &body)
{
	std::string payload(1, type);
	payload += body;
	std::string out;
	put_u32(&out, (uint32_t)payload.size());
	put_u32(&out, crc32c(payload.data(), payload.size()));
	return out + payload;
}

// Only text ended by a newline counts as a line: "a\nb" gives just "a". A header cut before its
// last newline therefore yields too few lines and is refused.
std::vector<std::string> split_lines(const std::string &s)
{
	std::vector<std::string> out;
	size_t at = 0;
	for (size_t nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1)
		out.push_back(s.substr(at, nl - at));
	return out;
}

// Turns a device name into a single path component. The underscore is itself escaped, so two
// devices cannot share a name: "/dev/sda" becomes "d-_2fdev_2fsda".
std::string escape(const std::string &device)
{
	static const char hex[] = "0123456789abcdef";
	std::string out = "d-";
	for (unsigned char c : device) {
		if (isalnum(c) || c == '.' || c == '-') {
			out.push_back((char)c);
		} else {
			out.push_back('_');
			out.push_back(hex[c >> 4]);
			out.push_back(hex[c & 15]);
		}
	}
	return out;
}

// The in-process half of a journal's lock: store locks need not exclude
// two threads of one process.
std::mutex &process_mutex(const std::string &name)
{
	// Entries are never erased, so the reference handed out stays valid after map_mu is released.
	static std::mutex map_mu;
	static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
	std::lock_guard<std::mutex> g(map_mu);
	auto &m = mutexes[name];
	if (!m)
		m = std::make_unique<std::mutex>();
	return *m;
}

class journal_lock : public store_lock
{
      public:
	// Blocks until the mutex is free. It is not recursive: a thread that holds a device's journal
	// lock must not call a method that takes the same one again.
	journal_lock(std::mutex &m) : g_(m) {}
	std::unique_ptr<store_lock> inner;
	bool held(std::string *why) override { return inner->held(why); }

      private:
	std::unique_lock<std::mutex> g_;
};

const char *const markers = "journal/fetching/";
const char *const journals = "journal/dev/";

} // namespace

const char *const journal_set::stale_reason =
    "the previous backup was interrupted while it fetched change records";

// Computes the checksum a byte at a time from a table built on first use; call_once lets several
// threads make that first call together.
uint32_t crc32c(const void *data, size_t n)
{
	static uint32_t table[256];
	static std::once_flag once;
	std::call_once(once, [] {
		for (uint32_t i = 0; i < 256; i++) {
			uint32_t c = i;
			for (int k = 0; k < 8; k++)
				c = c & 1 ? (c >> 1) ^ 0x82f63b78u : c >> 1;
			table[i] = c;
		}
	});
	uint32_t c = ~0u;
	const unsigned char *p = (const unsigned char *)data;
	for (size_t i = 0; i < n; i++)
		c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
	return ~c;
}

// The fields are separated by newlines alone, so none may contain one: an extra line makes
// journal_parse find more than five and report damage.
std::string journal_encode_header(const journal_header &h)
{
	return frame(type_header, "trn-journal 1\n" + h.device + "\n" + h.base + "\n" + h.instance + "\n" +
				      std::to_string(h.gen) + "\n");
}

std::string journal_encode_batch(const std::vector<sector_extent> &extents)
{
	std::string body;
	for (const sector_extent &e : extents) {
		put_u64(&body, e.start);
		put_u64(&body, e.count);
	}
	return frame(type_batch, body);
}

std::string journal_encode_epoch(const std::string &attempt)
{
	return frame(type_epoch, attempt);
}

std::string journal_encode_broken(const std::string &why)
{
	return frame(type_broken, why);
}

// Reads records in order and stops at the first bad one. Entries ahead of the damage stay in *out,
// so a caller must look at damaged before relying on them. Bytes of length zero also count as
// damage, for want of a header; a missing journal is told apart by read, which leaves found false.
void journal_parse(const std::string &data, journal_contents *out)
{
	*out = journal_contents{};
	out->found = true;
	auto damaged = [&](const std::string &why) {
		out->damaged = true;
		out->damage = why;
	};
	size_t at = 0;
	bool have_header = false;
	while (at < data.size()) {
		const std::string where = " at byte " + std::to_string(at);
		if (data.size() - at < 8)
			return damaged("a torn record" + where);
		uint32_t len = (uint32_t)get_le(&data[at], 4), crc = (uint32_t)get_le(&data[at + 4], 4);
		// A payload holds at least its type byte; a length of zero would make len - 1 below wrap
		// around.
		if (len == 0 || len > max_payload)
			return damaged("a record of " + std::to_string(len) + " bytes" + where);
		// Subtracting on this side cannot wrap, as the check above has shown that 8 bytes are
		// there.
		if (data.size() - at - 8 < len)
			return damaged("a torn record" + where);
		const char *p = &data[at + 8];
		if (crc32c(p, len) != crc)
			return damaged("a record whose checksum differs" + where);
		std::string body(p + 1, len - 1);
		at += 8 + len;
		if (!have_header) {
			std::vector<std::string> f = split_lines(body);
			char *end = nullptr;
			if (p[0] != type_header || f.size() != 5 || f[0] != "trn-journal 1")
				return damaged("no journal header" + where);
			out->header.device = f[1];
			out->header.base = f[2];
			out->header.instance = f[3];
			out->header.gen = strtoull(f[4].c_str(), &end, 10);
			if (f[4].empty() || *end)
				return damaged("a header with a bad generation");
			have_header = true;
			continue;
		}
		journal_entry e;
		if (p[0] == type_batch) {
			// An extent is two 8-byte numbers, start then count. A batch without extents passes
			// and adds none.
			if (body.size() % 16)
				return damaged("a batch of " + std::to_string(body.size()) + " bytes" +
					       where);
			e.k = journal_entry::batch;
			for (size_t i = 0; i < body.size(); i += 16)
				e.extents.push_back({get_le(&body[i], 8), get_le(&body[i + 8], 8)});
		} else if (p[0] == type_epoch) {
			e.k = journal_entry::epoch;
			e.text = body;
		} else if (p[0] == type_broken) {
			e.k = journal_entry::broken;
			e.text = body;
		} else {
			return damaged(std::string("a record of unknown type '") + p[0] + "'" + where);
		}
		out->entries.push_back(std::move(e));
	}
	if (!have_header)
		damaged("no journal header");
}

// Says why the journal cannot stand for all changes since point base; an empty string means it
// can. The order matters: header and entries mean something only once the journal is known to be
// found and undamaged. Of several breaks the first is reported.
std::string journal_gap(const journal_contents &c, const std::string &base)
{
	if (!c.found)
		return "no change-record journal was kept for the device";
	if (c.damaged)
		return "its change-record journal is damaged (" + c.damage + ")";
	if (c.header.base != base)
		return c.header.base.empty() ? "its change-record journal began before the latest point"
					     : "its change-record journal continues point " + c.header.base +
						   " (the previous backup did not finish replacing it)";
	for (const journal_entry &e : c.entries)
		if (e.k == journal_entry::broken)
			return e.text;
	return "";
}

// Joins the batches in journal order without sorting or merging, so extents may overlap or repeat.
// It does not look for breaks: journal_gap has to be asked first.
std::vector<sector_extent> journal_extents(const journal_contents &c)
{
	std::vector<sector_extent> out;
	for (const journal_entry &e : c.entries)
		if (e.k == journal_entry::batch)
			out.insert(out.end(), e.extents.begin(), e.extents.end());
	return out;
}

std::string journal_set::object_name(const std::string &device)
{
	return journals + escape(device);
}

// Takes the process mutex first, then the store's lock. The timeout bounds only the second wait.
// If that fails, destroying l frees the mutex again.
std::unique_ptr<store_lock> journal_set::lock_journal(const std::string &device, std::string *err)
{
	std::string name = "journal-" + escape(device);
	auto l = std::make_unique<journal_lock>(process_mutex(name));
	l->inner = take_lock(name, journal_lock_ms, "the journal of " + device, err);
	if (!l->inner)
		return nullptr;
	return l;
}

std::unique_ptr<store_lock> journal_set::take_lock(const std::string &name, int wait_ms,
						   const std::string &what, std::string *err)
{
	std::string holder;
	// Cleared so that an empty text after the call means the lock is held elsewhere, and a filled
	// one that the store gave a reason of its own.
	err->clear();
	auto l = s_.lock(name, lock_mode::exclusive, owner_, wait_ms, &holder, err);
	if (!l && err->empty())
		*err = what + " is locked" + (holder.empty() ? "" : " by " + holder);
	return l;
}

// Takes no lock itself, which lets replace call it while holding the journal's lock. A missing
// journal is a success with found false.
bool journal_set::read(const std::string &device, journal_contents *out, std::string *err)
{
	std::string data;
	io r = s_.get(object_name(device), &data, err);
	if (r == io::error)
		return false;
	if (r == io::missing) {
		*out = journal_contents{};
		return true;
	}
	journal_parse(data, out);
	return true;
}

bool journal_set::create_if_missing(const journal_header &h, std::string *err)
{
	auto l = lock_journal(h.device, err);
	if (!l)
		return false;
	// Looked up under the lock, so a journal that another writer has just made is kept and not
	// overwritten with a bare header.
	uint64_t size;
	io r = s_.stat(object_name(h.device), &size, err);
	if (r == io::error)
		return false;
	return r == io::ok || s_.put(object_name(h.device), journal_encode_header(h), err);
}

bool journal_set::append(const std::string &device, const std::string &record, bool *appended,
			 std::string *err)
{
	*appended = false;
	auto l = lock_journal(device, err);
	if (!l)
		return false;
	uint64_t size;
	io r = s_.stat(object_name(device), &size, err);
	if (r == io::error)
		return false;
	// Appending does not start a journal: without a header the record would parse as damage. The
	// caller sees success with *appended false.
	if (r == io::missing)
		return true;
	if (size + record.size() > max_journal_) {
		// A device nobody backs up any more would grow its journal for
		// good: past the bound it keeps only its header and a break (its
		// next point reads everything).
		journal_contents c;
		std::string data;
		if (s_.get(object_name(device), &data, err) == io::error)
			return false;
		journal_parse(data, &c);
		// The new record is not kept either; the break covers it. When the old header cannot be
		// read, one with an empty base is written in its place.
		std::string fresh =
		    (c.damaged ? journal_encode_header({device, "", "", 0})
			       : journal_encode_header(c.header)) +
		    journal_encode_broken("the change-record journal grew past " +
					  std::to_string(max_journal_ >> 20) + " MiB since the latest point");
		if (!s_.put(object_name(device), fresh, err))
			return false;
		*appended = true;
		return true;
	}
	if (!s_.append(object_name(device), record, err))
		return false;
	*appended = true;
	return true;
}

// Appends a break to each journal listed, stopping at the first failure. Calling it again after
// that is harmless: a journal broken twice still reports its first reason.
bool journal_set::break_all(const std::string &why, std::string *err)
{
	std::vector<std::string> names;
	if (!s_.list(journals, &names, err))
		return false;
	const std::string rec = journal_encode_broken(why);
	for (const std::string &name : names) {
		// The device's name is in the header; the object name is enough to lock.
		journal_contents c;
		std::string data;
		io r = s_.get(name, &data, err);
		if (r == io::error)
			return false;
		// Gone since the listing, so there is nothing to break.
		if (r == io::missing)
			continue;
		journal_parse(data, &c);
		if (c.damaged) // untrusted already; its lock name is not known without a header
			continue;
		bool appended;
		if (!append(c.header.device, rec, &appended, err))
			return false;
	}
	return true;
}

// Rewrites the journal for the new header h, keeping only what followed the epoch record of this
// attempt. With the entries batch 1, epoch A, batch 2 and attempt A, the result is h and batch 2.
// Reading and writing happen under one lock, so no append that takes it can fall between them and
// be lost.
bool journal_set::replace(const journal_header &h, const std::string &attempt, std::string *err)
{
	auto l = lock_journal(h.device, err);
	if (!l)
		return false;
	journal_contents c;
	if (!read(h.device, &c, err))
		return false;
	std::string data = journal_encode_header(h);
	size_t i = 0;
	if (!c.damaged)
		while (i < c.entries.size() &&
		       !(c.entries[i].k == journal_entry::epoch && c.entries[i].text == attempt))
			i++;
	// Without the epoch nobody can tell which records came after the backup's start, so the new
	// journal begins with a break. A missing journal ends here too, as it has no entries.
	if (c.damaged || i == c.entries.size()) {
		data += journal_encode_broken(c.damaged
						  ? "its change-record journal was damaged (" + c.damage + ")"
						  : "the change-record journal lost the backup's start");
	} else {
		// Steps past the epoch itself, then encodes the rest again. Later epochs and breaks are
		// carried over with the batches.
		for (i++; i < c.entries.size(); i++) {
			const journal_entry &e = c.entries[i];
			data += e.k == journal_entry::batch   ? journal_encode_batch(e.extents)
				: e.k == journal_entry::epoch ? journal_encode_epoch(e.text)
							      : journal_encode_broken(e.text);
		}
	}
	return s_.put(object_name(h.device), data, err);
}

// Must be called with the fetch lock held, as begin_fetch and settle_stale do.
bool journal_set::settle_stale_locked(bool *found, std::string *err)
{
	*found = false;
	std::vector<std::string> names;
	if (!s_.list(markers, &names, err))
		return false;
	for (const std::string &m : names) {
		if (m == markers + owner_)
			continue;
		// No other process is inside a fetch while the fetch lock is held.
		*found = true;
		// The marker goes only after the breaks are written. If either step fails it stays, and
		// the next call tries again.
		if (!break_all(stale_reason, err) || !s_.remove(m, err))
			return false;
	}
	return true;
}

// On success the fetch lock stays held in fetch_lock_ until end_fetch. Stale markers are settled
// before our own is written, and ours must be in place before records are fetched, or an
// interruption would leave no trace.
bool journal_set::begin_fetch(int wait_ms, std::string *err)
{
	fetch_lock_ = take_lock("journal-fetch", wait_ms, "the repository's record fetch", err);
	if (!fetch_lock_)
		return false;
	bool found;
	if (!settle_stale_locked(&found, err) || !s_.put(markers + owner_, owner_ + "\n", err)) {
		fetch_lock_.reset();
		return false;
	}
	return true;
}

// Stores the fetched extents by device, then any break, then removes the marker. The fetch lock is
// released on failure as well, with the marker still in place.
bool journal_set::end_fetch(const std::map<std::string, std::vector<sector_extent>> &by_device,
			    const std::string &broken_why, std::string *err)
{
	bool ok = true;
	for (const auto &[device, extents] : by_device) {
		bool appended;
		if (!extents.empty() && !append(device, journal_encode_batch(extents), &appended, err)) {
			ok = false;
			break;
		}
	}
	if (ok && !broken_why.empty())
		ok = break_all(broken_why, err);
	// A marker left behind says the records may be lost.
	if (ok)
		ok = s_.remove(markers + owner_, err);
	fetch_lock_.reset();
	return ok;
}

// The same clean-up outside a fetch: the lock lasts only for this call and no marker is written.
bool journal_set::settle_stale(int wait_ms, bool *found, std::string *err)
{
	auto l = take_lock("journal-fetch", wait_ms, "the repository's record fetch", err);
	if (!l)
		return false;
	return settle_stale_locked(found, err);
}

// Returns the stored id, or makes and stores one on first use. The first look needs no lock, which
// keeps the usual case cheap.
bool journal_set::consumer_id(std::string *id, std::string *err)
{
	const std::string name = "journal/consumer";
	std::string data;
	io r = s_.get(name, &data, err);
	// The final newline shows that the id was written whole; without it the content is treated as
	// absent and replaced.
	if (r == io::ok && data.size() > 1 && data.back() == '\n') {
		*id = data.substr(0, data.size() - 1);
		return true;
	}
	if (r == io::error)
		return false;
	auto l = take_lock("journal-consumer", journal_lock_ms, "the repository's consumer id", err);
	if (!l)
		return false;
	// Looked up again under the lock: another process may have stored an id since the first look,
	// and that one has to be used.
	r = s_.get(name, &data, err);
	if (r == io::error)
		return false;
	if (r == io::ok && data.size() > 1 && data.back() == '\n') {
		*id = data.substr(0, data.size() - 1);
		return true;
	}
	std::random_device rd;
	char hex[33];
	// Each pass writes two digits and a terminator that the next pass overwrites. The last one
	// starts at 30 and ends at 32, just filling the 33 bytes.
	for (int i = 0; i < 16; i++)
		snprintf(hex + 2 * i, 3, "%02x", (unsigned)(rd() & 0xff));
	*id = std::string("trn-repo:") + hex;
	return s_.put(name, *id + "\n", err);
}

} // namespace trn::repo
