// Snapshot device requests: reads from the origin, from in-flight copy
// pages and from backing files; writes that change only the image; the
// split at a chunk boundary; invalid sessions; allocation failures.
#include <fcntl.h>

#include <chrono>
#include <mutex>
#include <cstring>
#include <thread>

#include "control/trn.h"
#include "cow/changes.h"
#include "cow/wlock.h"
#include "fileio/fc.h"
#include "fileio/io_thread.h"
#include "platform/drivers/simplefs.h"
#include "platform/hold.h"
#include "platform/syscalls.h"
#include "session/registry.h"
#include "session/session.h"
#include "snapshot/clone.h"
#include "snapshot/virt.h"
#include "tests/snapshot/virt_util.h"

namespace {

class VirtRequestTest : public VirtTest {};

long long chunk_off(unsigned long long c) { return (long long)c * ORIGIN_T_CHUNK; }

// Bytes [off, off + len) of a host file; shorter when the file is.
std::vector<unsigned char> host_bytes(const std::string &path, long long off, size_t len)
{
	std::vector<unsigned char> v(len);
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return {};
	size_t n = 0;
	if (fseeko(f, off, SEEK_SET) == 0)
		n = fread(v.data(), 1, len, f);
	fclose(f);
	v.resize(n);
	return v;
}

}  // namespace

// Each chunk is read from where its old data lies: an uncopied chunk from
// the origin, a chunk whose copy waits for its I/O thread from the copy
// pages, and a written chunk from the backing file.
TEST_F(VirtRequestTest, ReadsComeFromTheOriginTheCopyPagesAndTheBackingFile)
{
	make_origin();
	int id = start_session();
	ASSERT_GE(id, 1);
	struct cow_session *cs = session(id);
	ASSERT_NE(cs, nullptr);

	ASSERT_EQ(write_part(2 * ORIGIN_T_CHUNK_SECTORS + 8, 4096, 0x21), 0);
	ASSERT_TRUE(chunk_copied(cs, 2));
	ASSERT_NE(origin_bytes(chunk_off(2), ORIGIN_T_CHUNK), oracle_bytes(chunk_off(2), ORIGIN_T_CHUNK));

	// No I/O thread yet: the copy is only in memory.
	std::vector<unsigned char> buf(ORIGIN_T_CHUNK);
	user_io r = snap_io(VT_ORB, id, false, chunk_off(2), buf);
	ASSERT_EQ(r.ret, ORIGIN_T_CHUNK);
	EXPECT_EQ(buf, oracle_bytes(chunk_off(2), ORIGIN_T_CHUNK));
	EXPECT_TRUE(chunk_in_flight(cs, 2));

	// An uncopied chunk is read from the origin; no copy is made.
	struct memdisk_stats before, after;
	memdisk_get_stats(md_, &before);
	r = snap_io(VT_OTHER, id, false, chunk_off(5), buf);
	ASSERT_EQ(r.ret, ORIGIN_T_CHUNK);
	memdisk_get_stats(md_, &after);
	EXPECT_EQ(buf, oracle_bytes(chunk_off(5), ORIGIN_T_CHUNK));
	EXPECT_EQ(after.read_sectors - before.read_sectors, ORIGIN_T_CHUNK_SECTORS);
	EXPECT_FALSE(chunk_copied(cs, 5));

	// Once written, the chunk comes from the backing file.
	lend(id);
	ASSERT_TRUE(wait_chunk_written(cs, 2));
	memdisk_get_stats(md_, &before);
	r = snap_io(VT_ORB, id, false, chunk_off(2), buf);
	ASSERT_EQ(r.ret, ORIGIN_T_CHUNK);
	memdisk_get_stats(md_, &after);
	EXPECT_EQ(buf, oracle_bytes(chunk_off(2), ORIGIN_T_CHUNK));
	EXPECT_EQ(after.reads, before.reads);
	EXPECT_EQ(get_users(cs), 1u);  // the I/O thread's; no origin read holds one
	EXPECT_TRUE(is_valid_session(cs));
}

// A 4096-byte request at sector 127 is split: one sector of chunk 0 (from
// the origin) and seven of chunk 1 (from the backing file); reads and
// writes alike, and the write reaches neither chunk of the origin.
TEST_F(VirtRequestTest, RequestAcrossChunks0And1IsSplit)
{
	make_origin();
	int id = start_session();
	ASSERT_GE(id, 1);
	struct cow_session *cs = session(id);
	lend(id);
	ASSERT_EQ(write_part(ORIGIN_T_CHUNK_SECTORS, 8192, 0x33), 0);
	ASSERT_TRUE(wait_chunk_written(cs, 1));
	ASSERT_FALSE(chunk_copied(cs, 0));

	std::vector<unsigned char> buf(4096);
	user_io r = snap_io(VT_ORB, id, false, 127 * 512, buf);
	ASSERT_EQ(r.ret, 4096);
	EXPECT_EQ(buf, oracle_bytes(127 * 512, 4096));
	EXPECT_NE(origin_bytes(127 * 512, 4096), oracle_bytes(127 * 512, 4096));

	std::vector<unsigned char> origin_before = origin_bytes(0, 2 * ORIGIN_T_CHUNK);
	std::vector<unsigned char> data = fill_pattern(4096, 0x44);
	r = snap_io(VT_ORB, id, true, 127 * 512, data);
	ASSERT_EQ(r.ret, 4096);
	EXPECT_TRUE(chunk_copied(cs, 0));  // chunk 0 was copied with the write laid over it
	std::vector<unsigned char> back(4096);
	r = snap_io(VT_OTHER, id, false, 127 * 512, back);
	ASSERT_EQ(r.ret, 4096);
	EXPECT_EQ(back, data);
	EXPECT_EQ(origin_bytes(0, 2 * ORIGIN_T_CHUNK), origin_before);
	// The rest of both chunks is still the freeze image.
	std::vector<unsigned char> whole(2 * ORIGIN_T_CHUNK);
	r = snap_io(VT_ORB, id, false, 0, whole);
	ASSERT_EQ(r.ret, 2 * ORIGIN_T_CHUNK);
	std::vector<unsigned char> want = oracle_bytes(0, 2 * ORIGIN_T_CHUNK);
	memcpy(want.data() + 127 * 512, data.data(), 4096);
	EXPECT_EQ(whole, want);
	EXPECT_TRUE(is_valid_session(cs));
}

// An origin write to a chunk that a snapshot read is reading from the
// origin waits until that read has completed, so the read returns the old
// data. The origin disk serves in the submitter's task; only the read is
// slowed down.
TEST_F(VirtRequestTest, OriginWriteWaitsForTheSnapshotReadOfItsChunk)
{
	make_origin({16384, 0, MEMDISK_COMPLETE_INLINE});
	int id = start_session();
	ASSERT_GE(id, 1);
	struct cow_session *cs = session(id);
	lend(id);
	struct race {
		VirtRequestTest *t;
		int id = 0;
		unsigned long long c = 0;
		std::vector<unsigned char> buf = std::vector<unsigned char>(4096);
		user_io r;
		std::atomic<bool> written{false};
		int status = 1;
	};
	bool overlapped = false;
	// A loaded machine may let the read finish before the write meets it:
	// then the next chunk is tried.
	for (unsigned long long c = 9; c < 12 && !overlapped; c++) {
		race st;
		st.t = this;
		st.id = id;
		st.c = c;
		memdisk_set_delay(md_, 500000);
		struct plat_thread *reader = plat_thread_start(
			agent_,
			[](void *arg) {
				race *t = (race *)arg;
				t->r = VirtTest::snap_io_here(t->id, false, chunk_off(t->c), t->buf);
			},
			&st, VT_ORB);
		// The read counts on the chunk's write-lock record while it is served.
		bool registered = false;
		for (int i = 0; i < 5000 && !registered; i++) {
			unsigned long flags;
			spin_lock_irqsave(&cs->write_list_lock, flags);
			registered = rb_serach_wl(&cs->write_locks, c) != nullptr;
			spin_unlock_irqrestore(&cs->write_list_lock, flags);
			if (!registered)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		ASSERT_TRUE(registered);
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		memdisk_set_delay(md_, 0);
		struct plat_thread *writer = plat_thread_start(
			agent_,
			[](void *arg) {
				race *t = (race *)arg;
				t->status = t->t->write_part(t->c * ORIGIN_T_CHUNK_SECTORS, 4096, 0x55);
				t->written = true;
			},
			&st, "writer");
		// While the read is in progress the write, registered on the
		// record, must not have completed.
		for (;;) {
			unsigned long flags;
			spin_lock_irqsave(&cs->write_list_lock, flags);
			struct rb_wl *w = rb_serach_wl(&cs->write_locks, c);
			bool reading = w && w->reads == 1;
			bool counted = w && w->writes == 1;
			bool written = st.written.load();
			spin_unlock_irqrestore(&cs->write_list_lock, flags);
			if (!reading)
				break;
			if (counted)
				overlapped = true;
			EXPECT_FALSE(written) << "the origin write passed a snapshot read of its chunk";
			if (written)
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		plat_thread_join(writer);
		plat_thread_join(reader);
		EXPECT_EQ(st.status, 0);
		ASSERT_EQ(st.r.ret, 4096);
		EXPECT_EQ(st.buf, oracle_bytes(chunk_off(c), 4096));
		EXPECT_NE(origin_bytes(chunk_off(c), 4096), oracle_bytes(chunk_off(c), 4096));
		unsigned long flags;
		spin_lock_irqsave(&cs->write_list_lock, flags);
		EXPECT_EQ(cs->write_locks.rb_node, nullptr);
		EXPECT_EQ(cs->write_locked.rb_node, nullptr);
		spin_unlock_irqrestore(&cs->write_list_lock, flags);
	}
	EXPECT_TRUE(overlapped) << "the write never met the read";
}

namespace
{

// Runs fn in a thread of the agent process named comm; done once it returned.
struct vt_step {
	std::function<void()> fn;
	std::atomic<bool> done{false};
	struct plat_thread *thread = nullptr;
	void start(struct process *p, const char *comm)
	{
		thread = plat_thread_start(
		    p,
		    [](void *a) {
			    vt_step *st = (vt_step *)a;
			    st->fn();
			    st->done = true;
		    },
		    this, comm);
	}
};

// Origin writes counted on chunk's record in write_locks (0 without one).
sector_t wl_writes(struct cow_session *cs, unsigned long long chunk)
{
	unsigned long flags;
	spin_lock_irqsave(&cs->write_list_lock, flags);
	struct rb_wl *w = rb_serach_wl(&cs->write_locks, chunk);
	sector_t n = w ? w->writes : 0;
	spin_unlock_irqrestore(&cs->write_list_lock, flags);
	return n;
}

} // namespace

// A snapshot read registered on an uncopied chunk but not yet reading the
// origin: the first write copies the chunk and waits for it; once that copy
// is written out the chunk is copied and no longer in flight, and a second
// write must still wait for the read, which returns the freeze image.
TEST_F(VirtRequestTest, WriteToACopiedChunkWaitsForAReadStillToReadTheOrigin)
{
	make_origin();
	int id = start_session();
	ASSERT_GE(id, 1);
	struct cow_session *cs = session(id);
	lend(id);
	const unsigned long long c = 7;
	std::vector<unsigned char> buf(4096);
	user_io r;
	int st1 = 1, st2 = 1;
	vt_step read{[&] { r = snap_io_here(id, false, chunk_off(c), buf); }};
	// The first write lies beside the read's bytes, the second over them.
	vt_step first{[&] { st1 = write_part(c * ORIGIN_T_CHUNK_SECTORS + 8, 4096, 0x51); }};
	vt_step second{[&] { st2 = write_part(c * ORIGIN_T_CHUNK_SECTORS, 4096, 0x52); }};

	hold_arm("virt.read.before_origin");
	read.start(agent_, VT_ORB);
	bool parked = hold_wait("virt.read.before_origin");
	EXPECT_TRUE(parked);
	if (parked) {
		first.start(agent_, "writer");
		bool waiting = false;
		for (int i = 0; i < 30000 && !waiting && !first.done; i++) {
			waiting = wl_writes(cs, c) == 1 && chunk_copied(cs, c) && !chunk_in_flight(cs, c);
			if (!waiting)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		EXPECT_TRUE(waiting) << "the first write did not copy the chunk and wait for the read";
		EXPECT_FALSE(first.done);
		second.start(agent_, "writer");
		for (int i = 0; i < 30000 && !second.done && wl_writes(cs, c) < 2; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		EXPECT_FALSE(second.done) << "the second write passed a snapshot read of its chunk";
	}
	hold_release("virt.read.before_origin");
	plat_thread_join(read.thread);
	if (first.thread)
		plat_thread_join(first.thread);
	if (second.thread)
		plat_thread_join(second.thread);
	ASSERT_EQ(r.ret, 4096);
	EXPECT_EQ(buf, oracle_bytes(chunk_off(c), 4096));
	EXPECT_EQ(st1, 0);
	EXPECT_EQ(st2, 0);
	EXPECT_EQ(origin_bytes(chunk_off(c), 4096), fill_pattern(4096, 0x52));
	EXPECT_EQ(origin_bytes(chunk_off(c) + 4096, 4096), fill_pattern(4096, 0x51));
	unsigned long flags;
	spin_lock_irqsave(&cs->write_list_lock, flags);
	EXPECT_EQ(cs->write_locks.rb_node, nullptr);
	EXPECT_EQ(cs->write_locked.rb_node, nullptr);
	spin_unlock_irqrestore(&cs->write_list_lock, flags);
	EXPECT_TRUE(is_valid_session(cs)) << error_text(cs);
}

namespace
{

struct overlap_case {
	const char *name;
	sector_t disk_sector; // where the whole-disk write starts
	unsigned int bytes;
	unsigned long long chunk;	 // the one chunk of the partition it touches
	sector_t rec_start, rec_sectors; // its change record, partition sectors
};

} // namespace

// A whole-disk write that overlaps the partition only in part is the
// partition's session's: the chunk it touches inside is copied (and nothing
// outside), the snapshot device keeps the freeze image, and the write's
// change record covers what it changed in the partition.
TEST_F(VirtRequestTest, WholeDiskWriteOverlappingThePartitionIsCopiedAndRecorded)
{
	const sector_t part_sects = 16384; // 128 chunks
	const overlap_case cases[] = {
	    {"starts before the partition", ORIGIN_T_PART_START - 8, 8192, 0, 0, 8},
	    {"runs past the partition end", ORIGIN_T_PART_START + part_sects - 8, 8192, 127, part_sects - 8,
	     8},
	};
	make_origin({part_sects});
	struct block_device *disk = bdget(memdisk_devt(md_, 0));
	ASSERT_NE(disk, nullptr);
	int sess = 0;
	for (const overlap_case &oc : cases) {
		SCOPED_TRACE(oc.name);
		int id = start_session(USER_SPACE_FILE | CHANGE_TRACKING);
		ASSERT_GE(id, 1);
		struct cow_session *cs = session(id);
		ASSERT_NE(cs->cts, nullptr);
		lend(id);
		unsigned long flags;
		spin_lock_irqsave(&record_list_lock, flags);
		struct list_head *mark = record_list.prev;
		spin_unlock_irqrestore(&record_list_lock, flags);

		EXPECT_EQ(write_part(oc.disk_sector, oc.bytes, 0x61, WRITE, nullptr, disk), 0);
		ASSERT_TRUE(wait_drained(cs));
		int copied = 0;
		for (unsigned long long k = 0; k < part_sects / ORIGIN_T_CHUNK_SECTORS + 2; k++)
			copied += chunk_copied(cs, k);
		EXPECT_EQ(copied, 1);
		EXPECT_TRUE(chunk_copied(cs, oc.chunk));
		std::vector<unsigned char> img(ORIGIN_T_CHUNK);
		ASSERT_EQ(snap_io(VT_ORB, id, false, chunk_off(oc.chunk), img).ret, ORIGIN_T_CHUNK);
		EXPECT_EQ(img, oracle_bytes(chunk_off(oc.chunk), ORIGIN_T_CHUNK, sess));
		EXPECT_NE(origin_bytes(chunk_off(oc.chunk), ORIGIN_T_CHUNK), img);

		std::vector<std::pair<sector_t, sector_t>> recs;
		spin_lock_irqsave(&record_list_lock, flags);
		for (struct list_head *p = mark->next; p != &record_list; p = p->next) {
			struct change_record *cr = list_entry(p, struct change_record, list);
			if (cr->cts == cs->cts)
				recs.emplace_back(cr->start_sector, cr->num_sectors);
		}
		spin_unlock_irqrestore(&record_list_lock, flags);
		EXPECT_EQ(recs, (std::vector<std::pair<sector_t, sector_t>>{{oc.rec_start, oc.rec_sectors}}));
		EXPECT_TRUE(is_valid_session(cs)) << error_text(cs);
		EXPECT_EQ(stop_session(id), 0);
		sess++;
	}
	bdput(disk);
}

// Writes change the image in each state of its chunk: an uncopied chunk is
// copied with the write laid over it, a chunk in memory has its copy pages
// changed (the backing file then receives them), a written chunk is changed
// in its backing file, readable at once even before the staging buffer
// reached the file. The origin never changes.
TEST_F(VirtRequestTest, WritesChangeOnlyTheImage)
{
	make_origin();
	int id = start_session();
	ASSERT_GE(id, 1);
	struct cow_session *cs = session(id);
	std::vector<unsigned char> origin_before = origin_bytes(0, 16 * ORIGIN_T_CHUNK);
	struct memdisk_stats before, after;
	memdisk_get_stats(md_, &before);

	// Uncopied chunk 6: 4096 bytes at byte 8192.
	std::vector<unsigned char> d1 = fill_pattern(4096, 0x61);
	user_io r = snap_io(VT_ORB, id, true, chunk_off(6) + 8192, d1);
	ASSERT_EQ(r.ret, 4096);
	EXPECT_TRUE(chunk_copied(cs, 6));
	EXPECT_TRUE(chunk_in_flight(cs, 6));  // no I/O thread yet: in memory
	// In memory: another write to chunk 6.
	std::vector<unsigned char> d2 = fill_pattern(512, 0x62);
	r = snap_io(VT_OTHER, id, true, chunk_off(6) + 40960, d2);
	ASSERT_EQ(r.ret, 512);
	std::vector<unsigned char> want6 = oracle_bytes(chunk_off(6), ORIGIN_T_CHUNK);
	memcpy(want6.data() + 8192, d1.data(), d1.size());
	memcpy(want6.data() + 40960, d2.data(), d2.size());
	std::vector<unsigned char> buf(ORIGIN_T_CHUNK);
	r = snap_io(VT_ORB, id, false, chunk_off(6), buf);
	ASSERT_EQ(r.ret, ORIGIN_T_CHUNK);
	EXPECT_EQ(buf, want6);

	// The I/O thread writes the changed pages out (slot 0 of its file); a
	// staging buffer of 16 chunks keeps later transfers out of the file.
	lender *l = lend(id, 16 * ORIGIN_T_CHUNK);
	ASSERT_TRUE(wait_chunk_written(cs, 6));
	r = snap_io(VT_ORB, id, false, chunk_off(6), buf);
	ASSERT_EQ(r.ret, ORIGIN_T_CHUNK);
	EXPECT_EQ(buf, want6);

	// Written chunk: the write goes through the backing file's I/O thread.
	std::vector<unsigned char> d3 = fill_pattern(4096, 0x63);
	r = snap_io(VT_ORB, id, true, chunk_off(6) + 20480, d3);
	ASSERT_EQ(r.ret, 4096);
	EXPECT_NE(host_bytes(l->path, 20480, 4096), d3) << "the write reached the file before the buffer was flushed";
	memcpy(want6.data() + 20480, d3.data(), d3.size());
	r = snap_io(VT_OTHER, id, false, chunk_off(6), buf);
	ASSERT_EQ(r.ret, ORIGIN_T_CHUNK);
	EXPECT_EQ(buf, want6);

	memdisk_get_stats(md_, &after);
	EXPECT_EQ(after.writes, before.writes);
	EXPECT_EQ(origin_bytes(0, 16 * ORIGIN_T_CHUNK), origin_before);
	EXPECT_TRUE(is_valid_session(cs));
	// Every transfer has completed: no file copy or copy page is left.
	EXPECT_TRUE(wait_drained(cs));
}

// A chunk in memory and written later: the backing file receives the copy
// with the snapshot write laid over it.
TEST_F(VirtRequestTest, BackingFileReceivesThePagesChangedInMemory)
{
	make_origin();
	int id = start_session();
	ASSERT_GE(id, 1);
	struct cow_session *cs = session(id);
	ASSERT_EQ(write_part(3 * ORIGIN_T_CHUNK_SECTORS, 4096, 0x71), 0);  // chunk 3 in memory
	std::vector<unsigned char> d = fill_pattern(4096, 0x72);
	user_io r = snap_io(VT_ORB, id, true, chunk_off(3) + 4096, d);
	ASSERT_EQ(r.ret, 4096);
	lender *l = lend(id, ORIGIN_T_CHUNK);  // a one-chunk buffer: each chunk reaches the file
	ASSERT_TRUE(wait_chunk_written(cs, 3));
	std::vector<unsigned char> want = oracle_bytes(chunk_off(3), ORIGIN_T_CHUNK);
	memcpy(want.data() + 4096, d.data(), d.size());
	EXPECT_EQ(host_bytes(l->path, 0, ORIGIN_T_CHUNK), want);
}

// A request on a minor that has no snapshot device is refused: -5 for the
// agent, status 0 for others.
TEST_F(VirtRequestTest, RequestOnAMinorWithoutDeviceIsRefused)
{
	make_origin();
	int id = start_session();
	ASSERT_GE(id, 1);
	struct bcase {
		const char *comm;
		int status;
	} cases[] = {{VT_ORB, -EIO}, {VT_OTHER, 0}};
	for (const bcase &c : cases) {
		klog_clear();
		int got = 1;
		run_as(c.comm, [&] {
			// Minor 48 + 1 of the origin's major has no slot.
			struct bio *b = bio_alloc(GFP_KERNEL, 1);
			struct page *pg = alloc_page(GFP_KERNEL);
			b->bi_bdev = part_;
			b->bi_sector = 0;
			bio_add_page(b, pg, 4096, 0);
			struct completion done;
			init_completion(&done);
			static int status;
			b->bi_private = &done;
			b->bi_end_io = [](struct bio *bb, int err) {
				status = err;
				complete((struct completion *)bb->bi_private);
			};
			__virt_request(nullptr, b);
			wait_for_completion(&done);
			got = status;
			bio_put(b);
			__free_page(pg);
		});
		EXPECT_EQ(got, c.status) << c.comm;
		EXPECT_EQ(klog_lines("trn: ERROR: IO on virtual device without clone!\n"), 1) << c.comm;
	}
}

// Once the session has failed, the agent gets -5 on every request; other
// processes get their writes back from the page cache, and the origin's
// current data everywhere else.
TEST_F(VirtRequestTest, InvalidSessionRefusesTheAgentAndServesOthersBestEffort)
{
	make_origin();
	int id = start_session();
	ASSERT_GE(id, 1);
	struct cow_session *cs = session(id);
	invalidate_session(cs, "FILE ERROR");

	std::vector<unsigned char> buf(4096);
	user_io r = snap_io(VT_ORB, id, false, 0, buf);
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(r.err, EIO);
	std::vector<unsigned char> d = fill_pattern(4096, 0x81);
	r = snap_io(VT_ORB, id, true, 4096, d);
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(r.err, EIO);
	EXPECT_EQ(cs->spc->size, 0);

	std::vector<unsigned char> origin_before = origin_bytes(0, 4 * ORIGIN_T_CHUNK);
	r = snap_io(VT_OTHER, id, true, 4096, d);
	ASSERT_EQ(r.ret, 4096);
	EXPECT_EQ(cs->spc->size, 1);
	r = snap_io(VT_OTHER, id, false, 4096, buf);
	ASSERT_EQ(r.ret, 4096);
	EXPECT_EQ(buf, d);
	EXPECT_EQ(origin_bytes(0, 4 * ORIGIN_T_CHUNK), origin_before);

	// A page written shorter than it is read holds zeros past the write,
	// never what its memory held before.
	std::vector<unsigned char> short_write = fill_pattern(512, 0x83);
	r = snap_io(VT_OTHER, id, true, 3 * 4096, short_write);
	ASSERT_EQ(r.ret, 512);
	r = snap_io(VT_OTHER, id, false, 3 * 4096, buf);
	ASSERT_EQ(r.ret, 4096);
	std::vector<unsigned char> want_short(4096, 0);
	memcpy(want_short.data(), short_write.data(), 512);
	EXPECT_EQ(buf, want_short);

	// Not cached: the origin as it is now.
	ASSERT_EQ(write_part(2 * ORIGIN_T_CHUNK_SECTORS, 4096, 0x82), 0);
	EXPECT_FALSE(chunk_copied(cs, 2));
	r = snap_io(VT_OTHER, id, false, chunk_off(2), buf);
	ASSERT_EQ(r.ret, 4096);
	EXPECT_EQ(buf, origin_bytes(chunk_off(2), 4096));
	EXPECT_NE(buf, oracle_bytes(chunk_off(2), 4096));
	// An origin read's completion ends the request before it drops its
	// user count: the reader may return first.
	EXPECT_TRUE(wait_until_true([&] { return get_users(cs) == 0; })) << get_users(cs);
}

// The cache keeps 2560 pages: the 2561st distinct write reuses the least
// recently used entry, whose sector then reads the origin again.
TEST_F(VirtRequestTest, PageCacheReusesItsLeastRecentlyUsedEntry)
{
	make_origin();
	int id = start_session();
	ASSERT_GE(id, 1);
	struct cow_session *cs = session(id);
	invalidate_session(cs, "NO THREADS");
	const int n = SPC_MAX_ENTRIES + 1;
	std::vector<unsigned char> first, last;
	run_as(VT_OTHER, [&] {
		int fd = sys_open("/dev/trn1", O_RDWR);
		ASSERT_GE(fd, 0);
		unsigned char *u = (unsigned char *)sys_user_alloc(512);
		for (int i = 0; i < n; i++) {
			std::vector<unsigned char> d = fill_pattern(512, (unsigned char)(i + 1));
			d[0] = (unsigned char)i;
			d[1] = (unsigned char)(i >> 8);
			memcpy(u, d.data(), 512);
			ASSERT_EQ(sys_pwrite(fd, u, 512, (off_t)i * 512), 512);
			if (i == 0)
				first = d;
			if (i == n - 1)
				last = d;
		}
		sys_user_free(u);
		sys_close(fd);
	});
	EXPECT_EQ(cs->spc->size, SPC_MAX_ENTRIES);
	std::vector<unsigned char> buf(512);
	user_io r = snap_io(VT_OTHER, id, false, (long long)(n - 1) * 512, buf);
	ASSERT_EQ(r.ret, 512);
	EXPECT_EQ(buf, last);
	r = snap_io(VT_OTHER, id, false, 512, buf);
	ASSERT_EQ(r.ret, 512);
	EXPECT_EQ(buf[0], 1);  // the second write is still cached
	r = snap_io(VT_OTHER, id, false, 0, buf);
	ASSERT_EQ(r.ret, 512);
	EXPECT_NE(buf, first);
	EXPECT_EQ(buf, origin_bytes(0, 512));
	EXPECT_EQ(cs->spc->size, SPC_MAX_ENTRIES);
}

// A write on a session with intact change tracking is recorded in the
// snapshot-device form before it is served.
TEST_F(VirtRequestTest, SnapshotWriteIsRecordedForChangeTracking)
{
	make_origin();
	int id = start_session(USER_SPACE_FILE | CHANGE_TRACKING);
	ASSERT_GE(id, 1);
	struct cow_session *cs = session(id);
	ASSERT_NE(cs->cts, nullptr);
	int queued = atomic_read(&record_list_lenght);
	std::vector<unsigned char> d = fill_pattern(4096, 0x91);
	user_io r = snap_io(VT_ORB, id, true, 40 * 512, d);
	ASSERT_EQ(r.ret, 4096);
	ASSERT_EQ(atomic_read(&record_list_lenght), queued + 1);
	unsigned long flags;
	spin_lock_irqsave(&record_list_lock, flags);
	struct change_record *cr = list_entry(record_list.prev, struct change_record, list);
	u64 major = cr->major, minor = cr->minor;
	sector_t s = cr->start_sector, n = cr->num_sectors;
	spin_unlock_irqrestore(&record_list_lock, flags);
	EXPECT_EQ(major, (u64)CLONE_MAJOR);
	EXPECT_EQ(minor, (u64)id);
	EXPECT_EQ(s, 40u);
	EXPECT_EQ(n, 8u);
}

// A snapshot write of the agent (whose handle does not hold the device) is
// recorded after a shutdown removed the device's disk: the record names the
// device by its number, which outlives the disk.
TEST_F(VirtRequestTest, SnapshotWriteRecordedWhileItsDeviceShutsDown)
{
	make_origin();
	int id = start_session(USER_SPACE_FILE | CHANGE_TRACKING);
	ASSERT_GE(id, 1);
	int queued = atomic_read(&record_list_lenght);
	std::vector<unsigned char> d = fill_pattern(4096, 0x92);
	user_io r;
	hold_arm("changes.record.begin");
	std::thread w([&] { r = snap_io(VT_ORB, id, true, 40 * 512, d); });
	ASSERT_TRUE(hold_wait("changes.record.begin"));
	EXPECT_EQ(blkdev_shutdown(id), 0);
	hold_release("changes.record.begin");
	w.join();
	EXPECT_EQ(r.ret, 4096);
	ASSERT_EQ(atomic_read(&record_list_lenght), queued + 1);
	unsigned long flags;
	spin_lock_irqsave(&record_list_lock, flags);
	struct change_record *cr = list_entry(record_list.prev, struct change_record, list);
	u64 major = cr->major, minor = cr->minor;
	spin_unlock_irqrestore(&record_list_lock, flags);
	EXPECT_EQ(major, (u64)CLONE_MAJOR);
	EXPECT_EQ(minor, (u64)id);
}

namespace {

struct cleanup_case {
	const char *name;
	bool write;
	const char *comm;
};

}  // namespace

// A read or write of a chunk whose copy is only in memory, parked after its
// checks while the no-thread clean-up fails the chunk's copy and frees its
// pages: the piece has nothing left to move and ends with -5, for the agent
// and for other processes alike, never with status 0 and its bytes unmoved.
TEST_F(VirtRequestTest, InMemoryPieceAfterTheNoThreadCleanupEndsWithAnIOError)
{
	const cleanup_case cases[] = {
		{"read, agent", false, VT_ORB},
		{"read, other", false, VT_OTHER},
		{"write, agent", true, VT_ORB},
		{"write, other", true, VT_OTHER},
	};
	make_origin();
	for (const cleanup_case &c : cases) {
		SCOPED_TRACE(c.name);
		int id = start_session();
		ASSERT_GE(id, 1);
		struct cow_session *cs = session(id);
		ASSERT_EQ(write_part(2 * ORIGIN_T_CHUNK_SECTORS, 4096, 0xc1), 0);
		ASSERT_TRUE(chunk_in_flight(cs, 2));  // no I/O thread: the copy waits in memory
		struct io_run {
			int id;
			bool write;
			std::vector<unsigned char> buf = fill_pattern(4096, 0xc2);
			user_io r;
		} run{id, c.write};
		const char *point = c.write ? "virt.write.before_mem_copy" : "virt.read.before_mem_copy";
		hold_arm(point);
		struct plat_thread *t = plat_thread_start(
			agent_,
			[](void *arg) {
				io_run *x = (io_run *)arg;
				x->r = VirtTest::snap_io_here(x->id, x->write, chunk_off(2) + 4096, x->buf);
			},
			&run, c.comm);
		ASSERT_TRUE(hold_wait(point));
		// What the no-thread shutdown does before it stops the session.
		invalidate_session(cs, "NO THREADS");
		runIOCleanup(cs);
		hold_release(point);
		plat_thread_join(t);
		EXPECT_EQ(run.r.ret, -1);
		EXPECT_EQ(run.r.err, EIO);
		EXPECT_EQ(error_text(cs), "NO THREADS");
		ASSERT_EQ(stop_session(id), 0);
	}
}

namespace {

enum chunk_state { UNCOPIED, WRITTEN };

struct fail_case {
	const char *name;
	chunk_state state;
	bool write;
	long long off;  // byte offset of the request in the image
	enum plat_alloc_kind kind;
	long nth, count;
	const char *comm;
	long ret;            // the call's result: the request's bytes, or -1 (EIO)
	const char *reason;  // the session's error text afterwards ("" while valid)
	const char *line;    // a log line the failure prints, or null
};

}  // namespace

// Allocation failures on the snapshot paths: a request whose data could not
// be moved ends with -5 for every process, the session fails with the
// reason stated or stays valid, and nothing is left behind.
TEST_F(VirtRequestTest, AllocationFailuresEndTheRequestAndLeaveNothing)
{
	const long long c4 = chunk_off(4) + 8192;
	const fail_case cases[] = {
		{"rbl, agent", UNCOPIED, false, c4, PLAT_ALLOC_KMALLOC, 1, 2, VT_ORB, -1, "",
		 "trn: ERROR: could not allocate new rbl for chunk: 4.\n"},
		{"rbl, other", UNCOPIED, false, c4, PLAT_ALLOC_KMALLOC, 1, 2, VT_OTHER, -1, "",
		 "trn: ERROR: could not allocate new rbl for chunk: 4.\n"},
		{"saved_info", UNCOPIED, false, c4, PLAT_ALLOC_CACHE, 1, 2, VT_ORB, -1, "OUT OF MEMORY", nullptr},
		{"read anon record", WRITTEN, false, c4, PLAT_ALLOC_KMALLOC, 1, 1, VT_ORB, -1, "OUT OF MEMORY", nullptr},
		{"read file copy", WRITTEN, false, c4, PLAT_ALLOC_CACHE, 1, 2, VT_OTHER, -1, "OUT OF MEMORY", nullptr},
		{"write ic, agent", UNCOPIED, true, c4, PLAT_ALLOC_KMALLOC, 1, 1, VT_ORB, -1, "",
		 "trn: ERROR: could not allocate new ic for chunk: 4.\n"},
		{"write ic, other", UNCOPIED, true, c4, PLAT_ALLOC_KMALLOC, 1, 1, VT_OTHER, -1, "",
		 "trn: ERROR: could not allocate new ic for chunk: 4.\n"},
		{"copy page", UNCOPIED, true, c4, PLAT_ALLOC_PAGE, 1, 2, VT_OTHER, -1, "OUT OF MEMORY",
		 "trn: ERROR: failed to allocate page after 2 tries.  currently have 0 pages allocated.\n"},
		{"write anon record", WRITTEN, true, c4, PLAT_ALLOC_KMALLOC, 1, 1, VT_ORB, -1, "OUT OF MEMORY", nullptr},
		{"write file copy", WRITTEN, true, c4, PLAT_ALLOC_CACHE, 1, 2, VT_OTHER, -1, "OUT OF MEMORY", nullptr},
		{"split read", UNCOPIED, false, 127 * 512, PLAT_ALLOC_BIO, 1, 1, VT_OTHER, -1, "", nullptr},
		{"split write", UNCOPIED, true, 127 * 512, PLAT_ALLOC_BIO, 1, 1, VT_ORB, -1, "", nullptr},
	};
	make_origin();
	for (const fail_case &fc : cases) {
		SCOPED_TRACE(fc.name);
		klog_clear();
		plat_snapshot at_start = plat_take_snapshot();
		int id = start_session();
		ASSERT_GE(id, 1);
		struct cow_session *cs = session(id);
		lender *l = lend(id);
		if (fc.state == WRITTEN) {
			ASSERT_EQ(write_part(4 * ORIGIN_T_CHUNK_SECTORS, 4096, 0xa1), 0);
			ASSERT_TRUE(wait_chunk_written(cs, 4));
		}
		std::vector<unsigned char> image_before(ORIGIN_T_CHUNK);
		ASSERT_EQ(snap_io(VT_ORB, id, false, chunk_off(4), image_before).ret, ORIGIN_T_CHUNK);
		std::vector<unsigned char> origin_before = origin_bytes(0, 8 * ORIGIN_T_CHUNK);
		std::vector<unsigned char> data = fill_pattern(4096, 0xa2);
		user_io r;
		long failed = 0;
		run_as(fc.comm, [&] {
			std::string path = "/dev/trn" + std::to_string(id);
			int fd = sys_open(path.c_str(), O_RDWR);
			ASSERT_GE(fd, 0);
			void *u = sys_user_alloc(4096);
			memcpy(u, data.data(), 4096);
			plat_fail_only_task(current);
			plat_fail_nth_alloc(fc.kind, fc.nth, fc.count);
			errno = 0;
			r.ret = fc.write ? sys_pwrite(fd, u, 4096, fc.off) : sys_pread(fd, u, 4096, fc.off);
			r.err = errno;
			failed = plat_failed_allocs();
			plat_fail_clear();
			plat_fail_only_task(nullptr);
			sys_user_free(u);
			sys_close(fd);
		});
		EXPECT_GE(failed, 1);
		EXPECT_EQ(r.ret, fc.ret);
		if (fc.ret < 0) {
			EXPECT_EQ(r.err, EIO);
		}
		EXPECT_EQ(error_text(cs), fc.reason);
		if (fc.line) {
			EXPECT_EQ(klog_lines(fc.line), 1) << klog_dump();
		}
		EXPECT_EQ(origin_bytes(0, 8 * ORIGIN_T_CHUNK), origin_before);
		if (!*fc.reason) {
			// Still valid: the image is unchanged and readable.
			std::vector<unsigned char> now(ORIGIN_T_CHUNK);
			ASSERT_EQ(snap_io(VT_ORB, id, false, chunk_off(4), now).ret, ORIGIN_T_CHUNK);
			EXPECT_EQ(now, image_before);
			EXPECT_EQ(now, oracle_bytes(chunk_off(4), ORIGIN_T_CHUNK, (int)oracles_.size() - 1));
		}
		unsigned long flags;
		spin_lock_irqsave(&cs->write_list_lock, flags);
		EXPECT_EQ(cs->write_locks.rb_node, nullptr);
		spin_unlock_irqrestore(&cs->write_list_lock, flags);
		EXPECT_FALSE(chunk_in_flight(cs, 4) && fc.state == UNCOPIED && *fc.reason == 0);
		ASSERT_EQ(stop_session(id), 0);
		std::string leaks;
		for (int i = 0; i < 5000; i++) {
			leaks = l->done ? plat_leaks_between(at_start, plat_take_snapshot()) : "lender still serving";
			if (leaks.empty())
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		EXPECT_EQ(leaks, "");
	}
}

namespace {

// Every sector a snapshot writer writes starts with this, then the sector's
// image byte offset and the write's generation; the rest follows from them.
const char kSnapMagic[8] = {'S', 'N', 'A', 'P', 'W', 'R', '!', '!'};

void fill_snap_sector(unsigned char *s, unsigned long long off, unsigned int gen)
{
	memcpy(s, kSnapMagic, 8);
	memcpy(s + 8, &off, 8);
	memcpy(s + 16, &gen, 4);
	for (int i = 20; i < 512; i++)
		s[i] = (unsigned char)(off / 512 * 13 + gen * 7 + i);
}

// The generation a snapshot-written sector holds, 0 when it holds no
// snapshot write, or -1 when it holds a malformed one.
long snap_sector_gen(const unsigned char *s, unsigned long long off)
{
	if (memcmp(s, kSnapMagic, 8) != 0)
		return 0;
	unsigned int gen;
	memcpy(&gen, s + 16, 4);
	unsigned char want[512];
	fill_snap_sector(want, off, gen);
	return memcmp(want, s, 512) == 0 ? (long)gen : -1;
}

}  // namespace

// The oracle under load: origin writers change files through simplefs, a
// snapshot writer changes blocks of the image, and readers read the whole
// snapshot device over and over. Each unwritten sector reads as the freeze
// image, each snapshot-written sector as a write no older than the last one
// completed before the read and no newer than the last one started after
// it; at the end the image is exact and the origin holds no snapshot write.
TEST_F(VirtRequestTest, ImageStaysExactUnderConcurrentOriginAndSnapshotWriters)
{
	const sector_t part_sects = 16384;  // 8 MiB, 128 chunks
	const long long image = (long long)part_sects * 512;
	const int blocks = (int)(image / 4096);
	make_origin({part_sects});
	// Files written before the freeze give the image its contents.
	for (int f = 0; f < 4; f++) {
		run_as("writer", [&] {
			std::string path = "/mnt/sdd1/f" + std::to_string(f);
			int fd = sys_open(path.c_str(), O_RDWR | O_CREAT, 0644);
			ASSERT_GE(fd, 0);
			std::vector<unsigned char> d = fill_pattern(256 * 1024, (unsigned char)(f + 1));
			void *u = sys_user_alloc(d.size());
			memcpy(u, d.data(), d.size());
			ASSERT_EQ(sys_pwrite(fd, u, d.size(), 0), (ssize_t)d.size());
			sys_user_free(u);
			EXPECT_EQ(sys_fsync(fd), 0);
			sys_close(fd);
		});
	}
	int id = start_session();
	ASSERT_GE(id, 1);
	struct cow_session *cs = session(id);
	lend(id, 4 * ORIGIN_T_CHUNK);
	lend(id, ORIGIN_T_CHUNK);

	// Blocks the snapshot writer owns: 4 KiB blocks spread over the image.
	std::vector<int> owned;
	for (int b = 3; b < blocks; b += 37)
		owned.push_back(b);
	std::vector<std::atomic<unsigned int>> started(blocks), committed(blocks);
	std::atomic<int> writers_left{4};
	std::atomic<long> bad{0};
	std::string first_bad;
	std::mutex bad_mu;
	auto report = [&](const std::string &what) {
		std::lock_guard<std::mutex> g(bad_mu);
		if (bad++ == 0)
			first_bad = what;
	};

	struct job {
		std::function<void()> fn;
	};
	std::vector<job *> jobs;
	std::vector<struct plat_thread *> threads;
	auto spawn = [&](const char *comm, std::function<void()> fn) {
		job *j = new job{std::move(fn)};
		jobs.push_back(j);
		threads.push_back(plat_thread_start(agent_, [](void *a) { ((job *)a)->fn(); }, j, comm));
	};

	// Origin writers: rewrite and extend their files, fsync now and then.
	for (int w = 0; w < 3; w++) {
		spawn("writer", [&, w] {
			std::string path = "/mnt/sdd1/f" + std::to_string(w);
			int fd = sys_open(path.c_str(), O_RDWR | O_CREAT, 0644);
			void *u = sys_user_alloc(16384);
			for (int i = 0; i < 40 && fd >= 0; i++) {
				std::vector<unsigned char> d =
				    fill_pattern(16384, (unsigned char)(0x40 + w * 50 + i));
				memcpy(u, d.data(), d.size());
				off_t at = (off_t)((i * 7 + w * 3) % 24) * 16384;
				if (sys_pwrite(fd, u, d.size(), at) != (ssize_t)d.size())
					report("origin write failed");
				if (i % 10 == 9)
					sys_fsync(fd);
			}
			if (fd >= 0) {
				sys_fsync(fd);
				sys_close(fd);
			}
			sys_user_free(u);
			writers_left--;
		});
	}
	// The snapshot writer.
	spawn(VT_ORB, [&] {
		int fd = sys_open("/dev/trn1", O_RDWR);
		unsigned char *u = (unsigned char *)sys_user_alloc(4096);
		for (int i = 0; i < 200 && fd >= 0; i++) {
			int b = owned[(size_t)((i * 11) % (int)owned.size())];
			unsigned int gen = started[b].load() + 1;
			for (int s = 0; s < 8; s++)
				fill_snap_sector(u + s * 512, (unsigned long long)b * 4096 + s * 512, gen);
			started[b] = gen;
			if (sys_pwrite(fd, u, 4096, (off_t)b * 4096) != 4096)
				report("snapshot write failed");
			committed[b] = gen;
		}
		sys_user_free(u);
		if (fd >= 0)
			sys_close(fd);
		writers_left--;
	});
	// Readers: an ordinary process and the agent.
	const long long piece = 256 * 1024;
	for (const char *comm : {VT_OTHER, VT_ORB}) {
		spawn(comm, [&, comm] {
			int fd = sys_open("/dev/trn1", O_RDONLY);
			unsigned char *u = (unsigned char *)sys_user_alloc((size_t)piece);
			std::vector<unsigned int> lo(piece / 4096);
			for (int pass = 0; fd >= 0 && pass < 4 && (pass < 1 || writers_left > 0); pass++) {
				for (long long at = 0; at < image; at += piece) {
					int b0 = (int)(at / 4096);
					for (size_t k = 0; k < lo.size(); k++)
						lo[k] = committed[b0 + (int)k].load();
					if (sys_pread(fd, u, (size_t)piece, at) != piece) {
						report(std::string(comm) + ": short read");
						continue;
					}
					for (long long s = 0; s < piece; s += 512) {
						unsigned long long off = (unsigned long long)(at + s);
						int b = (int)(off / 4096);
						unsigned int hi = started[b].load();
						long g = snap_sector_gen(u + s, off);
						bool ok;
						if (g == 0)
							ok = lo[(size_t)(b - b0)] == 0 &&
							     memcmp(u + s, oracles_[0].data() + off, 512) == 0;
						else
							ok = g > 0 && (unsigned int)g >= lo[(size_t)(b - b0)] && (unsigned int)g <= hi;
						if (!ok)
							report(std::string(comm) + ": sector " + std::to_string(off / 512) + " gen " +
							       std::to_string(g));
					}
				}
			}
			sys_user_free(u);
			if (fd >= 0)
				sys_close(fd);
		});
	}
	for (struct plat_thread *t : threads)
		plat_thread_join(t);
	for (job *j : jobs)
		delete j;
	EXPECT_EQ(bad.load(), 0) << first_bad;
	EXPECT_TRUE(is_valid_session(cs)) << error_text(cs);

	// At rest: the image is exact, and the origin holds no snapshot write.
	std::vector<unsigned char> want = oracles_[0], got((size_t)image);
	for (int b : owned) {
		for (int s = 0; s < 8 && committed[b] > 0; s++)
			fill_snap_sector(want.data() + (size_t)b * 4096 + s * 512, (unsigned long long)b * 4096 + s * 512,
					 committed[b]);
	}
	ASSERT_EQ(snap_io(VT_OTHER, id, false, 0, got).ret, image);
	EXPECT_TRUE(got == want);
	std::vector<unsigned char> origin = origin_bytes(0, (size_t)image);
	long leaked = 0;
	for (long long s = 0; s < image; s += 512)
		leaked += memcmp(origin.data() + s, kSnapMagic, 8) == 0;
	EXPECT_EQ(leaked, 0);
	EXPECT_NE(origin, oracles_[0]);  // the origin writers did change it
}

namespace {

struct loop_case {
	const char *name;
	chunk_state state;
	bool write;
	long long off;
};

}  // namespace

// Each allocation of a request failed in turn (two in a row, so that a
// retry fails too) until the request runs without a failure: every attempt
// ends with the full result or -5, the session either stays valid with the
// image as the result says or fails with "OUT OF MEMORY", the origin is
// never written, and nothing is left behind.
TEST_F(VirtRequestTest, EachAllocationOfARequestFailedInTurn)
{
	const loop_case cases[] = {
		{"write, uncopied chunk", UNCOPIED, true, chunk_off(4) + 8192},
		{"write, written chunk", WRITTEN, true, chunk_off(4) + 8192},
		{"read, uncopied chunk", UNCOPIED, false, chunk_off(4) + 8192},
		{"read, written chunk", WRITTEN, false, chunk_off(4) + 8192},
		{"write across chunks 0 and 1", UNCOPIED, true, 127 * 512},
	};
	make_origin();
	for (const loop_case &lc : cases) {
		bool clean_run = false;
		for (long nth = 1; nth < 80 && !clean_run; nth++) {
			SCOPED_TRACE(std::string(lc.name) + ", allocation " + std::to_string(nth));
			plat_snapshot at_start = plat_take_snapshot();
			int id = start_session();
			ASSERT_GE(id, 1);
			struct cow_session *cs = session(id);
			lender *l = lend(id);
			std::vector<unsigned char> origin_before = origin_bytes(0, 8 * ORIGIN_T_CHUNK);
			if (lc.state == WRITTEN) {
				ASSERT_EQ(write_part(4 * ORIGIN_T_CHUNK_SECTORS, 4096, (unsigned char)nth),
					  0);
				ASSERT_TRUE(wait_chunk_written(cs, 4));
				origin_before = origin_bytes(0, 8 * ORIGIN_T_CHUNK);
			}
			std::vector<unsigned char> expect =
			    oracle_bytes(0, 8 * ORIGIN_T_CHUNK, (int)oracles_.size() - 1);
			std::vector<unsigned char> data = fill_pattern(4096, 0xb1);
			user_io r;
			long failed = 0;
			std::vector<unsigned char> got(4096);
			run_as(VT_ORB, [&] {
				std::string path = "/dev/trn" + std::to_string(id);
				int fd = sys_open(path.c_str(), O_RDWR);
				ASSERT_GE(fd, 0);
				void *u = sys_user_alloc(4096);
				memcpy(u, data.data(), 4096);
				plat_fail_only_task(current);
				plat_fail_nth_alloc(PLAT_ALLOC_ANY, nth, 2);
				errno = 0;
				r.ret = lc.write ? sys_pwrite(fd, u, 4096, lc.off) : sys_pread(fd, u, 4096, lc.off);
				r.err = errno;
				failed = plat_failed_allocs();
				plat_fail_clear();
				plat_fail_only_task(nullptr);
				memcpy(got.data(), u, 4096);
				sys_user_free(u);
				sys_close(fd);
			});
			clean_run = failed == 0;
			if (clean_run) {
				EXPECT_EQ(r.ret, 4096);
			} else if (r.ret != 4096) {
				EXPECT_EQ(r.ret, -1);
				EXPECT_EQ(r.err, EIO);
			}
			std::string why = error_text(cs);
			EXPECT_TRUE(why.empty() || why == "OUT OF MEMORY") << why;
			if (why.empty()) {
				if (lc.write && r.ret == 4096)
					memcpy(expect.data() + lc.off, data.data(), 4096);
				if (!lc.write && r.ret == 4096) {
					EXPECT_TRUE(0 == memcmp(got.data(), expect.data() + lc.off, 4096));
				}
				std::vector<unsigned char> image(8 * ORIGIN_T_CHUNK);
				ASSERT_EQ(snap_io(VT_ORB, id, false, 0, image).ret, 8 * ORIGIN_T_CHUNK);
				EXPECT_TRUE(image == expect);
			}
			EXPECT_TRUE(origin_bytes(0, 8 * ORIGIN_T_CHUNK) == origin_before);
			ASSERT_EQ(stop_session(id), 0);
			std::string leaks;
			for (int i = 0; i < 5000; i++) {
				leaks = l->done ? plat_leaks_between(at_start, plat_take_snapshot()) : "lender still serving";
				if (leaks.empty())
					break;
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
			EXPECT_EQ(leaks, "");
			if (HasFailure())
				return;
		}
		EXPECT_TRUE(clean_run) << lc.name << ": still failing after 80 allocations";
	}
}
