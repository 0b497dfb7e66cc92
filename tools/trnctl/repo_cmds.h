// trnctl's commands of a repository of restore points: points, restore,
// prune, verify.
#pragma once

#include <string>
#include <vector>

namespace trnctl
{

// The options of the repository commands, as the command line gave them.
struct repo_args {
	std::string repo;   // --repo DIR (or ceph:POOL...)
	std::string device; // --device D (prune)
	int keep_last = 0, keep_daily = 0, keep_weekly = 0, keep_monthly = 0;
	bool dry_run = false, json = false;
};

extern const char *const repo_usage;

// Takes args[*i] (and its value, advancing *i) when it is an option of the
// repository commands. False when it is none; true with *err set when its
// value is bad.
bool repo_option(const std::vector<std::string> &args, size_t *i, repo_args *ra, std::string *err);

// Whether cmd is a repository command.
bool is_repo_command(const std::string &cmd);

// Runs the repository command pos[0] with its arguments pos[1..]; the exit
// status (0 done, 1 failed or damage found, 2 bad command line).
int repo_main(const std::vector<std::string> &pos, const repo_args &ra);

} // namespace trnctl
