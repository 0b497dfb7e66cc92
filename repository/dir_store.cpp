// The directory backend of a store.
//
// An object is the file DIR/NAME. A put writes NAME~<pid>.<n> beside it
// ('~' is in no valid name, so list never shows one), syncs it, renames it
// over NAME and syncs the directory (put_names_later leaves the directory to
// sync_names, which syncs each directory of a commit's chunks once). An append writes the whole record with
// one O_APPEND write under an exclusive lock of the object file, then syncs.
//
// A lock NAME is the first byte of DIR/locks/NAME, locked with an open file
// description's lock, which the kernel drops when the holder's process dies.
// Each holder also writes its owner line into DIR/locks/NAME.holders/<tag>
// and keeps that file locked, so a refused caller can name the live holders
// (files whose lock is free are stale, left by a dead holder, and removed).
#include "repository/dir_store.h"
#include "repository/sysio.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <thread>

namespace trn::repo
{

namespace
{

std::string errno_text(const std::string &what, const std::string &path)
{
	return what + " " + path + ": " + strerror(errno);
}

bool fsync_dir(const std::string &dir, std::string *err)
{
	if (sync_dir(dir))
		return true;
	*err = errno_text("cannot sync the directory", dir);
	return false;
}

std::string parent_of(const std::string &path)
{
	return path.substr(0, path.rfind('/'));
}

// Makes every missing directory of path up to (not including) root, syncing
// the parent of each one made, so a durable object is never left in a
// directory a crash forgets.
bool make_dirs(const std::string &root, const std::string &dir, std::string *err)
{
	if (dir.size() <= root.size())
		return true;
	struct stat st;
	if (!stat(dir.c_str(), &st))
		return true;
	if (!make_dirs(root, parent_of(dir), err))
		return false;
	if (mkdir(dir.c_str(), 0755) && errno != EEXIST) {
		*err = errno_text("cannot make", dir);
		return false;
	}
	return fsync_dir(parent_of(dir), err);
}

bool ofd_lock(int fd, short type, bool wait)
{
	struct flock fl = {};
	fl.l_type = type;
	fl.l_whence = SEEK_SET;
	fl.l_start = 0;
	fl.l_len = 1;
	while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl))
		if (errno != EINTR)
			return false;
	return true;
}

// Whether some open file description holds a lock on fd's first byte.
bool ofd_locked(int fd)
{
	struct flock fl = {};
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	fl.l_len = 1;
	if (fcntl(fd, F_OFD_GETLK, &fl))
		return false;
	return fl.l_type != F_UNLCK;
}

class dir_lock : public store_lock
{
      public:
	dir_lock(int fd, int holder_fd, std::string holder_path)
	    : fd_(fd), holder_fd_(holder_fd), holder_path_(std::move(holder_path))
	{
	}
	~dir_lock() override
	{
		unlink(holder_path_.c_str());
		close(holder_fd_);
		close(fd_);
	}
	// An open file description's lock is lost only with the process.
	bool held(std::string *why) override { return true; }

      private:
	int fd_, holder_fd_;
	std::string holder_path_;
};

class dir_store : public store
{
      public:
	explicit dir_store(std::string dir) : dir_(std::move(dir)) {}

	std::string where() const override { return dir_; }

	bool put(const std::string &name, const std::string &data, std::string *err) override
	{
		std::string path;
		return put_file(name, data, &path, err) && fsync_dir(parent_of(path), err);
	}

	// The file is synced before its rename: a name that survives a crash
	// names whole contents. Only the directory's entry waits.
	bool put_names_later(const std::string &name, const std::string &data, std::string *err) override
	{
		std::string path;
		return put_file(name, data, &path, err);
	}

	// One fsync per directory of the names, in parallel threads.
	bool sync_names(const std::vector<std::string> &names, std::string *err) override
	{
		std::set<std::string> dirs;
		for (const std::string &n : names) {
			if (!check(n, err))
				return false;
			dirs.insert(parent_of(dir_ + "/" + n));
		}
		std::vector<std::string> list(dirs.begin(), dirs.end());
		std::vector<std::string> errs(list.size());
		std::atomic<size_t> next{0};
		auto run = [&] {
			for (size_t i; (i = next++) < list.size();)
				fsync_dir(list[i], &errs[i]);
		};
		std::vector<std::thread> threads;
		for (size_t t = 1; t < std::min<size_t>(8, list.size()); t++)
			threads.emplace_back(run);
		run();
		for (std::thread &t : threads)
			t.join();
		for (const std::string &e : errs)
			if (!e.empty()) {
				*err = e;
				return false;
			}
		return true;
	}

      private:
	// Writes name's file whole (temp, fsync, rename) into *path; its
	// directory is not synced.
	bool put_file(const std::string &name, const std::string &data, std::string *path_out,
		      std::string *err)
	{
		if (!check(name, err))
			return false;
		std::string path = dir_ + "/" + name;
		if (!make_dirs(dir_, parent_of(path), err))
			return false;
		std::string tmp = path + "~" + std::to_string(getpid()) + "." + std::to_string(++seq_);
		int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (fd < 0) {
			*err = errno_text("cannot create", tmp);
			return false;
		}
		if (!write_all(fd, data.data(), data.size()) || fsync(fd)) {
			*err = errno_text("cannot write", tmp);
			close(fd);
			unlink(tmp.c_str());
			return false;
		}
		close(fd);
		if (rename(tmp.c_str(), path.c_str())) {
			*err = errno_text("cannot rename into", path);
			unlink(tmp.c_str());
			return false;
		}
		*path_out = path;
		return true;
	}

      public:
	io get(const std::string &name, std::string *data, std::string *err) override
	{
		if (!check(name, err))
			return io::error;
		std::string path = dir_ + "/" + name;
		int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0) {
			if (errno == ENOENT || errno == ENOTDIR)
				return io::missing;
			*err = errno_text("cannot open", path);
			return io::error;
		}
		struct stat st;
		if (fstat(fd, &st)) {
			*err = errno_text("cannot stat", path);
			close(fd);
			return io::error;
		}
		data->resize((size_t)st.st_size);
		size_t got = 0;
		while (got < data->size()) {
			ssize_t r = pread(fd, data->data() + got, data->size() - got, (off_t)got);
			if (r < 0 && errno == EINTR)
				continue;
			if (r <= 0) {
				*err = r < 0 ? errno_text("cannot read", path) : "short read of " + path;
				close(fd);
				return io::error;
			}
			got += (size_t)r;
		}
		close(fd);
		return io::ok;
	}

	io stat(const std::string &name, uint64_t *size, std::string *err) override
	{
		if (!check(name, err))
			return io::error;
		std::string path = dir_ + "/" + name;
		struct stat st;
		if (::stat(path.c_str(), &st)) {
			if (errno == ENOENT || errno == ENOTDIR)
				return io::missing;
			*err = errno_text("cannot stat", path);
			return io::error;
		}
		if (size)
			*size = (uint64_t)st.st_size;
		return io::ok;
	}

	bool remove(const std::string &name, std::string *err) override
	{
		if (!check(name, err))
			return false;
		std::string path = dir_ + "/" + name;
		if (unlink(path.c_str())) {
			if (errno == ENOENT || errno == ENOTDIR)
				return true;
			*err = errno_text("cannot remove", path);
			return false;
		}
		return fsync_dir(parent_of(path), err);
	}

	bool list(const std::string &prefix, std::vector<std::string> *names, std::string *err) override
	{
		names->clear();
		// Walk from the deepest directory the prefix names whole.
		size_t slash = prefix.rfind('/');
		std::string base = slash == std::string::npos ? "" : prefix.substr(0, slash);
		if (!base.empty() && !store_name_ok(base)) {
			*err = "bad object name prefix \"" + prefix + "\"";
			return false;
		}
		if (!walk(base, prefix, names, err))
			return false;
		std::sort(names->begin(), names->end());
		return true;
	}

	bool append(const std::string &name, const std::string &data, std::string *err) override
	{
		if (!check(name, err))
			return false;
		std::string path = dir_ + "/" + name;
		if (!make_dirs(dir_, parent_of(path), err))
			return false;
		bool made = false;
		int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
		if (fd < 0 && errno == ENOENT) {
			fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
			made = true;
		}
		if (fd < 0) {
			*err = errno_text("cannot open", path);
			return false;
		}
		// The lock keeps a short write's remainder next to its start.
		bool ok =
		    ofd_lock(fd, F_WRLCK, true) && write_all(fd, data.data(), data.size()) && !fsync(fd);
		if (!ok)
			*err = errno_text("cannot append to", path);
		close(fd);
		return ok && (!made || fsync_dir(parent_of(path), err));
	}

	std::unique_ptr<store_lock> lock(const std::string &name, lock_mode mode, const std::string &owner,
					 int wait_ms, std::string *holder, std::string *err) override
	{
		holder->clear();
		if (!check(name, err))
			return nullptr;
		std::string path = dir_ + "/locks/" + name, hdir = path + ".holders";
		if (!make_dirs(dir_, hdir, err))
			return nullptr;
		int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
		if (fd < 0) {
			*err = errno_text("cannot open the lock file", path);
			return nullptr;
		}
		short type = mode == lock_mode::shared ? F_RDLCK : F_WRLCK;
		auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
		while (!ofd_lock(fd, type, false)) {
			if (errno != EAGAIN && errno != EACCES) {
				*err = errno_text("cannot lock", path);
				close(fd);
				return nullptr;
			}
			if (std::chrono::steady_clock::now() >= deadline) {
				*holder = holders(hdir);
				close(fd);
				return nullptr;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		std::string hpath = hdir + "/" + std::to_string(getpid()) + "." + std::to_string(++seq_);
		int hfd = open(hpath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		std::string line = owner + "\n";
		if (hfd < 0 || !ofd_lock(hfd, F_WRLCK, false) || !write_all(hfd, line.data(), line.size())) {
			*err = errno_text("cannot record the holder in", hpath);
			if (hfd >= 0) {
				unlink(hpath.c_str());
				close(hfd);
			}
			close(fd);
			return nullptr;
		}
		return std::make_unique<dir_lock>(fd, hfd, hpath);
	}

	bool sweep_leftovers(std::string *err) override { return sweep(dir_, err); }

      private:
	// Removes the put temporaries under path whose process is gone.
	bool sweep(const std::string &path, std::string *err)
	{
		DIR *d = opendir(path.c_str());
		if (!d) {
			*err = errno_text("cannot list", path);
			return false;
		}
		bool ok = true;
		while (struct dirent *e = readdir(d)) {
			std::string n = e->d_name, full = path + "/" + n;
			if (n == "." || n == ".." || full == dir_ + "/locks")
				continue;
			struct stat st;
			if (lstat(full.c_str(), &st))
				continue;
			if (S_ISDIR(st.st_mode)) {
				if (!(ok = sweep(full, err)))
					break;
				continue;
			}
			size_t t = n.rfind('~');
			if (t == std::string::npos)
				continue;
			long pid = strtol(n.c_str() + t + 1, nullptr, 10);
			if (pid > 0 && kill((pid_t)pid, 0) && errno == ESRCH && unlink(full.c_str()) &&
			    errno != ENOENT) {
				*err = errno_text("cannot remove", full);
				ok = false;
				break;
			}
		}
		closedir(d);
		return ok;
	}

	bool check(const std::string &name, std::string *err)
	{
		if (store_name_ok(name) && name.compare(0, 6, "locks/") && name != "locks")
			return true;
		*err = "bad object name \"" + name + "\"";
		return false;
	}

	// Adds the objects under directory rel (relative to the store) whose
	// names begin with prefix.
	bool walk(const std::string &rel, const std::string &prefix, std::vector<std::string> *names,
		  std::string *err)
	{
		std::string path = rel.empty() ? dir_ : dir_ + "/" + rel;
		DIR *d = opendir(path.c_str());
		if (!d) {
			if (errno == ENOENT || errno == ENOTDIR)
				return true;
			*err = errno_text("cannot list", path);
			return false;
		}
		bool ok = true;
		while (struct dirent *e = readdir(d)) {
			std::string n = e->d_name;
			if (n == "." || n == ".." || n.find('~') != std::string::npos)
				continue;
			std::string full = rel.empty() ? n : rel + "/" + n;
			if (full == "locks")
				continue;
			// Only entries that can still lead to the prefix.
			size_t m = std::min(full.size(), prefix.size());
			if (full.compare(0, m, prefix, 0, m))
				continue;
			bool is_dir = e->d_type == DT_DIR;
			if (e->d_type == DT_UNKNOWN) {
				struct stat st;
				is_dir = !::stat((dir_ + "/" + full).c_str(), &st) && S_ISDIR(st.st_mode);
			}
			if (is_dir) {
				if (!(ok = walk(full, prefix, names, err)))
					break;
			} else if (full.size() >= prefix.size()) {
				names->push_back(full);
			}
		}
		closedir(d);
		return ok;
	}

	// The owner lines of the live holders in hdir, joined; removes the
	// records dead holders left.
	std::string holders(const std::string &hdir)
	{
		std::string out;
		DIR *d = opendir(hdir.c_str());
		if (!d)
			return out;
		while (struct dirent *e = readdir(d)) {
			std::string n = e->d_name;
			if (n == "." || n == "..")
				continue;
			std::string p = hdir + "/" + n;
			int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
			if (fd < 0)
				continue;
			if (!ofd_locked(fd)) {
				unlink(p.c_str());
			} else {
				char buf[512];
				ssize_t r = pread(fd, buf, sizeof(buf) - 1, 0);
				std::string line(buf, r > 0 ? (size_t)r : 0);
				while (!line.empty() && line.back() == '\n')
					line.pop_back();
				if (!line.empty())
					out += (out.empty() ? "" : "; ") + line;
			}
			close(fd);
		}
		closedir(d);
		return out;
	}

	std::string dir_;
	// Process-wide: two stores of one process (threads that each opened
	// one) put the same name with temporaries of different names.
	static inline std::atomic<uint64_t> seq_{0};
};

} // namespace

std::unique_ptr<store> open_dir_store(const std::string &dir_arg, bool create, std::string *err)
{
	std::string dir = dir_arg;
	while (dir.size() > 1 && dir.back() == '/')
		dir.pop_back();
	if (dir.empty()) {
		*err = "no repository directory given";
		return nullptr;
	}
	struct stat st;
	if (stat(dir.c_str(), &st)) {
		if (errno != ENOENT || !create) {
			*err = errno == ENOENT ? dir + " is not a repository (no such directory)"
					       : errno_text("cannot open the repository", dir);
			return nullptr;
		}
		if (mkdir(dir.c_str(), 0755) && errno != EEXIST) {
			*err = errno_text("cannot make the repository", dir);
			return nullptr;
		}
		std::string parent = dir.find('/') == std::string::npos ? "." : parent_of(dir);
		if (!fsync_dir(parent.empty() ? "/" : parent, err))
			return nullptr;
	} else if (!S_ISDIR(st.st_mode)) {
		*err = dir + " is not a repository (not a directory)";
		return nullptr;
	}
	return std::make_unique<dir_store>(dir);
}

} // namespace trn::repo
