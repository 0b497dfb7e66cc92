// The Ceph backend of a store: each object of the store is a RADOS object of
// the same name in the pool's namespace; a lock is a cls lock on an object of
// its own whose lease a thread renews.
#include "repository/ceph_store.h"

#include <rados/librados.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <random>
#include <thread>

namespace trn::repo
{
namespace
{

using clock_type = std::chrono::steady_clock;

// The operation time-out set when the configuration sets none: a cluster that
// cannot serve an operation in this time is reported as failed.
constexpr int default_op_timeout_s = 30;
// A lock's lease unless the URL says otherwise, and its bounds.
constexpr int default_lease_s = 30;
constexpr int min_lease_s = 2, max_lease_s = 3600;
// Lock objects' names start with this; no store name can (see store_name_ok),
// so list never shows them.
const std::string lock_object_prefix = "#lock:";
// The cls lock name on a lock object, and the tag every shared holder uses.
const std::string cls_lock_name = "trn";
const std::string cls_lock_tag = "trn";

bool name_char(char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
	       c == '_' || c == '-';
}

// Whether s is a pool, namespace or client name: one or more of
// [A-Za-z0-9._-].
bool plain_name(const std::string &s)
{
	if (s.empty())
		return false;
	for (char c : s)
		if (!name_char(c))
			return false;
	return true;
}

std::string errno_text(int r)
{
	return std::string(strerror(-r)) + " (" + std::to_string(r) + ")";
}

struct ceph_url {
	std::string pool, ns, conf, id = "admin";
	int lease_s = default_lease_s;
};

// Parses "ceph:POOL[/NAMESPACE][?conf=PATH&id=CLIENT&lease=SECONDS]". Every
// part is checked; an unknown or repeated parameter is refused (a key or
// keyring never travels in the URL: the configuration names the keyring).
bool parse_url(const std::string &url, ceph_url *u, std::string *err)
{
	const std::string scheme = "ceph:";
	if (url.compare(0, scheme.size(), scheme) != 0) {
		*err = "not a Ceph URL (ceph:POOL[/NAMESPACE][?conf=PATH&id=CLIENT]): " + url;
		return false;
	}
	std::string rest = url.substr(scheme.size());
	std::string query;
	size_t q = rest.find('?');
	// Messages show the URL without its query: a value there (a key pasted
	// by mistake) is never repeated.
	const std::string shown = url.substr(0, url.find('?'));
	if (q != std::string::npos) {
		query = rest.substr(q + 1);
		rest.resize(q);
		if (query.empty()) {
			*err = shown + ": empty query after '?'";
			return false;
		}
	}
	size_t slash = rest.find('/');
	u->pool = rest.substr(0, slash);
	if (slash != std::string::npos) {
		u->ns = rest.substr(slash + 1);
		if (!plain_name(u->ns)) {
			*err = shown + ": the namespace must be one or more of [A-Za-z0-9._-]";
			return false;
		}
	}
	if (!plain_name(u->pool)) {
		*err = shown + ": the pool name must be one or more of [A-Za-z0-9._-]";
		return false;
	}
	bool seen_conf = false, seen_id = false, seen_lease = false;
	size_t start = 0;
	while (!query.empty() && start <= query.size()) {
		size_t end = query.find('&', start);
		if (end == std::string::npos)
			end = query.size();
		std::string item = query.substr(start, end - start);
		start = end + 1;
		size_t eq = item.find('=');
		std::string key = item.substr(0, eq);
		std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
		if (eq == std::string::npos || value.empty()) {
			*err = shown + ": parameter '" + key + "' needs a value";
			return false;
		}
		// Each parameter at most once.
		auto once = [&](bool &seen, const std::string &k) {
			if (seen)
				*err = shown + ": " + k + " given twice";
			return !seen && (seen = true);
		};
		if (key == "conf") {
			if (!once(seen_conf, key))
				return false;
			if (value.find('\0') != std::string::npos) {
				*err = shown + ": bad conf path";
				return false;
			}
			u->conf = value;
		} else if (key == "id") {
			if (!once(seen_id, key))
				return false;
			if (value.compare(0, 7, "client.") == 0 || !plain_name(value)) {
				*err = shown + ": id is a client name without \"client.\", one or more of "
					       "[A-Za-z0-9._-]";
				return false;
			}
			u->id = value;
		} else if (key == "lease") {
			if (!once(seen_lease, key))
				return false;
			int v = 0;
			bool digits = value.size() <= 4;
			for (char c : value) {
				digits = digits && c >= '0' && c <= '9';
				v = v * 10 + (c - '0');
			}
			if (!digits || v < min_lease_s || v > max_lease_s) {
				*err = shown + ": lease is whole seconds from " +
				       std::to_string(min_lease_s) + " to " + std::to_string(max_lease_s);
				return false;
			}
			u->lease_s = v;
		} else {
			*err =
			    shown + ": unknown parameter '" + key +
			    "' (conf, id and lease are known; the key comes from the keyring the conf names)";
			return false;
		}
	}
	return true;
}

// One connection to a cluster and the pool's I/O context, shared by a store
// and the locks taken through it (a lock may outlive its store).
struct ceph_conn {
	librados::Rados rados;
	librados::IoCtx io;
	std::string where; // "ceph:POOL[/NAMESPACE]"
	int op_timeout_s = default_op_timeout_s;
	int lease_s = default_lease_s;
	bool connected = false;

	~ceph_conn()
	{
		io.close();
		if (connected)
			rados.shutdown();
	}

	// The text of a failed operation's result, with what a time-out means.
	std::string failure(const std::string &what, int r) const
	{
		std::string s = where + ": " + what + ": " + errno_text(r);
		if (r == -ETIMEDOUT)
			s += ": no answer within " + std::to_string(op_timeout_s) + " s (is the cluster up?)";
		else if (r == -EPERM || r == -EACCES)
			s += ": the client's caps do not allow it";
		else if (r == -EMSGSIZE || r == -E2BIG || r == -EFBIG)
			s += ": larger than the cluster takes (osd_max_write_size, osd_max_object_size)";
		return s;
	}
};

// A random cookie for one lock instance, followed by the owner's text so
// list_lockers names the holder.
std::string make_cookie(const std::string &owner)
{
	static std::mutex m;
	static std::mt19937_64 gen{std::random_device{}()};
	uint64_t v;
	{
		std::lock_guard<std::mutex> g(m);
		v = gen();
	}
	char hex[17];
	snprintf(hex, sizeof hex, "%016llx", (unsigned long long)v);
	return std::string(hex) + " " + owner;
}

// The holder a locker entry names: the owner's line from the cookie (a
// cookie someone else made is shown with its client and address).
std::string holder_text(const librados::locker_t &l)
{
	size_t sp = l.cookie.find(' ');
	if (sp == 16)
		return l.cookie.substr(sp + 1);
	return "cookie " + l.cookie + " of " + l.client + " at " + l.address;
}

class ceph_lock : public store_lock
{
      public:
	ceph_lock(std::shared_ptr<ceph_conn> conn, std::string object, std::string name, lock_mode mode,
		  std::string cookie, std::string owner, clock_type::time_point sent)
	    : conn_(std::move(conn)), object_(std::move(object)), name_(std::move(name)), mode_(mode),
	      cookie_(std::move(cookie)), owner_(std::move(owner))
	{
		lease_ = std::chrono::seconds(conn_->lease_s);
		valid_until_ = sent + usable(lease_);
		renewer_ = std::thread([this] { renew_loop(); });
	}

	~ceph_lock() override
	{
		{
			std::lock_guard<std::mutex> g(m_);
			stop_ = true;
		}
		cv_.notify_all();
		renewer_.join();
		// A lost lock is gone already (ENOENT); nothing else can be done.
		conn_->io.unlock(object_, cls_lock_name, cookie_);
	}

	bool held(std::string *why) override
	{
		std::lock_guard<std::mutex> g(m_);
		if (!lost_ && clock_type::now() >= valid_until_) {
			lost_ = true;
			lost_why_ = conn_->where + ": lock " + name_ + ": the lease was not renewed in time";
		}
		if (lost_ && why)
			*why = lost_why_;
		return !lost_;
	}

	// The part of a lease the holder may rely on: the OSD starts the lease
	// when it serves the request, after we sent it, so counting from the
	// send is safe; the last sixth is left for a commit in progress and
	// for clocks that run at slightly different rates.
	static clock_type::duration usable(clock_type::duration lease) { return lease - lease / 6; }

      private:
	// Renews the lease every third of it; after a failed renewal, tries
	// again every second (or sixth of the lease) until the lease is lost.
	// Stops once lost.
	void renew_loop()
	{
		std::unique_lock<std::mutex> g(m_);
		auto next = clock_type::now() + lease_ / 3;
		while (!stop_ && !lost_) {
			if (cv_.wait_until(g, next, [this] { return stop_; }))
				break;
			g.unlock();
			auto sent = clock_type::now();
			timeval d{(time_t)conn_->lease_s, 0};
			int r;
			if (mode_ == lock_mode::exclusive)
				r = conn_->io.lock_exclusive(object_, cls_lock_name, cookie_, owner_, &d,
							     LIBRADOS_LOCK_FLAG_MUST_RENEW);
			else
				r = conn_->io.lock_shared(object_, cls_lock_name, cookie_, cls_lock_tag,
							  owner_, &d, LIBRADOS_LOCK_FLAG_MUST_RENEW);
			g.lock();
			if (lost_)
				break;
			if (r == 0 && sent < valid_until_) {
				valid_until_ = sent + usable(lease_);
				next = sent + lease_ / 3;
			} else if (r == 0) {
				lost_ = true;
				lost_why_ =
				    conn_->where + ": lock " + name_ + ": the lease was renewed too late";
			} else if (r == -ENOENT || r == -EBUSY || r == -EEXIST) {
				lost_ = true;
				lost_why_ =
				    conn_->where + ": lock " + name_ +
				    ": the lease lapsed and the lock was lost (renewal: " + errno_text(r) +
				    ")";
			} else {
				last_error_ = conn_->failure("renew lock " + name_, r);
				if (clock_type::now() >= valid_until_) {
					lost_ = true;
					lost_why_ = last_error_;
				}
				next = clock_type::now() +
				       std::min<clock_type::duration>(std::chrono::seconds(1), lease_ / 6);
			}
		}
	}

	std::shared_ptr<ceph_conn> conn_;
	const std::string object_, name_;
	const lock_mode mode_;
	const std::string cookie_, owner_;
	clock_type::duration lease_;
	std::thread renewer_;

	std::mutex m_; // guards the fields below
	std::condition_variable cv_;
	bool stop_ = false;
	bool lost_ = false;
	std::string lost_why_, last_error_;
	clock_type::time_point valid_until_; // held() is false from here on
};

class ceph_store : public store
{
      public:
	explicit ceph_store(std::shared_ptr<ceph_conn> conn) : c_(std::move(conn)) {}

	std::string where() const override { return c_->where; }

	bool put(const std::string &name, const std::string &data, std::string *err) override
	{
		if (!check(name, err))
			return false;
		librados::bufferlist bl;
		bl.append(data.data(), data.size());
		int r = c_->io.write_full(name, bl);
		if (r < 0)
			return fail(err, "put " + name + " (" + std::to_string(data.size()) + " bytes)", r);
		return true;
	}

	io get(const std::string &name, std::string *data, std::string *err) override
	{
		if (!check(name, err))
			return io::error;
		// One operation: the size and the bytes come from one version.
		librados::ObjectReadOperation op;
		uint64_t size = 0;
		int stat_rval = 0, read_rval = 0;
		librados::bufferlist bl;
		op.stat(&size, nullptr, &stat_rval);
		op.read(0, 0, &bl, &read_rval);
		int r = c_->io.operate(name, &op, nullptr);
		if (r == -ENOENT)
			return io::missing;
		if (r < 0) {
			fail(err, "get " + name, r);
			return io::error;
		}
		if (bl.length() != size) {
			*err = c_->where + ": get " + name + ": read " + std::to_string(bl.length()) +
			       " of " + std::to_string(size) + " bytes";
			return io::error;
		}
		data->assign(bl.c_str(), bl.length());
		return io::ok;
	}

	io stat(const std::string &name, uint64_t *size, std::string *err) override
	{
		if (!check(name, err))
			return io::error;
		uint64_t s = 0;
		time_t mtime;
		int r = c_->io.stat(name, &s, &mtime);
		if (r == -ENOENT)
			return io::missing;
		if (r < 0) {
			fail(err, "stat " + name, r);
			return io::error;
		}
		if (size)
			*size = s;
		return io::ok;
	}

	bool remove(const std::string &name, std::string *err) override
	{
		if (!check(name, err))
			return false;
		int r = c_->io.remove(name);
		if (r < 0 && r != -ENOENT)
			return fail(err, "remove " + name, r);
		return true;
	}

	bool list(const std::string &prefix, std::vector<std::string> *names, std::string *err) override
	{
		names->clear();
		try {
			for (auto it = c_->io.nobjects_begin(); it != c_->io.nobjects_end(); ++it) {
				const std::string &oid = it->get_oid();
				if (oid.compare(0, prefix.size(), prefix) == 0 &&
				    oid.compare(0, lock_object_prefix.size(), lock_object_prefix) != 0)
					names->push_back(oid);
			}
		} catch (const std::system_error &e) {
			names->clear();
			return fail(err, "list " + prefix + "*", -e.code().value());
		} catch (const std::exception &e) {
			names->clear();
			*err = c_->where + ": list " + prefix + "*: " + e.what();
			return false;
		}
		std::sort(names->begin(), names->end());
		return true;
	}

	bool append(const std::string &name, const std::string &data, std::string *err) override
	{
		if (!check(name, err))
			return false;
		librados::bufferlist bl;
		bl.append(data.data(), data.size());
		// One append operation: applied whole or not at all, in one order
		// for every writer.
		int r = c_->io.append(name, bl, data.size());
		if (r < 0)
			return fail(err, "append to " + name + " (" + std::to_string(data.size()) + " bytes)",
				    r);
		return true;
	}

	std::unique_ptr<store_lock> lock(const std::string &name, lock_mode mode, const std::string &owner,
					 int wait_ms, std::string *holder, std::string *err) override
	{
		holder->clear();
		if (!check(name, err))
			return nullptr;
		const std::string object = lock_object_prefix + name;
		const std::string cookie = make_cookie(owner);
		auto deadline = clock_type::now() + std::chrono::milliseconds(std::max(wait_ms, 0));
		auto pause = std::chrono::milliseconds(20);
		for (;;) {
			auto sent = clock_type::now();
			timeval d{(time_t)c_->lease_s, 0};
			int r = mode == lock_mode::exclusive
				    ? c_->io.lock_exclusive(object, cls_lock_name, cookie, owner, &d, 0)
				    : c_->io.lock_shared(object, cls_lock_name, cookie, cls_lock_tag, owner,
							 &d, 0);
			if (r == 0)
				return std::make_unique<ceph_lock>(c_, object, name, mode, cookie, owner,
								   sent);
			if (r != -EBUSY && r != -EEXIST) {
				fail(err, "lock " + name, r);
				return nullptr;
			}
			auto now = clock_type::now();
			if (now >= deadline) {
				*holder = holders(object);
				return nullptr;
			}
			std::this_thread::sleep_for(std::min<clock_type::duration>(pause, deadline - now));
			pause = std::min(pause * 2, std::chrono::milliseconds(500));
		}
	}

      private:
	// Names as store.h defines them; "locks" is kept out of the name space
	// on both backends (the directory keeps its locks there).
	bool check(const std::string &name, std::string *err)
	{
		if (store_name_ok(name) && name != "locks" && name.compare(0, 6, "locks/") != 0)
			return true;
		*err = c_->where + ": bad object name \"" + name + "\"";
		return false;
	}

	bool fail(std::string *err, const std::string &what, int r)
	{
		*err = c_->failure(what, r);
		return false;
	}

	// The owner lines of the holders of the lock on object, joined by
	// "; ", or empty when none can be named (released meanwhile, or the
	// listing failed). A holder whose lease lapsed is not listed: the OSD
	// drops expired lockers before it answers.
	std::string holders(const std::string &object)
	{
		int exclusive = 0;
		std::string tag, out;
		std::list<librados::locker_t> lockers;
		if (c_->io.list_lockers(object, cls_lock_name, &exclusive, &tag, &lockers) < 0)
			return "";
		for (const auto &l : lockers)
			out += (out.empty() ? "" : "; ") + holder_text(l);
		return out;
	}

	std::shared_ptr<ceph_conn> c_;
};

// Sets option to value unless the configuration read set it already.
int set_default(librados::Rados &rados, const char *option, const std::string &value)
{
	std::string cur;
	if (rados.conf_get(option, cur) == 0 && !cur.empty() && cur != "0")
		return 0;
	return rados.conf_set(option, value.c_str());
}

// Lowers the floating-point option to at most value.
bool lower_to(librados::Rados &rados, const char *option, double value)
{
	std::string cur;
	if (rados.conf_get(option, cur) < 0)
		return false;
	if (atof(cur.c_str()) <= value)
		return true;
	return rados.conf_set(option, std::to_string(value).c_str()) == 0;
}

} // namespace

std::unique_ptr<store> open_ceph_store(const std::string &url, std::string *err)
{
	ceph_url u;
	if (!parse_url(url, &u, err))
		return nullptr;
	auto c = std::make_shared<ceph_conn>();
	c->where = "ceph:" + u.pool + (u.ns.empty() ? "" : "/" + u.ns);
	c->lease_s = u.lease_s;
	const std::string client = "client." + u.id;
	int r = c->rados.init2(client.c_str(), "ceph", 0);
	if (r < 0) {
		*err = c->where + ": cannot set up the Ceph client " + client + ": " + errno_text(r);
		return nullptr;
	}
	r = c->rados.conf_read_file(u.conf.empty() ? nullptr : u.conf.c_str());
	if (r < 0) {
		*err = c->where + ": cannot read the Ceph configuration " +
		       (u.conf.empty() ? std::string("(the default search)") : u.conf) + ": " + errno_text(r);
		return nullptr;
	}
	// A dead cluster gives an error, not a hang: connecting, monitor and
	// OSD operations are bounded unless the configuration bounds them.
	const std::string t = std::to_string(default_op_timeout_s);
	if (set_default(c->rados, "rados_osd_op_timeout", t) < 0 ||
	    set_default(c->rados, "rados_mon_op_timeout", t) < 0 ||
	    set_default(c->rados, "client_mount_timeout", t) < 0) {
		*err = c->where + ": cannot set the Ceph client's time-outs";
		return nullptr;
	}
	std::string v;
	if (c->rados.conf_get("rados_osd_op_timeout", v) == 0)
		c->op_timeout_s = atoi(v.c_str());
	// The client asks for a new OSD map only when an operation has waited
	// objecter_timeout (10 s), checked every objecter_tick_interval (5 s).
	// With a shorter operation time-out no operation ever waits that long:
	// a client that saw an OSD crash and restart at the same port kept
	// sending to the dead instance, and every later operation timed out.
	// So both are kept well inside the operation time-out.
	if (!lower_to(c->rados, "objecter_timeout", c->op_timeout_s / 4.0) ||
	    !lower_to(c->rados, "objecter_tick_interval", c->op_timeout_s / 8.0)) {
		*err = c->where + ": cannot set the Ceph client's time-outs";
		return nullptr;
	}
	r = c->rados.connect();
	if (r < 0) {
		std::string why;
		if (r == -EACCES || r == -EPERM)
			why =
			    ": the monitors refused the key of " + client + " (wrong key, or no such client)";
		else if (r == -ENOENT)
			why = ": no keyring with a key for " + client +
			      " (the conf's keyring setting names it)";
		else if (r == -ETIMEDOUT)
			why = ": no monitor answered (is the cluster up, and is mon_host right?)";
		*err = c->where + ": cannot connect to the cluster as " + client + ": " + errno_text(r) + why;
		return nullptr;
	}
	c->connected = true;
	r = c->rados.ioctx_create(u.pool.c_str(), c->io);
	if (r < 0) {
		if (r == -ENOENT)
			*err = c->where + ": pool " + u.pool + " does not exist";
		else
			*err = c->where + ": cannot open pool " + u.pool + ": " + errno_text(r);
		return nullptr;
	}
	c->io.set_namespace(u.ns);
	// One small read that no store name can collide with: a client whose
	// caps do not reach the pool (or namespace) is told now, not at its
	// first write.
	uint64_t size;
	time_t mtime;
	r = c->io.stat(lock_object_prefix, &size, &mtime);
	if (r < 0 && r != -ENOENT) {
		*err = c->failure("cannot use the pool as " + client, r);
		return nullptr;
	}
	return std::make_unique<ceph_store>(std::move(c));
}

} // namespace trn::repo
