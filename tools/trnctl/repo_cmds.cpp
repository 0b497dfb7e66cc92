// trnctl points / restore / prune / verify.
#include "tools/trnctl/repo_cmds.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "repository/catalog.h"
#include "repository/repository.h"

using nlohmann::json;
using namespace trn::repo;

namespace trnctl
{

// Carries out the points, restore, prune and verify commands on a repository. repo_option collects
// options into a repo_args, one per call, and repo_main then chooses the command by its name and
// word count. Each command opens the repository anew, leaves the real work to it and prints the
// outcome, as JSON on request except for restore. Results go to stdout, errors and progress to
// stderr. The exit code is 0 on success, 1 on failure or when verify finds damage, and 2 for a bad
// command line.
const char *const repo_usage =
    "  points --repo DIR [DEVICE] [--json]  the restore points of the repository (of DEVICE)\n"
    "  restore --repo DIR POINT OUT         the image of POINT (an id, latest, DEVICE@latest) into\n"
    "                                       the file or block device OUT\n"
    "  prune --repo DIR (--keep-last N | --keep-daily N --keep-weekly N --keep-monthly N)\n"
    "        [--device D] [--dry-run] [--json]  removes the points the policy does not keep\n"
    "  verify --repo DIR [POINT...] [--json]  reads and checks every chunk of the points (all)\n"
    "  --repo DIR is a directory, or a Ceph pool: ceph:POOL[/NAMESPACE][?conf=PATH&id=CLIENT&lease=S]\n"
    "        (the key comes from the keyring the conf names, never from the command line)\n";

namespace
{

int fail(const std::string &why)
{
	fprintf(stderr, "trnctl: %s\n", why.c_str());
	return 1;
}

std::string utc(uint64_t t)
{
	return utc_text(t, "%Y-%m-%d %H:%M:%S");
}

// A byte count for people: "12.3 MiB".
std::string human(uint64_t n)
{
	const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
	double v = (double)n;
	int u = 0;
	// Stops at PiB, the last unit, so u stays inside the table. 1536 gives "1.5 KiB" and 512 gives
	// "512 B"; rounding comes after the division, so 1048575 shows as "1024.0 KiB".
	while (v >= 1024 && u < 5)
		v /= 1024, u++;
	char b[32];
	snprintf(b, sizeof(b), u ? "%.1f %s" : "%.0f %s", v, units[u]);
	return b;
}

std::unique_ptr<repository> open_repo(const repo_args &ra, std::string *err)
{
	if (ra.repo.empty()) {
		*err = "the command needs --repo DIR";
		return nullptr;
	}
	return repository::open(ra.repo, false, err);
}

int cmd_points(const repo_args &ra, const std::string &device)
{
	std::string err;
	auto r = open_repo(ra, &err);
	std::vector<point_info> pts;
	if (!r || !r->points(device, &pts, &err))
		return fail(err);
	// Tested before the empty case, so a script gets an empty array and not the "no points"
	// sentence.
	if (ra.json) {
		json out = json::array();
		// The manifest arrives as JSON text; parsing it again nests it as an object instead of a
		// quoted string.
		for (const point_info &p : pts)
			out.push_back(json::parse(manifest_to_json(p)));
		printf("%s\n", out.dump(2).c_str());
		return 0;
	}
	if (pts.empty()) {
		printf("no points%s in %s\n", device.empty() ? "" : (" of " + device).c_str(),
		       ra.repo.c_str());
		return 0;
	}
	printf("%-25s %-20s %-19s %-11s %-25s %10s %10s %10s\n", "ID", "DEVICE", "SNAPSHOT (UTC)", "KIND",
	       "PARENT", "SIZE", "READ", "STORED");
	// The column widths repeat those of the heading and must change with them. A longer value is
	// not cut, it pushes the rest of its row to the right.
	for (const point_info &p : pts)
		printf("%-25s %-20s %-19s %-11s %-25s %10s %10s %10s\n", p.id.c_str(), p.device.c_str(),
		       utc(p.snapshot_time).c_str(), p.kind.c_str(),
		       p.parent.empty() ? "-" : p.parent.c_str(), human(p.size).c_str(),
		       human(p.bytes_read).c_str(), human(p.bytes_stored).c_str());
	return 0;
}

int cmd_restore(const repo_args &ra, const std::string &spec, const std::string &out)
{
	std::string err;
	auto r = open_repo(ra, &err);
	point_info p;
	if (!r || !r->resolve(spec, &p, &err))
		return fail(err);
	bool tty = isatty(2);
	// On a terminal each report overwrites the last; in a log each gets its own line. An empty
	// image counts as 100%, which avoids a division by zero. The division rounds down, so 3 of 8
	// shows 37%.
	auto progress = [&](uint64_t done, uint64_t total) {
		fprintf(stderr, "restoring %s: %3d%% (%s of %s)%s", p.id.c_str(),
			total ? (int)(done * 100 / total) : 100, human(done).c_str(), human(total).c_str(),
			tty ? "\r" : "\n");
	};
	if (!r->restore(p, out, progress, &err)) {
		// Leaves the progress line, so that the error does not overwrite it.
		if (tty)
			fprintf(stderr, "\n");
		return fail(err);
	}
	if (tty)
		fprintf(stderr, "\n");
	printf("restored point %s of %s (%s, snapshot of %s UTC) into %s\n", p.id.c_str(), p.device.c_str(),
	       human(p.size).c_str(), utc(p.snapshot_time).c_str(), out.c_str());
	return 0;
}

int cmd_prune(const repo_args &ra)
{
	std::string err;
	auto r = open_repo(ra, &err);
	if (!r)
		return fail(err);
	prune_policy pol;
	pol.keep_last = ra.keep_last;
	pol.keep_daily = ra.keep_daily;
	pol.keep_weekly = ra.keep_weekly;
	pol.keep_monthly = ra.keep_monthly;
	pol.device = ra.device;
	// The wording of the output comes from ra.dry_run and not from the report, so this copy is
	// what keeps the message true to what prune was asked to do.
	pol.dry_run = ra.dry_run;
	pol.wait_ms = 10000;
	prune_report rep;
	if (!r->prune(pol, &rep, &err))
		return fail(err);
	if (ra.json) {
		json j = {{"dry_run", ra.dry_run},
			  {"kept", rep.kept},
			  {"removed", rep.removed},
			  {"chunks_removed", rep.chunks_removed},
			  {"bytes_freed", rep.bytes_freed}};
		printf("%s\n", j.dump(2).c_str());
		return 0;
	}
	for (const std::string &id : rep.removed)
		printf("%s %s\n", ra.dry_run ? "would remove" : "removed", id.c_str());
	printf("%s %zu points, kept %zu; %s %llu chunks, %s\n", ra.dry_run ? "would remove" : "removed",
	       rep.removed.size(), rep.kept.size(), ra.dry_run ? "would free" : "freed",
	       (unsigned long long)rep.chunks_removed, human(rep.bytes_freed).c_str());
	return 0;
}

int cmd_verify(const repo_args &ra, const std::vector<std::string> &specs)
{
	std::string err;
	auto r = open_repo(ra, &err);
	if (!r)
		return fail(err);
	std::vector<std::string> ids;
	// All names are resolved before any chunk is checked, so a mistyped one fails at once and not
	// after a long run. Without names ids stays empty, which the usage text describes as all
	// points.
	for (const std::string &s : specs) {
		point_info p;
		if (!r->resolve(s, &p, &err))
			return fail(err);
		ids.push_back(p.id);
	}
	verify_report rep;
	// A false return means the check itself failed; damage is read from rep only after a true one.
	if (!r->verify(ids, &rep, &err))
		return fail(err);
	bool clean = rep.broken_chunks.empty() && rep.broken_points.empty();
	if (ra.json) {
		json bc = json::array();
		for (auto &b : rep.broken_chunks)
			bc.push_back({{"chunk", b.chunk}, {"what", b.what}, {"points", b.points}});
		json j = {{"points", rep.points},
			  {"chunks_checked", rep.chunks_checked},
			  {"clean", clean},
			  {"broken_chunks", bc},
			  {"broken_points", rep.broken_points}};
		printf("%s\n", j.dump(2).c_str());
		return clean ? 0 : 1;
	}
	for (auto &b : rep.broken_chunks) {
		std::string pts;
		for (auto &p : b.points)
			pts += (pts.empty() ? "" : ", ") + p;
		printf("broken chunk %s (%s) breaks %zu point%s: %s\n", b.chunk.c_str(), b.what.c_str(),
		       b.points.size(), b.points.size() == 1 ? "" : "s", pts.c_str());
	}
	for (auto &p : rep.broken_points)
		printf("broken point %s\n", p.c_str());
	// The text built for the damaged case is a temporary, which lives until printf returns, so its
	// c_str() may be used only within this statement.
	printf("verified %llu points, %llu chunks: %s\n", (unsigned long long)rep.points,
	       (unsigned long long)rep.chunks_checked,
	       clean ? "clean"
		     : (std::to_string(rep.broken_chunks.size()) + " broken chunks, " +
			std::to_string(rep.broken_points.size()) + " broken points")
			   .c_str());
	// Not clean means at least one list has an entry, so with no broken chunk broken_points[0]
	// exists.
	if (!clean)
		fprintf(
		    stderr, "trnctl: the repository %s is damaged: %s\n", ra.repo.c_str(),
		    !rep.broken_chunks.empty()
			? ("chunk " + rep.broken_chunks[0].chunk + " is " + rep.broken_chunks[0].what).c_str()
			: rep.broken_points[0].c_str());
	return clean ? 0 : 1;
}

} // namespace

// True means the word was recognised, even when its value is missing or bad; that shows only in
// *err, so the caller has to look at both.
bool repo_option(const std::vector<std::string> &args, size_t *i, repo_args *ra, std::string *err)
{
	const std::string &a = args[*i];
	// Moves *i onto the value, so the caller's own step goes on to the next word: "--keep-last" at
	// 2 with "7" at 3 leaves *i at 3. With no word left, *i stays put and the result is null.
	auto value = [&]() -> const std::string * { return *i + 1 < args.size() ? &args[++*i] : nullptr; };
	struct {
		const char *name;
		int *n;
	} counts[] = {{"--keep-last", &ra->keep_last},
		      {"--keep-daily", &ra->keep_daily},
		      {"--keep-weekly", &ra->keep_weekly},
		      {"--keep-monthly", &ra->keep_monthly}};
	for (auto &c : counts) {
		if (a != c.name)
			continue;
		const std::string *v = value();
		char *end = nullptr;
		long n = v ? strtol(v->c_str(), &end, 10) : -1;
		// The null test must come first, since end is null as well then. "7d" is refused because
		// parsing stops at the "d". A number too large for long is clamped by strtol and fails the
		// upper limit, so the cast to int loses nothing.
		if (!v || v->empty() || *end || n < 1 || n > 1000000)
			*err = a + " needs a number from 1 to 1000000";
		else
			*c.n = (int)n;
		return true;
	}
	if (a == "--repo" || a == "--device") {
		const std::string *v = value();
		if (!v || v->empty())
			*err = a + (a == "--repo" ? " needs a directory" : " needs a device");
		else
			(a == "--repo" ? ra->repo : ra->device) = *v;
		return true;
	}
	if (a == "--dry-run") {
		ra->dry_run = true;
		return true;
	}
	// *i and *ra are untouched here. "--json" ends up here too, although the commands read
	// ra.json.
	return false;
}

// Keep these names in step with repo_main: one without a branch there ends in the usage message.
bool is_repo_command(const std::string &cmd)
{
	return cmd == "points" || cmd == "restore" || cmd == "prune" || cmd == "verify";
}

int repo_main(const std::vector<std::string> &pos, const repo_args &ra)
{
	// pos must not be empty. Its size counts the command word, so restore with POINT and OUT makes
	// 3.
	const std::string &cmd = pos[0];
	if (cmd == "points" && pos.size() <= 2)
		return cmd_points(ra, pos.size() == 2 ? pos[1] : "");
	if (cmd == "restore" && pos.size() == 3)
		return cmd_restore(ra, pos[1], pos[2]);
	if (cmd == "prune" && pos.size() == 1)
		return cmd_prune(ra);
	if (cmd == "verify")
		return cmd_verify(ra, std::vector<std::string>(pos.begin() + 1, pos.end()));
	fprintf(stderr, "trnctl: bad command line for %s\n%s", cmd.c_str(), repo_usage);
	return 2;
}

} // namespace trnctl
