// References on in-flight chunk records.
#include "cow/inflight.h"

#include "session/session.h"

// The drop to zero and the unlink share one if_lock hold, so get_and_inc_if cannot find a dying
// record.
void put_and_dec_if(struct cow_session *cs, struct if_chunk *ic)
{
	unsigned long flags;
	bool last;
	spin_lock_irqsave(&cs->if_lock, flags);
	last = atomic_dec_and_test(&ic->count);
	if (last && !ic->anon)
		list_del_init(&ic->list);
	spin_unlock_irqrestore(&cs->if_lock, flags);
	if (last)
		free_if_chunk(ic);
}
