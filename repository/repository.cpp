// The repository over a store: opening, the catalog's queries, the point
// writer and the point reader.
#include "repository/repository.h"

#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "repository/catalog.h"
#include "repository/index.h"
#include "repository/repo_impl.h"

namespace trn::repo
{

namespace
{

// Opens or makes a repository over a store, lists and resolves its points, and writes and reads
// single points. The store's "config" object fixes the chunk and index page sizes, which open
// passes to a repo_impl that owns the store. begin gives a writer whose worker threads store
// chunks from a bounded queue; commit then writes the index and, last of all, the manifest that
// makes the point exist. open_point gives a reader that checks the index against the image digest
// before it serves any read. Writer and reader hold the repository lock shared while they live,
// which keeps a prune out, and they refer to the repo_impl's store, so the repo_impl must outlive
// them.
constexpr int config_format = 1;

std::string new_uuid()
{
	std::random_device rd;
	uint8_t b[16];
	for (uint8_t &x : b)
		x = (uint8_t)rd();
	// Sets the version and variant bits of a random (version 4) UUID: a b[6] of 0xab becomes 0x4b,
	// a b[8] of 0xff becomes 0xbf.
	b[6] = (uint8_t)((b[6] & 0x0f) | 0x40);
	b[8] = (uint8_t)((b[8] & 0x3f) | 0x80);
	std::string h = to_hex(b, 16);
	return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
	       h.substr(20);
}

std::string default_owner()
{
	// Zero-filled and passed one byte short, so the name stays terminated even when gethostname
	// truncates it.
	char host[256] = "";
	gethostname(host, sizeof(host) - 1);
	std::string prog = "unknown";
	if (FILE *f = fopen("/proc/self/comm", "r")) {
		char b[64] = "";
		// The line read ends in a newline, which strcspn cuts off so that the owner text stays on
		// one line.
		if (fgets(b, sizeof(b), f))
			prog = std::string(b).substr(0, strcspn(b, "\n"));
		fclose(f);
	}
	return prog + " pid " + std::to_string(getpid()) + " on " + host;
}

std::string utc_now()
{
	return utc_text((uint64_t)time(nullptr), "%Y-%m-%dT%H:%M:%SZ");
}

bool check_geometry(uint64_t chunk_size, uint32_t page_entries, std::string *err)
{
	// x & (x - 1) clears the lowest set bit, so only a power of two gives 0: 65536 passes, while
	// 6144 & 6143 leaves 4096 and is refused.
	if (chunk_size < 4096 || chunk_size > (64u << 20) || (chunk_size & (chunk_size - 1)) ||
	    page_entries < 1 || page_entries > (1u << 20)) {
		*err = "bad repository geometry: chunks of " + std::to_string(chunk_size) + " bytes, " +
		       std::to_string(page_entries) + " entries per index page";
		return false;
	}
	return true;
}

} // namespace

bool chunk_fetch(store &st, const chunk_ref &c, size_t len, std::string *raw, std::string *why, bool *broken)
{
	*broken = false;
	// Empty chunks have no object in the store, since the writer never stores them; asking for one
	// would report it missing.
	if (c.empty) {
		raw->assign(len, '\0');
		return true;
	}
	digest d;
	memcpy(d.b, c.digest, 32);
	std::string obj, err;
	io r = st.get(chunk_name(d), &obj, &err);
	if (r == io::missing) {
		*why = "missing";
		*broken = true;
		return false;
	}
	// *broken stays false here: the store failed to answer, which does not show that the chunk
	// itself is bad.
	if (r == io::error) {
		*why = err;
		return false;
	}
	if (!chunk_decode(obj, d, len, raw, why)) {
		*broken = true;
		return false;
	}
	return true;
}

// ---- opening ----

std::unique_ptr<repository> repository::open(const std::string &url, bool create, std::string *err)
{
	return open(url, create, open_options{}, err);
}

// Reads the config without a lock first, so opening an existing repository takes none. Only when
// it is missing and create is set does it take the "create" lock and look again. An existing
// config decides the geometry; the sizes in opt count only for a new repository.
std::unique_ptr<repository> repository::open(const std::string &url, bool create, const open_options &opt,
					     std::string *err)
{
	std::unique_ptr<store> st = open_store(url, create, err);
	if (!st)
		return nullptr;
	std::string text;
	io r = st->get("config", &text, err);
	if (r == io::error)
		return nullptr;
	std::unique_ptr<store_lock> making;
	if (r == io::missing) {
		if (!create) {
			*err = url + " is not a repository (no config)";
			return nullptr;
		}
		// Machines that make one repository at once: one makes it under
		// the lock, the others then find its config and open it.
		std::string holder, e;
		making =
		    st->lock("create", lock_mode::exclusive,
			     (opt.owner.empty() ? default_owner() : opt.owner) + " (making the repository)",
			     opt.lock_wait_ms, &holder, &e);
		if (!making) {
			*err = !e.empty() ? e
					  : url + " is being made by another: " +
						(holder.empty() ? std::string("(holder unknown)") : holder);
			return nullptr;
		}
		// Another process may have made the repository between the first read and the grant of the
		// lock, so the answer from before the lock cannot be used.
		r = st->get("config", &text, err);
		if (r == io::error)
			return nullptr;
	}
	std::vector<std::string> names;
	if (r == io::missing) {
		// Never scatter objects among someone else's files.
		if (!st->list("", &names, err))
			return nullptr;
		// A maker whose lease lapsed may have put the config meanwhile.
		if (names == std::vector<std::string>{"config"})
			r = st->get("config", &text, err);
		if (r == io::error)
			return nullptr;
	}
	// Still missing means the first read was missing too, so the "create" lock was taken above and
	// making is not null below.
	if (r == io::missing) {
		if (!names.empty()) {
			*err = url + " is not a repository (no config) and not empty: " + names[0];
			return nullptr;
		}
		uint64_t cs = opt.chunk_size ? opt.chunk_size : default_chunk_size;
		uint32_t pe = opt.page_entries ? opt.page_entries : default_page_entries;
		if (!check_geometry(cs, pe, err))
			return nullptr;
		nlohmann::json j = {{"format", config_format},
				    {"chunk_size", cs},
				    {"page_entries", pe},
				    {"uuid", new_uuid()},
				    {"created", utc_now()}};
		std::string why;
		// The lease is checked just before the put, because a maker that lost it could overwrite
		// the config another maker has put since.
		if (!making->held(&why)) {
			*err = url + ": cannot make the repository: " + why;
			return nullptr;
		}
		if (!st->put("config", j.dump(1) + "\n", err))
			return nullptr;
		return std::make_unique<repo_impl>(std::move(st), cs, pe, opt);
	}
	// Text that is not JSON, an absent key and a value of the wrong type all throw, and all end as
	// a damaged config. The format is checked before the other keys are read, so a later format
	// gets its own message.
	try {
		nlohmann::json j = nlohmann::json::parse(text);
		int f = j.at("format").get<int>();
		if (f != config_format) {
			*err = url + " is a repository of format " + std::to_string(f) +
			       ", which this trnctl does not know";
			return nullptr;
		}
		uint64_t cs = j.at("chunk_size").get<uint64_t>();
		uint32_t pe = j.at("page_entries").get<uint32_t>();
		// The stored sizes pass the same check as new ones, because later code divides by the
		// chunk size.
		if (!check_geometry(cs, pe, err))
			return nullptr;
		return std::make_unique<repo_impl>(std::move(st), cs, pe, opt);
	} catch (const std::exception &e) {
		*err = url + ": the config object is damaged (" + e.what() + ")";
		return nullptr;
	}
}

repo_impl::repo_impl(std::unique_ptr<store> st, uint64_t chunk_size, uint32_t page_entries,
		     const open_options &opt)
    : st_(std::move(st)), chunk_size_(chunk_size), page_entries_(page_entries), opt_(opt)
{
	if (opt_.owner.empty())
		opt_.owner = default_owner();
}

std::string repo_impl::owner(const std::string &what) const
{
	return opt_.owner + " since " + utc_now() + " (" + what + ")";
}

std::unique_ptr<store_lock> repo_impl::repo_lock(lock_mode mode, int wait_ms, const std::string &what,
						 std::string *err)
{
	std::string holder, e;
	// A null lock with e empty means that another holder has it; a text in e means that the
	// attempt itself failed.
	auto l = st_->lock("repository", mode, owner(what), wait_ms, &holder, &e);
	if (!l)
		*err = !e.empty() ? e
				  : "the repository " + st_->where() + " is locked" +
					(holder.empty() ? "" : " by " + holder);
	return l;
}

std::unique_ptr<store_lock> repo_impl::locked_catalog(lock_mode mode, int wait_ms, const std::string &what,
						      std::vector<point_info> *all,
						      std::vector<bad_manifest> *bad, std::string *err)
{
	// The lock comes before the load, so the catalog the caller gets cannot be changed by a holder
	// of a conflicting lock while it works. When the load fails, the reset both releases the lock
	// and makes the result null.
	auto lock = repo_lock(mode, wait_ms, what, err);
	if (lock && !catalog_load(*st_, "points/", all, bad, err))
		lock.reset();
	return lock;
}

// ---- the catalog's queries ----

bool repo_impl::points(const std::string &device, std::vector<point_info> *out, std::string *err)
{
	// A full MACHINE/NAME lists only that device's manifests. Any other text loads every manifest
	// and leaves the choice to device_matches.
	std::string prefix = "points/";
	if (device.find('/') != std::string::npos)
		prefix += escape_device(device) + "/";
	std::vector<bad_manifest> bad;
	std::vector<point_info> all;
	if (!catalog_load(*st_, prefix, &all, &bad, err))
		return false;
	// One unreadable manifest under the prefix fails the whole query, as the list would otherwise
	// silently lack a point. *out is not touched before this has passed.
	if (!bad.empty()) {
		*err = "the manifest " + bad[0].name + " cannot be read (" + bad[0].why + "); run verify";
		return false;
	}
	out->clear();
	for (const point_info &p : all)
		if (device_matches(p, device))
			out->push_back(p);
	return true;
}

// Relies on the catalog's order, oldest first, and takes the last entry. Having no point is a
// success with *found false; an empty device asks for the newest point of the whole repository.
bool repo_impl::latest(const std::string &device, point_info *out, bool *found, std::string *err)
{
	std::vector<point_info> all;
	*found = false;
	if (!points(device, &all, err))
		return false;
	// A name without a slash can match devices of several machines, and the newest point among
	// them would then be an arbitrary choice of device.
	if (!device.empty() && device.find('/') == std::string::npos) {
		std::set<std::string> devs;
		for (const point_info &p : all)
			devs.insert(p.device);
		if (devs.size() > 1) {
			*err = "\"" + device + "\" names " + std::to_string(devs.size()) +
			       " devices; name one as MACHINE/NAME";
			return false;
		}
	}
	if (!all.empty()) {
		*out = all.back();
		*found = true;
	}
	return true;
}

bool repo_impl::resolve(const std::string &spec, point_info *out, std::string *err)
{
	bool found = false;
	// "@latest" has 7 characters, so "db/disk@latest" leaves "db/disk". A bare "@latest" is not
	// longer than 7 and is looked up as a point id.
	if (spec == "latest" || (spec.size() > 7 && spec.compare(spec.size() - 7, 7, "@latest") == 0)) {
		std::string dev = spec == "latest" ? "" : spec.substr(0, spec.size() - 7);
		if (!latest(dev, out, &found, err))
			return false;
		if (!found)
			*err = dev.empty() ? "the repository " + st_->where() + " holds no point"
					   : "no point of " + dev + " in " + st_->where();
		return found;
	}
	std::vector<std::string> names;
	if (!st_->list("points/", &names, err))
		return false;
	std::string match;
	// The scan goes on after a match, so that an id present under two devices is refused rather
	// than settled by listing order.
	for (const std::string &n : names)
		if (manifest_id_of(n) == spec) {
			if (!match.empty()) {
				*err = "point id " + spec + " is ambiguous (" + match + ", " + n + ")";
				return false;
			}
			match = n;
		}
	if (match.empty()) {
		*err = "no point " + spec + " in " + st_->where();
		return false;
	}
	std::string text;
	io r = st_->get(match, &text, err);
	if (r != io::ok) {
		// No lock is held here, so a prune can remove the manifest between the list and this get.
		if (r == io::missing)
			*err = "no point " + spec + " in " + st_->where();
		return false;
	}
	if (!manifest_from_json(text, out, err)) {
		*err = "the manifest " + match + " cannot be read (" + *err + ")";
		return false;
	}
	return true;
}

// ---- the point writer ----

namespace
{

// Writes one point. The order is start, then put or put_empty for the changed chunks, then commit
// once; chunks that were not put are inherited from the parent. A chunk's failure shows up in a
// later put or in commit, not in the put that queued it.
class dir_writer : public point_writer
{
      public:
	// count_ rounds up: 10000 bytes in chunks of 4096 make 3, the last of 1808 bytes. Members are
	// initialised in the order of their declaration, so cs_ must stay declared before count_, and
	// count_ before entries_ and put_.
	dir_writer(repo_impl &r, std::string device, uint64_t size)
	    : r_(r), st_(r.backend()), device_(std::move(device)), size_(size), cs_(r.chunk_size()),
	      count_((size + cs_ - 1) / cs_), entries_(count_), put_(count_, 0)
	{
	}

	// Without a commit the queued chunks are dropped, not stored.
	~dir_writer() override
	{
		{
			std::lock_guard<std::mutex> g(mu_);
			// The dropped jobs leave the count as well, so busy_ covers only the chunks that
			// workers have in hand; stop_workers waits for those.
			busy_ -= queue_.size();
			queue_.clear();
		}
		stop_workers();
	}

	// Takes the locks and loads the parent's index; false with *err.
	bool start(const point_info *parent, std::string *err)
	{
		std::string holder, e;
		// The wait of 0 makes a second backup of the same device fail at once. The repository lock
		// below is shared, so backups of different devices can run side by side.
		dev_lock_ = st_.lock("device-" + escape_device(device_), lock_mode::exclusive,
				     r_.owner("backup of " + device_), 0, &holder, &e);
		if (!dev_lock_) {
			*err = !e.empty() ? e
					  : "a backup of " + device_ + " is running already" +
						(holder.empty() ? "" : ": " + holder);
			return false;
		}
		repo_lock_ = r_.repo_lock(lock_mode::shared, wait_ms_, "backup of " + device_, err);
		if (!repo_lock_)
			return false;
		if (parent) {
			parent_ = *parent;
			// Entries are inherited by chunk number, which names the same bytes in both images
			// only when the chunk sizes are equal.
			if (parent->chunk_size != cs_) {
				*err = "the parent point " + parent->id + " has chunks of " +
				       std::to_string(parent->chunk_size) + " bytes, the repository " +
				       std::to_string(cs_);
				return false;
			}
			digest top;
			if (!from_hex(parent->index, &top)) {
				*err = "the parent point " + parent->id + " names no index";
				return false;
			}
			// Under the repository lock: no prune can remove it from now on.
			std::string m;
			if (st_.stat(manifest_name(parent->device, parent->id), nullptr, &m) != io::ok) {
				*err = "the parent point " + parent->id + " is not in the repository" +
				       (m.empty() ? "" : ": " + m);
				return false;
			}
			if (!index_load(st_, top, parent->chunks, cs_, &parent_chunks_, nullptr, &m)) {
				*err = "the parent point " + parent->id + ": " + m;
				return false;
			}
		}
		// Between 2 and 8 workers: hardware_concurrency may return 0, which gives 2, and 32 gives
		// 8. They start last, so no failure above leaves threads running.
		unsigned n = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
		for (unsigned i = 0; i < n; i++)
			workers_.emplace_back([this] { work(); });
		return true;
	}

	// Has to be called before start, which uses the value for the repository lock.
	void set_wait(int ms) { wait_ms_ = ms; }

	uint64_t chunk_count() const override { return count_; }

	// Copies the data and returns once it is queued, so the caller may reuse its buffer; true does
	// not mean that the chunk is stored.
	bool put(uint64_t i, const void *data, size_t len, std::string *err) override
	{
		std::unique_lock<std::mutex> g(mu_);
		if (!failure_.empty()) {
			*err = failure_;
			return false;
		}
		if (committed_ || i >= count_ || len != chunk_len(size_, cs_, i)) {
			*err = committed_ ? "the point is committed already"
					  : "chunk " + std::to_string(i) + " of " + std::to_string(len) +
						" bytes is not one of this image of " +
						std::to_string(size_) + " bytes";
			return false;
		}
		// Bounds the memory held by queued chunks: with 4 workers, a put waits while 8 are queued.
		// Without workers the condition would never hold, so start must have succeeded first.
		room_.wait(g, [this] { return queue_.size() < 2 * workers_.size(); });
		put_[i] = 1;
		queue_.push_back({i, std::string((const char *)data, len)});
		// Raised under the same hold of mu_ as the push, so commit cannot see 0 while a job is
		// queued.
		busy_++;
		ready_.notify_one();
		return true;
	}

	// Has no way to report an error, so an index out of range or a call after the commit is
	// ignored.
	void put_empty(uint64_t i) override
	{
		std::lock_guard<std::mutex> g(mu_);
		if (i >= count_ || committed_)
			return;
		// The digest depends on the length, so a short last chunk gets another one than a full
		// chunk of zeros.
		digest z = zero_digest(chunk_len(size_, cs_, i));
		memcpy(entries_[i].digest, z.b, 32);
		entries_[i].empty = true;
		put_[i] = 1;
	}

	bool commit(const point_info &fields, point_info *out, std::string *err) override
	{
		{
			std::unique_lock<std::mutex> g(mu_);
			idle_.wait(g, [this] { return busy_ == 0; });
			if (committed_) {
				*err = "the point is committed already";
				return false;
			}
			// Set before the steps that can fail, so a failed commit cannot be tried again on this
			// writer.
			committed_ = true;
		}
		// Once the workers are joined no other thread changes the results, so the rest of commit
		// reads them without mu_.
		stop_workers();
		if (!failure_.empty()) {
			*err = failure_;
			return false;
		}
		// The caller's fields are only a start: device, parent, sizes, counts, digest, index,
		// creation time and id are all overwritten below.
		point_info p = fields;
		p.device = device_;
		p.parent = parent_.id;
		p.size = size_;
		p.chunk_size = cs_;
		p.chunks = count_;
		p.chunks_new = chunks_new_;
		p.bytes_stored = bytes_stored_;
		p.chunks_empty = 0;
		// Fills the gaps from the parent. With chunks of 4096 and a device grown from 10000 to
		// 20000 bytes, chunks 0 and 1 can be inherited, but chunk 2 had 1808 bytes and now has
		// 4096, so it must have been put.
		for (uint64_t i = 0; i < count_; i++) {
			if (!put_[i]) {
				// Inherited only where the parent's chunk is the same extent.
				if (i >= parent_chunks_.size() ||
				    chunk_len(parent_.size, cs_, i) != chunk_len(size_, cs_, i)) {
					*err = "chunk " + std::to_string(i) + " of " + device_ +
					       " was not put and " +
					       (parent_.id.empty()
						    ? "the point has no parent"
						    : "the parent " + parent_.id + " has no such chunk");
					return false;
				}
				entries_[i] = parent_chunks_[i];
			}
			p.chunks_empty += entries_[i].empty;
		}
		p.image_digest = image_digest_of(entries_);
		// Every chunk the point adds to its parent's, whether this writer
		// put it or found it (another writer's, whose name may not be
		// durable yet), is durable under its name before an index names it.
		std::vector<std::string> names;
		for (const digest &d : stored_)
			names.push_back(chunk_name(d));
		if (!st_.sync_names(names, err))
			return false;
		digest top;
		uint64_t index_bytes = 0;
		// The index goes in after its chunks and before the manifest. A stop in between leaves
		// only objects that no point references, which a later prune sweeps.
		if (!index_store(st_, entries_, cs_, r_.page_entries(), &top, &index_bytes, err))
			return false;
		p.index = to_hex(top);
		std::string why;
		// If the repository lock lapsed, a prune may have removed chunks this point inherits or
		// found already stored, so both locks are checked before the manifest is put.
		if (!dev_lock_->held(&why) || !repo_lock_->held(&why)) {
			*err = "the repository lock was lost before the commit: " + why;
			return false;
		}
		p.created = (uint64_t)time(nullptr);
		if (p.kind.empty())
			p.kind = parent_.id.empty() ? "full" : "incremental";
		// The id is the writer's whatever fields held (a copy of the
		// parent's manifest must not commit over the parent), and new.
		for (io r = io::ok; r == io::ok;) {
			// io::ok means that the id is taken and another is drawn; io::missing ends the loop
			// with a free one.
			p.id = new_point_id(p.created);
			r = st_.stat(manifest_name(device_, p.id), nullptr, err);
			if (r == io::error)
				return false;
		}
		// The point exists from this put on; *out is filled only after it succeeds.
		if (!st_.put(manifest_name(device_, p.id), manifest_to_json(p), err))
			return false;
		*out = p;
		return true;
	}

      private:
	struct job {
		uint64_t i;
		std::string data;
	};

	// The flag is set under mu_, so a worker cannot miss it between testing its condition and
	// going to sleep. Clearing workers_ lets the destructor call this again after a commit.
	void stop_workers()
	{
		{
			std::lock_guard<std::mutex> g(mu_);
			stopping_ = true;
		}
		ready_.notify_all();
		for (std::thread &t : workers_)
			t.join();
		workers_.clear();
	}

	void work()
	{
		std::unique_lock<std::mutex> g(mu_);
		for (;;) {
			ready_.wait(g, [this] { return stopping_ || !queue_.empty(); });
			// Stopping alone does not end a worker: it leaves only once the queue is empty. That
			// is why the destructor clears the queue before it stops them.
			if (queue_.empty())
				return;
			job j = std::move(queue_.front());
			queue_.pop_front();
			room_.notify_one();
			// Hashing, compressing and store calls run without the mutex, so that workers run in
			// parallel and put is not held up.
			g.unlock();
			store_chunk(j);
			g.lock();
			// Lowered only after store_chunk has recorded its result, so when commit sees 0, every
			// entry and failure is in place.
			if (--busy_ == 0)
				idle_.notify_all();
		}
	}

	// Hashes, compresses and stores one chunk; called without mu_.
	void store_chunk(const job &j)
	{
		chunk_ref ref;
		ref.empty = all_zero(j.data.data(), j.data.size());
		digest d = ref.empty ? zero_digest(j.data.size()) : sha256(j.data.data(), j.data.size());
		memcpy(ref.digest, d.b, 32);
		bool write = false;
		if (!ref.empty) {
			std::lock_guard<std::mutex> g(mu_);
			// Only the first job with this digest goes to the store. The others record their entry
			// at once, though that write may still be running or may fail; commit waits for all
			// jobs and refuses on any failure.
			write = stored_.insert(d).second;
		}
		std::string err;
		uint64_t added = 0;
		if (write) {
			std::string name = chunk_name(d);
			// A chunk already in the store, from any point or device, is used as it is. The shared
			// repository lock keeps a prune from removing it before the commit.
			io r = st_.stat(name, nullptr, &err);
			if (r == io::missing) {
				std::string obj = chunk_encode(j.data.data(), j.data.size());
				// The chunk's name need not be durable yet: commit syncs all the names together
				// before it stores the index.
				if (st_.put_names_later(name, obj, &err))
					added = obj.size();
				else
					r = io::error;
			}
			// The text is cleared on success because a non-empty err is what marks a failure
			// below.
			if (r == io::error)
				err = "cannot store chunk " + std::to_string(j.i) + " of " + device_ + ": " +
				      err;
			else
				err.clear();
		}
		std::lock_guard<std::mutex> g(mu_);
		if (!err.empty() && failure_.empty())
			failure_ = err;
		entries_[j.i] = ref;
		if (added) {
			chunks_new_++;
			bytes_stored_ += added;
		}
	}

	repo_impl &r_;
	store &st_;
	const std::string device_;
	const uint64_t size_, cs_, count_;
	int wait_ms_ = 0;
	point_info parent_;
	// Stays empty without a parent, so commit then refuses every chunk that was not put.
	std::vector<chunk_ref> parent_chunks_;
	// Held until the writer is destroyed, not just until the commit.
	std::unique_ptr<store_lock> dev_lock_, repo_lock_;
	std::vector<std::thread> workers_;

	std::mutex mu_;				      // guards everything below
	std::condition_variable ready_, room_, idle_; // a job queued; room in the queue; no job left
	std::deque<job> queue_;
	size_t busy_ = 0; // jobs queued or being stored
	bool stopping_ = false, committed_ = false;
	std::string failure_; // the first failure of any chunk
	std::vector<chunk_ref> entries_;
	std::vector<uint8_t> put_; // chunk i was put (or put_empty)
	std::set<digest> stored_;  // digests stored (or being stored) by this writer
	uint64_t chunks_new_ = 0, bytes_stored_ = 0;
};

// ---- the point reader ----

class dir_reader : public point_reader
{
      public:
	dir_reader(store &st, const point_info &p, std::unique_ptr<store_lock> lock)
	    : st_(st), p_(p), lock_(std::move(lock))
	{
		// Room for about 64 MiB of decoded chunks, but at least 4 of them: chunks of 1 MiB give
		// 64, chunks of 64 MiB give 4.
		cache_max_ = std::max<size_t>(4, (size_t)((64u << 20) / p.chunk_size));
	}

	// Must succeed before read is called, since read indexes chunks_ by the point's size without
	// checking that the entry exists.
	bool load(std::string *err)
	{
		digest top;
		if (!from_hex(p_.index, &top)) {
			*err = "point " + p_.id + " names no index";
			return false;
		}
		if (!index_load(st_, top, p_.chunks, p_.chunk_size, &chunks_, nullptr, err)) {
			*err = "point " + p_.id + ": " + *err;
			return false;
		}
		// Ties the index to the manifest: an index that loads but describes another image is
		// refused here.
		if (image_digest_of(chunks_) != p_.image_digest) {
			*err = "point " + p_.id + ": its index does not give its image digest";
			return false;
		}
		return true;
	}

	const point_info &info() const override { return p_; }
	const std::vector<chunk_ref> &chunks() const override { return chunks_; }

	bool read(uint64_t off, void *buf, size_t len, std::string *err) override
	{
		// Written as a subtraction because off + len could wrap around. A read of 0 bytes exactly
		// at the end is allowed.
		if (off > p_.size || len > p_.size - off) {
			*err = "read of " + std::to_string(len) + " bytes at " + std::to_string(off) +
			       " is past the image's end (" + std::to_string(p_.size) + ")";
			return false;
		}
		char *out = (char *)buf;
		while (len) {
			// With chunks of 4096, offset 5000 is byte 904 of chunk 1, so this round copies at
			// most 3192 bytes. If a later chunk fails, the start of buf has already been written.
			uint64_t i = off / p_.chunk_size, in = off % p_.chunk_size;
			size_t n = (size_t)std::min<uint64_t>(len, chunk_len(p_.size, p_.chunk_size, i) - in);
			if (chunks_[i].empty) {
				memset(out, 0, n);
			} else {
				// The shared pointer keeps the data alive while it is copied, even if another
				// thread evicts the chunk from the cache meanwhile.
				std::shared_ptr<const std::string> c = get_chunk(i, err);
				if (!c)
					return false;
				memcpy(out, c->data() + in, n);
			}
			out += n;
			off += n;
			len -= n;
		}
		return true;
	}

      private:
	// The cache is keyed by digest, not by chunk number, so equal chunks of the image share one
	// entry.
	std::shared_ptr<const std::string> get_chunk(uint64_t i, std::string *err)
	{
		digest d;
		memcpy(d.b, chunks_[i].digest, 32);
		{
			std::lock_guard<std::mutex> g(mu_);
			auto it = cache_.find(d);
			if (it != cache_.end()) {
				// splice moves the node to the front without invalidating the iterator kept in
				// cache_.
				lru_.splice(lru_.begin(), lru_, it->second.second);
				return it->second.first;
			}
		}
		auto raw = std::make_shared<std::string>();
		std::string why;
		bool broken;
		// Fetched without mu_, so a slow read does not block hits by other threads. Two threads
		// may fetch the same chunk; the check below keeps the first copy in the cache, and the
		// second thread just returns its own.
		if (!chunk_fetch(st_, chunks_[i], chunk_len(p_.size, p_.chunk_size, i), raw.get(), &why,
				 &broken)) {
			*err = "chunk " + std::to_string(i) + " (" + to_hex(d) + ") of point " + p_.id +
			       ": " + why;
			return nullptr;
		}
		std::lock_guard<std::mutex> g(mu_);
		if (cache_.find(d) == cache_.end()) {
			lru_.push_front(d);
			cache_[d] = {raw, lru_.begin()};
			if (cache_.size() > cache_max_) {
				// The new digest is at the front and the cache holds at least 4, so the entry
				// evicted is never the one just added.
				cache_.erase(lru_.back());
				lru_.pop_back();
			}
		}
		return raw;
	}

	store &st_;
	point_info p_;
	std::unique_ptr<store_lock> lock_; // the repository's, shared
	std::vector<chunk_ref> chunks_;
	size_t cache_max_;
	std::mutex mu_; // guards the cache of decoded chunks
	std::list<digest> lru_;
	// Each entry holds the data and its place in lru_, so the two containers must always hold the
	// same digests.
	std::map<digest, std::pair<std::shared_ptr<const std::string>, std::list<digest>::iterator>> cache_;
};

} // namespace

std::unique_ptr<point_writer> repo_impl::begin(const std::string &device, uint64_t size,
					       const point_info *parent, std::string *err)
{
	if (device.empty() || !size) {
		*err =
		    device.empty() ? "a point needs a device name" : "a point of " + device + " needs a size";
		return nullptr;
	}
	// A chunk left out of the new point is taken from the parent, so a parent of another device
	// would mix two disks in one image.
	if (parent && parent->device != device) {
		*err = "the parent point " + parent->id + " is of " + parent->device + ", not of " + device;
		return nullptr;
	}
	auto w = std::make_unique<dir_writer>(*this, device, size);
	w->set_wait(opt_.lock_wait_ms);
	if (!w->start(parent, err))
		return nullptr;
	return w;
}

std::unique_ptr<point_reader> repo_impl::open_point(const point_info &p, std::string *err)
{
	// Locked before the index is loaded, so a prune cannot remove its objects in between. The
	// reader then owns the lock, and a failed load releases it along with the reader.
	auto lock = repo_lock(lock_mode::shared, opt_.lock_wait_ms, "reader of " + p.id, err);
	if (!lock)
		return nullptr;
	auto r = std::make_unique<dir_reader>(*st_, p, std::move(lock));
	if (!r->load(err))
		return nullptr;
	return r;
}

} // namespace trn::repo
