// Change-tracking sessions.
#include "session/cts.h"

#include "control/trn.h"
#include "platform/mm.h"
#include "platform/printk.h"
#include "session/registry.h"
#include "session/session.h"


LIST_HEAD(ct_list_head);

struct ct_session *alloc_cts_session(void)
{
	return (struct ct_session *)kzalloc(sizeof(struct ct_session), GFP_KERNEL);
}

struct ct_session *get_cts_session_bio(struct bio *bio)
{
	struct block_device *bdev = bio->bi_bdev;
	struct ct_session *cts;
	struct gendisk *disk;
	sector_t s, e;
	if (!bdev)
		return NULL;
	disk = mrf_disk_bdev(bdev)->bd_disk;
	if (!disk)
		return NULL;
	list_for_each_entry_rcu(cts, &ct_list_head, list)
	{
		if (cts->major != disk->major || cts->first_minor != disk->first_minor)
			continue;
		if (bio_in_range(bio, cts->start_sect, cts->nr_sects, &s, &e))
			return atomic_read(&cts->missed_write) ? NULL : cts;
	}
	return NULL;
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

void start_cts(struct ct_session *cts)
{
	if (atomic_read(&cts->started))
		return;
	if (!atomic_read(&cts->reset))
		list_add_tail_rcu(&cts->list, &ct_list_head);
	atomic_set(&cts->started, 1);
}

void cts_set_error(struct ct_session *cts)
{
	if (!cts)
		return;
	printk(KERN_INFO "%s: INFO: CTS has been disabled %d.%d[%llu+%llu]\n", TRN_TAG, cts->major, cts->first_minor,
	       (unsigned long long)cts->start_sect, (unsigned long long)cts->nr_sects);
	atomic_set(&cts->missed_write, 1);
}

int any_cts_has_error(void)
{
	struct ct_session *cts;
	list_for_each_entry_rcu(cts, &ct_list_head, list)
	{
		if (atomic_read(&cts->started) && atomic_read(&cts->missed_write))
			return 1;
	}
	return 0;
}

void error_all_cts(void)
{
	struct ct_session *cts;
	list_for_each_entry_rcu(cts, &ct_list_head, list)
	{
		if (atomic_read(&cts->started))
			cts_set_error(cts);
	}
}

void clear_all_cts(void)
{
	struct cow_session *cs;
	// The last close of the control device holds neither registry lock.
	down(&session_list_lock);
	trn_lock_signal();
	list_for_each_entry(cs, &session_list_head, list)
	{
		if (cs->cts)
			atomic_set(&cs->cts->missed_write, 1);
	}
	up(&session_list_lock);
}

void stop_all_cts(void)
{
	struct ct_session *cts, *n;
	list_for_each_entry_safe(cts, n, &ct_list_head, list)
	{
		if (atomic_read(&cts->mapped))
			unset_mrf(cts->smrf);
		put_smrf(cts->smrf);
		list_del(&cts->list);
		kfree(cts);
	}
}

int handle_ioctlErrorCTS(unsigned long arg)
{
	error_all_cts();
	return 0;
}
