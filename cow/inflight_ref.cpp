// References on in-flight chunk records.
#include "cow/inflight_ref.h"

#include "session/session.h"

// Finds and links in-flight records, raising the count in the same if_lock hold, so put_and_dec_if
// cannot free a record between its lookup and its new reference.
struct if_chunk *get_and_inc_if(struct cow_session *cs, u64 chunk)
{
	struct if_chunk *ic;
	unsigned long flags;
	spin_lock_irqsave(&cs->if_lock, flags);
	ic = get_if_chunk(&cs->if_table, chunk);
	if (ic)
		atomic_inc(&ic->count);
	spin_unlock_irqrestore(&cs->if_lock, flags);
	return ic;
}

void add_and_inc_if(struct cow_session *cs, struct if_chunk *ic)
{
	unsigned long flags;
	spin_lock_irqsave(&cs->if_lock, flags);
	atomic_inc(&ic->count);
	add_if_chunk(&cs->if_table, ic);
	spin_unlock_irqrestore(&cs->if_lock, flags);
}
