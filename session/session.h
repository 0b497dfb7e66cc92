// Snapshot sessions.
#pragma once

// 1 when the current task's command name begins with "orb" (the companion
// backup agent), else 0. Does not sleep.
int is_orb_process(void);
