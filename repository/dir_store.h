// The directory backend of a store: each object a file under the directory,
// each lock an open file description's lock on a file under DIR/locks/.
#pragma once

#include <memory>
#include <string>

#include "repository/store.h"

namespace trn::repo
{

// Opens the store in directory dir; with create a missing directory whose
// parent exists is made. Null with *err ("... is not a repository").
std::unique_ptr<store> open_dir_store(const std::string &dir, bool create, std::string *err);

} // namespace trn::repo
