// Searching and filling page trees (records in cow/pagetree.h).
#pragma once

#include "cow/pagetree.h"

// The page of the first node with key sector met from the root, or null.
// The caller owns the tree. Does not sleep.
struct page *rb_search(struct rb_root *root, sector_t sector);
// Links node as a leaf (equal keys go right) and rebalances. Does not sleep.
void rb_insert(struct rb_root *root, struct rb_cache *node);
