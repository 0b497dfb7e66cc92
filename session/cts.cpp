// Change-tracking sessions.
#include "session/cts.h"

#include "control/trn.h"
#include "cow/changes.h"
#include "platform/hold.h"
#include "platform/mm.h"
#include "platform/printk.h"
#include "session/registry.h"
#include "session/session.h"


LIST_HEAD(ct_list_head);
DEFINE_SPINLOCK(ct_list_lock);
DECLARE_WAIT_QUEUE_HEAD(cts_users_wait);

struct ct_session *alloc_cts_session(void)
{
	return (struct ct_session *)kzalloc(sizeof(struct ct_session), GFP_KERNEL);
}

// 1 when cts is the cts of a session of covered. Does not sleep.
static int cts_covered(struct ct_session *cts, struct list_head *covered)
{
	struct session_node *sn;
	list_for_each_entry(sn, covered, list)
	{
		if (sn->cs->cts == cts)
			return 1;
	}
	return 0;
}

int get_cts_sessions_bio(struct bio *bio, struct list_head *covered, struct ct_session **found, int max)
{
	struct block_device *bdev = bio->bi_bdev;
	struct ct_session *cts;
	struct gendisk *disk;
	sector_t s, e;
	unsigned long flags;
	int n = 0;
	// Nothing tracked: the common case costs no lock. A session being listed
	// at this moment misses the write as it would one made just before.
	if (list_empty(&ct_list_head))
		return 0;
	if (!bdev)
		return 0;
	disk = mrf_disk_bdev(bdev)->bd_disk;
	if (!disk)
		return 0;
	spin_lock_irqsave(&ct_list_lock, flags);
	list_for_each_entry_rcu(cts, &ct_list_head, list)
	{
		if (cts->major != disk->major || cts->first_minor != disk->first_minor)
			continue;
		if (!atomic_read(&cts->started) || atomic_read(&cts->missed_write))
			continue;
		if (!bio_in_range(bio, cts->start_sect, cts->nr_sects, &s, &e) || cts_covered(cts, covered))
			continue;
		if (n == max) {
			// No room to carry it out of the lock: its write would go
			// unrecorded while tracking looked intact.
			cts_set_error(cts);
			continue;
		}
		atomic_inc(&cts->users);
		found[n++] = cts;
	}
	spin_unlock_irqrestore(&ct_list_lock, flags);
	return n;
}

void put_cts(struct ct_session *cts)
{
	// The queue is module-wide: once the count is 0 the unload may free
	// cts, so nothing of it is touched after the decrement.
	if (cts && atomic_dec_and_test(&cts->users))
		wake_up_all(&cts_users_wait);
}

struct ct_session *get_cts_session_cs(struct cow_session *cs)
{
	struct ct_session *cts;
	list_for_each_entry(cts, &ct_list_head, list)
	{
		if (cts->major == cs->major && cts->first_minor == cs->first_minor &&
		    cts->start_sect == cs->part.start_sect && cts->nr_sects == cs->part.nr_sects)
			return cts;
	}
	return NULL;
}

void cts_clear_error(struct ct_session *cts) { atomic_set(&cts->missed_write, 0); }

void cts_mark_broken(struct ct_session *cts)
{
	if (!cts)
		return;
	// Unreported first: a start clearing missed_write in between still
	// leaves the break to be reported.
	atomic_set(&cts->unreported, 1);
	atomic_set(&cts->missed_write, 1);
}

void start_cts(struct ct_session *cts)
{
	unsigned long flags;
	if (atomic_read(&cts->started))
		return;
	if (!atomic_read(&cts->reset)) {
		spin_lock_irqsave(&ct_list_lock, flags);
		list_add_tail_rcu(&cts->list, &ct_list_head);
		spin_unlock_irqrestore(&ct_list_lock, flags);
	}
	atomic_set(&cts->started, 1);
}

void cts_set_error(struct ct_session *cts)
{
	if (!cts)
		return;
	printk(KERN_INFO "%s: INFO: CTS has been disabled %d.%d[%llu+%llu]\n", TRN_TAG, cts->major, cts->first_minor,
	       (unsigned long long)cts->start_sect, (unsigned long long)cts->nr_sects);
	cts_mark_broken(cts);
}

int any_cts_has_error(void)
{
	struct ct_session *cts;
	unsigned long flags;
	int broken = 0;
	spin_lock_irqsave(&ct_list_lock, flags);
	list_for_each_entry_rcu(cts, &ct_list_head, list)
	{
		if (atomic_read(&cts->started) &&
		    (atomic_read(&cts->missed_write) || atomic_read(&cts->unreported))) {
			broken = 1;
			break;
		}
	}
	spin_unlock_irqrestore(&ct_list_lock, flags);
	return broken;
}

int cts_fetch_tracking(void)
{
	struct ct_session *cts;
	unsigned long flags;
	int intact = 1;
	spin_lock_irqsave(&ct_list_lock, flags);
	list_for_each_entry_rcu(cts, &ct_list_head, list)
	{
		if (!atomic_read(&cts->started))
			continue;
		// Every session's unreported break is taken, not only the first.
		if (atomic_xchg(&cts->unreported, 0) || atomic_read(&cts->missed_write))
			intact = 0;
	}
	spin_unlock_irqrestore(&ct_list_lock, flags);
	return intact;
}

// Calls fn on every listed started session, under ct_list_lock. Does not
// sleep.
static void for_each_started_cts(void (*fn)(struct ct_session *))
{
	struct ct_session *cts;
	unsigned long flags;
	spin_lock_irqsave(&ct_list_lock, flags);
	list_for_each_entry_rcu(cts, &ct_list_head, list)
	{
		if (atomic_read(&cts->started))
			fn(cts);
	}
	spin_unlock_irqrestore(&ct_list_lock, flags);
}

static void cts_set_unreported(struct ct_session *cts) { atomic_set(&cts->unreported, 1); }

void cts_report_lost(void) { for_each_started_cts(cts_set_unreported); }

void error_all_cts(void) { for_each_started_cts(cts_set_error); }

void clear_all_cts(void)
{
	struct cow_session *cs;
	// The last close of the control device holds neither registry lock.
	down(&session_list_lock);
	trn_lock_signal();
	list_for_each_entry(cs, &session_list_head, list)
	{
		if (cs->cts)
			cts_mark_broken(cs->cts);
	}
	up(&session_list_lock);
}

void stop_all_cts(void)
{
	LIST_HEAD(gone);
	struct ct_session *cts, *n;
	unsigned long flags;
	// Unlinked first: no walk can reach them afterwards and no new use is
	// handed out, so the wait below ends.
	spin_lock_irqsave(&ct_list_lock, flags);
	if (!list_empty(&ct_list_head)) {
		__list_splice(&ct_list_head, &gone, gone.next);
		// Writers test the head's link for emptiness without the lock.
		WRITE_ONCE(ct_list_head.next, &ct_list_head);
		ct_list_head.prev = &ct_list_head;
	}
	spin_unlock_irqrestore(&ct_list_lock, flags);
	list_for_each_entry_safe(cts, n, &gone, list)
	{
		// Writers that found it before the unlink make their records first;
		// then no queued record may point at it any more.
		wait_event(cts_users_wait, atomic_read(&cts->users) == 0);
		discard_cts_records(cts);
		if (atomic_read(&cts->mapped))
			unset_mrf(cts->smrf);
		put_smrf(cts->smrf);
		list_del(&cts->list);
		kfree(cts);
	}
	hold_point("cts.stop_all.freed");
}

int handle_ioctlErrorCTS(unsigned long arg)
{
	error_all_cts();
	return 0;
}
