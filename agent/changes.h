// Agent calls of the change-record commands and the lock listing.
//
// Like the calls of trn_agent.h, each copies its records into user memory of
// the calling process, issues the command on the control handle and copies
// the records back; the result is the command's with its errno.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/trn_agent.h"
#include "control/trndriver.h"

namespace trn
{

// 29: fetches up to req.size change records into an array of records.size()
// entries (sent zeroed, returned whole; req.cru is not used). Blocks
// until req.size records are queued, an unblock is pending or a signal
// comes. On success ret is the number delivered and req comes back with
// tracking and inqueue; on -1 req and records are left as sent.
result get_changed_records(control &ctl, change_recrod_request &req, std::vector<change_record_usr> &records);
// 42: the same with full-width numbers.
result get_changed_records_v2(control &ctl, change_recrod_request_v2 &req,
			      std::vector<change_record_usr_v2> &records);
// 30: releases every waiting fetch and makes the next fetch return at once.
result unblock_change_records(control &ctl);
// 31: asks the watchdog for a listing in the kernel log; returns at once.
result list_locks(control &ctl);
// 36 is control::error_cts (trn_agent.h).

} // namespace trn
