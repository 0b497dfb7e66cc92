// trn_soak: sets of sector ranges, for the change-record coverage checks.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>

namespace soak
{

// Disjoint, merged half-open ranges [start, end) of sectors. Not thread safe.
class extent_set
{
      public:
	void add(uint64_t a, uint64_t b)
	{
		if (a >= b)
			return;
		auto it = m_.upper_bound(a);
		if (it != m_.begin()) {
			auto p = std::prev(it);
			if (p->second >= a) {
				if (p->second >= b)
					return;
				a = p->first;
				it = p;
			}
		}
		while (it != m_.end() && it->first <= b) {
			if (it->second > b)
				b = it->second;
			it = m_.erase(it);
		}
		m_.emplace(a, b);
	}

	// True when every sector of [a, b) is in the set; else *gap is the
	// first sector that is not.
	bool covers(uint64_t a, uint64_t b, uint64_t *gap = nullptr) const
	{
		while (a < b) {
			auto it = m_.upper_bound(a);
			if (it == m_.begin() || std::prev(it)->second <= a) {
				if (gap)
					*gap = a;
				return false;
			}
			a = std::prev(it)->second;
		}
		return true;
	}

	bool empty() const { return m_.empty(); }
	size_t size() const { return m_.size(); }
	const std::map<uint64_t, uint64_t> &ranges() const { return m_; }

      private:
	std::map<uint64_t, uint64_t> m_;
};

} // namespace soak
