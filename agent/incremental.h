// The incremental file: the extents of a device that changed between two
// snapshots, with their contents at the second one, to be applied to the
// image of the first.
//
// Layout, little-endian, offsets in bytes:
//
//   header (128 bytes)
//     0   8   magic "TRNINCR1"
//     8   4   version, 1
//     12  4   header size, 128
//     16  8   device size in bytes (the size of both images)
//     24  8   number of extents n
//     32  8   offset of the data, 128 + 16 * n
//     40  8   bytes of data, the sum of the extents' lengths
//     48  32  SHA-256 of the image the file applies to (the base)
//     80  32  SHA-256 of the image after it is applied (the target)
//     112 16  zero
//   extent list (16 bytes each, ascending, neither overlapping nor touching)
//     0   8   offset in the device, a multiple of 512
//     8   8   length in bytes, a multiple of 512, not 0
//   data: the contents of each extent in list order, back to back
//
// Applying writes each extent's data at its offset into a copy of the base
// image; the result is the target image byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trn
{

#define TRN_INCR_MAGIC "TRNINCR1"
#define TRN_INCR_VERSION 1
#define TRN_INCR_HEADER_SIZE 128

struct incr_extent {
	uint64_t offset;
	uint64_t length;
};

struct incr_header {
	uint64_t device_size = 0;
	std::vector<incr_extent> extents;
	uint64_t data_offset = 0;
	uint64_t data_bytes = 0;
	std::string base_sha256;   // hex
	std::string target_sha256; // hex
};

// The 128 header bytes and the extent list for h (data_offset and
// data_bytes are computed from the extents). False with *err when an
// extent breaks the rules above or a hash is not 64 hex digits.
bool incr_encode(const incr_header &h, std::string *out, std::string *err);
// Reads and checks the header and the extent list of an open file of
// file_size bytes; false with *err naming what is wrong.
bool incr_read_header(int fd, uint64_t file_size, incr_header *h, std::string *err);

// Reads the image at img_fd (h.device_size bytes) in blocks through buf
// (block bytes of user memory), lays the data of the incremental file at
// incr_fd (h as read or encoded, with data_offset) over each block, and
// gives the SHA-256 of the image and of the result. False with *err.
bool incr_hash(int img_fd, const std::string &img_name, int incr_fd, const std::string &incr_name,
	       const incr_header &h, unsigned char *buf, size_t block, std::string *base_hex,
	       std::string *target_hex, std::string *err);

// Applies the incremental file at incr_path to the image at image_path in
// place. Checks first, before any write, that the image has the device's
// size and the base's SHA-256 and that the base with the file's data laid
// over it has the target's; after applying, that the image has it. False
// with *err; a file refused by the first checks leaves the image untouched.
bool incr_apply(const std::string &incr_path, const std::string &image_path, std::string *err);

} // namespace trn
