// Texts for the user about the driver's commands.
#include "agent/errors.h"

#include <cstdio>
#include <cstring>

#include "control/trndriver.h"

namespace trn
{

// Turns a command code and its result into one line of text. result_text() gets the name from
// command_name() and then tests in order: -1 is a failure with its errno, 0 a success, then come
// the commands whose positive results have a meaning, and last the bare number.
std::string command_name(unsigned int cmd)
{
	static const struct {
		unsigned int code;
		const char *name;
	} names[] = {
	    {IOCTL_START_TN, "IOCTL_START_TN"},
	    {IOCTL_STOP_TN, "IOCTL_STOP_TN"},
	    {IOCTL_GET_TN_LIST, "IOCTL_GET_TN_LIST"},
	    {IOCTL_GET_TN_DEV, "IOCTL_GET_TN_DEV"},
	    {IOCTL_GET_DEV_PATH, "IOCTL_GET_DEV_PATH"},
	    {IOCTL_GET_BACKING_FILE, "IOCTL_GET_BACKING_FILE"},
	    {IOCTL_GET_SESSION_ERROR, "IOCTL_GET_SESSION_ERROR"},
	    {IOCTL_GET_CHANGED_RECORDS, "IOCTL_GET_CHANGED_RECORDS"},
	    {IOCTL_UNBLOCK_CHANGE_RECORDS, "IOCTL_UNBLOCK_CHANGE_RECORDS"},
	    {IOCTL_LIST_LOCKS, "IOCTL_LIST_LOCKS"},
	    {IOCTL_GET_VERSION, "IOCTL_GET_VERSION"},
	    {IOCTL_GET_TN_LIST2, "IOCTL_GET_TN_LIST2"},
	    {IOCTL_GET_TN_LIST_COUNT, "IOCTL_GET_TN_LIST_COUNT"},
	    {IOCTL_UNLOAD, "IOCTL_UNLOAD"},
	    {IOCTL_ERROR_CTS, "IOCTL_ERROR_CTS"},
	    {IOCTL_SET_COW_FILE, "IOCTL_SET_COW_FILE"},
	    {IOCTL_START_TN2, "IOCTL_START_TN2"},
	    {IOCTL_RUN_IO_THREAD, "IOCTL_RUN_IO_THREAD"},
	    {IOCTL_THREAD_WAIT_TIMEOUT, "IOCTL_THREAD_WAIT_TIMEOUT"},
	    {IOCTL_NO_THREAD_SHUTDOWN, "IOCTL_NO_THREAD_SHUTDOWN"},
	    {IOCTL_GET_CHANGED_RECORDS_V2, "IOCTL_GET_CHANGED_RECORDS_V2"},
	};
	for (const auto &n : names)
		if (n.code == cmd)
			return n.name;
	// Eight characters of prefix, eight hex digits and the terminator take 17 bytes. Code 0x12
	// gives "ioctl 0x00000012".
	char buf[32];
	snprintf(buf, sizeof(buf), "ioctl 0x%08x", cmd);
	return buf;
}

std::string result_text(unsigned int cmd, const result &r)
{
	std::string name = command_name(cmd);
	if (r.ret == -1) {
		int e = r.err;
		// 255 is not an error number that strerror() has a text for on Linux, so it gets its own.
		std::string why = e == 255 ? "the driver refused an out-of-date agent" : strerror(e);
		return name + " failed: " + why + " (errno " + std::to_string(e) + ")";
	}
	if (r.ret == 0)
		return name + " succeeded";
	// Only the value 1 is a refusal; a 2 from these commands ends up in the last line as "returned
	// 2".
	if ((cmd == IOCTL_SET_COW_FILE || cmd == IOCTL_RUN_IO_THREAD) && r.ret == 1)
		return name + " was refused (result 1)";
	// A fetch that delivered no records was already reported as succeeded above.
	if (cmd == IOCTL_GET_CHANGED_RECORDS || cmd == IOCTL_GET_CHANGED_RECORDS_V2)
		return name + " returned " + std::to_string(r.ret) + " records";
	return name + " returned " + std::to_string(r.ret);
}

result start_legacy(control &ctl)
{
	// The driver reads no argument for this code.
	return ctl.ignored_arg(IOCTL_START_TN);
}

} // namespace trn
