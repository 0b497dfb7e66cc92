// SIGINT, SIGTERM and SIGHUP for trnctl: a command that holds a session
// notes the signal and ends cleanly (its session stopped, its files
// removed); every other command ends at once, as without this.
#pragma once

namespace trnctl
{

// Blocks the three signals in the calling thread, so in every thread started
// after it, and starts the thread that takes them. Call first in main.
void signals_begin();
// From now on a signal is noted for interrupted() and the command cleans up
// before it exits with interrupt_status(); a second signal ends it at once.
void signals_guard();
// The signal taken since signals_guard(), or 0.
int interrupted();
// 128 + the signal taken (130 for SIGINT, 143 for SIGTERM).
int interrupt_status();
// "SIGINT", "SIGTERM", "SIGHUP".
const char *interrupt_name();

} // namespace trnctl
