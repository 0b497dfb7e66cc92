// Red-black tree balancing and walking.
//
// Colour lives in bit 0 of __rb_parent_color (1 = black, 0 = red); the rest
// is the parent pointer. Missing children are black leaves.

#include "platform/rbtree.h"

namespace {

constexpr unsigned long RB_BLACK = 1UL;

inline struct rb_node *parent_of(const struct rb_node *n) { return rb_parent(n); }
inline bool is_black(const struct rb_node *n) { return !n || (n->__rb_parent_color & RB_BLACK); }
inline bool is_red(const struct rb_node *n) { return !is_black(n); }

inline void set_parent(struct rb_node *n, struct rb_node *p)
{
	n->__rb_parent_color = (unsigned long)p | (n->__rb_parent_color & RB_BLACK);
}

inline void set_black(struct rb_node *n) { n->__rb_parent_color |= RB_BLACK; }
inline void set_red(struct rb_node *n) { n->__rb_parent_color &= ~RB_BLACK; }
inline void copy_colour(struct rb_node *to, const struct rb_node *from)
{
	to->__rb_parent_color = (to->__rb_parent_color & ~RB_BLACK) | (from->__rb_parent_color & RB_BLACK);
}

// Points the slot that held old (in parent, or the root) at n.
inline void replace_child(struct rb_node *old, struct rb_node *n, struct rb_node *parent, struct rb_root *root)
{
	if (!parent)
		root->rb_node = n;
	else if (parent->rb_left == old)
		parent->rb_left = n;
	else
		parent->rb_right = n;
}

// Lifts x's right child y into x's place; x becomes y's left child and takes
// y's former left subtree as its right one. Colours are left alone.
void rotate_left(struct rb_node *x, struct rb_root *root)
{
	struct rb_node *y = x->rb_right;
	struct rb_node *p = parent_of(x);
	x->rb_right = y->rb_left;
	if (y->rb_left)
		set_parent(y->rb_left, x);
	y->rb_left = x;
	set_parent(y, p);
	replace_child(x, y, p, root);
	set_parent(x, y);
}

// The mirror of rotate_left.
void rotate_right(struct rb_node *x, struct rb_root *root)
{
	struct rb_node *y = x->rb_left;
	struct rb_node *p = parent_of(x);
	x->rb_left = y->rb_right;
	if (y->rb_right)
		set_parent(y->rb_right, x);
	y->rb_right = x;
	set_parent(y, p);
	replace_child(x, y, p, root);
	set_parent(x, y);
}

// Restores the black height after a black node was removed above x (x may
// be a null leaf, hence its parent is passed).
void erase_fixup(struct rb_node *x, struct rb_node *parent, struct rb_root *root)
{
	while (x != root->rb_node && is_black(x)) {
		if (x == parent->rb_left) {
			struct rb_node *w = parent->rb_right;
			if (is_red(w)) {
				set_black(w);
				set_red(parent);
				rotate_left(parent, root);
				w = parent->rb_right;
			}
			if (is_black(w->rb_left) && is_black(w->rb_right)) {
				set_red(w);
				x = parent;
				parent = parent_of(x);
				continue;
			}
			if (is_black(w->rb_right)) {
				set_black(w->rb_left);
				set_red(w);
				rotate_right(w, root);
				w = parent->rb_right;
			}
			copy_colour(w, parent);
			set_black(parent);
			set_black(w->rb_right);
			rotate_left(parent, root);
		} else {
			struct rb_node *w = parent->rb_left;
			if (is_red(w)) {
				set_black(w);
				set_red(parent);
				rotate_right(parent, root);
				w = parent->rb_left;
			}
			if (is_black(w->rb_left) && is_black(w->rb_right)) {
				set_red(w);
				x = parent;
				parent = parent_of(x);
				continue;
			}
			if (is_black(w->rb_left)) {
				set_black(w->rb_right);
				set_red(w);
				rotate_left(w, root);
				w = parent->rb_left;
			}
			copy_colour(w, parent);
			set_black(parent);
			set_black(w->rb_left);
			rotate_right(parent, root);
		}
		x = root->rb_node;
		break;
	}
	if (x)
		set_black(x);
}

// Black height of the subtree at n, or -1 when it breaks an invariant.
int check_subtree(const struct rb_node *n, const struct rb_node *parent)
{
	if (!n)
		return 0;
	if (parent_of(n) != parent)
		return -1;
	if (is_red(n) && (is_red(n->rb_left) || is_red(n->rb_right)))
		return -1;
	int l = check_subtree(n->rb_left, n);
	int r = check_subtree(n->rb_right, n);
	if (l < 0 || r < 0 || l != r)
		return -1;
	return l + (is_black(n) ? 1 : 0);
}

} // namespace

void rb_insert_color(struct rb_node *node, struct rb_root *root)
{
	struct rb_node *p;
	while ((p = parent_of(node)) && is_red(p)) {
		// A red parent is never the root, so the grandparent exists.
		struct rb_node *g = parent_of(p);
		if (p == g->rb_left) {
			struct rb_node *u = g->rb_right;
			if (is_red(u)) {
				set_black(p);
				set_black(u);
				set_red(g);
				node = g;
				continue;
			}
			if (node == p->rb_right) {
				rotate_left(p, root);
				node = p;
				p = parent_of(node);
			}
			set_black(p);
			set_red(g);
			rotate_right(g, root);
		} else {
			struct rb_node *u = g->rb_left;
			if (is_red(u)) {
				set_black(p);
				set_black(u);
				set_red(g);
				node = g;
				continue;
			}
			if (node == p->rb_left) {
				rotate_right(p, root);
				node = p;
				p = parent_of(node);
			}
			set_black(p);
			set_red(g);
			rotate_left(g, root);
		}
	}
	set_black(root->rb_node);
}

void rb_erase(struct rb_node *node, struct rb_root *root)
{
	struct rb_node *parent = parent_of(node);
	struct rb_node *child;       // takes the removed position
	struct rb_node *child_parent;
	bool removed_black;

	if (!node->rb_left || !node->rb_right) {
		child = node->rb_left ? node->rb_left : node->rb_right;
		removed_black = is_black(node);
		replace_child(node, child, parent, root);
		if (child)
			set_parent(child, parent);
		child_parent = parent;
	} else {
		// Two children: the successor y (leftmost of the right subtree,
		// without a left child) takes node's place and colour; the
		// position y leaves is the one that may lose black height.
		struct rb_node *y = node->rb_right;
		while (y->rb_left)
			y = y->rb_left;
		removed_black = is_black(y);
		child = y->rb_right;
		if (parent_of(y) == node) {
			child_parent = y;
		} else {
			child_parent = parent_of(y);
			child_parent->rb_left = child;
			if (child)
				set_parent(child, child_parent);
			y->rb_right = node->rb_right;
			set_parent(node->rb_right, y);
		}
		y->rb_left = node->rb_left;
		set_parent(node->rb_left, y);
		y->__rb_parent_color = node->__rb_parent_color;
		replace_child(node, y, parent, root);
	}
	if (removed_black)
		erase_fixup(child, child_parent, root);
}

struct rb_node *rb_first(const struct rb_root *root)
{
	struct rb_node *n = root->rb_node;
	if (!n)
		return nullptr;
	while (n->rb_left)
		n = n->rb_left;
	return n;
}

struct rb_node *rb_last(const struct rb_root *root)
{
	struct rb_node *n = root->rb_node;
	if (!n)
		return nullptr;
	while (n->rb_right)
		n = n->rb_right;
	return n;
}

struct rb_node *rb_next(const struct rb_node *node)
{
	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->rb_right) {
		struct rb_node *n = node->rb_right;
		while (n->rb_left)
			n = n->rb_left;
		return n;
	}
	struct rb_node *p;
	while ((p = parent_of(node)) && node == p->rb_right)
		node = p;
	return p;
}

struct rb_node *rb_prev(const struct rb_node *node)
{
	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->rb_left) {
		struct rb_node *n = node->rb_left;
		while (n->rb_right)
			n = n->rb_right;
		return n;
	}
	struct rb_node *p;
	while ((p = parent_of(node)) && node == p->rb_left)
		node = p;
	return p;
}

void rb_replace_node(struct rb_node *victim, struct rb_node *newnode, struct rb_root *root)
{
	struct rb_node *parent = parent_of(victim);
	*newnode = *victim;
	if (victim->rb_left)
		set_parent(victim->rb_left, newnode);
	if (victim->rb_right)
		set_parent(victim->rb_right, newnode);
	replace_child(victim, newnode, parent, root);
}

int rb_check_invariants(const struct rb_root *root)
{
	const struct rb_node *n = root->rb_node;
	if (!n)
		return 0;
	if (parent_of(n) != nullptr || !is_black(n))
		return -1;
	return check_subtree(n, nullptr);
}
