// SHA-256 through the system's OpenSSL (EVP).
#pragma once

#include <cstddef>
#include <string>

namespace trn
{

class sha256
{
      public:
	sha256();
	~sha256();
	sha256(const sha256 &) = delete;
	sha256 &operator=(const sha256 &) = delete;
	void update(const void *data, size_t len);
	// The digest as 64 lower-case hex digits; the hash cannot be updated after.
	std::string hex();

      private:
	void *ctx_; // EVP_MD_CTX
};

// SHA-256 of `len` zero bytes fed in pieces (for the holes of sparse data).
void sha256_zeros(sha256 &h, size_t len);

} // namespace trn
