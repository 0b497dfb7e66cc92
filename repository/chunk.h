// Chunk objects and digests: how one chunk of an image is named and stored.
//
// A chunk object is a 16-byte header (magic "TRNC", codec, reserved bytes,
// the raw length, little endian) and the payload: the raw bytes, or their
// zstd frame when that is smaller. The object's name is its raw bytes'
// SHA-256, so a reader checks what it decoded against the name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trn::repo
{

struct digest {
	uint8_t b[32];
	bool operator==(const digest &o) const;
	bool operator<(const digest &o) const;
};

// SHA-256 of len bytes. Does not sleep.
digest sha256(const void *data, size_t len);
std::string to_hex(const uint8_t *b, size_t n);
std::string to_hex(const digest &d);
// False when s is not 64 hex digits.
bool from_hex(const std::string &s, digest *out);

// The digest of len zero bytes (what an empty chunk reads as); cached for
// the few lengths a repository uses. Thread-safe.
digest zero_digest(size_t len);
// Whether all len bytes are zero.
bool all_zero(const void *data, size_t len);

// The store name of chunk d: "chunks/ab/<hex>".
std::string chunk_name(const digest &d);
// The digest a chunk name names; false when name is not one.
bool chunk_digest_of(const std::string &name, digest *out);

// zstd level chunks are compressed at (chosen by measurement: see
// docs/repository.md).
constexpr int chunk_zstd_level = 1;

// The object of raw chunk bytes: compressed when that saves at least 1/32 of
// them, raw otherwise.
std::string chunk_encode(const void *raw, size_t len);
// Decodes object obj of chunk d into *raw, checking its header, its length
// (expect_len, or any when 0) and its digest. False with *why ("damaged: ...",
// "wrong digest ...").
bool chunk_decode(const std::string &obj, const digest &d, size_t expect_len, std::string *raw,
		  std::string *why);

} // namespace trn::repo
