// A set of changed extents.
#include "agent/extents.h"

#include <iterator>

namespace trn
{

void extent_set::add(uint64_t start, uint64_t count)
{
	// An empty run must not reach the map, where it would be stored as an extent with no sectors.
	if (!count)
		return;
	// A run whose end would wrap is cut at UINT64_MAX, so end stays above start.
	uint64_t end = start + count < start ? UINT64_MAX : start + count;
	// Only the extent before this position can cover or touch start. With [10, 20) stored, add(20,
	// 5) finds it, erases it and stores [10, 25).
	auto it = m_.upper_bound(start);
	if (it != m_.begin()) {
		auto prev = std::prev(it);
		if (prev->second >= start) {
			start = prev->first;
			if (prev->second > end)
				end = prev->second;
			it = m_.erase(prev);
		}
	}
	while (it != m_.end() && it->first <= end) {
		if (it->second > end)
			end = it->second;
		it = m_.erase(it);
	}
	m_.emplace(start, end);
}

void extent_set::add(const extent_set &other)
{
	for (const auto &e : other.m_)
		add(e.first, e.second - e.first);
}

uint64_t extent_set::sectors() const
{
	uint64_t n = 0;
	for (const auto &e : m_)
		n += e.second - e.first;
	return n;
}

std::vector<extent> extent_set::aligned(uint64_t align, uint64_t limit) const
{
	std::vector<extent> out;
	for (const auto &e : m_) {
		uint64_t s = e.first & ~(align - 1);
		uint64_t t =
		    e.second + align - 1 < e.second ? UINT64_MAX : (e.second + align - 1) & ~(align - 1);
		if (t > limit)
			t = limit;
		if (s >= t)
			continue;
		// Rounding can make separate extents meet: with align 8, [1, 2) and [9, 10) become [0, 8)
		// and [8, 16), joined as [0, 16).
		if (!out.empty() && out.back().start + out.back().count >= s) {
			uint64_t end = out.back().start + out.back().count;
			if (t > end)
				out.back().count = t - out.back().start;
		} else {
			out.push_back({s, t - s});
		}
	}
	return out;
}

} // namespace trn
