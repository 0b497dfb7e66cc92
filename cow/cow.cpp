// Write interception.
#include "cow/cow.h"

#include "control/trn.h"
#include "cow/changes.h"
#include "cow/copy.h"
#include "cow/cow_thread.h"
#include "cow/inflight.h"
#include "cow/inflight_ref.h"
#include "cow/pagetree.h"
#include "cow/wlock.h"
#include "intercept/routing.h"
#include "platform/hold.h"
#include "platform/printk.h"
#include "session/cts.h"
#include "session/registry.h"
#include "session/session.h"

// Releases entries of a listing that failed part-way: the write counts, the
// references, and the semaphores of records the listing made, so that no
// request waits on them. Needs session_work_lock. Does not sleep.
static void drop_entries(struct list_head *entries)
{
	struct chunk_list *cl, *n;
	list_for_each_entry_safe(cl, n, entries, list)
	{
		list_del(&cl->list);
		if (cl->rbwl)
			wl_writer_drop(cl->cs, cl->rbwl);
		if (cl->new_ic) {
			up(&cl->ic->real_lock);
			up(&cl->ic->virt_lock);
		}
		if (cl->ic)
			put_and_dec_if(cl->cs, cl->ic);
		put_chunk_list(cl);
	}
}

int get_affected_chunks(struct cow_session *cs, struct bio *bio, struct list_head *list)
{
	bool write = cow_bio_is_write(bio);
	sector_t s, e;
	u64 first, last;
	int count = 0;
	LIST_HEAD(mine);

	if (is_error(cs))
		return 0;
	if (bio->bi_size == 0)
		return 0;
	// Only the request's sectors inside the session's range, [s, e) counted
	// from its start: a whole-disk request may begin before the partition or
	// run past its end, and its end sector is not part of it.
	if (!bio_in_range(bio, cs->part.start_sect, cs->part.nr_sects, &s, &e))
		return 0;
	s -= cs->part.start_sect;
	e -= cs->part.start_sect;
	first = get_chunk((u32)cs->sector_shift, cs->chunk_mask, (u32)cs->chunk_shift, s);
	last = get_chunk((u32)cs->sector_shift, cs->chunk_mask, (u32)cs->chunk_shift, e - 1);

	for (u64 c = first; c <= last; c++) {
		struct cow_chunk *cc;
		struct if_chunk *ic;
		struct chunk_list *cl;
		struct rb_wl *rbwl = NULL;
		unsigned long flags;

		// The in-flight table first: records are only created under
		// session_work_lock, which we hold, so a miss there stays a miss. Looking
		// at the chunk table first would let a copy finish and its record go
		// between the two lookups, and the chunk would be copied again from an
		// origin that its first writer has already changed.
		ic = get_and_inc_if(cs, c);
		spin_lock_irqsave(&cs->chunk_lock, flags);
		cc = get_cow_chunk(&cs->chunk_table, c);
		spin_unlock_irqrestore(&cs->chunk_lock, flags);
		if (!ic && !write)
			continue;
		if (!ic && cc) {
			// Copied and written out: nothing to copy or wait for, but a
			// snapshot read may have registered before the copy and not yet
			// read the origin. The write must not overtake it.
			rbwl = wl_writer_register(cs, c);
			if (!rbwl)
				continue;
		}

		cl = alloc_chunk_list();
		if (!cl) {
			if (ic)
				put_and_dec_if(cs, ic);
			if (rbwl)
				wl_writer_drop(cs, rbwl);
			goto fail;
		}
		cl->chunk = c;
		cl->cs = cs;
		cl->cc = cc;
		cl->bio = bio;
		cl->rbwl = rbwl;
		cl->ic = ic;
		cl->new_ic = 0;
		if (!ic && !cc) {
			ic = alloc_if_chunk(c);
			if (!ic) {
				put_chunk_list(cl);
				goto fail;
			}
			ic->created = 1;
			add_and_inc_if(cs, ic);
			cl->ic = ic;
			cl->new_ic = 1;
		}
		if (write && !cl->rbwl)
			cl->rbwl = wl_writer_register(cs, c);
		list_add_tail(&cl->list, &mine);
		count++;
	}
	list_splice_tail_init(&mine, list);
	return count;

fail:
	printk(KERN_ERR "%s: ERROR: could not create affected chunks list for sector %llu + %d.", TRN_TAG,
	       (unsigned long long)bio->bi_sector, (int)bio->bi_size);
	invalidate_session(cs, "OUT OF MEMORY");
	drop_entries(&mine);
	return 0;
}

// Handles one entry: the copy this request owes, or the wait for the copy
// another request is making. Drops the entry's reference. An entry of a
// chunk already written out (no in-flight record) only waits for reads, in
// the writer release. It may sleep.
static void handle_entry(struct chunk_list *cl, struct bio *bio, make_request_fn *mrf, struct rb_root *tree)
{
	struct cow_session *cs = cl->cs;
	struct if_chunk *ic = cl->ic;

	if (!ic)
		return;
	if (cl->new_ic) {
		struct cow_chunk *cc = copy_chunk(cs, ic, bio->bi_bdev, mrf, tree, NULL, NULL);
		if (cc) {
			unsigned long flags;
			// Linked before the semaphores go up: whoever passes them finds it.
			spin_lock_irqsave(&cs->chunk_lock, flags);
			add_cow_chunk(&cs->chunk_table, cc);
			spin_unlock_irqrestore(&cs->chunk_lock, flags);
		} else {
			invalidate_session(cs, "NO COPY");
		}
		up(&ic->real_lock);
		up(&ic->virt_lock);
		ic->real_free = 1;
	} else {
		trn_down(&ic->real_lock);
		trn_up(&ic->real_lock);
	}
	put_and_dec_if(cs, ic);
	cl->ic = NULL;
}

// Regions one origin write may meet besides those of its covering sessions:
// the disk and its partitions, tracked in any mix.
#define CTS_PER_WRITE 16

// Records an origin write once for every change-tracking session whose
// region it meets: the cts of each session of sessions (kept by the
// request's references to them) and every listed session of the disk. A
// marked session records nothing. Needs no lock; takes ct_list_lock and
// record_list_lock. Does not sleep.
static void record_origin_write(struct bio *bio, struct list_head *sessions)
{
	struct ct_session *found[CTS_PER_WRITE];
	struct session_node *sn, *prev;
	int n = get_cts_sessions_bio(bio, sessions, found, CTS_PER_WRITE);

	list_for_each_entry(sn, sessions, list)
	{
		struct ct_session *cts = sn->cs->cts;
		bool seen = false;
		if (!cts)
			continue;
		// Sessions on one region share its change-tracking session.
		list_for_each_entry(prev, sessions, list)
		{
			if (prev == sn)
				break;
			if (prev->cs->cts == cts) {
				seen = true;
				break;
			}
		}
		if (!seen)
			record_change(cts, bio, 0);
	}
	for (int i = 0; i < n; i++) {
		record_change(found[i], bio, 0);
		put_cts(found[i]);
	}
}

int __cow_request(struct request_queue *q, struct bio *bio)
{
	bool write = cow_bio_is_write(bio);
	struct rb_root tree = RB_ROOT;
	struct rb_root *treep;
	struct chunk_list *cl, *n;
	struct session_node *sn;
	make_request_fn *mrf;
	sector_t nr_sessions;
	bool cow_thread;
	int total = 0;
	LIST_HEAD(entries);
	LIST_HEAD(sessions);

	trn_down(&session_list_lock);
	mrf = cow_request_mrf_fn(bio->bi_bdev);
	if (!mrf) {
		trn_up(&session_list_lock);
		printk(KERN_ERR "%s: ERROR: could not find MRF.\n", TRN_TAG);
		bio_endio(bio, -EIO);
		return 0;
	}
	nr_sessions = get_cow_sessions(bio, &sessions);
	hold_point("cow.request.sessions");
	if (nr_sessions == 0) {
		trn_up(&session_list_lock);
		goto record;
	}
	// Several sessions read each chunk once: the later copies take the pages
	// the first one cached.
	treep = nr_sessions == 1 ? NULL : &tree;
	trn_up(&session_list_lock);

	// Asked before the take: only the calling task itself registers or
	// unregisters as an I/O thread, so the answer cannot change while it is
	// in this request, and session_work_lock is held only for the listing.
	cow_thread = is_cow_thread();
	trn_down(&session_work_lock);
	if (cow_thread) {
		trn_up(&session_work_lock);
		goto record;
	}
	list_for_each_entry(sn, &sessions, list)
		total += get_affected_chunks(sn->cs, bio, &entries);
	trn_up(&session_work_lock);

	if (total >= 1) {
		list_for_each_entry(cl, &entries, list)
			handle_entry(cl, bio, mrf, treep);
		if (treep)
			rb_free_node_and_page(&tree);
	}

record:
	if (write)
		record_origin_write(bio, &sessions);

	list_for_each_entry_safe(cl, n, &entries, list)
	{
		if (write && cl->rbwl)
			wl_writer_release(cl->cs, cl->rbwl);
		list_del(&cl->list);
		put_chunk_list(cl);
	}

	mrf(q, bio);
	put_cow_sessions(&sessions);
	return 0;
}
