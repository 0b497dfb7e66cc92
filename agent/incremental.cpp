// The incremental file.
#include "agent/incremental.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/sha256.h"
#include "agent/ufile.h"
#include "platform/syscalls.h"

namespace trn
{

namespace
{

// Stores the low byte first by shifting, so the file layout does not depend on the host's byte
// order and p needs no alignment. A value of 160 becomes a0 followed by seven zero bytes.
void put64(unsigned char *p, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		p[i] = (unsigned char)(v >> (8 * i));
}

void put32(unsigned char *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (unsigned char)(v >> (8 * i));
}

// The inverse of put64: starts at the highest byte, p[7], and shifts it up as lower ones are
// added, again whatever the host's byte order.
uint64_t get64(const unsigned char *p)
{
	uint64_t v = 0;
	for (int i = 7; i >= 0; i--)
		v = (v << 8) | p[i];
	return v;
}

uint32_t get32(const unsigned char *p)
{
	uint32_t v = 0;
	for (int i = 3; i >= 0; i--)
		v = (v << 8) | p[i];
	return v;
}

int hexval(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Takes exactly 64 digits in either case. On a bad digit out may already be partly filled, so
// callers must drop it when this returns false.
bool hex_to_bin(const std::string &hex, unsigned char *out)
{
	if (hex.size() != 64)
		return false;
	for (int i = 0; i < 32; i++) {
		int a = hexval(hex[2 * i]), b = hexval(hex[2 * i + 1]);
		if (a < 0 || b < 0)
			return false;
		// The first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
		out[i] = (unsigned char)(a << 4 | b);
	}
	return true;
}

// Gives lower-case digits only. incr_apply compares hashes as strings, so the spelling matters,
// not just the value.
std::string bin_to_hex(const unsigned char *in)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (int i = 0; i < 32; i++) {
		s += digits[in[i] >> 4];
		s += digits[in[i] & 15];
	}
	return s;
}

// Checks the extent rules against the device size.
bool check_extents(const std::vector<incr_extent> &ex, uint64_t device_size, std::string *err)
{
	// Exclusive end of the previous extent.
	uint64_t end = 0;
	for (size_t i = 0; i < ex.size(); i++) {
		const incr_extent &e = ex[i];
		if (!e.length || e.offset % 512 || e.length % 512) {
			*err = "extent " + std::to_string(i) + " is not a non-empty run of whole sectors";
			return false;
		}
		// Testing the offset first keeps the subtraction from wrapping, and subtracting avoids an
		// offset + length that could overflow. On a device of 4096 bytes, offset 3584 leaves 512,
		// so a length of 1024 is refused.
		if (e.offset > device_size || e.length > device_size - e.offset) {
			*err = "extent " + std::to_string(i) + " lies past the device's end";
			return false;
		}
		// Equality is refused too: after an extent covering 0 to 1024, the next may start at 1536
		// but not at 1024. The test of i lets the first extent start at 0.
		if (i && e.offset <= end) {
			*err = "extent " + std::to_string(i) +
			       " is out of order or overlaps or touches the one before";
			return false;
		}
		end = e.offset + e.length;
	}
	return true;
}

} // namespace

// Builds everything in a local buffer and moves it to *out only at the end, so a failure leaves
// *out as it was.
bool incr_encode(const incr_header &h, std::string *out, std::string *err)
{
	if (!check_extents(h.extents, h.device_size, err))
		return false;
	// The zero fill also supplies the header's unused tail, bytes 112 to 127. Two extents give 128
	// + 32 = 160 bytes.
	std::string buf(TRN_INCR_HEADER_SIZE + 16 * h.extents.size(), '\0');
	unsigned char *p = reinterpret_cast<unsigned char *>(buf.data());
	// Cannot overflow: the extents were just checked to be disjoint and inside the device.
	uint64_t data = 0;
	for (const auto &e : h.extents)
		data += e.length;
	memcpy(p, TRN_INCR_MAGIC, 8);
	put32(p + 8, TRN_INCR_VERSION);
	put32(p + 12, TRN_INCR_HEADER_SIZE);
	put64(p + 16, h.device_size);
	put64(p + 24, h.extents.size());
	// The data follows the list directly, so the size of this buffer is the data's offset.
	put64(p + 32, buf.size());
	put64(p + 40, data);
	if (!hex_to_bin(h.base_sha256, p + 48) || !hex_to_bin(h.target_sha256, p + 80)) {
		*err = "a SHA-256 of the incremental header is not 64 hex digits";
		return false;
	}
	for (size_t i = 0; i < h.extents.size(); i++) {
		put64(p + TRN_INCR_HEADER_SIZE + 16 * i, h.extents[i].offset);
		put64(p + TRN_INCR_HEADER_SIZE + 16 * i + 8, h.extents[i].length);
	}
	*out = std::move(buf);
	return true;
}

// Fills *h as it goes, so its contents count only when this returns true.
bool incr_read_header(int fd, uint64_t file_size, incr_header *h, std::string *err)
{
	user_buffer hb(TRN_INCR_HEADER_SIZE);
	if (!hb) {
		*err = "out of user memory";
		return false;
	}
	if (file_size < TRN_INCR_HEADER_SIZE) {
		*err = "not an incremental file: shorter than its header";
		return false;
	}
	if (!pread_all(fd, hb.data(), TRN_INCR_HEADER_SIZE, 0, "the incremental header", err))
		return false;
	const unsigned char *p = hb.data();
	if (memcmp(p, TRN_INCR_MAGIC, 8) != 0) {
		*err = "not an incremental file: wrong magic";
		return false;
	}
	if (get32(p + 8) != TRN_INCR_VERSION || get32(p + 12) != TRN_INCR_HEADER_SIZE) {
		*err = "incremental file of version " + std::to_string(get32(p + 8)) + " is not supported";
		return false;
	}
	h->device_size = get64(p + 16);
	uint64_t n = get64(p + 24);
	h->data_offset = get64(p + 32);
	h->data_bytes = get64(p + 40);
	h->base_sha256 = bin_to_hex(p + 48);
	h->target_sha256 = bin_to_hex(p + 80);
	// The order of these tests matters. Bounding n by division keeps 16 * n from wrapping and
	// limits the list buffer to the file's size; the offset test then ensures the last subtraction
	// cannot go below zero. With 2 extents and 4096 data bytes, the file must have 4256 bytes.
	if (n > (file_size - TRN_INCR_HEADER_SIZE) / 16 || h->data_offset != TRN_INCR_HEADER_SIZE + 16 * n ||
	    h->data_bytes != file_size - h->data_offset) {
		*err = "incremental file is damaged: its sizes do not add up";
		return false;
	}
	h->extents.clear();
	if (n) {
		user_buffer lb(16 * n);
		if (!lb) {
			*err = "out of user memory";
			return false;
		}
		if (!pread_all(fd, lb.data(), 16 * n, TRN_INCR_HEADER_SIZE, "the extent list", err))
			return false;
		uint64_t sum = 0;
		for (uint64_t i = 0; i < n; i++) {
			incr_extent e{get64(lb.data() + 16 * i), get64(lb.data() + 16 * i + 8)};
			h->extents.push_back(e);
			// The lengths are still unchecked here, but a sum that wrapped cannot get through:
			// check_extents below accepts only disjoint extents inside the device.
			sum += e.length;
		}
		if (sum != h->data_bytes) {
			*err = "incremental file is damaged: the extents do not match its data";
			return false;
		}
	}
	return check_extents(h->extents, h->device_size, err);
}

// Computes both hashes in one pass over the image. The extents must be sorted and disjoint, as
// check_extents ensures, because x only moves forward.
bool incr_hash(int img_fd, const std::string &img_name, int incr_fd, const std::string &incr_name,
	       const incr_header &h, unsigned char *buf, size_t block, std::string *base_hex,
	       std::string *target_hex, std::string *err)
{
	sha256 base, target;
	size_t x = 0;			// first extent that may overlap the block
	uint64_t xdata = h.data_offset; // data offset of extent x
	for (uint64_t off = 0; off < h.device_size; off += block) {
		size_t n = (size_t)std::min<uint64_t>(block, h.device_size - off);
		if (!pread_all(img_fd, buf, n, off, img_name, err))
			return false;
		// Must come before the overlay, which overwrites the same buffer.
		base.update(buf, n);
		// Drops extents that end at or before this block. One that reaches into the block stays,
		// even if an earlier block already used part of it.
		while (x < h.extents.size() && h.extents[x].offset + h.extents[x].length <= off) {
			xdata += h.extents[x].length;
			x++;
		}
		// A separate cursor, since xdata must keep pointing at extent x for the next block.
		uint64_t d = xdata;
		for (size_t k = x; k < h.extents.size() && h.extents[k].offset < off + n; k++) {
			const incr_extent &e = h.extents[k];
			// The part of the extent inside this block. With 1 MiB blocks, an extent at 1044480 of
			// 8192 bytes gives 4096 bytes at the end of the first block, then 4096 at the start of
			// the second, read from d + 4096.
			uint64_t s = std::max(off, e.offset), t = std::min(off + n, e.offset + e.length);
			if (!pread_all(incr_fd, buf + (s - off), t - s, d + (s - e.offset), incr_name, err))
				return false;
			d += e.length;
		}
		target.update(buf, n);
	}
	*base_hex = base.hex();
	*target_hex = target.hex();
	return true;
}

bool incr_apply(const std::string &incr_path, const std::string &image_path, std::string *err)
{
	ufd in(sys_open(incr_path.c_str(), O_RDONLY));
	if (!in.ok()) {
		*err = "cannot open " + incr_path + ": " + strerror(errno);
		return false;
	}
	long long isize = sys_fsize(in.get());
	incr_header h;
	// The size is tested before the cast, which would turn a negative one into a huge file size.
	if (isize < 0 || !incr_read_header(in.get(), (uint64_t)isize, &h, err)) {
		if (isize < 0)
			*err = "cannot size " + incr_path + ": " + strerror(errno);
		*err = incr_path + ": " + *err;
		return false;
	}
	ufd img(sys_open(image_path.c_str(), O_RDWR));
	if (!img.ok()) {
		*err = "cannot open " + image_path + ": " + strerror(errno);
		return false;
	}
	long long size = sys_fsize(img.get());
	if (size < 0 || (uint64_t)size != h.device_size) {
		*err = image_path + " holds " + std::to_string(size) +
		       " bytes, the incremental file is for " + std::to_string(h.device_size);
		return false;
	}
	const size_t block = 1 << 20;
	user_buffer buf(block);
	if (!buf) {
		*err = "out of user memory";
		return false;
	}
	// Before the first write: the image must be the base, and the base with
	// the file's extents laid over it must be the target, so a damaged file
	// is refused while the image is still as it was.
	{
		std::string base, target;
		if (!incr_hash(img.get(), image_path, in.get(), incr_path, h, buf.data(), block, &base,
			       &target, err))
			return false;
		// Tested before the target: a wrong image would normally spoil the target hash too, and
		// the file would be blamed for it.
		if (base != h.base_sha256) {
			*err =
			    image_path + " is not the image " + incr_path + " applies to (SHA-256 differs)";
			return false;
		}
		if (target != h.target_sha256) {
			*err = incr_path + " is damaged: its data do not give the target SHA-256; " +
			       image_path + " is unchanged";
			return false;
		}
	}
	uint64_t data = h.data_offset;
	for (const auto &e : h.extents) {
		// Long extents go through the buffer in pieces: 2.5 MiB takes two of 1 MiB and one of 0.5
		// MiB.
		for (uint64_t done = 0; done < e.length; done += block) {
			size_t n = (size_t)std::min<uint64_t>(block, e.length - done);
			// From the first write on, a failure can leave the image partly changed, matching
			// neither hash.
			if (!pread_all(in.get(), buf.data(), n, data + done, incr_path, err) ||
			    !pwrite_all(img.get(), buf.data(), n, e.offset + done, image_path, err))
				return false;
		}
		data += e.length;
	}
	// Hashes the image as read back after the writes, unlike the earlier pass, which only laid the
	// data over blocks in memory.
	sha256 target;
	for (uint64_t off = 0; off < h.device_size; off += block) {
		size_t n = (size_t)std::min<uint64_t>(block, h.device_size - off);
		if (!pread_all(img.get(), buf.data(), n, off, image_path, err))
			return false;
		target.update(buf.data(), n);
	}
	if (target.hex() != h.target_sha256) {
		*err = image_path + " does not have the target SHA-256 after applying " + incr_path;
		return false;
	}
	// The sync needs the descriptor, so it precedes reset(), whose failure also fails the whole
	// call.
	if (sys_fsync(img.get()) != 0 || !img.reset()) {
		*err = "cannot write " + image_path + " out: " + strerror(errno);
		return false;
	}
	return true;
}

} // namespace trn
