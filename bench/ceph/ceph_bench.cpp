// Figures for choosing how points live in Ceph: 1 GiB written and read as
// RADOS objects of 1 MiB and 4 MiB with several in flight (the repository's
// chunks as objects), against 1 GiB of 4 MiB writes and reads on an RBD image
// (a point per image snapshot); then what a point and its prune cost in
// each: an RBD snapshot made and removed after 256 MiB of overwrites, and
// the removal of 256 MiB of chunk objects; and the stats that find 1 GiB of
// chunks stored already (another machine's identical data).
//
//   trn_ceph_bench CONF POOL [REPEATS]   (client.admin; POOL must allow rbd)
//
// Prints one line per figure: the median of REPEATS runs and their range.
#include <rados/librados.hpp>
#include <rbd/librbd.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

using clk = std::chrono::steady_clock;
constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t total = 1024 * MiB;

double seconds_since(clk::time_point t)
{
	return std::chrono::duration<double>(clk::now() - t).count();
}

void check(int r, const char *what)
{
	if (r < 0) {
		fprintf(stderr, "%s: %s\n", what, strerror(-r));
		exit(1);
	}
}

librados::bufferlist random_block(uint64_t size, unsigned seed)
{
	std::string s(size, '\0');
	std::mt19937_64 g(seed);
	for (size_t i = 0; i + 8 <= s.size(); i += 8) {
		uint64_t v = g();
		memcpy(&s[i], &v, 8);
	}
	librados::bufferlist bl;
	bl.append(s.data(), s.size());
	return bl;
}

// Runs n operations with at most depth in flight; start(i) issues one and
// returns its completion.
template <typename C> void pipeline(uint64_t n, int depth, const std::function<C *(uint64_t)> &start)
{
	std::deque<C *> flight;
	for (uint64_t i = 0; i < n; i++) {
		if ((int)flight.size() == depth) {
			flight.front()->wait_for_complete();
			check(flight.front()->get_return_value(), "operation");
			flight.front()->release();
			flight.pop_front();
		}
		flight.push_back(start(i));
	}
	for (auto *c : flight) {
		c->wait_for_complete();
		check(c->get_return_value(), "operation");
		c->release();
	}
}

struct figure {
	std::string name;
	std::vector<double> v;
	std::string unit;
};

void print(const figure &f)
{
	auto v = f.v;
	std::sort(v.begin(), v.end());
	printf("%-52s %9.1f %s  (range %.1f-%.1f, %zu runs)\n", f.name.c_str(), v[v.size() / 2],
	       f.unit.c_str(), v.front(), v.back(), v.size());
	fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: trn_ceph_bench CONF POOL [REPEATS]\n");
		return 2;
	}
	int repeats = argc > 3 ? atoi(argv[3]) : 3;
	librados::Rados rados;
	check(rados.init2("client.admin", "ceph", 0), "init");
	check(rados.conf_read_file(argv[1]), "conf");
	check(rados.connect(), "connect");
	librados::IoCtx io;
	check(rados.ioctx_create(argv[2], io), "pool");

	std::vector<figure> figs;
	auto fig = [&](const std::string &name, const std::string &unit) -> figure & {
		for (auto &f : figs)
			if (f.name == name)
				return f;
		figs.push_back({name, {}, unit});
		return figs.back();
	};
	const librados::bufferlist b4 = random_block(4 * MiB, 1);

	for (int rep = 0; rep < repeats; rep++) {
		// RADOS objects: the chunks of a point.
		for (uint64_t osize : {1 * MiB, 4 * MiB}) {
			for (int depth : {1, 16}) {
				uint64_t n = total / osize;
				librados::bufferlist data;
				data.substr_of(b4, 0, osize);
				std::string tag = std::to_string(osize / MiB) + " MiB objects, " +
						  std::to_string(depth) + " in flight";
				auto name = [&](uint64_t i) {
					return "bench/" + std::to_string(osize) + "/" + std::to_string(i);
				};
				auto t = clk::now();
				pipeline<librados::AioCompletion>(n, depth, [&](uint64_t i) {
					auto *c = librados::Rados::aio_create_completion();
					check(io.aio_write_full(name(i), c, data), "aio_write_full");
					return c;
				});
				fig("RADOS write, " + tag, "MiB/s")
				    .v.push_back(total / MiB / seconds_since(t));
				std::vector<librados::bufferlist> bufs(depth);
				t = clk::now();
				pipeline<librados::AioCompletion>(n, depth, [&](uint64_t i) {
					auto *c = librados::Rados::aio_create_completion();
					bufs[i % depth].clear();
					check(io.aio_read(name(i), c, &bufs[i % depth], osize, 0),
					      "aio_read");
					return c;
				});
				fig("RADOS read, " + tag, "MiB/s")
				    .v.push_back(total / MiB / seconds_since(t));
				// A chunk another machine stored already is found by a
				// stat: what a GiB of such chunks costs to look up.
				std::vector<uint64_t> sizes(depth);
				std::vector<time_t> mtimes(depth);
				t = clk::now();
				pipeline<librados::AioCompletion>(n, depth, [&](uint64_t i) {
					auto *c = librados::Rados::aio_create_completion();
					check(io.aio_stat(name(i), c, &sizes[i % depth], &mtimes[i % depth]),
					      "aio_stat");
					return c;
				});
				fig("RADOS stat of 1 GiB as " + tag, "ms")
				    .v.push_back(seconds_since(t) * 1000);
				// Prune: a quarter of the objects removed.
				t = clk::now();
				pipeline<librados::AioCompletion>(n / 4, 16, [&](uint64_t i) {
					auto *c = librados::Rados::aio_create_completion();
					check(io.aio_remove(name(i), c), "aio_remove");
					return c;
				});
				if (depth == 16)
					fig("RADOS remove 256 MiB of " + std::to_string(osize / MiB) +
						" MiB objects",
					    "ms")
					    .v.push_back(seconds_since(t) * 1000);
				pipeline<librados::AioCompletion>(n - n / 4, 16, [&](uint64_t i) {
					auto *c = librados::Rados::aio_create_completion();
					check(io.aio_remove(name(n / 4 + i), c), "aio_remove");
					return c;
				});
			}
		}

		// RBD: one image, thin, 4 MiB objects.
		librbd::RBD rbd;
		int order = 22;
		const char *img = "bench-image";
		rbd.remove(io, img);
		check(rbd.create(io, img, total, &order), "rbd create");
		{
			librbd::Image image;
			check(rbd.open(io, image, img), "rbd open");
			for (int depth : {1, 16}) {
				std::string tag = "4 MiB writes, " + std::to_string(depth) + " in flight";
				auto t = clk::now();
				pipeline<librbd::RBD::AioCompletion>(
				    total / (4 * MiB), depth, [&](uint64_t i) {
					    auto *c = new librbd::RBD::AioCompletion(nullptr, nullptr);
					    librados::bufferlist bl = b4;
					    check(image.aio_write(i * 4 * MiB, 4 * MiB, bl, c),
						  "rbd aio_write");
					    return c;
				    });
				check(image.flush(), "rbd flush");
				fig("RBD write, " + tag, "MiB/s").v.push_back(total / MiB / seconds_since(t));
				std::vector<librados::bufferlist> bufs(depth);
				t = clk::now();
				pipeline<librbd::RBD::AioCompletion>(
				    total / (4 * MiB), depth, [&](uint64_t i) {
					    auto *c = new librbd::RBD::AioCompletion(nullptr, nullptr);
					    bufs[i % depth].clear();
					    check(image.aio_read(i * 4 * MiB, 4 * MiB, bufs[i % depth], c),
						  "rbd aio_read");
					    return c;
				    });
				fig("RBD read, " + tag.replace(tag.find("writes"), 6, "reads"), "MiB/s")
				    .v.push_back(total / MiB / seconds_since(t));
			}
			// A point: a snapshot; then 256 MiB overwritten (each first
			// write of an object after the snapshot clones it), then the
			// point pruned.
			auto t = clk::now();
			check(image.snap_create("p1"), "snap_create");
			fig("RBD snapshot create", "ms").v.push_back(seconds_since(t) * 1000);
			t = clk::now();
			pipeline<librbd::RBD::AioCompletion>(64, 16, [&](uint64_t i) {
				auto *c = new librbd::RBD::AioCompletion(nullptr, nullptr);
				librados::bufferlist bl = b4;
				check(image.aio_write(i * 4 * MiB, 4 * MiB, bl, c), "rbd aio_write");
				return c;
			});
			check(image.flush(), "rbd flush");
			fig("RBD overwrite 256 MiB after a snapshot, 16 in flight", "MiB/s")
			    .v.push_back(256 / seconds_since(t));
			t = clk::now();
			check(image.snap_remove("p1"), "snap_remove");
			fig("RBD snapshot remove (call; trimming runs after)", "ms")
			    .v.push_back(seconds_since(t) * 1000);
			check(image.close(), "rbd close");
		}
		check(rbd.remove(io, img), "rbd remove");
	}
	for (auto &f : figs)
		print(f);
	io.close();
	rados.shutdown();
	return 0;
}
