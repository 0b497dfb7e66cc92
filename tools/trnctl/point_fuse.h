// The FUSE server of a mounted restore point: one read-only file, "image",
// whose reads are the point's reads (each chunk checked against its digest;
// a chunk that fails gives EIO, never other data).
#pragma once

#include <string>

#include "repository/repository.h"

namespace trnctl
{

// Mounts the FUSE file system at fuse_dir and serves reader's image on a few
// worker threads. Returns false with *err when it cannot be mounted;
// otherwise it is running when the call returns.
bool point_fuse_start(trn::repo::point_reader *reader, const std::string &fuse_dir, std::string *err);
// Ends the server: the FUSE file system is unmounted (lazily, so a dead
// reader cannot hold it) and the workers joined.
void point_fuse_stop();

} // namespace trnctl
