// The repository's figures (bench/repo.h).
#include "bench/repo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "repository/index.h"
#include "repository/repository.h"

using namespace trn::repo;

namespace
{

// Readings come from a monotonic clock with an arbitrary zero, so only the difference of two calls
// means anything; setting the system time does not disturb a running measurement.
double now_s()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A scratch directory under TMPDIR, removed with the object.
struct scratch_dir {
	std::string path;
	scratch_dir()
	{
		const char *t = getenv("TMPDIR");
		std::string tmpl = std::string(t && *t ? t : "/tmp") + "/trn-bench-repo-XXXXXX";
		// mkdtemp rewrites the trailing X's in place, so the template needs a writable buffer that
		// ends in a NUL.
		std::vector<char> b(tmpl.begin(), tmpl.end());
		b.push_back(0);
		// An empty path marks failure; the destructor then removes nothing.
		path = mkdtemp(b.data()) ? b.data() : "";
	}
	~scratch_dir()
	{
		if (!path.empty() && system(("rm -rf '" + path + "'").c_str()) != 0)
			fprintf(stderr, "bench: cannot remove %s\n", path.c_str());
	}
};

void fill_random(std::mt19937_64 &rng, char *p, size_t n)
{
	// Whole words first, then the tail byte by byte: n = 13 takes one 8-byte word and then bytes 8
	// to 12, since 13 & ~7 is 8. memcpy lets p have any alignment.
	for (size_t i = 0; i + 8 <= n; i += 8) {
		uint64_t v = rng();
		memcpy(p + i, &v, 8);
	}
	for (size_t i = n & ~(size_t)7; i < n; i++)
		p[i] = (char)rng();
}

// Bytes of the objects of a store under prefix.
uint64_t prefix_bytes(store &st, const std::string &prefix)
{
	std::vector<std::string> names;
	std::string err;
	// A failed list gives 0, and an object whose stat fails adds nothing; neither is reported to
	// the caller.
	uint64_t sum = 0, s;
	if (st.list(prefix, &names, &err))
		for (const std::string &n : names)
			if (st.stat(n, &s, &err) == io::ok)
				sum += s;
	return sum;
}

// A chain of points of img, point k > 0 made by change(k, img, changed):
// only the chunks it lists are put. Returns the points, oldest first; empty
// with *err on a failure. *first_s: seconds the full point's puts and
// commit took.
std::vector<point_info>
make_chain(repository &r, std::string &img, int points,
	   const std::function<void(int, std::string &, std::vector<uint64_t> &)> &change, double *first_s,
	   std::string *err)
{
	std::vector<point_info> chain;
	uint64_t cs = r.chunk_size();
	for (int k = 0; k < points; k++) {
		std::vector<uint64_t> changed;
		// Point 0 stores img as it was passed in. From point 1 on, change() edits img in place, so
		// each point builds on the contents of the one before, and it must list every chunk it
		// touched or the point would miss the new data.
		if (k)
			change(k, img, changed);
		// The clock starts after change(), so making the random data is not part of *first_s;
		// begin, the puts and the commit are.
		double t = now_s();
		auto w = r.begin("bench/disk", img.size(), k ? &chain.back() : nullptr, err);
		if (!w)
			return {};
		// The last chunk may be short: with cs = 4 and a 10-byte image, chunk 2 starts at 8 and
		// has min(4, 10 - 8) = 2 bytes.
		auto put = [&](uint64_t i) {
			return w->put(i, &img[i * cs], std::min<uint64_t>(cs, img.size() - i * cs), err);
		};
		if (k) {
			for (uint64_t i : changed)
				if (!put(i))
					return {};
		} else {
			for (uint64_t i = 0; i < w->chunk_count(); i++)
				if (!put(i))
					return {};
		}
		point_info f, p;
		f.kind = k ? "incremental" : "full";
		// A fixed start plus one day per point gives increasing times that are the same in every
		// run.
		f.snapshot_time = 1700000000 + (uint64_t)k * 86400;
		if (!w->commit(f, &p, err))
			return {};
		if (!k && first_s)
			*first_s = now_s() - t;
		chain.push_back(p);
	}
	return chain;
}

// Drops the page cache of every file under path (synced files only drop).
void evict(const std::string &path)
{
	std::string cmd = "find '" + path + "' -type f";
	FILE *f = popen(cmd.c_str(), "r");
	if (!f)
		return;
	char line[4096];
	while (fgets(line, sizeof(line), f)) {
		line[strcspn(line, "\n")] = 0;
		int fd = open(line, O_RDONLY | O_CLOEXEC);
		if (fd >= 0) {
			// Offset 0 with length 0 covers the file to its end.
			posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
			close(fd);
		}
	}
	pclose(f);
}

// Seconds to copy path to out as a restore writes a file: sequential 1 MiB
// reads and writes, fsync, rename.
double copy_file_s(const std::string &path, const std::string &out)
{
	double t = now_s();
	int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	// The temporary name lies beside the target, so the rename stays within one file system.
	int fd = open((out + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	std::vector<char> buf(1 << 20);
	bool ok = in >= 0 && fd >= 0;
	for (ssize_t n; ok && (n = read(in, buf.data(), buf.size())) > 0;)
		ok = write(fd, buf.data(), (size_t)n) == n;
	ok = ok && !fsync(fd) && !rename((out + ".tmp").c_str(), out.c_str());
	if (in >= 0)
		close(in);
	if (fd >= 0)
		close(fd);
	// The time spans the opens, the copy, fsync, rename and closes. NAN stands for a failed copy.
	return ok ? now_s() - t : NAN;
}

// Seconds to read path sequentially in 1 MiB reads.
double read_file_s(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return NAN;
	std::vector<char> buf(1 << 20);
	// Started once the file is open and the buffer made, so only the reads are timed.
	double t = now_s();
	while (read(fd, buf.data(), buf.size()) > 0) {
	}
	t = now_s() - t;
	close(fd);
	return t;
}

// dir is passed on as it stands, which lets repo_ceph_measure use this function with a Ceph URL as
// well as with a directory.
std::unique_ptr<repository> new_repo(const std::string &dir, uint64_t cs, uint32_t pe, std::string *err)
{
	open_options o;
	o.chunk_size = cs;
	o.page_entries = pe;
	return repository::open(dir, true, o, err);
}

// Changes fraction of the chunks (at least one), whole, with new random bytes.
auto change_chunks(std::mt19937_64 &rng, uint64_t cs, double fraction)
{
	return [&rng, cs, fraction](int, std::string &img, std::vector<uint64_t> &changed) {
		uint64_t n = (img.size() + cs - 1) / cs;
		// A fraction of 0.01 picks 10 of 1000 chunks; of 20 chunks it rounds to 0 and is raised to
		// 1. The loop below ends only if want is at most n, so fraction must not exceed 1 and the
		// image must not be empty.
		uint64_t want = std::max<uint64_t>(1, (uint64_t)llround((double)n * fraction));
		// The map drops repeated draws and yields the indices in ascending order, so each chunk is
		// refilled and listed once.
		std::map<uint64_t, bool> pick;
		while (pick.size() < want)
			pick[rng() % n] = true;
		for (auto &[i, _] : pick) {
			fill_random(rng, &img[i * cs], std::min<uint64_t>(cs, img.size() - i * cs));
			changed.push_back(i);
		}
	};
}

} // namespace

std::string repo_measure(const repo_sizes &z, std::vector<repo_series> &out)
{
	std::string err;
	const uint64_t mib = 1 << 20, image = (uint64_t)z.image_mib * mib, cs = default_chunk_size;

	// ---- the chain figures, at the default geometry ----
	repo_series restore = {
	    "repo: restore rate of point " + std::to_string(z.points), "MiB/s", "", {}, {}, true};
	// check_goal in trn_bench.cpp finds a goal by the exact figure name, so renaming a series
	// silently turns it into a plain "report". The name of restore contains the point count: 30
	// points match the goal row of point 30, the smoke run's 4 points match none.
	repo_series copy = {"repo: restore rate against a plain copy", "MiB/s", "", {}, {}, true};
	repo_series check = {
	    "repo: verify rate of point 30 against a plain read", "MiB/s", "", {}, {}, false};
	repo_series bytes = {"repo: chain bytes against full + changes", "MiB", "", {}, {}, true};
	for (int rep = 0; rep < z.reps; rep++) {
		// Declared before the repository, so on every way out of the loop body the repository is
		// destroyed first and its directory removed after.
		scratch_dir d;
		if (d.path.empty())
			return "cannot make a scratch directory under TMPDIR";
		auto r = new_repo(d.path + "/repo", cs, 0, &err);
		if (!r)
			return err;
		// The seed depends only on the repetition: repetitions differ from each other, but a later
		// run measures the same data again.
		std::mt19937_64 rng(1000 + rep);
		std::string img(image, '\0');
		fill_random(rng, img.data(), img.size());
		uint64_t changed_bytes = 0;
		auto change = change_chunks(rng, cs, 0.01);
		// Wraps change to sum the bytes of the changed chunks, a short last chunk at its real
		// length; the sum becomes part of the baseline of the stored bytes.
		auto counted = [&](int k, std::string &im, std::vector<uint64_t> &ch) {
			change(k, im, ch);
			for (uint64_t i : ch)
				changed_bytes += std::min<uint64_t>(cs, im.size() - i * cs);
		};
		auto chain = make_chain(*r, img, z.points, counted, nullptr, &err);
		if (chain.empty())
			return err;
		// Taken before any restore, right after the last commit; the empty prefix asks for the
		// objects of the whole store.
		bytes.value.push_back((double)prefix_bytes(r->backend(), "") / mib);
		bytes.base.push_back((double)(image + changed_bytes) / mib);

		// The baseline file: the same size, written and synced the same way.
		std::string base = d.path + "/plain.img", out_img = d.path + "/restored.img";
		// The image goes out in a single write, which on Linux moves at most just under 2 GiB, so
		// the image size has to stay below that.
		int fd = open(base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (fd < 0 || write(fd, img.data(), img.size()) != (ssize_t)img.size() || fsync(fd))
			return "cannot write " + base;
		close(fd);
		// Alternating, each from the disk (the page cache dropped): a
		// restore, then a read of the plain file.
		auto cold = [&] {
			// The order matters: unlinking first spares flushing an old output, and sync must come
			// before evict because only clean pages can be dropped.
			unlink(out_img.c_str());
			sync();
			evict(d.path);
		};
		cold();
		double t = now_s();
		if (!r->restore(chain.back(), out_img, nullptr, &err))
			return err;
		t = now_s() - t;
		evict(d.path);
		double b = read_file_s(base);
		// Both rates divide the same image size, so the ratio is simply b / t: a restore of 2 s
		// against a read of 1.5 s gives 0.75.
		restore.value.push_back((double)image / mib / t);
		restore.base.push_back((double)image / mib / b);
		// The same restore against a copy of the plain file, which writes
		// its output the same way.
		cold();
		t = now_s();
		if (!r->restore(chain.back(), out_img, nullptr, &err))
			return err;
		t = now_s() - t;
		cold();
		b = copy_file_s(base, out_img);
		copy.value.push_back((double)image / mib / t);
		copy.base.push_back((double)image / mib / b);
		// The read side alone: every chunk of the point fetched and checked.
		cold();
		t = now_s();
		verify_report vr;
		if (!r->verify({chain.back().id}, &vr, &err))
			return err;
		t = now_s() - t;
		cold();
		b = read_file_s(base);
		check.value.push_back((double)image / mib / t);
		check.base.push_back((double)image / mib / b);
	}
	restore.note = "restore into a file (6 readers: fetch, check, write, fsync, rename) against a "
		       "sequential read of a file of the same size; both read from the host's disk (page "
		       "cache dropped), " +
		       std::to_string(z.image_mib) + " MiB";
	bytes.note = "every object of the repository after " + std::to_string(z.points) +
		     " points of incompressible data, 1% of the chunks changed per point, against the "
		     "image plus the changed chunks";
	copy.note = "the same restore against a copy of the plain file (1 MiB reads and writes, fsync, "
		    "rename), both from the disk";
	check.note = "verify of the point (8 threads fetch and check every chunk, nothing written) "
		     "against the sequential read, both from the disk";
	// A failure in a later study returns its message with these series already in out, so a caller
	// must look at the returned string before using out; fig_repo discards them all in that case.
	out.push_back(restore);
	out.push_back(copy);
	out.push_back(check);
	out.push_back(bytes);

	// ---- the chunk-size study: scattered 4 KiB changes ----
	const uint64_t study = (uint64_t)z.study_mib * mib;
	const int blocks = 64, study_points = 6;
	for (uint64_t c : {uint64_t(64 << 10), uint64_t(256 << 10), mib, 4 * mib}) {
		std::string tag = std::to_string(c / 1024) + " KiB chunks";
		repo_series amp = {"repo: stored per changed 4 KiB, " + tag, "bytes", "", {}, {}, false};
		repo_series put = {"repo: full point put, " + tag, "MiB/s", "", {}, {}, false};
		repo_series rst = {"repo: restore, " + tag, "MiB/s", "", {}, {}, false};
		repo_series idx = {"repo: index per TiB of image, " + tag, "MiB", "", {}, {}, false};
		for (int rep = 0; rep < std::min(z.reps, 3); rep++) {
			scratch_dir d;
			auto r = new_repo(d.path + "/repo", c, 0, &err);
			if (!r)
				return err;
			std::mt19937_64 rng(77 + rep);
			std::string img(study, '\0');
			fill_random(rng, img.data(), img.size());
			double first_s = 0;
			uint64_t before = 0, full_index = 0;
			auto change = [&](int k, std::string &im, std::vector<uint64_t> &ch) {
				// make_chain calls this before it begins point k, so at k == 1 the store holds the
				// full point alone. That is the moment to record its chunk and index bytes.
				if (k == 1) {
					before = prefix_bytes(r->backend(), "chunks/");
					full_index = prefix_bytes(r->backend(), "index/");
				}
				std::map<uint64_t, bool> pick;
				for (int b = 0; b < blocks; b++) {
					uint64_t blk = rng() % (im.size() / 4096);
					fill_random(rng, &im[blk * 4096], 4096);
					// Maps the block to its chunk: block 20 lies at byte 81920, which is chunk 1
					// of 64 KiB chunks. Two blocks in one chunk leave one entry, so the chunk is
					// put once.
					pick[blk * 4096 / c] = true;
				}
				for (auto &[i, _] : pick)
					ch.push_back(i);
			};
			auto chain = make_chain(*r, img, study_points, change, &first_s, &err);
			if (chain.empty())
				return err;
			uint64_t after = prefix_bytes(r->backend(), "chunks/");
			// The bytes added by the incremental points over the number of 4 KiB writes, 5 x 64 =
			// 320. Larger chunks raise it, since a whole chunk is put for each small change.
			amp.value.push_back((double)(after - before) / ((study_points - 1) * blocks));
			put.value.push_back((double)study / mib / first_s);
			std::string o = d.path + "/out.img";
			// Its result is not checked because the timed restore below repeats the same work and
			// does check. Unlike the chain figures, this rate is therefore taken with a warm page
			// cache.
			r->restore(chain.back(), o, nullptr, &err); // warms the cache
			double t = now_s();
			if (!r->restore(chain.back(), o, nullptr, &err))
				return err;
			rst.value.push_back((double)study / mib / (now_s() - t));
			// Index bytes of the full point, scaled to a TiB of image.
			idx.value.push_back((double)full_index * (double)(1ull << 40) / (double)study / mib);
		}
		for (repo_series *s : {&amp, &put, &rst, &idx}) {
			s->note = std::to_string(z.study_mib) + " MiB incompressible image, " +
				  std::to_string(study_points - 1) + " incremental points of " +
				  std::to_string(blocks) + " scattered 4 KiB changes";
			out.push_back(*s);
		}
	}

	// ---- the index-page study: index bytes one point adds ----
	for (uint32_t pe : {16u, 64u, 256u, 1024u}) {
		for (bool clustered : {false, true}) {
			scratch_dir d;
			std::string e;
			auto st = open_store(d.path + "/s", true, &e);
			if (!st)
				return e;
			// The fixed seed gives every page size and both change patterns the same starting
			// index, so their figures can be compared.
			std::mt19937_64 rng(5);
			std::vector<chunk_ref> idx((size_t)z.index_chunks);
			for (chunk_ref &c : idx) {
				fill_random(rng, (char *)c.digest, 32);
				c.empty = false;
			}
			digest top;
			uint64_t added = 0;
			if (!index_store(*st, idx, mib, pe, &top, &added, &e))
				return e;
			uint64_t n = idx.size() / 100;
			// k counts changes across both loops. For 32768 chunks n is 327: scattered draws 327
			// positions, clustered makes ten runs of 32 and a last one of 7. The modulo wraps a
			// run past the end to the start, and positions may repeat, so n is an upper limit on
			// the distinct chunks changed.
			for (uint64_t k = 0; k < n;) {
				uint64_t at = rng() % idx.size();
				for (uint64_t j = 0; j < (clustered ? 32u : 1u) && k < n; j++, k++)
					fill_random(rng, (char *)idx[(at + j) % idx.size()].digest, 32);
			}
			// Cleared so that the bytes of the first, complete index cannot carry over into the
			// figure, which is about the second call alone.
			added = 0;
			if (!index_store(*st, idx, mib, pe, &top, &added, &e))
				return e;
			// One value against one computed baseline, without repetitions. The flat index counts
			// 33 bytes per chunk, so 32768 chunks make 1056 KiB.
			repo_series s = {"repo: index per 1% point, " + std::to_string(pe) + " per page, " +
					     (clustered ? "runs of 32" : "scattered"),
					 "KiB",
					 "",
					 {(double)added / 1024},
					 {(double)idx.size() * 33 / 1024},
					 false};
			s.note = "index objects one point of " + std::to_string(z.index_chunks) +
				 " chunks adds when 1% of its chunks change; baseline: a flat index";
			out.push_back(s);
		}
	}
	return "";
}

namespace
{

// Removes every object of the store (the bench's own namespace).
void empty_store(store &st)
{
	std::vector<std::string> names;
	std::string err;
	if (!st.list("", &names, &err))
		fprintf(stderr, "bench: cannot list %s: %s\n", st.where().c_str(), err.c_str());
	// Added by name, so its removal is tried even when the listing failed, and it comes after all
	// listed objects.
	names.push_back("config");
	for (const std::string &n : names)
		if (!st.remove(n, &err))
			fprintf(stderr, "bench: cannot remove %s: %s\n", n.c_str(), err.c_str());
}

// The Ceph URL of a fresh namespace of url's pool for repetition rep.
std::string ceph_namespace(const std::string &url, int rep)
{
	std::string c = url, opts;
	size_t q = c.find('?');
	// Options after '?' are set aside and put back behind the namespace. With process 42 and rep
	// 0, "pool?o=1" becomes "pool/bench42-0?o=1", while "pool/a", which already names a namespace,
	// becomes "pool/a-bench42-0".
	if (q != std::string::npos)
		opts = c.substr(q), c.resize(q);
	std::string ns = "bench" + std::to_string(getpid()) + "-" + std::to_string(rep);
	return c + (c.find('/') == std::string::npos ? "/" : "-") + ns + opts;
}

} // namespace

std::string repo_ceph_measure(const repo_sizes &z, const std::string &url, std::vector<repo_series> &out)
{
	std::string err;
	const uint64_t mib = 1 << 20, image = (uint64_t)z.image_mib * mib;
	repo_series put = {
	    "repo-ceph: full point write, Ceph against the directory", "MiB/s", "", {}, {}, false};
	repo_series rst = {"repo-ceph: restore, Ceph against the directory", "MiB/s", "", {}, {}, false};
	repo_series inc = {
	    "repo-ceph: 1% incremental point write, Ceph against the directory", "MiB/s", "", {}, {}, false};
	std::string img(image, '\0');
	for (int rep = 0; rep < z.reps; rep++) {
		std::mt19937_64 rng(3000 + rep);
		fill_random(rng, img.data(), img.size());
		scratch_dir d;
		if (d.path.empty())
			return "cannot make a scratch directory under TMPDIR";
		double rate[2][3]; // [dir, ceph][full write, incremental write, restore]
		for (int k = 0; k < 2; k++) {
			// Repetition 0 runs the directory first and Ceph second, repetition 1 the other way
			// round, so neither side always gains from going second.
			bool ceph = (k + rep) % 2 == 1;
			std::string where = ceph ? ceph_namespace(url, rep) : d.path + "/repo";
			auto r = new_repo(where, default_chunk_size, 0, &err);
			if (!r)
				return err;
			// make_chain changes its image, so each side gets a fresh copy, and crng restarts from
			// the same seed: both store identical full and incremental points.
			std::string im = img;
			std::mt19937_64 crng(4000 + rep);
			auto change = change_chunks(crng, default_chunk_size, 0.01);
			double full_s = 0;
			double t = now_s();
			auto chain = make_chain(*r, im, 2, change, &full_s, &err);
			if (chain.size() != 2)
				return err;
			// What is left of the chain's time after the full point: 5 s in all with 4 s for the
			// full point gives 1 s. It includes choosing and refilling the changed chunks.
			double inc_s = now_s() - t - full_s;
			std::string o = d.path + "/out.img";
			unlink(o.c_str());
			sync();
			evict(d.path);
			t = now_s();
			if (!r->restore(chain.back(), o, nullptr, &err))
				return err;
			double rst_s = now_s() - t;
			rate[ceph][0] = (double)image / mib / full_s;
			// The rate counts the whole image, not the changed 1%: a 512 MiB image whose second
			// point takes 2 s shows as 256 MiB/s.
			rate[ceph][1] = (double)image / mib / inc_s;
			rate[ceph][2] = (double)image / mib / rst_s;
			unlink(o.c_str());
			// The directory repository disappears with the scratch directory; the objects in the
			// Ceph pool have to be removed one by one.
			if (ceph)
				empty_store(r->backend());
		}
		// Ceph is the measured value and the directory the baseline, so a ratio below 1 means Ceph
		// was slower.
		put.value.push_back(rate[1][0]);
		put.base.push_back(rate[0][0]);
		inc.value.push_back(rate[1][1]);
		inc.base.push_back(rate[0][1]);
		rst.value.push_back(rate[1][2]);
		rst.base.push_back(rate[0][2]);
	}
	// Only the part of the URL before '?' goes into the notes, which keeps its options out of the
	// printed results.
	std::string what = std::to_string(z.image_mib) + " MiB incompressible image, " +
			   std::to_string(default_chunk_size >> 10) +
			   " KiB chunks, against a directory "
			   "repository under TMPDIR (page cache dropped before each restore); " +
			   url.substr(0, url.find('?'));
	put.note = "a full point (begin, every chunk put, commit), " + what;
	inc.note = "a point against it with 1% of the chunks changed (image size over its time), " + what;
	rst.note = "restore of the incremental point into a file under TMPDIR, " + what;
	out.push_back(put);
	out.push_back(inc);
	out.push_back(rst);
	return "";
}
