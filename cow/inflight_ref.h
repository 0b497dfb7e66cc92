// Taking references on in-flight chunk records (the drop is put_and_dec_if,
// cow/inflight.h). Every count change that may free a record happens under
// the session's if_lock, so a lookup under that lock never returns a record
// that is being freed.
#pragma once

#include "cow/chunk.h"

struct cow_session;

// The in-flight record of chunk with one more reference, or null. Takes
// if_lock. Does not sleep.
struct if_chunk *get_and_inc_if(struct cow_session *cs, u64 chunk);
// Links ic into the in-flight table holding one more reference. Takes
// if_lock. Does not sleep.
void add_and_inc_if(struct cow_session *cs, struct if_chunk *ic);
