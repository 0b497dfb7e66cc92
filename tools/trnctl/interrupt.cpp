// SIGINT, SIGTERM and SIGHUP for trnctl.
#include "tools/trnctl/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace trnctl
{

namespace
{

std::atomic<bool> guarded{false};
std::atomic<int> taken{0};

sigset_t handled()
{
	sigset_t s;
	sigemptyset(&s);
	sigaddset(&s, SIGINT);
	sigaddset(&s, SIGTERM);
	sigaddset(&s, SIGHUP);
	return s;
}

// Takes the signals for the whole process: none reaches a thread that waits
// in the daemon (a FUSE request would be interrupted under it).
void watch()
{
	sigset_t s = handled();
	for (;;) {
		int sig = 0;
		if (sigwait(&s, &sig))
			continue;
		if (!guarded.load() || taken.load())
			_exit(128 + sig);
		taken.store(sig);
	}
}

} // namespace

void signals_begin()
{
	sigset_t s = handled();
	pthread_sigmask(SIG_BLOCK, &s, nullptr);
	std::thread(watch).detach();
}

void signals_guard()
{
	guarded.store(true);
}

int interrupted()
{
	return taken.load();
}

int interrupt_status()
{
	return 128 + taken.load();
}

const char *interrupt_name()
{
	switch (taken.load()) {
	case SIGINT:
		return "SIGINT";
	case SIGTERM:
		return "SIGTERM";
	case SIGHUP:
		return "SIGHUP";
	}
	return "a signal";
}

} // namespace trnctl
