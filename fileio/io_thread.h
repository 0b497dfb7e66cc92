// The I/O threads lent to a session by the agent.
#pragma once

struct cow_session;

// Fails every chunk queued on cs's 64 queues without I/O: each chunk's file
// copies complete with -5, its queue's pending count falls by one and the
// queue's reference on the chunk is dropped. For a session that no I/O
// thread serves. It may sleep.
void runIOCleanup(struct cow_session *cs);
