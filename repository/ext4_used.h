// The blocks an ext2/3/4 file system of a device image marks in use, as the
// chunks of a repository that hold them: a full or resync point reads only
// those chunks, and stores the others as nothing.
//
// The image is read through a callback (a snapshot device in-process, or its
// FUSE file under trnd), opened read-only by libext2fs: nothing is written,
// no journal is replayed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace trn::repo
{

// Reads len bytes at off of the image into buf; false on any failure
// (including a read past the image's end). Called from the caller's thread.
using image_read_fn = std::function<bool(uint64_t off, void *buf, size_t len)>;

struct ext4_usage {
	// One entry per chunk of the image (ceil(image size / chunk size)):
	// true when the chunk holds any byte of a block in use, of the space
	// before the file system's first data block, or of the device past the
	// file system's end.
	std::vector<bool> chunks;
	uint64_t used_chunks = 0;
	uint32_t block_size = 0; // the file system's block size
	uint64_t fs_bytes = 0;	 // blocks_count * block_size
	uint64_t used_bytes = 0; // bytes of blocks in use, plus the device past the file system
	std::string kind;	 // "ext2", "ext3" or "ext4", for messages
};

// Maps the blocks in use of the file system on the image (image_size bytes)
// onto chunks of chunk_size bytes (a power of two, at least 512). False with
// *why when the image holds no ext2/3/4 file system libext2fs can read
// whole: no magic, an unknown incompatible feature, a checksum or read error,
// a file system larger than the device, or a journal that needs recovery
// (its replay would allocate blocks the bitmaps still mark free). The
// caller then reads the device whole. It may sleep (reads the image).
bool ext4_used_chunks(const image_read_fn &read, uint64_t image_size, uint64_t chunk_size, ext4_usage *out,
		      std::string *why);

} // namespace trn::repo
