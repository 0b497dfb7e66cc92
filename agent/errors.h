// Texts for the user about the driver's commands and the agent's failures.
#pragma once

#include <string>

#include "agent/trn_agent.h"

namespace trn
{

// The name of a command code ("IOCTL_START_TN2"), or "ioctl 0x..." for a
// code the driver does not know.
std::string command_name(unsigned int cmd);

// One line saying how a command ended, for messages:
// "IOCTL_STOP_TN failed: Operation not permitted (errno 1)",
// "IOCTL_RUN_IO_THREAD was refused (result 1)", "IOCTL_GET_VERSION succeeded".
// Results other than 0 and -1 (counts of the fetch commands, the positive
// refusals of 37 and 39, -255 of the old start) are named as such.
std::string result_text(unsigned int cmd, const result &r);

// 21: the start command of an earlier agent generation; the driver always
// answers it with -255 (errno 255) and its out-of-date message.
result start_legacy(control &ctl);

} // namespace trn
