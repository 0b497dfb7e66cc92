// Page trees: rb_cache nodes keyed by absolute device sector, each holding
// one page or none.
#pragma once

#include "cow/alloc.h"
#include "platform/mm.h"
#include "platform/rbtree.h"

struct rb_cache {
	struct rb_node node;
	sector_t n;      // absolute sector of the page's first byte (the key)
	struct page *p;  // one page, or null
};
static_assert(sizeof(struct rb_cache) <= RB_CACHE_SIZE, "rb_cache must fit an orb_rb_cache object");

// The page of the first node with key sector met from the root, or null.
// The caller owns the tree. Does not sleep.
struct page *rb_search(struct rb_root *root, sector_t sector);
// Links node as a leaf (equal keys go right) and rebalances. Does not sleep.
void rb_insert(struct rb_root *root, struct rb_cache *node);
// Erases and frees every node of root in key order, leaving the pages alone.
// The caller owns the tree. Does not sleep.
void rb_free_node(struct rb_root *root);
// The same, freeing each node's page (when set) before its node.
void rb_free_node_and_page(struct rb_root *root);
