// restore: the image of a point into a file or onto a block device.
//
// Several threads fetch and check chunks and write them at their offsets.
// A file is written as a temporary beside it (empty chunks left as holes),
// synced and renamed over it, so a failed restore leaves the path as it
// was; a block device is written in place, zeros included.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "repository/repo_impl.h"
#include "repository/sysio.h"

namespace trn::repo
{

namespace
{

constexpr unsigned restore_threads = 6;

std::string dir_of(const std::string &p)
{
	size_t s = p.rfind('/');
	return s == std::string::npos ? "." : s == 0 ? "/" : p.substr(0, s);
}

} // namespace

bool repo_impl::restore(const point_info &p, const std::string &path,
			const std::function<void(uint64_t, uint64_t)> &progress, std::string *err)
{
	// The reader holds the repository lock shared until the end.
	std::unique_ptr<point_reader> rd = open_point(p, err);
	if (!rd)
		return false;
	const std::vector<chunk_ref> &chunks = rd->chunks();

	struct stat st;
	bool device = !::stat(path.c_str(), &st) && S_ISBLK(st.st_mode);
	std::string dir = dir_of(path), target = path;
	if (!device) {
		struct stat ds;
		if (::stat(dir.c_str(), &ds) || !S_ISDIR(ds.st_mode)) {
			*err = "cannot restore into " + path + ": the directory " + dir + " does not exist";
			return false;
		}
		target = path + ".trn-restore-" + std::to_string(getpid());
	}
	int fd = device ? ::open(path.c_str(), O_WRONLY | O_CLOEXEC)
			: ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0) {
		*err = "cannot open " + target + ": " + strerror(errno);
		return false;
	}
	auto fail = [&](const std::string &why) {
		*err = why;
		close(fd);
		if (!device)
			unlink(target.c_str());
		return false;
	};
	if (device) {
		uint64_t bytes = 0;
		if (ioctl(fd, BLKGETSIZE64, &bytes))
			return fail("cannot size " + path + ": " + strerror(errno));
		if (bytes < p.size)
			return fail("the device " + path + " holds " + std::to_string(bytes) +
				    " bytes, the image " + std::to_string(p.size));
	} else if (ftruncate(fd, (off_t)p.size)) {
		return fail("cannot size " + target + ": " + strerror(errno));
	}

	std::atomic<uint64_t> next{0}, done{0};
	std::atomic<bool> failed{false};
	std::mutex mu;
	std::string first_err;
	auto work = [&] {
		std::string raw;
		for (uint64_t i; !failed && (i = next++) < chunks.size();) {
			size_t len = chunk_len(p.size, p.chunk_size, i);
			std::string why;
			bool ok = true;
			if (!chunks[i].empty || device) {
				bool broken;
				ok = chunk_fetch(backend(), chunks[i], len, &raw, &why, &broken);
				if (!ok)
					why = "chunk " + std::to_string(i) + " (" +
					      to_hex(chunks[i].digest, 32) + ") of point " + p.id + ": " +
					      why;
				else if (!write_all(fd, raw.data(), len, (int64_t)(i * p.chunk_size)))
					ok = false, why = "cannot write " + target + ": " + strerror(errno);
			}
			if (!ok) {
				std::lock_guard<std::mutex> g(mu);
				if (first_err.empty())
					first_err = why;
				failed = true;
			}
			done += len;
		}
	};
	std::vector<std::thread> ts;
	for (unsigned t = 0; t < restore_threads; t++)
		ts.emplace_back(work);
	if (progress) {
		// Reported from this thread only, so the callback needs no lock.
		while (done < p.size && !failed) {
			progress(done, p.size);
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
			if (next >= chunks.size())
				break;
		}
	}
	for (std::thread &t : ts)
		t.join();
	if (failed)
		return fail("restore of " + p.id + " failed: " + first_err);
	if (fsync(fd))
		return fail("cannot sync " + target + ": " + strerror(errno));
	close(fd);
	if (!device) {
		if (rename(target.c_str(), path.c_str())) {
			*err = "cannot rename " + target + " to " + path + ": " + strerror(errno);
			unlink(target.c_str());
			return false;
		}
		if (!sync_dir(dir)) {
			*err = "cannot sync the directory " + dir + ": " + strerror(errno);
			return false;
		}
	}
	if (progress)
		progress(p.size, p.size);
	return true;
}

} // namespace trn::repo
