// In-flight references, write locks, page trees, the allocation layer and
// provisional backing positions.
#include <atomic>
#include <chrono>
#include <thread>

#include "control/trn.h"
#include "cow/alloc.h"
#include "cow/copy.h"
#include "cow/cow.h"
#include "cow/inflight.h"
#include "cow/inflight_ref.h"
#include "cow/pagetree.h"
#include "cow/wlock.h"
#include "fileio/fc.h"
#include "platform/module.h"
#include "session/session.h"
#include "tests/support/fixture.h"

namespace {

// A session record with what these operations use: locks, trees, tables.
class EngineRecordTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		// kzalloc clears the record, so the counters the tests read, such as pos and fc_count,
		// start at 0 without further setup.
		cs_ = (struct cow_session *)kzalloc(sizeof(*cs_), GFP_KERNEL);
		spin_lock_init(&cs_->if_lock);
		spin_lock_init(&cs_->pos_lock);
		spin_lock_init(&cs_->write_list_lock);
		cs_->write_locks = RB_ROOT;
		cs_->write_locked = RB_ROOT;
		ASSERT_EQ(init_chunk_table(&cs_->if_table, 64), 0);
	}
	void TearDown() override
	{
		// The table is embedded in the record, so its contents are released before the record
		// itself is freed.
		put_cow_if_table(&cs_->if_table);
		kfree(cs_);
		PlatformTest::TearDown();
	}
	struct cow_session *cs_ = nullptr;
};

TEST_F(EngineRecordTest, TwoReadersShareARecordAndAWriterWaitsForBoth)
{
	struct rb_wl *r1 = wl_reader_register(cs_, 9);
	struct rb_wl *r2 = wl_reader_register(cs_, 9);
	ASSERT_NE(r1, nullptr);
	EXPECT_EQ(r1, r2);
	EXPECT_EQ(r1->reads, 2u);
	// The writer is registered here, before its thread starts, so it is counted before either read
	// can end. Registered inside the thread, it could come after both completions and find no
	// record.
	struct rb_wl *w = wl_writer_register(cs_, 9);
	ASSERT_EQ(w, r1);
	std::atomic<bool> released{false};
	std::thread writer([&] {
		wl_writer_release(cs_, w);
		released = true;
	});
	wl_reader_complete(cs_, r1);
	// The pause gives a wrongly woken writer time to set released. A slow thread would also leave
	// it false, so the check that done is still 0 is the firmer evidence.
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(released) << "the writer passed while a read was in progress";
	EXPECT_EQ(atomic_read(&r1->done), 0);
	wl_reader_complete(cs_, r2);
	writer.join();
	EXPECT_TRUE(released);
	EXPECT_TRUE(RB_EMPTY_ROOT(&cs_->write_locks));
	EXPECT_TRUE(RB_EMPTY_ROOT(&cs_->write_locked));
}

TEST_F(EngineRecordTest, LastReaderWithoutWriterFreesTheRecord)
{
	struct rb_wl *r = wl_reader_register(cs_, 3);
	ASSERT_NE(r, nullptr);
	// With no writer registered, this last completion takes the record out of the trees, and r
	// must not be used afterwards.
	wl_reader_complete(cs_, r);
	EXPECT_TRUE(RB_EMPTY_ROOT(&cs_->write_locks));
	EXPECT_TRUE(RB_EMPTY_ROOT(&cs_->write_locked));
	// A later reader makes a fresh record; a writer with no read in progress finds none.
	EXPECT_EQ(wl_writer_register(cs_, 4), nullptr);
	struct rb_wl *again = wl_reader_register(cs_, 3);
	ASSERT_NE(again, nullptr);
	// A count of 1 shows that nothing of the earlier record for chunk 3 was carried over.
	EXPECT_EQ(again->reads, 1u);
	EXPECT_EQ(atomic_read(&again->done), 0);
	wl_reader_complete(cs_, again);
}

TEST_F(EngineRecordTest, ReaderWithoutMemoryGetsNoRecord)
{
	// Two failures in a row are needed: the first attempt and its one retry must both fail before
	// the caller sees null.
	plat_fail_nth_alloc(PLAT_ALLOC_KMALLOC, 1, 2);
	EXPECT_EQ(wl_reader_register(cs_, 77), nullptr);
	plat_fail_clear();
	EXPECT_EQ(klog_find("could not allocate new rbl for chunk: 77.", 3), 1);
	EXPECT_TRUE(RB_EMPTY_ROOT(&cs_->write_locks));
}

TEST_F(EngineRecordTest, TreesKeepEqualKeysAndSearchFindsOne)
{
	struct rb_root root = RB_ROOT;
	EXPECT_EQ(rb_serach_wl(&root, 1), nullptr);
	// These records live on the stack and root is simply abandoned; the page nodes below are
	// allocated and have to be freed through their tree.
	struct rb_wl recs[5] = {};
	// Key 5 is present twice, and the search may return either record. The absent key 3 lies
	// between 2 and 5, so that search has to descend into the tree.
	sector_t keys[5] = {5, 2, 5, 8, 1};
	for (int i = 0; i < 5; i++) {
		recs[i].n = keys[i];
		rb_instert_wl(&root, &recs[i]);
	}
	EXPECT_GE(rb_check_invariants(&root), 1);
	struct rb_wl *found = rb_serach_wl(&root, 5);
	ASSERT_NE(found, nullptr);
	EXPECT_EQ(found->n, 5u);
	EXPECT_EQ(rb_serach_wl(&root, 3), nullptr);

	struct rb_root pages = RB_ROOT;
	EXPECT_EQ(rb_search(&pages, 0), nullptr);
	for (sector_t s : {16, 8, 8, 0}) {
		struct rb_cache *node = alloc_rb_cache();
		ASSERT_NE(node, nullptr);
		node->n = s;
		node->p = alloc_page(GFP_KERNEL);
		rb_insert(&pages, node);
	}
	EXPECT_GE(rb_check_invariants(&pages), 1);
	EXPECT_NE(rb_search(&pages, 8), nullptr);
	EXPECT_EQ(rb_search(&pages, 24), nullptr);
	rb_free_node_and_page(&pages);
	EXPECT_TRUE(RB_EMPTY_ROOT(&pages));
}

TEST_F(EngineRecordTest, InFlightReferencesFreeTheRecordWithTheLast)
{
	struct if_chunk *ic = alloc_if_chunk(12);
	ASSERT_NE(ic, nullptr);
	add_and_inc_if(cs_, ic);
	EXPECT_EQ(get_and_inc_if(cs_, 12), ic);
	EXPECT_EQ(atomic_read(&ic->count), 2);
	EXPECT_EQ(get_and_inc_if(cs_, 13), nullptr);
	// The count goes from 2 to 1, so the record stays findable; the next put takes it to 0 and
	// removes it from the table.
	put_and_dec_if(cs_, ic);
	EXPECT_EQ(get_if_chunk(&cs_->if_table, 12), ic);
	put_and_dec_if(cs_, ic);
	EXPECT_EQ(get_and_inc_if(cs_, 12), nullptr);

	// An anonymous record is in no table; its one reference frees it.
	struct cow_chunk *cc = alloc_cow_chunk();
	// The same chunk number as the record just removed, so the lookup below would find the
	// anonymous record if it had entered the table.
	cc->old_chunk = 12;
	struct if_chunk *anon = alloc_anon_if_chunk(cc);
	ASSERT_NE(anon, nullptr);
	put_and_dec_if(cs_, anon);
	EXPECT_EQ(get_if_chunk(&cs_->if_table, 12), nullptr);
	free_cow_chunk(cc);
}

TEST_F(EngineRecordTest, ChunkPositionsCountCopies)
{
	struct cow_chunk a = {}, b = {};
	// Positions follow the order of the calls, not the chunk numbers: chunk 40 gets 0, chunk 7
	// gets 1, and pos is left at 2, the next one to give out.
	set_chunk_pos(cs_, &a, 40);
	set_chunk_pos(cs_, &b, 7);
	EXPECT_EQ(a.old_chunk, 40u);
	EXPECT_EQ(a.new_chunk, 0u);
	EXPECT_EQ(b.old_chunk, 7u);
	EXPECT_EQ(b.new_chunk, 1u);
	EXPECT_EQ(cs_->pos, 2u);
}

// The layer with the module's caches and without them (general allocator),
// each with its single immediate retry.
TEST_F(EngineRecordTest, AllocationLayerRetriesOnceWithOrWithoutCaches)
{
	for (bool loaded : {false, true}) {
		if (loaded) {
			ASSERT_EQ(plat_module_load(THIS_MODULE), 0);
		}
		// The failure has to be armed for the allocator in use: the caches once the module is
		// loaded, kmalloc before that.
		enum plat_alloc_kind kind = loaded ? PLAT_ALLOC_CACHE : PLAT_ALLOC_KMALLOC;
		long live = loaded ? kmem_cache_live_objects(cl_cache) : 0;
		struct chunk_list *cl = alloc_chunk_list();
		ASSERT_NE(cl, nullptr);
		if (loaded) {
			EXPECT_EQ(kmem_cache_live_objects(cl_cache), live + 1);
		}
		put_chunk_list(cl);
		plat_fail_nth_alloc(kind, 1, 1);
		struct saved_info *si = alloc_saved_info();
		EXPECT_NE(si, nullptr) << "the retry must succeed";
		put_saved_info(si);
		// Failing two attempts also uses up the retry, so the caller gets null, whereas the single
		// failure above was absorbed.
		plat_fail_nth_alloc(kind, 1, 2);
		EXPECT_EQ(alloc_rb_cache(), nullptr);
		plat_fail_clear();
		struct file_copy *fc = alloc_file_copy(cs_);
		ASSERT_NE(fc, nullptr);
		EXPECT_EQ(atomic_read(&cs_->fc_count), 1);
		put_file_copy(fc, cs_);
		EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
		if (loaded) {
			ASSERT_EQ(plat_module_unload(THIS_MODULE), 0);
		}
	}
}

}  // namespace
