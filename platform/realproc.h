// Real processes of the host machine, for a host (trnd) that serves them.
//
// A real-process record is a platform process that stands for a process of
// the machine: copy_from_user, copy_to_user and access_ok of its threads
// reach that process's memory (process_vm_readv / process_vm_writev on the
// thread the current task stands for, or on the process when that thread is
// gone), and fget of a descriptor takes a duplicate of the real process's
// open file through pidfd_getfd. Its descriptor table stays empty; its signal
// dispositions are its own (the platform's, not the real process's).
//
// A thread of the host serves one real thread at a time: between
// plat_task_stand_for and plat_task_stand_down its task shows that thread's
// id, process id and command name and runs in the given process (a
// real-process record, or an in-process process whose registered memory
// holds the host's own buffers). The task stays registered under its own
// platform id, so signals are sent to it with send_sig on the task.
#pragma once

#include <sys/types.h>

struct process;
struct task_struct;

// A record standing for real process pid, its threads named comm; null
// when it cannot be made. The record owns p->host_data. It may sleep.
struct process *plat_real_process_create(pid_t pid, const char *comm);
// Frees a record made by plat_real_process_create; no thread may run in it.
void plat_real_process_destroy(struct process *p);

// The calling thread's task stands for thread tid of process tgid, named
// comm, running in p. Returns the task. Does not sleep.
struct task_struct *plat_task_stand_for(struct process *p, pid_t tid, pid_t tgid, const char *comm);
// Ends plat_task_stand_for: the task is again a thread of the host process
// with its own id and the given name. Does not sleep.
void plat_task_stand_down(const char *comm);
