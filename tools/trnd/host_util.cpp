/*
 * Runs shell commands under a time limit, drives a child process over pipes, and clears mounts and
 * loop devices left below a directory. A child goes through start, then line and close_stdin, then
 * wait or kill_wait, with pid, in, out and buffered carrying the state between the calls. wait
 * does all the reaping and closes both pipe ends when it succeeds, so output still in the pipe has
 * to be read before it. The two clean-up functions gather their full list first and act on it
 * afterwards.
 */
#include "tools/trnd/host_util.h"
#include "tools/trnd/loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace trnd
{

std::string quote(const std::string &s)
{
	std::string q = "'";
	// No escape works inside single quotes, so a quote closes the string, adds an escaped quote
	// and reopens it: it's becomes 'it'\''s'.
	for (char c : s)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

int run_sh(const std::string &cmd, std::string *out, int timeout_s)
{
	// popen's shell parses this line before the inner sh sees cmd, hence the quoting. timeout
	// exits with 124 when the time is up, and sends SIGKILL if the command outlives its first
	// signal by 5 seconds.
	std::string full = "timeout -k 5 " + std::to_string(timeout_s) + " sh -c " + quote(cmd) + " 2>&1";
	FILE *p = popen(full.c_str(), "r");
	if (!p)
		return -1;
	std::string text;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		text.append(buf, n);
	int st = pclose(p);
	if (out)
		*out = text;
	return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

std::string slurp(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

bool child::start(const std::vector<std::string> &argv, const std::string &err_file)
{
	int pin[2], pout[2];
	// Close-on-exec keeps these ends out of other programs, where a stray copy would hold back
	// end-of-file; dup2 clears the flag on the child's 0 and 1.
	if (pipe2(pin, O_CLOEXEC))
		return false;
	if (pipe2(pout, O_CLOEXEC)) {
		close(pin[0]);
		close(pin[1]);
		return false;
	}
	pid = fork();
	if (pid == 0) {
		dup2(pin[0], 0);
		dup2(pout[1], 1);
		int e = open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
		if (e >= 0)
			dup2(e, 2);
		setpgid(0, 0);
		std::vector<char *> args;
		for (auto &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execv(args[0], args.data());
		_exit(127);
	}
	close(pin[0]);
	close(pout[1]);
	in = pin[1];
	out = pout[0];
	return pid > 0;
}

bool child::line(std::string *l, int ms)
{
	auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	for (;;) {
		// Buffered lines come before the deadline check, so they are returned even with ms 0. A
		// partial line stays buffered for the next call.
		size_t nl = buffered.find('\n');
		if (nl != std::string::npos) {
			*l = buffered.substr(0, nl);
			buffered.erase(0, nl + 1);
			return true;
		}
		int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
			       until - std::chrono::steady_clock::now())
			       .count();
		if (left <= 0)
			return false;
		struct pollfd p = {out, POLLIN, 0};
		if (poll(&p, 1, left) <= 0)
			return false;
		char buf[512];
		ssize_t n = read(out, buf, sizeof(buf));
		if (n <= 0)
			return false;
		buffered.append(buf, (size_t)n);
	}
}

void child::close_stdin()
{
	if (in >= 0)
		close(in);
	in = -1;
}

int child::wait(int ms)
{
	if (pid <= 0)
		return -1;
	for (int i = 0; i <= ms / 20; i++) {
		int st;
		if (waitpid(pid, &st, WNOHANG) == pid) {
			pid = -1;
			if (out >= 0)
				close(out);
			out = -1;
			close_stdin();
			return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return -1;
}

void child::kill_wait(int sig, int ms)
{
	if (pid > 0) {
		kill(pid, sig);
		if (wait(ms) < 0) {
			kill(pid, SIGKILL);
			wait(10000);
		}
	}
}

void unmount_below(const std::string &dir, const std::string &keep)
{
	std::string mounts = slurp("/proc/mounts"), line;
	std::istringstream ms(mounts);
	std::vector<std::string> points;
	while (std::getline(ms, line)) {
		std::istringstream ls(line);
		std::string dev, point;
		ls >> dev >> point;
		if (point.compare(0, dir.size() + 1, dir + "/") == 0 && point != keep)
			points.push_back(point);
	}
	// Later mounts may sit on or inside earlier ones, so the table is undone from its end.
	for (auto it = points.rbegin(); it != points.rend(); ++it)
		umount2(it->c_str(), MNT_DETACH);
}

void detach_loops_below(const std::string &dir)
{
	DIR *d = opendir("/sys/block");
	if (!d)
		return;
	std::vector<std::pair<std::string, std::string>> found; // device, backing file
	while (struct dirent *e = readdir(d)) {
		if (strncmp(e->d_name, "loop", 4) != 0)
			continue;
		std::ifstream in(std::string("/sys/block/") + e->d_name + "/loop/backing_file");
		std::string f;
		if (std::getline(in, f) && f.compare(0, dir.size() + 1, dir + "/") == 0)
			found.push_back({std::string("/dev/") + e->d_name, f});
	}
	closedir(d);
	// loop_detach looks again with the device held open: one another test
	// detached and attached to its own file meanwhile is left alone.
	for (auto &l : found) {
		std::string err;
		loop_detach(l.first, l.second, &err);
	}
}
} // namespace trnd
