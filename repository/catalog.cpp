// The catalog of manifests.
#include "repository/catalog.h"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

namespace trn::repo
{

using nlohmann::json;

// The underscore is itself escaped, as "_5f", so two different names never give the same
// component. A slash becomes "_2f": "m1/sda" gives "m1_2fsda".
std::string escape_device(const std::string &device)
{
	static const char hx[] = "0123456789abcdef";
	std::string out;
	// Taken as unsigned: a byte above 0x7f in a signed char would be negative, out of range for
	// isalnum and for the index into hx.
	for (unsigned char c : device) {
		if (isalnum(c) || c == '-') {
			out.push_back((char)c);
		} else {
			out.push_back('_');
			out.push_back(hx[c >> 4]);
			out.push_back(hx[c & 15]);
		}
	}
	return out;
}

// fmt must expand to at most 63 characters, as b has to hold the terminator too.
std::string utc_text(uint64_t t, const char *fmt)
{
	time_t tt = (time_t)t;
	struct tm tm;
	gmtime_r(&tt, &tm);
	char b[64];
	strftime(b, sizeof(b), fmt, &tm);
	return b;
}

std::string new_point_id(uint64_t t)
{
	// One generator per thread, so drawing from it needs no lock.
	static thread_local std::mt19937_64 rng{std::random_device{}()};
	char r[16];
	snprintf(r, sizeof(r), "%08x", (unsigned)(rng() & 0xffffffffu));
	return utc_text(t, "%Y%m%dT%H%M%SZ") + "-" + r;
}

std::string manifest_name(const std::string &device, const std::string &id)
{
	return "points/" + escape_device(device) + "/" + id + ".json";
}

std::string manifest_id_of(const std::string &name)
{
	size_t s = name.rfind('/');
	// "points/" ends at index 6, so s >= 8 demands a device of at least one byte. The size test
	// leaves room for the slash and ".json", which keeps the subtraction below from wrapping:
	// "points/sda/X.json" has s = 10 and size 17, giving one character, "X".
	if (name.compare(0, 7, "points/") || s == std::string::npos || s < 8 || name.size() < s + 6 ||
	    name.compare(name.size() - 5, 5, ".json"))
		return "";
	return name.substr(s + 1, name.size() - s - 6);
}

// The keys must stay in step with manifest_from_json, which requires every one of them.
std::string manifest_to_json(const point_info &p)
{
	json j = {{"format", 1},
		  {"id", p.id},
		  {"device", p.device},
		  {"parent", p.parent},
		  {"kind", p.kind},
		  {"why", p.why},
		  {"size", p.size},
		  {"chunk_size", p.chunk_size},
		  {"snapshot_time", p.snapshot_time},
		  {"created", p.created},
		  {"freeze_call_ns", p.freeze_call_ns},
		  {"frozen_ns", p.frozen_ns},
		  {"image_digest", p.image_digest},
		  {"bytes_read", p.bytes_read},
		  {"bytes_stored", p.bytes_stored},
		  {"chunks", p.chunks},
		  {"chunks_new", p.chunks_new},
		  {"chunks_empty", p.chunks_empty},
		  {"source", p.source},
		  {"index", p.index}};
	return j.dump(1) + "\n";
}

// A missing key or a wrong type throws inside the try and ends up in *err. On failure *p may be
// partly filled, so callers must not use it.
bool manifest_from_json(const std::string &text, point_info *p, std::string *err)
{
	try {
		json j = json::parse(text);
		if (j.at("format").get<int>() != 1)
			throw std::runtime_error("format " + std::to_string(j.at("format").get<int>()) +
						 " is not known to this trnctl");
		p->id = j.at("id").get<std::string>();
		p->device = j.at("device").get<std::string>();
		p->parent = j.at("parent").get<std::string>();
		p->kind = j.at("kind").get<std::string>();
		p->why = j.at("why").get<std::string>();
		p->size = j.at("size").get<uint64_t>();
		p->chunk_size = j.at("chunk_size").get<uint64_t>();
		p->snapshot_time = j.at("snapshot_time").get<uint64_t>();
		p->created = j.at("created").get<uint64_t>();
		p->freeze_call_ns = j.at("freeze_call_ns").get<uint64_t>();
		p->frozen_ns = j.at("frozen_ns").get<uint64_t>();
		p->image_digest = j.at("image_digest").get<std::string>();
		p->bytes_read = j.at("bytes_read").get<uint64_t>();
		p->bytes_stored = j.at("bytes_stored").get<uint64_t>();
		p->chunks = j.at("chunks").get<uint64_t>();
		p->chunks_new = j.at("chunks_new").get<uint64_t>();
		p->chunks_empty = j.at("chunks_empty").get<uint64_t>();
		p->source = j.at("source").get<std::string>();
		p->index = j.at("index").get<std::string>();
	} catch (const std::exception &e) {
		*err = std::string("not a manifest: ") + e.what();
		return false;
	}
	// The chunk count must be the size divided by chunk_size, rounded up: 10 bytes in chunks of 4
	// need (10 + 3) / 4 = 3. Zero is tested first because it would divide by zero.
	if (!p->chunk_size || p->chunks != (p->size + p->chunk_size - 1) / p->chunk_size) {
		*err = "not a manifest: " + std::to_string(p->chunks) + " chunks do not make " +
		       std::to_string(p->size) + " bytes";
		return false;
	}
	return true;
}

// A bad manifest does not fail the load. *bad is appended to, never cleared here, while *out is
// replaced once the listing succeeds.
bool catalog_load(store &st, const std::string &prefix, std::vector<point_info> *out,
		  std::vector<bad_manifest> *bad, std::string *err)
{
	std::vector<std::string> names;
	if (!st.list(prefix, &names, err))
		return false;
	out->clear();
	for (const std::string &n : names) {
		std::string id = manifest_id_of(n);
		if (id.empty())
			continue;
		std::string text, why;
		point_info p;
		io r = st.get(n, &text, &why);
		if (r == io::missing)
			continue; // removed by a prune since the listing
		if (r == io::error || !manifest_from_json(text, &p, &why)) {
			bad->push_back({n, why});
			continue;
		}
		// Rebuilding the name from the contents catches a manifest stored under another point's or
		// device's name.
		if (p.id != id || manifest_name(p.device, p.id) != n) {
			bad->push_back({n, "holds point " + p.id + " of " + p.device});
			continue;
		}
		out->push_back(p);
	}
	std::sort(out->begin(), out->end(), [](const point_info &a, const point_info &b) {
		if (a.snapshot_time != b.snapshot_time)
			return a.snapshot_time < b.snapshot_time;
		if (a.created != b.created)
			return a.created < b.created;
		return a.id < b.id;
	});
	// Points made within one second (their times equal): a point comes after
	// the point it was made against, so that the newest of a chain is its
	// last (the ids' random part says nothing of their order).
	for (size_t i = 0; i < out->size();) {
		size_t j = i + 1;
		while (j < out->size() && (*out)[j].snapshot_time == (*out)[i].snapshot_time &&
		       (*out)[j].created == (*out)[i].created)
			j++;
		// Places one point per pass; [i, done) is settled. With a (parent b), b (no parent) and c
		// (parent a), b moves to the front, then a and c follow.
		for (size_t done = i; done < j;) {
			// The first of the rest whose parent is not among the rest.
			size_t k = done;
			for (; k < j; k++) {
				bool parent_later = false;
				for (size_t m = done; m < j; m++)
					if (m != k && (*out)[m].id == (*out)[k].parent && (*out)[m].device == (*out)[k].device)
						parent_later = true;
				if (!parent_later)
					break;
			}
			if (k == j) // a cycle cannot be ordered: keep the ids' order
				break;
			// Rotating rather than swapping keeps the points passed over in id order.
			std::rotate(out->begin() + (long)done, out->begin() + (long)k, out->begin() + (long)k + 1);
			done++;
		}
		i = j;
	}
	return true;
}

// An empty device matches every point. Only the first slash splits off the machine, so "m1/a/b"
// matches "a/b" but not "b".
bool device_matches(const point_info &p, const std::string &device)
{
	if (device.empty() || p.device == device)
		return true;
	size_t s = p.device.find('/');
	return s != std::string::npos && p.device.compare(s + 1, std::string::npos, device) == 0;
}

} // namespace trn::repo
