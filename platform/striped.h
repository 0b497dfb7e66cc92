// Per-thread stripes for the platform: a striped counter and a striped
// reader-writer lock, for state that many threads change or read at once.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>  // std::shared_lock, for the readers of striped_rwlock

// This thread's number among the threads that asked, handed out in turn;
// the same on every call. Spreads threads over the stripes of a counter, a
// lock or a set of lists.
inline unsigned plat_thread_stripe()
{
	static std::atomic<unsigned> next{0};
	thread_local unsigned k = next.fetch_add(1, std::memory_order_relaxed);
	return k;
}

// A counter changed on every allocation, free or request and read only to
// compare or report: one cell per stripe of threads, each on its own cache
// line, so that threads allocating at once do not pass one line between
// them. A read adds the cells up; it is exact when nobody changes the
// counter meanwhile.
class striped_counter {
	static constexpr unsigned STRIPES = 16;
	struct alignas(64) cell {
		std::atomic<long> v{0};
	};
	cell cells_[STRIPES];

	static unsigned stripe() { return plat_thread_stripe() % STRIPES; }

public:
	void fetch_add(long d, std::memory_order o = std::memory_order_relaxed) { cells_[stripe()].v.fetch_add(d, o); }
	void fetch_sub(long d, std::memory_order o = std::memory_order_relaxed) { cells_[stripe()].v.fetch_sub(d, o); }
	long load(std::memory_order = std::memory_order_relaxed) const
	{
		long sum = 0;
		for (const auto &c : cells_)
			sum += c.v.load(std::memory_order_relaxed);
		return sum;
	}
	void store(long v)
	{
		for (auto &c : cells_)
			c.v.store(0, std::memory_order_relaxed);
		cells_[0].v.store(v, std::memory_order_relaxed);
	}
};

// A reader-writer lock for state that many threads read at once and few
// change: one mutex per stripe of threads, each on its own cache line.
// A reader takes its stripe's mutex only, so readers on different threads
// never meet; a writer takes them all, in order. Usable with
// std::lock_guard (writers) and std::shared_lock (readers).
class striped_rwlock {
	static constexpr unsigned STRIPES = 16;
	struct alignas(64) stripe {
		std::mutex m;
	};
	stripe stripes_[STRIPES];

	// This thread's stripe, the same on every call.
	std::mutex &mine() { return stripes_[plat_thread_stripe() % STRIPES].m; }

public:
	void lock()
	{
		for (auto &st : stripes_)
			st.m.lock();
	}
	void unlock()
	{
		for (unsigned i = STRIPES; i-- > 0;)
			stripes_[i].m.unlock();
	}
	void lock_shared() { mine().lock(); }
	void unlock_shared() { mine().unlock(); }
};
