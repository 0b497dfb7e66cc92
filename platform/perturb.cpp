// Schedule perturbation (perturb.h).
//
// plat_perturb_start writes the configuration words, bumps the generation
// and then sets plat_perturb_on. Each thread keeps its random stream in a
// thread-local record tagged with the generation it was seeded for, so a
// point of a running start touches no shared word but its counter stripe.
// Perturbations sleep the host thread (nanosleep) and never the platform's
// task: points sit under spin locks and in completion context.
#include "platform/perturb.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "platform/sched.h"
#include "platform/sched_internal.h"

int plat_perturb_on;

namespace
{

// Written by start while no point uses them (relaxed words, so a late point
// of a thread that missed the start is no data race).
struct perturb_words {
	std::atomic<u64> seed{0};
	std::atomic<unsigned> rate_ppm{0};
	std::atomic<unsigned> max_sleep_us{0};
	std::atomic<unsigned> complete_delay_us{0};
	std::atomic<unsigned> complete_window{0};
	std::atomic<u64> base_order{0}; // task order at start: counted from here
	std::atomic<u64> gen{0};	// bumped by every start, after the words above
} words;

// Counters, one stripe per group of threads, each on its own cache line.
constexpr unsigned STRIPES = 64;
struct alignas(64) perturb_stripe {
	std::atomic<long> hits[PERTURB_NKINDS];
	std::atomic<long> perturbed[PERTURB_NKINDS];
};
perturb_stripe stripes[STRIPES];

constexpr u64 DIGEST_INIT = 0xcbf29ce484222325ULL;
constexpr u64 DIGEST_MUL = 0x100000001b3ULL;

// The calling thread's stream. Plain data: usable until the thread's last
// instruction, destructors included.
struct perturb_stream {
	u64 gen;   // generation seeded for (0: never)
	bool task; // seeded from a task's order (else the thread had none yet)
	bool busy; // inside a point: points reached from it pass
	unsigned stripe;
	u64 state;
	u64 digest;
	long points;
};
thread_local perturb_stream tl;

std::atomic<u64> taskless_threads{0};

u64 mix(u64 z)
{
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

// splitmix64: one draw from the stream.
u64 draw(perturb_stream *s)
{
	return mix(s->state += 0x9e3779b97f4a7c15ULL);
}

bool on(void)
{
	return __atomic_load_n(&plat_perturb_on, __ATOMIC_ACQUIRE);
}

void seed(perturb_stream *s, u64 gen, u64 order, bool task)
{
	u64 seed = words.seed.load(std::memory_order_relaxed);
	s->gen = gen;
	s->task = task;
	s->stripe = (unsigned)(order % STRIPES);
	// Each task's stream starts at a point of the generator's cycle that
	// depends on both the seed and the order, so streams do not overlap as
	// shifted copies of one another.
	s->state = mix(seed ^ mix(order + 0x632be59bd9b4e019ULL));
	s->digest = DIGEST_INIT;
	s->points = 0;
}

// The calling thread's stream, seeded for the running start. A thread
// without a task yet (its first platform call may be this point) gets a
// stream of its own and is seeded again once it has a task.
perturb_stream *stream(void)
{
	u64 gen = words.gen.load(std::memory_order_acquire);
	perturb_stream *s = &tl;
	if (likely(s->gen == gen && s->task))
		return s;
	struct task_struct *t = plat_current_if_any();
	if (t)
		seed(s, gen, plat_task_order(t) - words.base_order.load(std::memory_order_relaxed), true);
	else if (s->gen != gen)
		seed(s, gen, ~taskless_threads.fetch_add(1, std::memory_order_relaxed), false);
	return s;
}

void host_sleep_us(u64 us)
{
	struct timespec ts;
	ts.tv_sec = (time_t)(us / 1000000);
	ts.tv_nsec = (long)(us % 1000000) * 1000;
	while (nanosleep(&ts, &ts) == -1 && errno == EINTR)
		;
}

} // namespace

void plat_perturb_start(const struct plat_perturb_config *cfg)
{
	__atomic_store_n(&plat_perturb_on, 0, __ATOMIC_RELEASE);
	words.seed.store(cfg->seed, std::memory_order_relaxed);
	words.rate_ppm.store(cfg->rate_ppm > 1000000 ? 1000000 : cfg->rate_ppm, std::memory_order_relaxed);
	words.max_sleep_us.store(cfg->max_sleep_us, std::memory_order_relaxed);
	words.complete_delay_us.store(cfg->complete_delay_us, std::memory_order_relaxed);
	words.complete_window.store(cfg->complete_window > PERTURB_MAX_WINDOW ? PERTURB_MAX_WINDOW
									      : cfg->complete_window,
				    std::memory_order_relaxed);
	words.base_order.store(plat_next_task_order(), std::memory_order_relaxed);
	for (perturb_stripe &st : stripes) {
		for (int k = 0; k < PERTURB_NKINDS; k++) {
			st.hits[k].store(0, std::memory_order_relaxed);
			st.perturbed[k].store(0, std::memory_order_relaxed);
		}
	}
	words.gen.fetch_add(1, std::memory_order_release);
	__atomic_store_n(&plat_perturb_on, 1, __ATOMIC_RELEASE);
}

void plat_perturb_stop(void)
{
	__atomic_store_n(&plat_perturb_on, 0, __ATOMIC_RELEASE);
}

bool plat_perturb_enabled(void)
{
	return on();
}

void plat_perturb_point_slow(enum plat_perturb_kind kind)
{
	perturb_stream *s = &tl;
	if (s->busy || (unsigned)kind >= PERTURB_NKINDS)
		return;
	s->busy = true;
	s = stream();
	perturb_stripe &st = stripes[s->stripe];
	u64 x = draw(s);
	u64 code = 0; // 0 nothing, 1 a yield, 1 + n a sleep of n microseconds
	if ((x >> 32) % 1000000 < words.rate_ppm.load(std::memory_order_relaxed)) {
		unsigned max = words.max_sleep_us.load(std::memory_order_relaxed);
		if ((x & 1) || !max)
			code = 1;
		else
			code = 2 + draw(s) % max;
	}
	s->points++;
	s->digest = (s->digest ^ code) * DIGEST_MUL;
	// Counted before the perturbation, so a reader that waited for the
	// point sees it.
	st.hits[kind].fetch_add(1, std::memory_order_relaxed);
	if (code)
		st.perturbed[kind].fetch_add(1, std::memory_order_relaxed);
	if (code == 1)
		sched_yield();
	else if (code > 1)
		host_sleep_us(code - 1);
	s->busy = false;
}

void plat_perturb_stats(long hits[PERTURB_NKINDS], long perturbed[PERTURB_NKINDS])
{
	for (int k = 0; k < PERTURB_NKINDS; k++) {
		long h = 0, p = 0;
		for (const perturb_stripe &st : stripes) {
			h += st.hits[k].load(std::memory_order_relaxed);
			p += st.perturbed[k].load(std::memory_order_relaxed);
		}
		hits[k] = h;
		perturbed[k] = p;
	}
}

uint64_t plat_perturb_task_digest(long *points)
{
	bool current = tl.gen && tl.gen == words.gen.load(std::memory_order_acquire);
	if (points)
		*points = current ? tl.points : 0;
	return current ? tl.digest : DIGEST_INIT;
}

unsigned plat_perturb_complete_window(void)
{
	if (!on())
		return 1;
	unsigned w = words.complete_window.load(std::memory_order_relaxed);
	return w > 1 ? w : 1;
}

unsigned plat_perturb_pick(unsigned n)
{
	if (!on() || n <= 1 || tl.busy)
		return 0;
	tl.busy = true;
	unsigned i = (unsigned)(draw(stream()) % n);
	tl.busy = false;
	return i;
}

void plat_perturb_complete_delay(void)
{
	if (!on() || tl.busy)
		return;
	unsigned max = words.complete_delay_us.load(std::memory_order_relaxed);
	if (!max)
		return;
	tl.busy = true;
	u64 us = draw(stream()) % ((u64)max + 1);
	tl.busy = false;
	if (us)
		host_sleep_us(us);
}
