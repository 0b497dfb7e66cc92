// Shell commands, child processes and clean-up of mounts and loop devices on
// the host, for the programs that drive trnd from outside (its tests and the
// bench). Nothing here knows the driver.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace trnd
{

// s in single quotes for /bin/sh.
std::string quote(const std::string &s);
// Runs cmd with /bin/sh, bounded by timeout_s; its exit status, and its
// output (stdout and stderr) in *out when out is not null.
int run_sh(const std::string &cmd, std::string *out, int timeout_s);
// The whole file at path, or empty.
std::string slurp(const std::string &path);

// A child process with its stdin and stdout on pipes, stderr to a file. The
// destructor kills a child still running (SIGKILL) and reaps it.
struct child {
	pid_t pid = -1;
	int in = -1, out = -1;
	std::string buffered;

	// Runs argv (argv[0] a path) in a process group of its own.
	bool start(const std::vector<std::string> &argv, const std::string &err_file);
	// The next line of output, waiting at most ms; false at end or time-out.
	bool line(std::string *l, int ms);
	void close_stdin();
	// Waits at most ms for the exit; its status (128 + signal), or -1.
	int wait(int ms);
	// Sends sig and waits at most ms; then SIGKILL and waits again.
	void kill_wait(int sig, int ms);
	~child() { kill_wait(SIGKILL, 5000); }
};

// Unmounts (lazily) everything mounted below dir except keep, deepest first.
void unmount_below(const std::string &dir, const std::string &keep);
// Detaches every loop device whose backing file lies under dir.
void detach_loops_below(const std::string &dir);
} // namespace trnd
