// The catalog: one manifest object per point, "points/<device>/<id>.json",
// written last (that write is the point's commit). Listing the points of a
// repository is listing the prefix "points/".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "repository/repository.h"
#include "repository/store.h"

namespace trn::repo
{

// The device name as one name component: [A-Za-z0-9-] kept, every other
// byte "_xx" (hex). Does not sleep.
std::string escape_device(const std::string &device);
// Time t (seconds since the epoch) as UTC in strftime format fmt.
std::string utc_text(uint64_t t, const char *fmt);
// A new point id: "YYYYMMDDTHHMMSSZ-xxxxxxxx" of time t (UTC).
std::string new_point_id(uint64_t t);
std::string manifest_name(const std::string &device, const std::string &id);
// The id a manifest name holds; empty when name is not a manifest's.
std::string manifest_id_of(const std::string &name);

std::string manifest_to_json(const point_info &p);
// False with *err when text is no manifest.
bool manifest_from_json(const std::string &text, point_info *p, std::string *err);

// A manifest that could not be read.
struct bad_manifest {
	std::string name, why;
};

// Every manifest under prefix (a "points/..." prefix), oldest first (by
// snapshot time, commit time, id); the unreadable ones in *bad. False with
// *err when the listing fails. It may sleep.
bool catalog_load(store &st, const std::string &prefix, std::vector<point_info> *out,
		  std::vector<bad_manifest> *bad, std::string *err);

// Whether p is an image of device as a caller names it: the whole
// "MACHINE/NAME", or NAME alone.
bool device_matches(const point_info &p, const std::string &device);

} // namespace trn::repo
