// The index of a point: its chunks' digests in order, cut into pages.
//
// A page holds up to page_entries entries (33 bytes each: the digest and a
// flag byte, 1 for a chunk stored as nothing) behind the header "TRNP",
// version, count. A page is an object named by its own SHA-256
// ("index/ab/<hex>"), so a page no chunk of which changed is the very
// object the parent's index used: an incremental point stores only the
// pages it changed. The top index ("TRNT", version, chunk count, chunk
// size, page entries, page count, then the page digests) is an object of
// the same kind; a manifest names its top index's digest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "repository/chunk.h"
#include "repository/repository.h"
#include "repository/store.h"

namespace trn::repo
{

// Entries per index page (chosen by measurement: docs/repository.md).
constexpr uint32_t default_page_entries = 64;

// The store name of index object d: "index/ab/<hex>".
std::string index_name(const digest &d);
bool index_digest_of(const std::string &name, digest *out);

// Stores the pages of chunks and its top index (skipping objects already
// stored); *top is the top index's digest. *bytes_added counts what was
// written. It may sleep.
bool index_store(store &st, const std::vector<chunk_ref> &chunks, uint64_t chunk_size, uint32_t page_entries,
		 digest *top, uint64_t *bytes_added, std::string *err);

// Loads the index top names (checking every page's digest and the counts
// against chunk_count and chunk_size). *pages, when given, receives the page
// digests. *missing is set when an object is missing rather than damaged.
bool index_load(store &st, const digest &top, uint64_t chunk_count, uint64_t chunk_size,
		std::vector<chunk_ref> *chunks, std::vector<digest> *pages, std::string *err);

// The image digest of an index: SHA-256 of its chunk digests in order.
std::string image_digest_of(const std::vector<chunk_ref> &chunks);

} // namespace trn::repo
