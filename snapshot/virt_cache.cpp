// The simple page cache of an invalid session: recent single-page writes of
// ordinary processes, read back in place of the origin's data.
#include <cstring>

#include "cow/copy.h"
#include "platform/mm.h"
#include "session/session.h"
#include "snapshot/virt.h"

int cached_io(struct cow_session *cs, struct bio *bio, int rw)
{
	struct simple_page_cache *spc = cs->spc;
	struct simple_cached_page *e = NULL, *p;
	struct bio_vec *bv;
	unsigned long flags;
	bool fresh = false;
	unsigned int n;
	char *data;

	if (!spc || bio->bi_size > VIRT_PAGE_BYTES || bio->bi_vcnt != 1 || !bio->bi_io_vec[0].bv_page)
		return 0;
	bv = &bio->bi_io_vec[0];

	spin_lock_irqsave(&spc->lock, flags);
	list_for_each_entry(p, &spc->list, list)
	{
		if (p->sector == bio->bi_sector) {
			e = p;
			break;
		}
	}
	if (e) {
		list_del(&e->list);
	} else if (rw && spc->size >= SPC_MAX_ENTRIES) {
		e = list_entry(spc->list.prev, struct simple_cached_page, list);  // least recently used
		list_del(&e->list);
		e->sector = bio->bi_sector;
	}
	spin_unlock_irqrestore(&spc->lock, flags);

	if (!e) {
		if (!rw)
			return 0;
		e = (struct simple_cached_page *)kmalloc(sizeof(*e), GFP_NOIO);
		if (!e)
			e = (struct simple_cached_page *)kmalloc(sizeof(*e), GFP_NOIO);
		if (!e)
			return 0;
		memset(e, 0, sizeof(*e));
		e->sector = bio->bi_sector;
		e->page = alloc_one_page();
		if (!e->page) {
			kfree(e);
			return 0;
		}
		// A shorter write leaves the rest of the page: never stale memory.
		memset(page_address(e->page), 0, PAGE_SIZE);
		fresh = true;
	}

	// The entry is unlinked: nobody else touches it during the copy.
	n = bv->bv_len < VIRT_PAGE_BYTES ? bv->bv_len : VIRT_PAGE_BYTES;
	data = (char *)page_address(bv->bv_page) + bv->bv_offset;
	if (rw)
		memcpy(page_address(e->page), data, n);
	else
		memcpy(data, page_address(e->page), n);

	spin_lock_irqsave(&spc->lock, flags);
	list_add(&e->list, &spc->list);
	if (fresh)
		spc->size++;
	spin_unlock_irqrestore(&spc->lock, flags);
	return 1;
}
