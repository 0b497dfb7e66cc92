// Red-black trees against an ordered reference.
#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "platform/rbtree.h"
#include "tests/support/fixture.h"

namespace {

class RbtreeTest : public PlatformTest {};

struct item {
	struct rb_node node;
	int key;
};

// Links it after every equal key (a multiset) and rebalances.
void insert(struct rb_root *root, item *it)
{
	struct rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		if (it->key < rb_entry(parent, item, node)->key)
			link = &parent->rb_left;
		else
			link = &parent->rb_right;
	}
	rb_link_node(&it->node, parent, link);
	rb_insert_color(&it->node, root);
}

std::vector<int> walk_forward(const struct rb_root *root)
{
	std::vector<int> keys;
	for (struct rb_node *n = rb_first(root); n; n = rb_next(n))
		keys.push_back(rb_entry(n, item, node)->key);
	return keys;
}

std::vector<int> walk_backward(const struct rb_root *root)
{
	std::vector<int> keys;
	for (struct rb_node *n = rb_last(root); n; n = rb_prev(n))
		keys.push_back(rb_entry(n, item, node)->key);
	return keys;
}

TEST_F(RbtreeTest, RandomInsertsAndErasesMatchAMultiset)
{
	struct {
		unsigned seed;
		int steps;
		int key_range;  // small ranges make many equal keys
		int insert_pct;
	} cases[] = {{1, 4000, 1000000, 60}, {2, 4000, 50, 55}, {3, 3000, 8, 50}, {4, 3000, 1000, 80}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.seed);
		std::mt19937 rng(c.seed);
		struct rb_root root = RB_ROOT;
		std::multiset<int> ref;
		std::vector<item *> live;
		int max_height = 0;
		for (int step = 0; step < c.steps; step++) {
			if (live.empty() || (int)(rng() % 100) < c.insert_pct) {
				item *it = new item;
				it->key = (int)(rng() % c.key_range);
				insert(&root, it);
				ref.insert(it->key);
				live.push_back(it);
			} else {
				size_t i = rng() % live.size();
				item *it = live[i];
				rb_erase(&it->node, &root);
				ref.erase(ref.find(it->key));
				live[i] = live.back();
				live.pop_back();
				delete it;
			}
			int h = rb_check_invariants(&root);
			ASSERT_GE(h, 0) << "step " << step;
			max_height = std::max(max_height, h);
			if (step % 97 == 0) {
				ASSERT_EQ(walk_forward(&root), std::vector<int>(ref.begin(), ref.end())) << "step " << step;
			}
		}
		EXPECT_EQ(walk_forward(&root), std::vector<int>(ref.begin(), ref.end()));
		EXPECT_EQ(walk_backward(&root), std::vector<int>(ref.rbegin(), ref.rend()));
		// n nodes have a black height of at most log2(n + 1).
		EXPECT_LE(max_height, 12);
		// Drain through rb_first as a destructor would.
		while (struct rb_node *n = rb_first(&root)) {
			rb_erase(n, &root);
			ASSERT_GE(rb_check_invariants(&root), 0);
			delete rb_entry(n, item, node);
		}
		EXPECT_TRUE(RB_EMPTY_ROOT(&root));
	}
}

TEST_F(RbtreeTest, SortedInsertionsStayBalanced)
{
	const int n = 1 << 12;
	std::vector<item> items(n);
	struct rb_root asc = RB_ROOT;
	for (int i = 0; i < n; i++) {
		items[i].key = i;
		insert(&asc, &items[i]);
	}
	int h = rb_check_invariants(&asc);
	ASSERT_GE(h, 0);
	EXPECT_LE(h, 12);
	// Erase every other node from the front, then the rest from the back.
	for (int i = 0; i < n; i += 2)
		rb_erase(&items[i].node, &asc);
	ASSERT_GE(rb_check_invariants(&asc), 0);
	for (int i = n - 1; i > 0; i -= 2)
		rb_erase(&items[i].node, &asc);
	EXPECT_EQ(rb_check_invariants(&asc), 0);
	EXPECT_TRUE(RB_EMPTY_ROOT(&asc));
}

TEST_F(RbtreeTest, ReplaceKeepsOrderAndShape)
{
	item items[7];
	struct rb_root root = RB_ROOT;
	for (int i = 0; i < 7; i++) {
		items[i].key = i * 10;
		insert(&root, &items[i]);
	}
	int h = rb_check_invariants(&root);
	for (int victim : {3, 0, 6}) {  // the root of a 7-node tree, a leftmost and a rightmost node
		item repl;
		repl.key = items[victim].key;
		rb_replace_node(&items[victim].node, &repl.node, &root);
		EXPECT_EQ(rb_check_invariants(&root), h);
		EXPECT_EQ(walk_forward(&root), (std::vector<int>{0, 10, 20, 30, 40, 50, 60}));
		// Put the original back so the records outlive the tree.
		rb_replace_node(&repl.node, &items[victim].node, &root);
	}
	EXPECT_EQ(rb_check_invariants(&root), h);
}

TEST_F(RbtreeTest, EmptyNodesAndBrokenTrees)
{
	struct rb_root root = RB_ROOT;
	EXPECT_EQ(rb_first(&root), nullptr);
	EXPECT_EQ(rb_last(&root), nullptr);
	EXPECT_EQ(rb_check_invariants(&root), 0);
	item a, b;
	RB_CLEAR_NODE(&a.node);
	EXPECT_TRUE(RB_EMPTY_NODE(&a.node));
	EXPECT_EQ(rb_next(&a.node), nullptr);
	EXPECT_EQ(rb_prev(&a.node), nullptr);

	a.key = 1;
	b.key = 2;
	insert(&root, &a);
	insert(&root, &b);
	EXPECT_FALSE(RB_EMPTY_NODE(&a.node));
	EXPECT_EQ(rb_check_invariants(&root), 1);
	// A red root, then a wrong parent link, are caught.
	a.node.__rb_parent_color &= ~1UL;
	EXPECT_EQ(rb_check_invariants(&root), -1);
	a.node.__rb_parent_color |= 1UL;
	unsigned long saved = b.node.__rb_parent_color;
	b.node.__rb_parent_color = (unsigned long)&b.node | (saved & 1UL);
	EXPECT_EQ(rb_check_invariants(&root), -1);
	b.node.__rb_parent_color = saved;
	// A black leaf under a black root breaks the black height.
	b.node.__rb_parent_color |= 1UL;
	EXPECT_EQ(rb_check_invariants(&root), -1);
}

} // namespace
