// The host side of trnctl's syscall surface: the daemon it talks to.
#pragma once

#include <string>

namespace trnctl
{

// Names the mount of the daemon: "/dev/trndriver" and "/dev/trnN" of the
// agent's calls are then DIR/trndriver and DIR/trnN. Set before any call.
void set_mount(const std::string &dir);
const std::string &mount();

} // namespace trnctl
