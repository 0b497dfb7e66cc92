// References on in-flight chunk records.
#pragma once

#include "cow/chunk.h"

struct cow_session;

// Drops one reference on ic under cs's if_lock; the last one unlinks the
// record from the in-flight table (unless it is anonymous) and frees it.
// Does not sleep.
void put_and_dec_if(struct cow_session *cs, struct if_chunk *ic);
