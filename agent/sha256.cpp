// SHA-256 through OpenSSL's EVP interface.
#include "agent/sha256.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace trn
{

sha256::sha256() : ctx_(EVP_MD_CTX_new())
{
	// The context is tested before it is used, and a failure throws, so a constructed object is
	// ready for update().
	if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(ctx_), EVP_sha256(), nullptr) != 1)
		throw std::runtime_error("OpenSSL: cannot set up SHA-256");
}

sha256::~sha256()
{
	EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx_));
}

void sha256::update(const void *data, size_t len)
{
	if (len)
		EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx_), data, len);
}

std::string sha256::hex()
{
	unsigned char md[EVP_MAX_MD_SIZE];
	unsigned int n = 0;
	// Finalizing ends the digest, so call this once per object. It sets n to 32 for SHA-256, hence
	// 64 digits.
	EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(ctx_), md, &n);
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (unsigned int i = 0; i < n; i++) {
		out += digits[md[i] >> 4];
		out += digits[md[i] & 15];
	}
	return out;
}

void sha256_zeros(sha256 &h, size_t len)
{
	static const unsigned char zeros[65536] = {};
	while (len) {
		// Feeds at most one block of the shared zeros at a time: 100000 bytes go in as 65536 and
		// 34464.
		size_t n = len < sizeof(zeros) ? len : sizeof(zeros);
		h.update(zeros, n);
		len -= n;
	}
}

} // namespace trn
