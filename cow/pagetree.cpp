// Page trees.
#include "cow/pagetree.h"

// Empties root; with pages, frees each node's page too. Does not sleep.
static void rb_free_tree(struct rb_root *root, bool pages)
{
	struct rb_node *first;
	// Starts again from the leftmost node each round, since erasing may rebalance the tree.
	while ((first = rb_first(root)) != NULL) {
		struct rb_cache *c = rb_entry(first, struct rb_cache, node);
		rb_erase(first, root);
		if (pages && c->p)
			__free_page(c->p);
		free_common(rb_cache, c);
	}
}

void rb_free_node(struct rb_root *root) { rb_free_tree(root, false); }

void rb_free_node_and_page(struct rb_root *root) { rb_free_tree(root, true); }

struct page *rb_search(struct rb_root *root, sector_t sector)
{
	struct rb_node *node = root->rb_node;
	while (node) {
		struct rb_cache *c = rb_entry(node, struct rb_cache, node);
		if (sector > c->n)
			node = node->rb_right;
		else if (sector < c->n)
			node = node->rb_left;
		else
			return c->p;
	}
	return NULL;
}

void rb_insert(struct rb_root *root, struct rb_cache *node)
{
	// link addresses the child pointer to fill, so an empty tree needs no special case: the root
	// pointer is filled and parent stays null. With 8 at the root and 16 to its right, key 24 ends
	// at the right pointer of 16.
	struct rb_node **link = &root->rb_node, *parent = NULL;
	while (*link) {
		struct rb_cache *c = rb_entry(*link, struct rb_cache, node);
		parent = *link;
		link = node->n < c->n ? &(*link)->rb_left : &(*link)->rb_right;
	}
	rb_link_node(&node->node, parent, link);
	// Linking only attaches the leaf; this step recolours and rotates.
	rb_insert_color(&node->node, root);
}
