// A store of named objects: the one narrow interface behind which a
// repository's storage sits (a directory on the local disk, or a Ceph pool).
//
// Names are relative paths of the characters [A-Za-z0-9._-] and '/', never
// with an empty, "." or ".." component, and never "locks" or under "locks/"
// (where the directory keeps its locks); the repository alone makes them, so
// a backend refuses any other name as a fault, with an *err that says "bad
// object name". Every method may block on I/O
// and is safe to call from several threads at once; several processes (and,
// with Ceph, several machines) may use one store at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trn::repo
{

// The result of a read: the object, no such object, or a failure (*err says
// why).
enum class io { ok, missing, error };

enum class lock_mode { shared, exclusive };

// A lock taken on a store. Destroying it releases the lock. A holder that
// dies loses it without any clean-up of its own (a directory: the kernel
// drops an open file description's lock; Ceph: the lease is not renewed).
class store_lock
{
      public:
	virtual ~store_lock() = default;
	// False, with *why, once the lock may have been lost (a lease that could
	// not be renewed in time): the holder must not commit anything it
	// guarded.
	virtual bool held(std::string *why) = 0;
};

// Whether name is an object name as defined above (at most 1024 bytes).
// Both backends check every name with it. Does not sleep.
inline bool store_name_ok(const std::string &name)
{
	if (name.empty() || name.size() > 1024)
		return false;
	size_t start = 0;
	for (;;) {
		size_t end = name.find('/', start);
		std::string comp = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
		if (comp.empty() || comp == "." || comp == "..")
			return false;
		for (char c : comp)
			if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
			      c == '_' || c == '-'))
				return false;
		if (end == std::string::npos)
			return true;
		start = end + 1;
	}
}

class store
{
      public:
	virtual ~store() = default;

	// What the user named ("/var/backups/trn", "ceph:pool/ns"), for messages.
	virtual std::string where() const = 0;

	// Writes object name whole. On return it is durable, and a reader (or a
	// crash at any instant) sees the old object whole or the new one whole.
	virtual bool put(const std::string &name, const std::string &data, std::string *err) = 0;
	// put, except that the object's name may become durable only at the
	// next sync_names that lists it: its contents are durable on return,
	// and a crash before that sync leaves the old object or none under the
	// name, never a torn one. For the many objects of one commit, whose
	// names are made durable together before anything names them.
	virtual bool put_names_later(const std::string &name, const std::string &data, std::string *err)
	{
		return put(name, data, err);
	}
	// Makes the names of the objects listed durable (those put with
	// put_names_later, by this process or another). It may sleep.
	virtual bool sync_names(const std::vector<std::string> &names, std::string *err) { return true; }
	// Reads the whole object.
	virtual io get(const std::string &name, std::string *data, std::string *err) = 0;
	// Whether the object exists, and its size in bytes (size may be null).
	virtual io stat(const std::string &name, uint64_t *size, std::string *err) = 0;
	// Removes an object; a missing one is no failure. Durable on return.
	virtual bool remove(const std::string &name, std::string *err) = 0;
	// The names of every object whose name begins with prefix, sorted.
	virtual bool list(const std::string &prefix, std::vector<std::string> *names, std::string *err) = 0;
	// Appends data to the object, creating it when missing. Durable on
	// return; concurrent appends (from any process) never interleave within
	// one call's data. A crash may leave a torn tail of the last append,
	// which readers must recognise (the journal frames its records).
	virtual bool append(const std::string &name, const std::string &data, std::string *err) = 0;

	// Removes what writers killed in a put left that no name shows (a
	// directory: the temporaries of dead processes; Ceph: nothing, a put is
	// one atomic write). Called by prune under the repository lock held
	// exclusive. It may sleep.
	virtual bool sweep_leftovers(std::string *err) { return true; }

	// Takes lock name in mode for owner (a line saying who: program, pid,
	// host), waiting at most wait_ms (0: not at all). Null when it could
	// not be had: *holder is then the owner lines of the live holders that
	// stand in the way, as they were given, joined by "; " (empty when
	// none can be named: released meanwhile), or *err says what failed. A
	// holder that died is no longer named once its lock is free (a
	// directory: at once; Ceph: once its lease lapsed).
	virtual std::unique_ptr<store_lock> lock(const std::string &name, lock_mode mode,
						 const std::string &owner, int wait_ms, std::string *holder,
						 std::string *err) = 0;
};

// The store a --repo argument names: "ceph:POOL[/NAMESPACE][?conf=PATH&id=CLIENT]"
// or a directory. With create, a missing directory (whose parent exists) is
// made. Null with *err when it cannot be opened.
std::unique_ptr<store> open_store(const std::string &url, bool create, std::string *err);

} // namespace trn::repo
