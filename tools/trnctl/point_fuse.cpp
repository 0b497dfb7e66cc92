// The FUSE server of a mounted restore point (trnctl mount).
#define FUSE_USE_VERSION 312
#include "tools/trnctl/point_fuse.h"

#include <fuse3/fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace trnctl
{

namespace
{

// Presents one point reader as a mounted directory holding a single read-only file, using
// libfuse's low-level interface. point_fuse_start stores the reader and the directory in sv,
// mounts the session and leaves a background thread running the loop, whose workers call the op_
// handlers. Those handlers reach the reader only through sv, so it must outlive the call to
// point_fuse_stop and cope with several reads at once. sv is one global, so a process serves one
// point at a time.
const size_t max_io = 1 << 20;
const int workers = 16;
const char *const image_name = "image";

enum : fuse_ino_t { ino_root = FUSE_ROOT_ID, ino_image = 2 };

struct server {
	trn::repo::point_reader *reader = nullptr;
	std::string dir;
	struct fuse_session *se = nullptr;
	std::thread loop;
};
server sv;

// Whatever is not the root is described as the image, so callers must rule out unknown inode
// numbers first.
void fill_attr(fuse_ino_t ino, struct stat *a)
{
	memset(a, 0, sizeof(*a));
	a->st_ino = ino;
	if (ino == ino_root) {
		a->st_mode = S_IFDIR | 0500;
		a->st_nlink = 2;
	} else {
		a->st_mode = S_IFREG | 0400;
		a->st_nlink = 1;
		a->st_size = (off_t)sv.reader->info().size;
		a->st_blocks = a->st_size / 512;
		a->st_blksize = 4096;
	}
	a->st_mtime = (time_t)sv.reader->info().snapshot_time;
	a->st_ctime = a->st_atime = a->st_mtime;
}

void op_init(void *, struct fuse_conn_info *conn)
{
	// max_io is 1 << 20 = 1048576, the same figure as the max_read mount option in
	// point_fuse_start; libfuse expects the two to agree, so change them together.
	conn->max_read = max_io;
	conn->want &= ~FUSE_CAP_SPLICE_READ;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	if (parent != ino_root || strcmp(name, image_name)) {
		fuse_reply_err(req, ENOENT);
		return;
	}
	struct fuse_entry_param e;
	memset(&e, 0, sizeof(e));
	e.ino = ino_image;
	// The image never changes.
	e.attr_timeout = e.entry_timeout = 3600;
	fill_attr(ino_image, &e.attr);
	fuse_reply_entry(req, &e);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *)
{
	if (ino != ino_root && ino != ino_image) {
		fuse_reply_err(req, ENOENT);
		return;
	}
	struct stat a;
	fill_attr(ino, &a);
	fuse_reply_attr(req, &a, 3600);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
	if (ino != ino_root) {
		fuse_reply_err(req, ENOTDIR);
		return;
	}
	const std::pair<const char *, fuse_ino_t> ents[] = {
	    {".", ino_root}, {"..", ino_root}, {image_name, ino_image}};
	std::vector<char> buf(size);
	size_t used = 0;
	for (off_t i = off; i < (off_t)(sizeof(ents) / sizeof(ents[0])); i++) {
		struct stat a;
		fill_attr(ents[i].second, &a);
		// The offset stored with an entry is the index of the next one: if only "." and ".." fit,
		// the kernel comes back with off 2 and gets the image. An entry that does not fit is not
		// written, but its size is still returned, which ends the loop.
		size_t n = fuse_add_direntry(req, buf.data() + used, size - used, ents[i].first, &a, i + 1);
		if (n > size - used)
			break;
		used += n;
	}
	fuse_reply_buf(req, buf.data(), used);
}

void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
	if (ino != ino_image) {
		fuse_reply_err(req, EISDIR);
		return;
	}
	if ((fi->flags & O_ACCMODE) != O_RDONLY) {
		fuse_reply_err(req, EROFS);
		return;
	}
	fi->keep_cache = 1;
	fuse_reply_open(req, fi);
}

// A read that fails (a chunk missing, damaged or of the wrong digest) is
// EIO, and the reason goes to the server's log.
void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
	const uint64_t total = sv.reader->info().size;
	if (ino != ino_image) {
		fuse_reply_err(req, EISDIR);
		return;
	}
	// An empty reply is end of file. This test also keeps total - off below from wrapping round.
	if (off < 0 || (uint64_t)off >= total) {
		fuse_reply_buf(req, nullptr, 0);
		return;
	}
	// With a total of 10000, a request for 4096 bytes at 8192 is cut to 1808.
	size_t n = (size_t)std::min<uint64_t>(std::min(size, max_io), total - (uint64_t)off);
	std::vector<char> buf(n);
	std::string err;
	if (!sv.reader->read((uint64_t)off, buf.data(), n, &err)) {
		fprintf(stderr, "read of %zu bytes at %lld failed: %s\n", n, (long long)off, err.c_str());
		fuse_reply_err(req, EIO);
		return;
	}
	fuse_reply_buf(req, buf.data(), n);
}

const struct fuse_lowlevel_ops ops = [] {
	struct fuse_lowlevel_ops o;
	memset(&o, 0, sizeof(o));
	o.init = op_init;
	o.lookup = op_lookup;
	o.getattr = op_getattr;
	o.readdir = op_readdir;
	o.open = op_open;
	o.read = op_read;
	return o;
}();

} // namespace

bool point_fuse_start(trn::repo::point_reader *reader, const std::string &fuse_dir, std::string *err)
{
	sv.reader = reader;
	sv.dir = fuse_dir;
	std::vector<std::string> argv = {"trnctl", "-o",
					 "ro,fsname=trnctl-point,subtype=trnpoint,max_read=1048576"};
	// These pointers lead into argv's strings, so argv must stay alive and unchanged until the
	// session is created.
	std::vector<char *> args;
	for (auto &a : argv)
		args.push_back(a.data());
	struct fuse_args fa = FUSE_ARGS_INIT((int)args.size(), args.data());
	sv.se = fuse_session_new(&fa, &ops, sizeof(ops), nullptr);
	fuse_opt_free_args(&fa);
	if (!sv.se) {
		*err = "cannot create the FUSE session";
		return false;
	}
	if (fuse_session_mount(sv.se, fuse_dir.c_str())) {
		*err = "cannot mount FUSE at " + fuse_dir + " (is /dev/fuse there?)";
		fuse_session_destroy(sv.se);
		// A null session makes a later point_fuse_stop return at once.
		sv.se = nullptr;
		return false;
	}
	// The mount already exists here, so a request that comes before the loop runs waits in the
	// kernel.
	sv.loop = std::thread([] {
		struct fuse_loop_config *cfg = fuse_loop_cfg_create();
		fuse_loop_cfg_set_max_threads(cfg, workers);
		fuse_loop_cfg_set_idle_threads(cfg, workers);
		fuse_session_loop_mt(sv.se, cfg);
		fuse_loop_cfg_destroy(cfg);
	});
	return true;
}

void point_fuse_stop()
{
	if (!sv.se)
		return;
	// This only marks the session as ended; a worker blocked in a read does not notice until the
	// unmount below wakes it.
	fuse_session_exit(sv.se);
	// Unmounting ends the connection, so the workers' reads of /dev/fuse
	// fail and the loop returns; the descriptor is closed only then.
	umount2(sv.dir.c_str(), MNT_DETACH);
	if (sv.loop.joinable())
		sv.loop.join();
	fuse_session_unmount(sv.se);
	fuse_session_destroy(sv.se);
	sv.se = nullptr;
}

} // namespace trnctl
