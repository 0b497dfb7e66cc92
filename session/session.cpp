// Snapshot sessions.
#include "session/session.h"

#include "platform/sched.h"

int is_orb_process(void)
{
	char comm[TASK_COMM_LEN];
	get_task_comm(comm, current);
	return strncmp(comm, "orb", 3) == 0 ? 1 : 0;
}
