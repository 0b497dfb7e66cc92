// trnctl mount / umount: a restore point's file system mounted read-only
// without restoring it.
//
// The point is served as a read-only file (DIR/fuse/image) by a FUSE server
// in a detached process of its own, which reads and checks its chunks on
// demand; a read-only loop device over that file carries the file system,
// mounted read-only (ext2/3/4 with noload, so no journal is replayed). The
// state of each mount (server pid and start time, FUSE directory, loop
// device, point) is kept in RUN/mounts/KEY/state.json, RUN being
// /run/trnctl (TRNCTL_RUN_DIR overrides it) and KEY a hash of the mount
// point's real path.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "repository/repository.h"

namespace trnctl
{

// Opens the reader of the point to serve; null with *err. Called in the
// server's process, after the fork, so nothing of the reader (threads,
// locks, store handles) is shared with the caller.
using point_opener = std::function<std::unique_ptr<trn::repo::point_reader>(std::string *err)>;

struct mount_state {
	std::string mountpoint; // real path
	std::string dir;	// RUN/mounts/KEY
	std::string image;	// DIR/fuse/image, the file the loop device serves
	std::string loop;	// "/dev/loopN", empty before it is attached
	std::string point, repo;
	pid_t pid = 0;		      // the server
	unsigned long long start = 0; // its start time (/proc/PID/stat), so a reused pid is not it
	uint64_t size = 0;
};

// RUN: TRNCTL_RUN_DIR or /run/trnctl.
std::string run_dir();

// Serves the point open() gives and mounts its file system read-only at
// mountpoint (an existing directory that is no mount point yet); point and
// repo name it in the state and messages. Returns once the file system is
// mounted, the server left running; on failure nothing is left (no server,
// loop device, mount or state) and *err says why. A stale state of this
// mount point (its server killed) is cleaned first; a live one is refused.
bool mount_point(const point_opener &open, const std::string &point, const std::string &repo,
		 const std::string &mountpoint, mount_state *out, std::string *err);

// Unmounts what mount_point mounted at mountpoint, detaches its loop
// device, ends its server (waiting for it, killing it when it does not end)
// and removes the state; a server that died is cleaned up the same way.
// False with *err when nothing trnctl mounted is there, or the file system
// is busy (everything is then left as it was).
bool umount_point(const std::string &mountpoint, std::string *err);

// The state of the mount at mountpoint; false when there is none.
bool read_mount_state(const std::string &mountpoint, mount_state *out);
// Whether the recorded server is alive (its pid with its start time).
bool server_alive(const mount_state &s);

// The commands: `mount --repo DIR POINT MOUNTPOINT` and `umount MOUNTPOINT`.
// Sets *rc and returns true when args (trnctl's arguments) name one of them.
bool mount_dispatch(const std::vector<std::string> &args, int *rc);

} // namespace trnctl
