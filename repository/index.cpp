// Index pages and top indexes.
#include "repository/index.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace trn::repo
{

namespace
{

// Written into the header of pages and top indexes alike and compared for equality on load.
// Raising it makes index_load refuse what is already stored, and changes the bytes, hence the
// digest, of pages whose chunks did not change.
constexpr uint32_t index_version = 1;
// A 32-byte digest and its flag byte. index_store appends the two by hand, so the layout there and
// this size must change together.
constexpr size_t entry_bytes = 33;
constexpr unsigned index_threads = 8;

void put_le(std::string *s, uint64_t v, int n)
{
	for (int i = 0; i < n; i++)
		s->push_back((char)(v >> (8 * i)));
}

uint64_t get_le(const std::string &s, size_t at, int n)
{
	uint64_t v = 0;
	for (int i = 0; i < n; i++)
		v |= (uint64_t)(uint8_t)s[at + i] << (8 * i);
	return v;
}

// Writes obj under its digest unless stored already.
bool store_object(store &st, const std::string &obj, digest *d, uint64_t *bytes_added, std::string *err)
{
	*d = sha256(obj.data(), obj.size());
	std::string name = index_name(*d);
	// The name is derived from the content, so an object found under it is taken as this one and
	// adds nothing to *bytes_added.
	io r = st.stat(name, nullptr, err);
	if (r == io::error)
		return false;
	if (r == io::ok)
		return true;
	if (!st.put(name, obj, err))
		return false;
	*bytes_added += obj.size();
	return true;
}

// Reads index object d and checks its digest.
bool load_object(store &st, const digest &d, std::string *obj, std::string *err)
{
	std::string name = index_name(d);
	io r = st.get(name, obj, err);
	if (r == io::missing)
		*err = "index object " + to_hex(d) + " is missing";
	else if (r == io::ok && !(sha256(obj->data(), obj->size()) == d))
		*err = "index object " + to_hex(d) + " is damaged (wrong digest)";
	else if (r == io::ok)
		return true;
	else
		*err = "cannot read index object " + to_hex(d) + ": " + *err;
	return false;
}

} // namespace

std::string index_name(const digest &d)
{
	std::string h = to_hex(d);
	return "index/" + h.substr(0, 2) + "/" + h;
}

bool index_digest_of(const std::string &name, digest *out)
{
	// The length is checked first, so the fixed offsets after it stay in range: 6 for "index/", 3
	// for the two-digit directory and its slash, 64 for the hex. The directory must repeat the
	// first two digits of the digest.
	if (name.size() != 6 + 3 + 64 || name.compare(0, 6, "index/") || name[8] != '/' ||
	    name.compare(6, 2, name, 9, 2))
		return false;
	return from_hex(name.substr(9), out);
}

// Builds and stores the pages in parallel, then the top index that lists their digests in page
// order. page_entries must not be zero, as it divides. The top goes in last, after the threads are
// joined and checked for errors, so a failed page leaves no new top index naming it.
bool index_store(store &st, const std::vector<chunk_ref> &chunks, uint64_t chunk_size, uint32_t page_entries,
		 digest *top, uint64_t *bytes_added, std::string *err)
{
	uint64_t npages = (chunks.size() + page_entries - 1) / page_entries;
	std::vector<digest> pages(npages);
	// The pages are stored by several threads: each is a small object whose
	// put waits for its own sync.
	std::atomic<uint64_t> next{0}, added{0};
	std::mutex mu;
	std::string first_err;
	auto work = [&] {
		// Each thread claims the next page number from the shared counter, so no two write the
		// same pages[p]. With 130 chunks and 64 entries a page, npages is 3 and the last page
		// holds 130 - 128 = 2.
		for (uint64_t p; (p = next++) < npages;) {
			size_t first = p * page_entries,
			       n = std::min<size_t>(page_entries, chunks.size() - first);
			std::string pg = "TRNP";
			put_le(&pg, index_version, 4);
			put_le(&pg, n, 4);
			for (size_t i = first; i < first + n; i++) {
				pg.append((const char *)chunks[i].digest, 32);
				pg.push_back(chunks[i].empty ? 1 : 0);
			}
			uint64_t a = 0;
			std::string e;
			if (!store_object(st, pg, &pages[p], &a, &e)) {
				std::lock_guard<std::mutex> g(mu);
				if (first_err.empty())
					first_err = e;
				// Moves the counter to the end so that the other threads claim no further page;
				// pages already claimed are finished.
				next = npages;
			}
			added += a;
		}
	};
	std::vector<std::thread> ts;
	// Starts at 1 because the calling thread works too: 3 pages give 2 extra threads, and no page
	// or a single one gives none.
	for (unsigned t = 1; t < std::min<uint64_t>(index_threads, npages); t++)
		ts.emplace_back(work);
	work();
	for (std::thread &t : ts)
		t.join();
	*bytes_added += added;
	if (!first_err.empty()) {
		*err = first_err;
		return false;
	}
	std::string t = "TRNT";
	put_le(&t, index_version, 4);
	put_le(&t, chunks.size(), 8);
	put_le(&t, chunk_size, 8);
	put_le(&t, page_entries, 4);
	put_le(&t, npages, 8);
	for (const digest &d : pages)
		t.append((const char *)d.b, 32);
	return store_object(st, t, top, bytes_added, err);
}

bool index_load(store &st, const digest &top, uint64_t chunk_count, uint64_t chunk_size,
		std::vector<chunk_ref> *chunks, std::vector<digest> *pages, std::string *err)
{
	std::string t;
	if (!load_object(st, top, &t, err))
		return false;
	const size_t th = 36;
	if (t.size() < th || t.compare(0, 4, "TRNT") || get_le(t, 4, 4) != index_version) {
		*err = "index " + to_hex(top) + " is not a top index";
		return false;
	}
	uint64_t count = get_le(t, 8, 8), csize = get_le(t, 16, 8), per = get_le(t, 24, 4),
		 npages = get_le(t, 28, 8);
	// per is tested before it divides. The exact size check is what keeps the digest reads in the
	// loop below inside t.
	if (count != chunk_count || csize != chunk_size || !per || npages != (count + per - 1) / per ||
	    t.size() != th + 32 * npages) {
		*err = "index " + to_hex(top) + " does not match its manifest (" + std::to_string(count) +
		       " chunks of " + std::to_string(csize) + " bytes)";
		return false;
	}
	chunks->clear();
	chunks->reserve(count);
	if (pages)
		pages->clear();
	for (uint64_t p = 0; p < npages; p++) {
		digest d;
		memcpy(d.b, &t[th + 32 * p], 32);
		if (pages)
			pages->push_back(d);
		std::string pg;
		if (!load_object(st, d, &pg, err))
			return false;
		// Every page but the last must be full: 130 chunks at 64 a page are read as 64, 64 and 2.
		uint64_t n = std::min<uint64_t>(per, count - p * per);
		if (pg.size() != 12 + entry_bytes * n || pg.compare(0, 4, "TRNP") ||
		    get_le(pg, 4, 4) != index_version || get_le(pg, 8, 4) != n) {
			*err = "index page " + to_hex(d) + " is malformed";
			return false;
		}
		for (uint64_t i = 0; i < n; i++) {
			chunk_ref c;
			memcpy(c.digest, &pg[12 + entry_bytes * i], 32);
			c.empty = pg[12 + entry_bytes * i + 32] != 0;
			chunks->push_back(c);
		}
	}
	return true;
}

std::string image_digest_of(const std::vector<chunk_ref> &chunks)
{
	EVP_MD_CTX *c = EVP_MD_CTX_new();
	EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
	for (const chunk_ref &r : chunks)
		EVP_DigestUpdate(c, r.digest, 32);
	uint8_t d[32];
	unsigned int n = 0;
	EVP_DigestFinal_ex(c, d, &n);
	EVP_MD_CTX_free(c);
	return to_hex(d, 32);
}

} // namespace trn::repo
