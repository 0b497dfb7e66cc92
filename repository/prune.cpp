// prune: removes the points a policy does not keep, then every index object
// and chunk no surviving point references.
//
// Under the repository lock held exclusive, so no backup is between finding
// a chunk stored and committing a point that uses it. Manifests go first
// (each removal a point disappearing whole); the sweep that follows keeps
// everything a surviving manifest reaches, so a prune killed at any
// instant leaves every surviving point whole and the next one finishes.
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "repository/catalog.h"
#include "repository/index.h"
#include "repository/repo_impl.h"

namespace trn::repo
{

namespace
{

// Days since the epoch, weeks (starting on Monday), months of t (UTC).
int64_t day_of(uint64_t t)
{
	return (int64_t)(t / 86400);
}
int64_t week_of(uint64_t t)
{
	return (day_of(t) + 3) / 7;
} // 1970-01-01 was a Thursday
int64_t month_of(uint64_t t)
{
	time_t tt = (time_t)t;
	struct tm tm;
	gmtime_r(&tt, &tm);
	return (int64_t)(tm.tm_year + 1900) * 12 + tm.tm_mon;
}

// Adds to keep the newest point of each of the last n periods in which
// points (newest first) exist.
void keep_periods(const std::vector<const point_info *> &points, int n, int64_t (*period)(uint64_t),
		  std::set<std::string> *keep)
{
	int64_t last = INT64_MIN;
	for (const point_info *p : points) {
		if (n <= 0)
			break;
		int64_t b = period(p->snapshot_time);
		if (b == last)
			continue;
		last = b;
		keep->insert(p->id);
		n--;
	}
}

} // namespace

bool repo_impl::prune(const prune_policy &pol, prune_report *rep, std::string *err)
{
	*rep = prune_report{};
	if (pol.keep_last < 0 || pol.keep_daily < 0 || pol.keep_weekly < 0 || pol.keep_monthly < 0 ||
	    !(pol.keep_last || pol.keep_daily || pol.keep_weekly || pol.keep_monthly)) {
		*err = "a prune needs a policy: --keep-last N or --keep-daily/--keep-weekly/--keep-monthly N";
		return false;
	}
	std::vector<point_info> all;
	std::vector<bad_manifest> bad;
	auto lock = locked_catalog(lock_mode::exclusive, pol.wait_ms, "prune", &all, &bad, err);
	if (!lock)
		return false;
	if (!bad.empty()) {
		// What it references is unknown: sweeping could take its chunks.
		*err = "the manifest " + bad[0].name + " cannot be read (" + bad[0].why +
		       "); nothing was pruned (run verify)";
		return false;
	}

	// A lease lost while pruning (a stalled process, a renewal that failed)
	// lets a backup start and reuse chunks this prune thinks unused: every
	// removal is made only while the lock is still held.
	auto still_held = [&] {
		std::string why;
		if (pol.dry_run || lock->held(&why))
			return true;
		*err = why + "; the prune stopped before removing more (run it again)";
		return false;
	};

	// Per device, newest first.
	std::map<std::string, std::vector<const point_info *>> by_dev;
	for (auto it = all.rbegin(); it != all.rend(); ++it)
		by_dev[it->device].push_back(&*it);
	std::set<std::string> keep;
	for (auto &[dev, pts] : by_dev) {
		bool mine = pol.device.empty() || device_matches(*pts.front(), pol.device);
		if (!mine) {
			for (const point_info *p : pts)
				keep.insert(p->id);
			continue;
		}
		keep.insert(pts.front()->id); // the newest point of a device always stays
		for (int k = 0; k < pol.keep_last && k < (int)pts.size(); k++)
			keep.insert(pts[k]->id);
		keep_periods(pts, pol.keep_daily, day_of, &keep);
		keep_periods(pts, pol.keep_weekly, week_of, &keep);
		keep_periods(pts, pol.keep_monthly, month_of, &keep);
	}
	std::vector<const point_info *> survivors;
	for (const point_info &p : all) {
		if (keep.count(p.id)) {
			rep->kept.push_back(p.id);
			survivors.push_back(&p);
			continue;
		}
		rep->removed.push_back(p.id);
		if (!pol.dry_run && (!still_held() || !st_->remove(manifest_name(p.device, p.id), err)))
			return false;
	}

	// What the survivors reach. A survivor whose index cannot be read stops
	// the sweep: its chunks are unknown.
	std::set<digest> live_index, live_chunks;
	for (const point_info *p : survivors) {
		digest top;
		std::vector<chunk_ref> chunks;
		std::vector<digest> pages;
		if (!from_hex(p->index, &top) ||
		    !index_load(*st_, top, p->chunks, p->chunk_size, &chunks, &pages, err)) {
			*err = "point " + p->id + " cannot be read (" + *err +
			       "); no object was swept (run verify)";
			return false;
		}
		live_index.insert(top);
		live_index.insert(pages.begin(), pages.end());
		for (const chunk_ref &c : chunks) {
			digest d;
			memcpy(d.b, c.digest, 32);
			if (!c.empty)
				live_chunks.insert(d);
		}
	}
	if (!pol.dry_run && (!still_held() || !st_->sweep_leftovers(err)))
		return false;
	// With a dry run the removed points' objects still exist: count what
	// would go all the same.
	for (const char *prefix : {"index/", "chunks/"}) {
		std::vector<std::string> names;
		if (!st_->list(prefix, &names, err))
			return false;
		bool chunks = prefix[0] == 'c';
		for (const std::string &n : names) {
			digest d;
			bool ok = chunks ? chunk_digest_of(n, &d) : index_digest_of(n, &d);
			if (!ok || (chunks ? live_chunks : live_index).count(d))
				continue;
			uint64_t size = 0;
			if (st_->stat(n, &size, err) == io::error)
				return false;
			if (!pol.dry_run && (!still_held() || !st_->remove(n, err)))
				return false;
			rep->bytes_freed += size;
			rep->chunks_removed += chunks;
		}
	}
	return true;
}

} // namespace trn::repo
