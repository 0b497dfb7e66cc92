// The repository over a store: what repository.cpp, restore.cpp,
// verify.cpp and prune.cpp share.
#pragma once

#include <memory>
#include <string>

#include "repository/catalog.h"
#include "repository/chunk.h"
#include "repository/repository.h"
#include "repository/store.h"

namespace trn::repo
{

class repo_impl : public repository
{
      public:
	repo_impl(std::unique_ptr<store> st, uint64_t chunk_size, uint32_t page_entries,
		  const open_options &opt);

	store &backend() override { return *st_; }
	uint64_t chunk_size() const override { return chunk_size_; }
	bool points(const std::string &device, std::vector<point_info> *out, std::string *err) override;
	bool resolve(const std::string &spec, point_info *out, std::string *err) override;
	bool latest(const std::string &device, point_info *out, bool *found, std::string *err) override;
	std::unique_ptr<point_writer> begin(const std::string &device, uint64_t size,
					    const point_info *parent, std::string *err) override;
	std::unique_ptr<point_reader> open_point(const point_info &p, std::string *err) override;
	bool restore(const point_info &p, const std::string &path,
		     const std::function<void(uint64_t, uint64_t)> &progress, std::string *err) override;
	bool verify(const std::vector<std::string> &ids, verify_report *rep, std::string *err) override;
	bool prune(const prune_policy &pol, prune_report *rep, std::string *err) override;

	uint32_t page_entries() const { return page_entries_; }
	// The owner line of this process's locks, naming what it does.
	std::string owner(const std::string &what) const;
	// Takes the repository lock in mode, waiting wait_ms. Null with *err
	// naming the holder.
	std::unique_ptr<store_lock> repo_lock(lock_mode mode, int wait_ms, const std::string &what,
					      std::string *err);

	// Takes the repository lock, then loads every manifest (catalog.h).
	// Null with *err.
	std::unique_ptr<store_lock> locked_catalog(lock_mode mode, int wait_ms, const std::string &what,
						   std::vector<point_info> *all,
						   std::vector<bad_manifest> *bad, std::string *err);

      private:
	std::unique_ptr<store> st_;
	uint64_t chunk_size_;
	uint32_t page_entries_;
	open_options opt_;
};

// The byte length of chunk i of an image of size bytes.
inline size_t chunk_len(uint64_t size, uint64_t chunk_size, uint64_t i)
{
	return (size_t)std::min<uint64_t>(chunk_size, size - i * chunk_size);
}

// Reads chunk c (len bytes) into *raw and checks it. *why says what is
// wrong ("missing", "damaged: ...", "wrong digest ...", or a read failure);
// *broken is false for a failure to read that says nothing of the chunk.
// An empty chunk reads as zeros without any read. It may sleep.
bool chunk_fetch(store &st, const chunk_ref &c, size_t len, std::string *raw, std::string *why, bool *broken);

} // namespace trn::repo
