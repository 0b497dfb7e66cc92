// verify: every manifest, index page and chunk of the named points read and
// checked, each point's image digest recomputed from its index.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "repository/catalog.h"
#include "repository/index.h"
#include "repository/repo_impl.h"

namespace trn::repo
{

bool repo_impl::verify(const std::vector<std::string> &ids, verify_report *rep, std::string *err)
{
	*rep = verify_report{};
	std::vector<point_info> all;
	std::vector<bad_manifest> bad;
	auto lock = locked_catalog(lock_mode::shared, opt_.lock_wait_ms, "verify", &all, &bad, err);
	if (!lock)
		return false;
	std::set<std::string> wanted(ids.begin(), ids.end()), seen;
	for (const bad_manifest &b : bad) {
		std::string id = manifest_id_of(b.name);
		if (wanted.empty() || wanted.count(id)) {
			rep->broken_points.push_back(id + ": the manifest " + b.name + " " + b.why);
			seen.insert(id);
		}
	}

	// Each chunk once, with the points that use it and its length.
	struct use {
		size_t len;
		std::vector<std::string> points;
		bool empty;
	};
	std::map<digest, use> uses;
	std::vector<std::vector<chunk_ref>> indexes; // of the points checked, in order
	for (const point_info &p : all) {
		if (!wanted.empty() && !wanted.count(p.id))
			continue;
		seen.insert(p.id);
		rep->points++;
		std::vector<chunk_ref> chunks;
		digest top;
		std::string why;
		if (p.chunk_size != chunk_size_) {
			rep->broken_points.push_back(p.id + ": chunks of " + std::to_string(p.chunk_size) +
						     " bytes in a repository of " +
						     std::to_string(chunk_size_));
			continue;
		}
		if (!from_hex(p.index, &top) ||
		    !index_load(*st_, top, p.chunks, p.chunk_size, &chunks, nullptr, &why)) {
			rep->broken_points.push_back(p.id + ": " + (why.empty() ? "no index named" : why));
			continue;
		}
		if (image_digest_of(chunks) != p.image_digest) {
			rep->broken_points.push_back(p.id + ": its index gives image digest " +
						     image_digest_of(chunks) + ", its manifest " +
						     p.image_digest);
			continue;
		}
		for (uint64_t i = 0; i < chunks.size(); i++) {
			digest d;
			memcpy(d.b, chunks[i].digest, 32);
			size_t len = chunk_len(p.size, p.chunk_size, i);
			auto [it, fresh] = uses.try_emplace(d, use{len, {}, chunks[i].empty});
			if (it->second.points.empty() || it->second.points.back() != p.id)
				it->second.points.push_back(p.id);
			// An entry flagged empty must be the digest of zeros.
			if (chunks[i].empty && !(d == zero_digest(len)))
				it->second.empty = false;
		}
		indexes.push_back(std::move(chunks));
	}
	for (const std::string &id : wanted)
		if (!seen.count(id))
			rep->broken_points.push_back(id + ": no such point");

	// Check the chunks, several at once.
	std::vector<std::pair<const digest *, use *>> todo;
	for (auto &[d, u] : uses)
		todo.push_back({&d, &u});
	std::atomic<size_t> next{0};
	std::atomic<uint64_t> checked{0};
	std::mutex mu;
	std::map<digest, verify_report::broken> broken;
	std::string io_err;
	auto work = [&] {
		std::string raw;
		for (size_t k; (k = next++) < todo.size();) {
			const digest &d = *todo[k].first;
			const use &u = *todo[k].second;
			chunk_ref c;
			memcpy(c.digest, d.b, 32);
			c.empty = u.empty;
			std::string why;
			bool ok = true, isbroken = false;
			if (u.empty) {
				ok = d == zero_digest(u.len);
				if (!ok)
					why = "an empty chunk's entry is not the digest of zeros",
					isbroken = true;
			} else {
				ok = chunk_fetch(*st_, c, u.len, &raw, &why, &isbroken);
			}
			checked++;
			if (ok)
				continue;
			std::lock_guard<std::mutex> g(mu);
			if (isbroken)
				broken[d] = {to_hex(d), why, u.points};
			else if (io_err.empty())
				io_err = "cannot read chunk " + to_hex(d) + ": " + why;
		}
	};
	std::vector<std::thread> ts;
	for (unsigned t = 0; t < std::max(2u, std::min(8u, std::thread::hardware_concurrency())); t++)
		ts.emplace_back(work);
	for (std::thread &t : ts)
		t.join();
	rep->chunks_checked = checked;
	if (!io_err.empty()) {
		*err = io_err;
		return false;
	}
	// Reported in image order of the first point each chunk breaks: the
	// first broken chunk is then the first a restore of it meets.
	for (const std::vector<chunk_ref> &chunks : indexes) {
		if (broken.empty())
			break;
		for (const chunk_ref &c : chunks) {
			digest d;
			memcpy(d.b, c.digest, 32);
			auto it = broken.find(d);
			if (it != broken.end()) {
				rep->broken_chunks.push_back(it->second);
				broken.erase(it);
			}
		}
	}
	return true;
}

} // namespace trn::repo
