// trnctl's backups into export files (an image or an incremental file, with
// its manifest and the change history for the next incremental one) and
// the held session.
#pragma once

#include <string>

namespace trnctl
{

struct backup_args {
	std::string device, out, incremental, backing_dir, also_full;
	int io_threads = 2;
	bool as_json = false;
};

// trnctl backup DEVICE OUT ...: exit status.
int cmd_backup(const backup_args &a);
// trnctl hold DEVICE ...: keeps a session until a signal; exit status.
int cmd_hold(const std::string &device, int io_threads, const std::string &backing_dir);

} // namespace trnctl
