// The I/O-thread registry.
#include "cow/cow_thread.h"

#include "control/trn.h"
#include "platform/mm.h"
#include "platform/sched.h"

// Keeps one list entry per registered thread id, with cow_thread_lock guarding the list. Each
// function works on the calling task's own id, read from current, so a task must register and
// unregister itself.
int add_cow_thread(void)
{
	// Allocated before the lock is taken, because GFP_KERNEL may sleep and a spin lock holder must
	// not.
	struct cow_pid_tracker *t = (struct cow_pid_tracker *)kmalloc(sizeof(*t), GFP_KERNEL);
	struct cow_pid_tracker *it;
	unsigned long flags;
	bool present = false;

	if (!t)
		return 1;
	t->pid = current->pid;
	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry(it, &cow_pids_list, list)
	{
		if (it->pid == t->pid) {
			present = true;
			break;
		}
	}
	if (!present)
		list_add_tail(&t->list, &cow_pids_list);
	spin_unlock_irqrestore(&cow_thread_lock, flags);
	if (present)
		kfree(t);
	return 0;
}

void remove_cow_thread(void)
{
	struct cow_pid_tracker *it, *n;
	pid_t pid = current->pid;
	unsigned long flags;
	LIST_HEAD(gone);

	// Matches move to a private list under the lock, so they can be freed after it is released.
	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry_safe(it, n, &cow_pids_list, list)
	{
		if (it->pid == pid)
			list_move_tail(&it->list, &gone);
	}
	spin_unlock_irqrestore(&cow_thread_lock, flags);
	list_for_each_entry_safe(it, n, &gone, list)
	{
		list_del(&it->list);
		kfree(it);
	}
}

int is_cow_thread(void)
{
	struct cow_pid_tracker *it;
	pid_t pid = current->pid;
	unsigned long flags;
	int found = 0;

	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry(it, &cow_pids_list, list)
	{
		if (it->pid == pid) {
			found = 1;
			break;
		}
	}
	spin_unlock_irqrestore(&cow_thread_lock, flags);
	return found;
}
