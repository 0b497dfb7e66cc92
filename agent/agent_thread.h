// The agent's own threads.
//
// Every thread the agent starts (lent I/O threads, the change-record drain,
// snapshot readers) begins by taking a command name; the agent is the
// driver's companion agent, so the names of threads that open or read a
// snapshot device begin with "orb". A host that runs the agent inside a
// process of its own (trnsim, tests) installs an entry function that moves
// each new thread into that process and names it; by default a new thread
// only names itself.
#pragma once

#include <functional>
#include <thread>

namespace trn
{

// Runs first in every thread the agent starts, with the thread's command name.
using thread_entry = std::function<void(const char *comm)>;

// Installs the entry function (null restores the default). Set it before the
// agent starts threads; it is read by each new thread.
void set_thread_entry(thread_entry entry);

// Starts fn in a new thread that first runs the entry function with comm.
std::thread start_agent_thread(const char *comm, std::function<void()> fn);

} // namespace trn
