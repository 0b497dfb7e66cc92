// Write locks.
#include "cow/wlock.h"

#include "platform/hold.h"
#include "platform/mm.h"
#include "platform/printk.h"
#include "session/session.h"

#define TRN_TAG "trn"

struct rb_wl *rb_serach_wl(struct rb_root *root, sector_t chunk)
{
	struct rb_node *node = root->rb_node;
	while (node) {
		struct rb_wl *w = rb_entry(node, struct rb_wl, node);
		if (chunk > w->n)
			node = node->rb_right;
		else if (chunk < w->n)
			node = node->rb_left;
		else
			return w;
	}
	return NULL;
}

void rb_instert_wl(struct rb_root *root, struct rb_wl *rec)
{
	struct rb_node **link = &root->rb_node, *parent = NULL;
	while (*link) {
		struct rb_wl *w = rb_entry(*link, struct rb_wl, node);
		parent = *link;
		link = rec->n < w->n ? &(*link)->rb_left : &(*link)->rb_right;
	}
	rb_link_node(&rec->node, parent, link);
	rb_insert_color(&rec->node, root);
}

void finish_read(struct rb_wl *rec)
{
	atomic_inc(&rec->done);
	// Only a writer counted on the record waits on it, and a writer counts
	// itself under write_list_lock, which we hold, before it waits: with
	// none counted nobody can be waiting now or come to wait later (the
	// record leaves write_locks under the same hold).
	if (rec->writes)
		wake_up_all(&rec->wait);
}

void wait_for_read(struct rb_wl *rec) { wait_event(rec->wait, atomic_read(&rec->done) != 0); }

struct rb_wl *alloc_rb_wl(void)
{
	struct rb_wl *w = (struct rb_wl *)kmalloc(sizeof(*w), GFP_NOIO);
	if (!w)
		w = (struct rb_wl *)kmalloc(sizeof(*w), GFP_NOIO);
	return w;
}

void put_rbwl(struct rb_wl *rec) { kfree(rec); }

struct rb_wl *wl_reader_register(struct cow_session *cs, sector_t chunk)
{
	struct rb_wl *w, *fresh;
	unsigned long flags;

	spin_lock_irqsave(&cs->write_list_lock, flags);
	w = rb_serach_wl(&cs->write_locks, chunk);
	if (w)
		w->reads++;
	spin_unlock_irqrestore(&cs->write_list_lock, flags);
	if (w)
		return w;

	fresh = alloc_rb_wl();
	if (!fresh) {
		printk(KERN_ERR "%s: ERROR: could not allocate new rbl for chunk: %llu.\n", TRN_TAG,
		       (unsigned long long)chunk);
		return NULL;
	}
	fresh->n = chunk;
	fresh->reads = 1;
	fresh->writes = 0;
	atomic_set(&fresh->done, 0);
	init_waitqueue_head(&fresh->wait);

	// Another reader may have made one while the lock was free: join it.
	spin_lock_irqsave(&cs->write_list_lock, flags);
	w = rb_serach_wl(&cs->write_locks, chunk);
	if (w) {
		w->reads++;
	} else {
		rb_instert_wl(&cs->write_locks, fresh);
		atomic_inc(&cs->write_locks_count);
	}
	spin_unlock_irqrestore(&cs->write_list_lock, flags);
	if (w) {
		put_rbwl(fresh);
		return w;
	}
	return fresh;
}

void wl_reader_complete(struct cow_session *cs, struct rb_wl *rec)
{
	unsigned long flags;
	bool free_it = false;

	spin_lock_irqsave(&cs->write_list_lock, flags);
	if (--rec->reads == 0) {
		finish_read(rec);
		rb_erase(&rec->node, &cs->write_locks);
		atomic_dec(&cs->write_locks_count);
		if (rec->writes)
			rb_instert_wl(&cs->write_locked, rec);
		else
			free_it = true;
	}
	spin_unlock_irqrestore(&cs->write_list_lock, flags);
	if (free_it)
		put_rbwl(rec);
}

struct rb_wl *wl_writer_register(struct cow_session *cs, sector_t chunk)
{
	struct rb_wl *w;
	unsigned long flags;

	// Readers register under session_work_lock, which the writer holds: a
	// tree found empty stays empty until it is released.
	if (atomic_read(&cs->write_locks_count) == 0)
		return NULL;
	// The last read of the chunk may end here: the record is then gone
	// from write_locks, or this write is counted before it ends.
	hold_point("wl.writer.before_count");
	spin_lock_irqsave(&cs->write_list_lock, flags);
	w = rb_serach_wl(&cs->write_locks, chunk);
	if (w)
		w->writes++;
	spin_unlock_irqrestore(&cs->write_list_lock, flags);
	return w;
}

void wl_writer_drop(struct cow_session *cs, struct rb_wl *rec)
{
	unsigned long flags;
	bool free_it = false;

	spin_lock_irqsave(&cs->write_list_lock, flags);
	rec->writes--;
	// With reads left it is still in write_locks; the last reader frees it.
	if (rec->reads == 0 && rec->writes == 0) {
		rb_erase(&rec->node, &cs->write_locked);
		free_it = true;
	}
	spin_unlock_irqrestore(&cs->write_list_lock, flags);
	if (free_it)
		put_rbwl(rec);
}

void wl_writer_release(struct cow_session *cs, struct rb_wl *rec)
{
	// Counted and not yet waiting: the last read may end here.
	hold_point("wl.writer.before_wait");
	wait_for_read(rec);
	wl_writer_drop(cs, rec);
}
