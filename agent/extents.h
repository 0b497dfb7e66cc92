// A set of changed extents of a device, in 512-byte sectors, kept merged:
// overlapping and touching extents become one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace trn
{

struct extent {
	uint64_t start; // first sector
	uint64_t count; // sectors
};

class extent_set
{
      public:
	// Adds [start, start + count); an empty extent adds nothing.
	void add(uint64_t start, uint64_t count);
	void add(const extent_set &other);
	void clear() { m_.clear(); }
	bool empty() const { return m_.empty(); }
	// Number of merged extents and the sectors they cover.
	size_t size() const { return m_.size(); }
	uint64_t sectors() const;
	// The extents in order, each widened to whole units of `align` sectors
	// (a power of two) and cut at `limit` sectors (the device's end);
	// extents that meet after widening are joined.
	std::vector<extent> aligned(uint64_t align, uint64_t limit) const;

      private:
	std::map<uint64_t, uint64_t> m_; // start -> end (exclusive)
};

} // namespace trn
