// Page trees.
#include "cow/pagetree.h"

// Empties root; with pages, frees each node's page too. Does not sleep.
static void rb_free_tree(struct rb_root *root, bool pages)
{
	struct rb_node *first;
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
