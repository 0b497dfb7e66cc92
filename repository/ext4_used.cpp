// The blocks in use of an ext2/3/4 image, read through libext2fs over an I/O
// manager of our own whose reads go to the caller's callback.
#include "repository/ext4_used.h"

extern "C" {
#include <et/com_err.h>
}
#include <ext2fs/ext2fs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace trn::repo
{

namespace
{

// What a channel reads from: set by ext4_used_chunks around its open, taken
// by the channel at its open (libext2fs opens the one channel from inside
// ext2fs_open2, in the caller's thread).
struct image_src {
	const image_read_fn *read;
	uint64_t size;
	uint64_t bytes_read = 0;
	std::string failed; // the first read that failed, for the reason
};
thread_local image_src *opening;

errcode_t img_open(const char *name, int flags, io_channel *channel);

errcode_t img_close(io_channel ch)
{
	if (--ch->refcount > 0)
		return 0;
	free(ch->name);
	free(ch);
	return 0;
}

errcode_t img_set_blksize(io_channel ch, int blksize)
{
	ch->block_size = blksize;
	return 0;
}

errcode_t img_read_blk64(io_channel ch, unsigned long long block, int count, void *data)
{
	image_src *src = (image_src *)ch->private_data;
	// A negative count is a byte count (the superblock's read).
	uint64_t len = count < 0 ? (uint64_t) - (int64_t)count : (uint64_t)count * (uint64_t)ch->block_size;
	uint64_t off = block * (uint64_t)ch->block_size;
	if (off > src->size || len > src->size - off) {
		if (src->failed.empty())
			src->failed = "a read at byte " + std::to_string(off) + " past the device's end";
		return EXT2_ET_SHORT_READ;
	}
	if (!(*src->read)(off, data, (size_t)len)) {
		if (src->failed.empty())
			src->failed = "the read of " + std::to_string(len) + " bytes at byte " +
				      std::to_string(off) + " failed";
		return EIO;
	}
	src->bytes_read += len;
	return 0;
}

errcode_t img_read_blk(io_channel ch, unsigned long block, int count, void *data)
{
	return img_read_blk64(ch, block, count, data);
}

// Nothing is ever written through this manager.
errcode_t img_write_blk64(io_channel, unsigned long long, int, const void *)
{
	return EROFS;
}
errcode_t img_write_blk(io_channel, unsigned long, int, const void *)
{
	return EROFS;
}
errcode_t img_write_byte(io_channel, unsigned long, int, const void *)
{
	return EROFS;
}
errcode_t img_flush(io_channel)
{
	return 0;
}
errcode_t img_set_option(io_channel, const char *, const char *)
{
	return EXT2_ET_INVALID_ARGUMENT;
}

struct struct_io_manager img_manager = {
    .magic = EXT2_ET_MAGIC_IO_MANAGER,
    .name = "trn image reader",
    .open = img_open,
    .close = img_close,
    .set_blksize = img_set_blksize,
    .read_blk = img_read_blk,
    .write_blk = img_write_blk,
    .flush = img_flush,
    .write_byte = img_write_byte,
    .set_option = img_set_option,
    .get_stats = nullptr,
    .read_blk64 = img_read_blk64,
    .write_blk64 = img_write_blk64,
    .discard = nullptr,
    .cache_readahead = nullptr,
    .zeroout = nullptr,
    .reserved = {},
};

errcode_t img_open(const char *name, int flags, io_channel *channel)
{
	if (!opening)
		return EXT2_ET_BAD_DEVICE_NAME;
	if (flags & IO_FLAG_RW)
		return EROFS;
	io_channel ch = (io_channel)calloc(1, sizeof(*ch));
	if (!ch)
		return EXT2_ET_NO_MEMORY;
	ch->name = strdup(name);
	if (!ch->name) {
		free(ch);
		return EXT2_ET_NO_MEMORY;
	}
	ch->magic = EXT2_ET_MAGIC_IO_CHANNEL;
	ch->manager = &img_manager;
	ch->block_size = 1024;
	ch->refcount = 1;
	ch->private_data = opening;
	*channel = ch;
	return 0;
}

std::string kind_of(const struct ext2_super_block *sb)
{
	const uint32_t ext4_incompat = EXT3_FEATURE_INCOMPAT_EXTENTS | EXT4_FEATURE_INCOMPAT_64BIT |
				       EXT4_FEATURE_INCOMPAT_FLEX_BG | EXT4_FEATURE_INCOMPAT_MMP |
				       EXT4_FEATURE_INCOMPAT_INLINE_DATA;
	const uint32_t ext4_ro = EXT4_FEATURE_RO_COMPAT_HUGE_FILE | EXT4_FEATURE_RO_COMPAT_GDT_CSUM |
				 EXT4_FEATURE_RO_COMPAT_DIR_NLINK | EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE |
				 EXT4_FEATURE_RO_COMPAT_METADATA_CSUM | EXT4_FEATURE_RO_COMPAT_BIGALLOC;
	if ((sb->s_feature_incompat & ext4_incompat) || (sb->s_feature_ro_compat & ext4_ro))
		return "ext4";
	if (sb->s_feature_compat & EXT3_FEATURE_COMPAT_HAS_JOURNAL)
		return "ext3";
	return "ext2";
}

// Marks the chunks that hold any of the bytes [from, to).
void mark(ext4_usage *u, uint64_t chunk_size, uint64_t from, uint64_t to)
{
	if (from >= to)
		return;
	for (uint64_t c = from / chunk_size, last = (to - 1) / chunk_size; c <= last; c++)
		if (!u->chunks[c]) {
			u->chunks[c] = true;
			u->used_chunks++;
		}
}

std::string reason(errcode_t e, const image_src &src, const char *what)
{
	std::string r = std::string(what) + ": " + error_message(e);
	if (!src.failed.empty())
		r += " (" + src.failed + ")";
	return r;
}

} // namespace

bool ext4_used_chunks(const image_read_fn &read, uint64_t image_size, uint64_t chunk_size, ext4_usage *out,
		      std::string *why)
{
	if (chunk_size < 512 || (chunk_size & (chunk_size - 1))) {
		*why =
		    "the chunk size " + std::to_string(chunk_size) + " is not a power of two of 512 or more";
		return false;
	}
	if (!image_size) {
		*why = "the device is empty";
		return false;
	}
	initialize_ext2_error_table();

	image_src src{&read, image_size};
	ext2_filsys fs = nullptr;
	opening = &src;
	// Read-only (no EXT2_FLAG_RW): libext2fs writes nothing and replays no
	// journal. Checksums are checked: a bitmap that fails its checksum could
	// call blocks in use free.
	errcode_t e = ext2fs_open2("trn-image", nullptr, EXT2_FLAG_64BITS, 0, 0, &img_manager, &fs);
	opening = nullptr;
	if (e) {
		*why = reason(e, src, "no ext2/3/4 file system libext2fs can open");
		return false;
	}
	ext4_usage u;
	struct ext2_super_block *sb = fs->super;
	u.kind = kind_of(sb);
	u.block_size = (uint32_t)fs->blocksize;
	const uint64_t blocks = ext2fs_blocks_count(sb);
	u.fs_bytes = blocks * u.block_size;
	bool ok = false;
	if (sb->s_feature_incompat & EXT3_FEATURE_INCOMPAT_RECOVER) {
		*why = "its journal needs recovery: the replay would use blocks its bitmaps still mark free";
	} else if (u.fs_bytes > image_size) {
		*why = "the file system (" + std::to_string(u.fs_bytes) +
		       " bytes) is larger than the device (" + std::to_string(image_size) + " bytes)";
	} else if ((e = ext2fs_read_block_bitmap(fs))) {
		*why = reason(e, src, "its block bitmaps cannot be read");
	} else {
		const uint64_t bs = u.block_size;
		u.chunks.assign((size_t)((image_size + chunk_size - 1) / chunk_size), false);
		// The boot block before the first data block (1 KiB blocks), and
		// the device past the file system's end.
		const uint64_t first = sb->s_first_data_block;
		mark(&u, chunk_size, 0, first * bs);
		mark(&u, chunk_size, u.fs_bytes, image_size);
		u.used_bytes = first * bs + (image_size - u.fs_bytes);
		// Runs of blocks in use: the first set bit, then the first clear one.
		const blk64_t last = blocks - 1;
		blk64_t at = first;
		while (at <= last) {
			blk64_t s, z;
			if (ext2fs_find_first_set_block_bitmap2(fs->block_map, at, last, &s))
				break;
			if (ext2fs_find_first_zero_block_bitmap2(fs->block_map, s, last, &z))
				z = last + 1;
			mark(&u, chunk_size, s * bs, z * bs);
			u.used_bytes += (z - s) * bs;
			at = z;
		}
		ok = true;
	}
	ext2fs_close_free(&fs);
	if (ok)
		*out = std::move(u);
	return ok;
}

} // namespace trn::repo
