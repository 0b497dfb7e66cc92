// Red-black trees with the node embedded in the records.
//
// The caller searches and links (rb_link_node at the leaf it found), then
// rebalances with rb_insert_color. No operation locks, allocates or sleeps.
#pragma once

#include "types.h"

struct rb_node {
	unsigned long __rb_parent_color;  // parent pointer | colour bit (1 = black)
	struct rb_node *rb_right;
	struct rb_node *rb_left;
} __attribute__((aligned(sizeof(long))));

struct rb_root {
	struct rb_node *rb_node;
};

#define RB_ROOT \
	(struct rb_root) { NULL }
#define RB_EMPTY_ROOT(root) ((root)->rb_node == NULL)
#define rb_parent(r) ((struct rb_node *)((r)->__rb_parent_color & ~3UL))
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
// A node that is linked into no tree points to itself as parent.
#define RB_EMPTY_NODE(node) ((node)->__rb_parent_color == (unsigned long)(node))
#define RB_CLEAR_NODE(node) ((node)->__rb_parent_color = (unsigned long)(node))

// Makes node a red leaf child of parent at *rb_link (a child slot of parent,
// or the root slot with parent null). The tree is unbalanced until
// rb_insert_color(node, root) runs.
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **rb_link)
{
	node->__rb_parent_color = (unsigned long)parent;
	node->rb_left = node->rb_right = NULL;
	*rb_link = node;
}

// Rebalances after rb_link_node.
void rb_insert_color(struct rb_node *node, struct rb_root *root);
// Unlinks node and rebalances. The node's own fields are left undefined.
void rb_erase(struct rb_node *node, struct rb_root *root);

// In-order walk: first/last node, successor and predecessor, or null.
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);

// Puts newnode where victim is, without rebalancing (same key order).
void rb_replace_node(struct rb_node *victim, struct rb_node *newnode, struct rb_root *root);

// Test aid: checks the red-black invariants (root black, no red node with a red
// child, equal black height on every path, parent links consistent). Returns the
// black height, or -1 when an invariant is broken.
int rb_check_invariants(const struct rb_root *root);
