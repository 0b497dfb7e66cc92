// Chunk objects and digests.
#include "repository/chunk.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <cstring>
#include <map>
#include <mutex>

namespace trn::repo
{

namespace
{

// Turns raw chunk bytes into self-describing objects and back, and derives store names from the
// SHA-256 of the raw bytes. chunk_encode writes the header and picks the payload form;
// chunk_decode checks header, length and codec before it hashes what it recovered. Encoding
// neither computes nor stores the digest, so a caller pairs sha256 and chunk_name with it. The one
// piece of shared mutable state is the mutex-guarded cache in zero_digest.
const char chunk_magic[4] = {'T', 'R', 'N', 'C'};
constexpr size_t chunk_header = 16;
enum : uint8_t { codec_raw = 0, codec_zstd = 1 };

void put_le64(char *p, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		p[i] = (char)(v >> (8 * i));
}

uint64_t get_le64(const char *p)
{
	uint64_t v = 0;
	// Going through uint8_t keeps a byte of 0x80 or more from sign-extending into the higher
	// bytes.
	for (int i = 0; i < 8; i++)
		v |= (uint64_t)(uint8_t)p[i] << (8 * i);
	return v;
}

} // namespace

bool digest::operator==(const digest &o) const
{
	return !memcmp(b, o.b, sizeof(b));
}
bool digest::operator<(const digest &o) const
{
	// Byte order here equals the order of the lowercase hex names.
	return memcmp(b, o.b, sizeof(b)) < 0;
}

digest sha256(const void *data, size_t len)
{
	digest d;
	unsigned int n = 0;
	EVP_Digest(data, len, d.b, &n, EVP_sha256(), nullptr);
	return d;
}

std::string to_hex(const uint8_t *b, size_t n)
{
	static const char hx[] = "0123456789abcdef";
	std::string s(2 * n, '0');
	for (size_t i = 0; i < n; i++) {
		s[2 * i] = hx[b[i] >> 4];
		s[2 * i + 1] = hx[b[i] & 15];
	}
	return s;
}

std::string to_hex(const digest &d)
{
	return to_hex(d.b, sizeof(d.b));
}

bool from_hex(const std::string &s, digest *out)
{
	if (s.size() != 64)
		return false;
	for (size_t i = 0; i < 32; i++) {
		int v = 0;
		for (int k = 0; k < 2; k++) {
			char c = s[2 * i + k];
			// Uppercase is refused, so a digest has a single spelling. A failure midway leaves
			// *out partly written.
			int x = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
			if (x < 0)
				return false;
			v = v * 16 + x;
		}
		out->b[i] = (uint8_t)v;
	}
	return true;
}

digest zero_digest(size_t len)
{
	static std::mutex mu;
	static std::map<size_t, digest> known;
	std::lock_guard<std::mutex> g(mu);
	auto it = known.find(len);
	if (it != known.end())
		return it->second;
	std::string z(len, '\0');
	digest d = sha256(z.data(), z.size());
	// Past 64 lengths, new ones are hashed on each call, which bounds the map.
	if (known.size() < 64)
		known[len] = d;
	return d;
}

bool all_zero(const void *data, size_t len)
{
	const uint8_t *p = (const uint8_t *)data;
	size_t i = 0;
	for (; i + 8 <= len; i += 8) {
		uint64_t w;
		// memcpy because data may not be aligned for a uint64_t.
		memcpy(&w, p + i, 8);
		if (w)
			return false;
	}
	for (; i < len; i++)
		if (p[i])
			return false;
	return true;
}

std::string chunk_name(const digest &d)
{
	std::string h = to_hex(d);
	return "chunks/" + h.substr(0, 2) + "/" + h;
}

bool chunk_digest_of(const std::string &name, digest *out)
{
	// The size test comes first, so the fixed offsets exist. The directory must repeat the first
	// two hex digits: "chunks/ab/cd..." is refused.
	if (name.size() != 7 + 3 + 64 || name.compare(0, 7, "chunks/") || name[9] != '/' ||
	    name.compare(7, 2, name, 10, 2))
		return false;
	return from_hex(name.substr(10), out);
}

std::string chunk_encode(const void *raw, size_t len)
{
	// The zero fill also sets the reserved bytes 5 to 7.
	std::string obj(chunk_header + ZSTD_compressBound(len), '\0');
	memcpy(&obj[0], chunk_magic, 4);
	put_le64(&obj[8], len);
	size_t n = ZSTD_compress(&obj[chunk_header], obj.size() - chunk_header, raw, len, chunk_zstd_level);
	// For 65536 bytes the frame must be under 63488. With len 0 this is false, so empty input is
	// stored raw.
	if (!ZSTD_isError(n) && n < len - len / 32) {
		obj[4] = (char)codec_zstd;
		obj.resize(chunk_header + n);
		return obj;
	}
	obj[4] = (char)codec_raw;
	obj.resize(chunk_header);
	obj.append((const char *)raw, len);
	return obj;
}

bool chunk_decode(const std::string &obj, const digest &d, size_t expect_len, std::string *raw,
		  std::string *why)
{
	if (obj.size() < chunk_header || memcmp(obj.data(), chunk_magic, 4)) {
		*why = "damaged: no chunk header";
		return false;
	}
	uint64_t len = get_le64(&obj[8]);
	// Checked before the resize below, so a damaged header cannot demand more than 1 GiB.
	if ((expect_len && len != expect_len) || len > (1ull << 30)) {
		*why = "damaged: raw length " + std::to_string(len) +
		       (expect_len ? " where " + std::to_string(expect_len) + " was expected" : "");
		return false;
	}
	uint8_t codec = (uint8_t)obj[4];
	if (codec == codec_raw) {
		if (obj.size() - chunk_header != len) {
			*why = "damaged: " + std::to_string(obj.size() - chunk_header) + " bytes of " +
			       std::to_string(len);
			return false;
		}
		raw->assign(obj, chunk_header, std::string::npos);
	} else if (codec == codec_zstd) {
		raw->resize(len);
		size_t n =
		    ZSTD_decompress(raw->data(), len, obj.data() + chunk_header, obj.size() - chunk_header);
		if (ZSTD_isError(n) || n != len) {
			*why = std::string("damaged: ") +
			       (ZSTD_isError(n) ? ZSTD_getErrorName(n) : "short zstd frame");
			return false;
		}
	} else {
		*why = "damaged: unknown codec " + std::to_string(codec);
		return false;
	}
	// The hash covers raw bytes, so the digest is the same under either codec. On a mismatch *raw
	// is already overwritten.
	digest got = sha256(raw->data(), raw->size());
	if (!(got == d)) {
		*why = "wrong digest " + to_hex(got);
		return false;
	}
	return true;
}

} // namespace trn::repo
