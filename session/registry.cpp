// The session registry and user references.
#include "session/registry.h"

#include "control/trn.h"
#include "platform/mm.h"
#include "platform/printk.h"

int bio_in_range(struct bio *bio, sector_t start, sector_t nr, sector_t *s, sector_t *e)
{
	sector_t first = bio->bi_sector;
	sector_t last = first + ((sector_t)bio->bi_size + SECTOR_SIZE - 1) / SECTOR_SIZE;
	sector_t end = start + nr;

	if (first == last) {
		if (first < start || first >= end)
			return 0;
		*s = *e = first;
		return 1;
	}
	if (last <= start || first >= end)
		return 0;
	*s = first > start ? first : start;
	*e = last < end ? last : end;
	return 1;
}

// 1 when bio is on cs's disk, meets its sector range and cs is not in
// error. A write that starts before the range or runs past it is cs's as
// much as one inside it. Does not sleep.
static int session_covers(struct cow_session *cs, struct bio *bio)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	sector_t s, e;
	if (disk->major != cs->major || disk->first_minor != cs->first_minor)
		return 0;
	if (!bio_in_range(bio, cs->part.start_sect, cs->part.nr_sects, &s, &e))
		return 0;
	return atomic_read(&cs->error) == 0;
}

int check_bio(struct bio *bio)
{
	if (!bio) {
		printk(KERN_ERR "%s: ERROR: NO: bio\n", TRN_TAG);
		return 1;
	}
	if (!bio->bi_bdev) {
		printk(KERN_ERR "%s: ERROR: NO: bio->bi_bdev\n", TRN_TAG);
		return 1;
	}
	if (!bio->bi_bdev->bd_disk) {
		printk(KERN_ERR "%s: ERROR: NO: bio->bi_bdev->bd_disk\n", TRN_TAG);
		return 1;
	}
	if (bio->bi_bdev->bd_disk->major == 0)
		printk(KERN_ERR "%s: ERROR: NO: bio->bi_bdev->bd_disk->major\n", TRN_TAG);
	return 0;
}

struct cow_session *get_cow_session_by_id(int id)
{
	struct cow_session *cs;
	list_for_each_entry(cs, &session_list_head, list)
	{
		if (cs->clone_id == id)
			return cs;
	}
	return NULL;
}

struct session_node *get_session_node(struct cow_session *cs)
{
	struct session_node *sn = (struct session_node *)kmalloc(sizeof(*sn), GFP_NOIO);
	if (!sn)
		sn = (struct session_node *)kmalloc(sizeof(*sn), GFP_NOIO);
	if (!sn)
		return NULL;
	inc_users(cs);
	sn->cs = cs;
	INIT_LIST_HEAD(&sn->list);
	return sn;
}

void put_session_node(struct session_node *sn)
{
	dec_users(sn->cs);
	sn->cs = NULL;
	kfree(sn);
}

sector_t get_cow_sessions(struct bio *bio, struct list_head *list)
{
	struct cow_session *cs;
	sector_t count = 0;
	if (check_bio(bio))
		return 0;
	list_for_each_entry(cs, &session_list_head, list)
	{
		struct session_node *sn;
		if (!session_covers(cs, bio) || atomic_read(&cs->sd))
			continue;
		sn = get_session_node(cs);
		if (!sn) {
			printk(KERN_ERR "%s: ERROR: Could not allocate session node!\n", TRN_TAG);
			// The request goes on without copying for cs: its image would be
			// damaged silently, so it fails where the agent sees it.
			invalidate_session(cs, "OUT OF MEMORY");
			continue;
		}
		list_add_tail(&sn->list, list);
		count++;
	}
	return count;
}

int get_all_sessions(struct list_head *list)
{
	struct cow_session *cs;
	int count = 0;
	list_for_each_entry(cs, &session_list_head, list)
	{
		struct session_node *sn = get_session_node(cs);
		if (!sn) {
			printk(KERN_ERR "%s: ERROR: Could not allocate session node!\n", TRN_TAG);
			continue;
		}
		list_add_tail(&sn->list, list);
		count++;
	}
	return count;
}

void put_cow_sessions(struct list_head *list)
{
	struct session_node *sn, *n;
	list_for_each_entry_safe(sn, n, list, list)
	{
		list_del(&sn->list);
		put_session_node(sn);
	}
}

struct cow_session *get_cow_session(struct bio *bio)
{
	struct cow_session *cs;
	list_for_each_entry(cs, &session_list_head, list)
	{
		if (check_bio(bio))
			return NULL;
		if (session_covers(cs, bio))
			return cs;
	}
	return NULL;
}

int get_cow_session_count(void)
{
	struct list_head *pos;
	int count = 0;
	list_for_each(pos, &session_list_head)
		count++;
	return count;
}

void inc_users(struct cow_session *cs)
{
	unsigned long flags;
	spin_lock_irqsave(&cs->users_lock, flags);
	cs->cs_users++;
	spin_unlock_irqrestore(&cs->users_lock, flags);
}

void dec_users(struct cow_session *cs)
{
	unsigned long flags;
	spin_lock_irqsave(&cs->users_lock, flags);
	// Woken under users_lock: the stop reads the count under it, and may
	// free cs as soon as it has seen 0.
	if (cs->cs_users > 0 && --cs->cs_users == 0)
		wake_up(&cs->users_wait);
	spin_unlock_irqrestore(&cs->users_lock, flags);
}

u64 get_users(struct cow_session *cs)
{
	unsigned long flags;
	u64 n;
	spin_lock_irqsave(&cs->users_lock, flags);
	n = cs->cs_users;
	spin_unlock_irqrestore(&cs->users_lock, flags);
	return n;
}

void registry_add_session(struct cow_session *cs)
{
	down(&session_list_lock);
	trn_lock_signal();
	list_add_tail(&cs->list, &session_list_head);
	up(&session_list_lock);
}

void registry_del_session(struct cow_session *cs)
{
	down(&session_list_lock);
	trn_lock_signal();
	list_del_init(&cs->list);
	up(&session_list_lock);
}
