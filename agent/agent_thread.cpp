// The agent's own threads.
#include "agent/agent_thread.h"

#include <mutex>
#include <string>

#include "platform/syscalls.h"

namespace trn
{

namespace
{

// Starts threads that run an installable entry function before their work. The starting thread
// copies that function under the lock, so a later set_thread_entry() affects only threads started
// afterwards.
std::mutex entry_lock; // guards entry_fn
thread_entry entry_fn;

} // namespace

void set_thread_entry(thread_entry entry)
{
	std::lock_guard<std::mutex> g(entry_lock);
	entry_fn = std::move(entry);
}

std::thread start_agent_thread(const char *comm, std::function<void()> fn)
{
	thread_entry entry;
	{
		std::lock_guard<std::mutex> g(entry_lock);
		entry = entry_fn;
	}
	// The copy lets comm go away before the new thread runs.
	std::string name = comm;
	return std::thread([entry = std::move(entry), name, fn = std::move(fn)] {
		if (entry)
			entry(name.c_str());
		else
			sys_set_comm(name.c_str());
		fn();
	});
}

} // namespace trn
