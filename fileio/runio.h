// The lend command: an agent thread enters the driver and serves one queue
// of one session as its I/O thread until the session stops or fails,
// writing copied chunks into its own backing file through its own staging
// buffer in the agent's memory.
#pragma once

#include "control/trndriver.h"
#include "fileio/kfc.h"

struct cow_session;
struct if_chunk;

// Smallest staging buffer a lend command may bring: one page segment.
#define TRN_MIN_STAGING_BUFFER 4096
// Longest sleep of an idle I/O thread, in milliseconds of platform time.
#define TRN_IO_THREAD_SLEEP_MS 5000

// IOCTL_RUN_IO_THREAD: 1 when the qx_thread_info at arg cannot be read or
// its staging buffer is smaller than TRN_MIN_STAGING_BUFFER or not wholly in
// the calling process (refused before the thread attaches); otherwise 0,
// once the thread's service has ended. It may sleep (for the session's life).
int handel_RunIOThread(unsigned long arg);
// The whole life of one I/O thread: attach, adjust, serve, leave. It may sleep.
void runIOThread(struct qx_thread_info ti);
// Prepares the calling thread for service: no freezing, less write-back
// throttling, name "trn_io/<id>/<thread_id>", nice 0, every signal of the
// lending process ignored, pending signals dropped. Does not sleep.
void adjust_thread_properites(int id, int thread_id);
// Carries out one queued chunk taken to the thread's private list: unlinks
// it, runs its file copies under its virt_lock, marks it processed and drops
// the queue's reference. It may sleep.
void do_ic_io(struct cow_session *cs, struct if_chunk *ic, struct user_buffer *ub, struct file *file);
