// Lent I/O threads: attach and refusals, batching, the space floor, drain
// on stop, and transfer failures.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "control/trn.h"
#include "fileio/fc.h"
#include "fileio/fcio.h"
#include "platform/fs.h"
#include "session/registry.h"
#include "session/session.h"
#include "tests/cow/cow_util.h"

namespace {

class IoThreadTest : public CowTest {
protected:
	// Writes one 4 KiB block into each of chunks [first, first + n).
	void write_chunks(int first, int n)
	{
		for (int c = first; c < first + n; c++)
			ASSERT_EQ(write_part((sector_t)c * ORIGIN_T_CHUNK_SECTORS, 4096, (unsigned char)c),
				  0);
	}
	struct io_thread *queue(struct cow_session *cs, int i) { return cs->thread_info->io_threads[i]; }
	bool wait_pending(struct cow_session *cs, int q, int value, int timeout_ms = 30000)
	{
		for (int i = 0; i < timeout_ms; i++) {
			if (atomic_read(&queue(cs, q)->pending_io) == value)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return false;
	}
};

TEST_F(IoThreadTest, LendForAMissingSessionReturnsAtOnce)
{
	make_origin();
	lender *l = lend(99);
	ASSERT_TRUE(wait_returned(l));
	EXPECT_EQ(l->result, 0);
	EXPECT_EQ(klog_lines("started new thread without a session, thread exiting."), 1);
}

struct refusal_case {
	const char *name;
	int buffer_size;
	unsigned long addr;
};

class IoThreadRefusalTest : public IoThreadTest, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(IoThreadRefusalTest, UnusableStagingBufferIsRefusedBeforeAttach)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	struct cow_session *cs = session(id);
	lender *l = lend(id, GetParam().buffer_size, false, GetParam().addr);
	ASSERT_TRUE(wait_returned(l));
	EXPECT_EQ(l->result, 1);
	EXPECT_EQ(klog_lines("refused: staging buffer"), 1);
	EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 0);
	EXPECT_EQ(is_error(cs), 0);
}

INSTANTIATE_TEST_SUITE_P(Buffers, IoThreadRefusalTest,
			 ::testing::Values(refusal_case{"Small", 4095, 0}, refusal_case{"Empty", 0, 0},
					   refusal_case{"Negative", -4096, 0},
					   refusal_case{"NotInTheProcess", 65536, 0x1000}),
			 [](const ::testing::TestParamInfo<refusal_case> &i) { return std::string(i.param.name); });

TEST_F(IoThreadTest, DescriptorThatIsNotOpenFailsTheSessionAndTheThreadLeaves)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	struct cow_session *cs = session(id);
	lender *l = lend(id, ORIGIN_T_CHUNK, true);
	ASSERT_TRUE(wait_returned(l));
	EXPECT_EQ(l->result, 0);
	EXPECT_EQ(error_text(cs), "FILE ERROR");
	EXPECT_EQ(klog_lines("COW Thread (7) could not get file handel."), 1);
	EXPECT_EQ(klog_lines("Didsabling trn session (1) due to file error."), 1);
	EXPECT_EQ(klog_lines("trn_io: Thread(0) with user space address"), 1);
	EXPECT_TRUE(try_wait_for_completion(&cs->thread_info->io_thread_done));
}

TEST_F(IoThreadTest, SixtyFifthLendReturnsAtOnceAndSignals)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	struct cow_session *cs = session(id);
	for (int i = 0; i < IO_THREADS_MAX; i++)
		lend(id, 4096);
	ASSERT_EQ(atomic_read(&cs->thread_info->io_threads_started), IO_THREADS_MAX);
	for (int i = 0; i < IO_THREADS_MAX; i++)
		ASSERT_TRUE(try_wait_for_completion(&cs->thread_info->io_thread_done));
	// Each thread logs its line just after it signals its start.
	for (int i = 0; i < 30000 && klog_lines("trn_io: Thread(") < IO_THREADS_MAX; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	long infos = klog_lines("trn_io: Thread(");
	ASSERT_EQ(infos, IO_THREADS_MAX);
	lender *l = lend(id, 4096);
	ASSERT_TRUE(wait_returned(l));
	EXPECT_EQ(l->result, 0);
	EXPECT_EQ(klog_lines("trn_io: Thread("), infos);
	EXPECT_TRUE(try_wait_for_completion(&cs->thread_info->io_thread_done));
	EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), IO_THREADS_MAX);
	// Chunks spread over the 64 queues by chunk number.
	write_chunks(0, 3);
	ASSERT_TRUE(wait_drained(cs));
	for (unsigned long long c = 0; c < 3; c++)
		EXPECT_TRUE(backing_chunk(cs, c) == oracle_chunk(c)) << c;
}

TEST_F(IoThreadTest, ThreadIsNamedAndIgnoresSignals)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	lender *l = lend(id);
	// Adjusted before it logs its information line.
	ASSERT_TRUE(klog_wait_for("trn_io: Thread(0)"));
	struct task_struct *t = plat_thread_task(l->thread);
	char comm[TASK_COMM_LEN];
	get_task_comm(comm, t);
	EXPECT_STREQ(comm, "trn_io/1/0");
	EXPECT_EQ(task_nice(t), 0);
	EXPECT_TRUE(__atomic_load_n(&t->flags, __ATOMIC_SEQ_CST) & PF_NOFREEZE);
	EXPECT_TRUE(__atomic_load_n(&t->flags, __ATOMIC_SEQ_CST) & PF_LESS_THROTTLE);
	send_sig(SIGTERM, t, 0);
	EXPECT_FALSE(l->done);
	EXPECT_FALSE(signal_pending(t));
}

// With one thread (share 160) only copy work wakes it past 80 chunks; a
// smaller backlog is written at the latest when its 5 s sleep ends.
TEST_F(IoThreadTest, CopiesAreWrittenInBatches)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	struct cow_session *cs = session(id);
	// Slow time: the thread's sleep (20 real seconds) must outlast the writes below.
	plat_set_time_scale(4.0);
	time_scale_changed_ = 1;
	lend(id);
	ASSERT_TRUE(klog_wait_for("trn_io: Thread(0)"));
	write_chunks(0, 80);
	EXPECT_EQ(atomic_read(&queue(cs, 0)->pending_io), 80);
	write_chunks(80, 1);
	EXPECT_TRUE(wait_pending(cs, 0, 0));
	ASSERT_TRUE(wait_drained(cs));
	plat_set_time_scale(0.01);
	// 20 chunks: no wake-up, written once the sleep times out.
	write_chunks(100, 20);
	EXPECT_TRUE(wait_pending(cs, 0, 0));
	ASSERT_TRUE(wait_drained(cs));
	for (unsigned long long c : {0ull, 80ull, 100ull, 119ull})
		EXPECT_TRUE(backing_chunk(cs, c) == oracle_chunk(c)) << c;
}

TEST_F(IoThreadTest, StopDrainsTheQueueBeforeItReturns)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	plat_set_time_scale(4.0);
	time_scale_changed_ = 1;
	lender *l = lend(id, 4096);
	struct cow_session *cs = session(id);
	ASSERT_TRUE(klog_wait_for("trn_io: Thread(0)"));
	write_chunks(0, 30);
	EXPECT_EQ(atomic_read(&queue(cs, 0)->pending_io), 30);
	std::vector<std::vector<unsigned char>> want;
	for (unsigned long long c = 0; c < 30; c++)
		want.push_back(oracle_chunk(c));
	// The slots the thread got, before the session goes away.
	std::vector<unsigned long long> slots;
	for (unsigned long long c = 0; c < 30; c++) {
		unsigned long flags;
		spin_lock_irqsave(&cs->chunk_lock, flags);
		slots.push_back(get_cow_chunk(&cs->chunk_table, c)->new_chunk);
		spin_unlock_irqrestore(&cs->chunk_lock, flags);
	}
	ASSERT_EQ(stop_session(id), 0);
	// The lend has returned once the stop has; its thread marks it done
	// just after.
	EXPECT_TRUE(wait_returned(l));
	EXPECT_EQ(l->result, 0);
	EXPECT_EQ(atomic_read(&total_cow_pages), 0);
	int fd = open(l->path.c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	for (unsigned long long c = 0; c < 30; c++) {
		std::vector<unsigned char> got(ORIGIN_T_CHUNK);
		ASSERT_EQ(pread(fd, got.data(), got.size(), (off_t)(slots[c] * ORIGIN_T_CHUNK)),
			  ORIGIN_T_CHUNK);
		EXPECT_TRUE(got == want[c]) << c;
	}
	close(fd);
}

TEST_F(IoThreadTest, BackingFileSystemBelowTheFloorEndsTheSession)
{
	make_origin();
	int id = start_session(USER_SPACE_FILE, 1000);
	ASSERT_GT(id, 0);
	struct cow_session *cs = session(id);
	plat_set_statfs_bavail(dir_.c_str(), 999);
	// 161 chunks wait on queue 0 before any thread comes.
	write_chunks(0, 161);
	lender *l = lend(id);
	ASSERT_TRUE(wait_returned(l));
	EXPECT_EQ(error_text(cs), "USER QUOTA REACHED");
	EXPECT_GE(klog_lines("user specified quota reached, tarnet session trn1 ending."), 1);
	EXPECT_EQ(atomic_read(&cs->fc_count), 0);
	EXPECT_EQ(atomic_read(&total_cow_pages), 0);
	plat_set_statfs_bavail(dir_.c_str(), -1);
}

TEST_F(IoThreadTest, FloorIsNotCheckedBelowTheBacklogLimit)
{
	make_origin();
	int id = start_session(USER_SPACE_FILE, 1000);
	ASSERT_GT(id, 0);
	struct cow_session *cs = session(id);
	plat_set_statfs_bavail(dir_.c_str(), 999);
	write_chunks(0, 160);
	lend(id);
	ASSERT_TRUE(wait_drained(cs));
	EXPECT_EQ(is_error(cs), 0);
	plat_set_statfs_bavail(dir_.c_str(), -1);
}

struct fault_case {
	const char *name;
	long short_after;
	long nospace_after;
	const char *message;
};

class IoThreadFaultTest : public IoThreadTest, public ::testing::WithParamInterface<fault_case> {};

TEST_P(IoThreadFaultTest, FailedTransferFailsTheSessionAndTheThreadsDrain)
{
	const fault_case &fc = GetParam();
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	struct cow_session *cs = session(id);
	struct plat_file_faults f = {};
	f.short_after = fc.short_after;
	f.nospace_after = fc.nospace_after;
	f.fail_reads = 0;
	plat_set_file_faults(dir_.c_str(), &f);
	lender *l = lend(id, 4096);
	write_chunks(0, 3);
	ASSERT_TRUE(wait_returned(l));
	EXPECT_EQ(l->result, 0);
	EXPECT_EQ(error_text(cs), "FILE IO ERROR");
	EXPECT_EQ(klog_lines("Error while doing IO on file!"), 1);
	EXPECT_EQ(klog_lines(fc.message), 1);
	EXPECT_EQ(klog_lines("An error occurred while writing to backing buffer!"), 1);
	EXPECT_EQ(atomic_read(&total_cow_pages), 0);
	EXPECT_EQ(atomic_read(&cs->fc_count), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, IoThreadFaultTest,
			 ::testing::Values(fault_case{"ShortWrite", 6144, -1, "An error occurred while writing to file:"},
					   fault_case{"NoSpace", -1, 8192, "Out of space on file:"}),
			 [](const ::testing::TestParamInfo<fault_case> &i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Copies queued to a session that no thread ever served are failed by the
// stop: their pages and file copies do not outlive it.
TEST_F(IoThreadTest, StopWithoutThreadsReleasesQueuedCopies)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	struct cow_session *cs = session(id);
	write_chunks(0, 3);
	EXPECT_EQ(atomic_read(&queue(cs, 0)->pending_io), 3);
	EXPECT_EQ(atomic_read(&cs->fc_count), 3);
	EXPECT_EQ(atomic_read(&total_cow_pages), 3 * 16);
	ASSERT_EQ(stop_session(id), 0);
	EXPECT_EQ(atomic_read(&total_cow_pages), 0);
}

}  // namespace

namespace {

std::atomic<int> g_pending_at_anon{-1};
struct io_thread *g_anon_queue;

void anon_end_io(struct file_copy *fc, int status)
{
	g_pending_at_anon = atomic_read(&g_anon_queue->pending_io);
	struct bio *bio = fc->bio;
	__free_page(bio->bi_io_vec[0].bv_page);
	bio_put(bio);
}

// A waiting snapshot-device transfer takes its turn after the first copy of
// a cycle while the copy backlog is below the share.
TEST_F(IoThreadTest, AnonymousTransferOvertakesTheCopyBacklog)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	struct cow_session *cs = session(id);
	write_chunks(0, 50);
	// A snapshot-device write of one page into chunk 200, queued behind them.
	struct cow_chunk *cc = alloc_cow_chunk();
	cc->old_chunk = 200;
	struct if_chunk *ic = alloc_anon_if_chunk(cc);
	struct file_copy *fc = alloc_file_copy(cs);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	struct page *pg = alloc_page(GFP_KERNEL);
	memset(page_address(pg), 0xcd, PAGE_SIZE);
	bio->bi_io_vec[0] = {pg, PAGE_SIZE, 0};
	bio->bi_vcnt = 1;
	bio->bi_size = PAGE_SIZE;
	bio->bi_sector = 200 * ORIGIN_T_CHUNK_SECTORS;
	init_fc(fc, cc, bio, ORIGIN_T_CHUNK, 0, 9, anon_end_io, 1);
	list_add_tail(&fc->fc_list, &ic->fc_list_head);
	g_anon_queue = queue(cs, 0);
	submit_ic_file_io(ic, cs);
	EXPECT_EQ(atomic_read(&queue(cs, 0)->pending_anon_io), 1);
	lender *l = lend(id);
	ASSERT_TRUE(wait_drained(cs));
	EXPECT_EQ(g_pending_at_anon, 49);
	EXPECT_EQ(atomic_read(&queue(cs, 0)->pending_anon_io), 0);
	EXPECT_EQ(cc->thread, 0);
	EXPECT_EQ(cc->new_chunk, 50u);
	// The transfer reached the thread's file at its slot.
	ASSERT_EQ(stop_session(id), 0);
	int bfd = open(l->path.c_str(), O_RDONLY);
	ASSERT_GE(bfd, 0);
	unsigned char b = 0;
	ASSERT_EQ(pread(bfd, &b, 1, 50 * ORIGIN_T_CHUNK), 1);
	close(bfd);
	EXPECT_EQ(b, 0xcd);
	free_cow_chunk(cc);
}

}  // namespace

namespace {

// A thread with an empty queue stays while another thread of the session
// still carries file copies, and leaves once none is left.
TEST_F(IoThreadTest, IdleThreadStaysWhileAnotherHoldsFileCopies)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	struct cow_session *cs = session(id);
	lender *idle = lend(id);
	// The second thread's backing file is slow.
	struct plat_file_faults f = {-1, -1, 0, 100000};
	std::string slow = dir_ + "/t" + std::to_string(id) + "_1";
	plat_set_file_faults(slow.c_str(), &f);
	lender *busy = lend(id);
	ASSERT_EQ(atomic_read(&cs->thread_info->io_threads_started), 2);
	for (int c : {1, 3, 5})
		ASSERT_EQ(write_part((sector_t)c * ORIGIN_T_CHUNK_SECTORS, 4096, (unsigned char)c), 0);
	EXPECT_EQ(atomic_read(&queue(cs, 1)->pending_io), 3);
	// Our own user reference keeps the record while we watch the stop.
	inc_users(cs);
	std::thread stopper([&] { EXPECT_EQ(stop_session(id), 0); });
	bool seen_busy = false;
	while (!busy->done) {
		bool idle_gone = idle->done;
		int copies = atomic_read(&cs->fc_count);
		if (copies > 0)
			seen_busy = true;
		EXPECT_FALSE(idle_gone && copies > 0) << "the idle thread left while copies remained";
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	EXPECT_TRUE(wait_returned(idle));
	EXPECT_EQ(atomic_read(&cs->fc_count), 0);
	dec_users(cs);
	stopper.join();
	EXPECT_TRUE(seen_busy);
	EXPECT_TRUE(idle->done);
	EXPECT_EQ(idle->result, 0);
	EXPECT_EQ(busy->result, 0);
}

}  // namespace

namespace
{

struct unignorable_case {
	const char *name;
	int sig;
};

class IoThreadUnignorableSignalTest : public IoThreadTest,
				      public ::testing::WithParamInterface<unignorable_case>
{
      protected:
	// Of n samples of t's state taken 1 ms apart, those that found it asleep.
	static int asleep_samples(struct task_struct *t, int n)
	{
		int asleep = 0;
		for (int i = 0; i < n; i++) {
			if (__atomic_load_n(&t->state, __ATOMIC_SEQ_CST) != TASK_RUNNING)
				asleep++;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return asleep;
	}
};

// The lending process ignores every signal, but a kill or a stop still
// reaches the lent thread and stays pending while it is inside the driver.
// The thread then sleeps between its cycles as before instead of spinning,
// and keeps serving the session until the stop.
TEST_P(IoThreadUnignorableSignalTest, ThreadSleepsAndServesUntilTheStop)
{
	make_origin();
	int id = start_session();
	ASSERT_GT(id, 0);
	struct cow_session *cs = session(id);
	lender *l = lend(id);
	ASSERT_TRUE(klog_wait_for("trn_io: Thread(0)"));
	struct task_struct *t = plat_thread_task(l->thread);
	const int samples = 200;
	// Idle, the thread sleeps out its 5 s (50 ms here) between cycles.
	ASSERT_GT(asleep_samples(t, samples), samples / 2);
	ASSERT_EQ(plat_send_signal_tid(t->pid, GetParam().sig), 0);
	ASSERT_TRUE(signal_pending(t));
	EXPECT_GT(asleep_samples(t, samples), samples / 2) << "the thread spins with the signal pending";
	EXPECT_FALSE(l->done);
	// Copies are still written, and a snapshot read of a written chunk is
	// served from the thread's backing file.
	write_chunks(0, 3);
	ASSERT_TRUE(wait_drained(cs));
	EXPECT_EQ(is_error(cs), 0);
	for (unsigned long long c = 0; c < 3; c++)
		EXPECT_TRUE(backing_chunk(cs, c) == oracle_chunk(c)) << c;
	std::vector<unsigned char> buf(4096);
	user_io r = snap_io("reader", id, false, ORIGIN_T_CHUNK, buf);
	EXPECT_EQ(r.ret, 4096);
	EXPECT_TRUE(buf == oracle_bytes(ORIGIN_T_CHUNK, 4096));
	EXPECT_EQ(is_error(cs), 0);
	ASSERT_EQ(stop_session(id), 0);
	EXPECT_TRUE(wait_returned(l));
	EXPECT_EQ(l->result, 0);
	EXPECT_EQ(atomic_read(&total_cow_pages), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, IoThreadUnignorableSignalTest,
			 ::testing::Values(unignorable_case{"Kill", SIGKILL},
					   unignorable_case{"Stop", SIGSTOP}),
			 [](const ::testing::TestParamInfo<unignorable_case> &i) {
				 return std::string(i.param.name);
			 });

} // namespace
