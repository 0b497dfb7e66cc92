/*
 * Checks that seeded perturbation is repeatable for each task, follows its rate, and ends at the
 * stop. A run starts with a configuration, passes points either directly or through ordinary
 * locking, waiting and I/O calls, and is then judged by per-kind counters and a per-task digest of
 * decisions. The last test uses a memory disk whose completion thread is held until all requests
 * are queued, so that the order in which they end shows the effect of the window alone.
 * Perturbation is global state, so each run is stopped before the next one starts.
 */
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/hold.h"
#include "platform/perturb.h"
#include "tests/platform/blk_util.h"
#include "tests/support/fixture.h"

namespace
{

class PerturbTest : public PlatformTest
{
      protected:
	// With the default delay and window of 0, a test sets up nothing but the rate for its points.
	static void start(uint64_t seed, unsigned rate_ppm, unsigned delay_us = 0, unsigned window = 0)
	{
		struct plat_perturb_config cfg = {};
		cfg.seed = seed;
		cfg.rate_ppm = rate_ppm;
		cfg.max_sleep_us = 3;
		cfg.complete_delay_us = delay_us;
		cfg.complete_window = window;
		plat_perturb_start(&cfg);
	}
};

struct stream_probe {
	uint64_t digest;
	long points;
};

void pass_points(void *arg)
{
	auto *p = (struct stream_probe *)arg;
	for (int i = 0; i < 400; i++)
		plat_perturb_point(PERTURB_HOLD);
	// Taken inside the task, because the digest and the count belong to the calling task.
	p->digest = plat_perturb_task_digest(&p->points);
}

// Three tasks created in turn after the start, running at once; the
// decisions of each, by creation order.
std::vector<stream_probe> run_streams(uint64_t seed)
{
	struct plat_perturb_config cfg = {};
	cfg.seed = seed;
	// In parts per million: about 3 of 10 points are perturbed, so 400 points give some 120 hits
	// in a pattern that differs between seeds.
	cfg.rate_ppm = 300000;
	cfg.max_sleep_us = 3;
	plat_perturb_start(&cfg);
	// Sized before any thread starts, since each thread keeps a pointer to its element and growth
	// would move them.
	std::vector<stream_probe> probes(3);
	std::vector<struct plat_thread *> threads;
	for (stream_probe &p : probes)
		threads.push_back(plat_thread_start(plat_host_process(), pass_points, &p, "stream"));
	for (struct plat_thread *t : threads)
		plat_thread_join(t);
	// Stopped after the joins, so that all 400 points of each task fall inside the run.
	plat_perturb_stop();
	return probes;
}

TEST_F(PerturbTest, SameSeedGivesEachTaskTheSameDecisions)
{
	// Two runs under one seed and a third under another. The digests have to match by creation
	// order however the threads were scheduled.
	std::vector<stream_probe> a = run_streams(42), b = run_streams(42), c = run_streams(43);
	for (size_t i = 0; i < a.size(); i++) {
		EXPECT_EQ(a[i].points, 400) << "task " << i;
		EXPECT_EQ(b[i].points, 400) << "task " << i;
		EXPECT_EQ(a[i].digest, b[i].digest)
		    << "task " << i << " decided otherwise under the same seed";
		EXPECT_NE(a[i].digest, c[i].digest) << "task " << i << " decided alike under another seed";
	}
	EXPECT_NE(a[0].digest, a[1].digest) << "two tasks share a stream";
	EXPECT_NE(a[1].digest, a[2].digest) << "two tasks share a stream";
}

int kthread_body(void *arg)
{
	complete((struct completion *)arg);
	return 7;
}

// One operation of the platform per kind of point.
void op_spin_lock(struct block_device *)
{
	spinlock_t l;
	spin_lock_init(&l);
	spin_lock(&l);
	spin_unlock(&l);
	// Returns 1 for a lock that was taken, the opposite of down_trylock in the next operation,
	// where 0 means success.
	EXPECT_EQ(spin_trylock(&l), 1);
	spin_unlock(&l);
}

void op_semaphore(struct block_device *)
{
	struct semaphore s;
	sema_init(&s, 1);
	down(&s);
	up(&s);
	EXPECT_EQ(down_interruptible(&s), 0);
	up(&s);
	EXPECT_EQ(down_trylock(&s), 0);
	up(&s);
}

void op_rwsem(struct block_device *)
{
	struct rw_semaphore s;
	init_rwsem(&s);
	down_read(&s);
	up_read(&s);
	down_write(&s);
	up_write(&s);
}

void op_mutex(struct block_device *)
{
	struct mutex m;
	mutex_init(&m);
	mutex_lock(&m);
	mutex_unlock(&m);
}

void op_wake_up(struct block_device *)
{
	wait_queue_head_t wq;
	init_waitqueue_head(&wq);
	// Queued by hand without sleeping, so that the wake-ups find an entry to work on. The entry
	// lives on this stack and must be removed before returning.
	wait_queue_t entry = {0, get_current(), default_wake_function, LIST_HEAD_INIT(entry.task_list)};
	add_wait_queue(&wq, &entry);
	wake_up(&wq);
	wake_up_all(&wq);
	remove_wait_queue(&wq, &entry);
}

void op_completion(struct block_device *)
{
	struct completion done;
	init_completion(&done);
	// Completing first lets the wait below return without a second thread.
	complete(&done);
	wait_for_completion(&done);
	complete_all(&done);
}

void op_read(struct block_device *bdev)
{
	char buf[512] = {};
	EXPECT_EQ(test_bio_io(bdev, READ, 0, buf, sizeof(buf)), 0);
}

void op_kthread(struct block_device *)
{
	struct completion ran;
	init_completion(&ran);
	struct task_struct *k = kthread_run(kthread_body, &ran, "perturbed");
	ASSERT_FALSE(IS_ERR(k));
	// Waiting here proves that the body has run, so the result of kthread_stop is the 7 it
	// returned.
	wait_for_completion(&ran);
	EXPECT_EQ(kthread_stop(k), 7);
}

void op_hold_point(struct block_device *)
{
	hold_point("perturb.test");
}

// Pairs an operation with the kind whose counter it must raise. One read serves both the
// submission and the completion row.
struct kind_case {
	enum plat_perturb_kind kind;
	const char *what;
	void (*op)(struct block_device *bdev);
};

const kind_case kind_cases[] = {
    {PERTURB_LOCK, "spin lock", op_spin_lock},	    {PERTURB_LOCK, "semaphore", op_semaphore},
    {PERTURB_LOCK, "rw semaphore", op_rwsem},	    {PERTURB_LOCK, "mutex", op_mutex},
    {PERTURB_WAKE, "wake-up", op_wake_up},	    {PERTURB_WAKE, "completion", op_completion},
    {PERTURB_SUBMIT, "submission", op_read},	    {PERTURB_COMPLETE, "completion of a request", op_read},
    {PERTURB_KTHREAD, "kernel thread", op_kthread}, {PERTURB_HOLD, "hold point", op_hold_point},
};

// rate 0 perturbs nothing, 1000000 every point; each operation passes at
// least one point of its kind; after the stop no point counts.
TEST_F(PerturbTest, RateDecidesAndEveryOperationPassesItsPointsUntilTheStop)
{
	struct memdisk_config cfg = test_memdisk_config("pta", 2048, MEMDISK_COMPLETE_INLINE);
	struct memdisk *md = memdisk_create(&cfg);
	ASSERT_NE(md, nullptr);
	struct block_device *bdev = bdget(memdisk_devt(md, 0));
	ASSERT_NE(bdev, nullptr);
	// Points are counted at rate 0 as well, so the check that each operation raises its counter
	// holds in both rounds, while the perturbed count is 0 in one and equal to the hits in the
	// other.
	for (unsigned rate : {0u, 1000000u}) {
		start(5, rate);
		EXPECT_TRUE(plat_perturb_enabled());
		long hits[PERTURB_NKINDS], perturbed[PERTURB_NKINDS];
		for (const kind_case &c : kind_cases) {
			long before[PERTURB_NKINDS], ignored[PERTURB_NKINDS];
			plat_perturb_stats(before, ignored);
			c.op(bdev);
			plat_perturb_stats(hits, ignored);
			// Greater rather than equal, since an operation may pass several points: the spin lock
			// one locks twice.
			EXPECT_GT(hits[c.kind], before[c.kind]) << c.what << " passed no point of its kind";
		}
		plat_perturb_stats(hits, perturbed);
		for (int k = 0; k < PERTURB_NKINDS; k++)
			EXPECT_EQ(perturbed[k], rate ? hits[k] : 0) << "kind " << k << " at rate " << rate;
		long points;
		// Covers the main task's own points. It is compared again after the stop to show that the
		// stream stood still.
		uint64_t digest = plat_perturb_task_digest(&points);
		EXPECT_GT(points, 0);

		plat_perturb_stop();
		EXPECT_FALSE(plat_perturb_enabled());
		// The same operations run again with perturbation off, and neither counters nor digest may
		// move.
		for (const kind_case &c : kind_cases)
			c.op(bdev);
		long after[PERTURB_NKINDS], after_perturbed[PERTURB_NKINDS];
		plat_perturb_stats(after, after_perturbed);
		for (int k = 0; k < PERTURB_NKINDS; k++) {
			EXPECT_EQ(after[k], hits[k]) << "kind " << k << " counted after the stop";
			EXPECT_EQ(after_perturbed[k], perturbed[k])
			    << "kind " << k << " perturbed after the stop";
		}
		long points_after;
		EXPECT_EQ(plat_perturb_task_digest(&points_after), digest);
		EXPECT_EQ(points_after, points);
	}
	bdput(bdev);
	memdisk_destroy(md);
}

constexpr int NR_REQUESTS = 40;

// order is indexed by finishing place, ends and errors by request number. The struct sits on the
// test's stack, so it must outlive every request.
struct order_log {
	std::atomic<int> next{0};
	int order[NR_REQUESTS];
	std::atomic<int> ends[NR_REQUESTS];
	int errors[NR_REQUESTS];
	struct completion all;
};

struct logged_bio {
	struct order_log *log;
	int index;
};

void logged_end_io(struct bio *bio, int error)
{
	auto *lb = (struct logged_bio *)bio->bi_private;
	struct order_log *log = lb->log;
	log->errors[lb->index] = error;
	log->ends[lb->index]++;
	// The counter hands out finishing places from 0. An extra end would get place 40 or more, and
	// the check below keeps it from writing past the array, while next and ends still show it.
	int pos = log->next.fetch_add(1);
	if (pos < NR_REQUESTS)
		log->order[pos] = lb->index;
	// Place 39 belongs to the last of the 40 requests. The waiter is woken after that request's
	// results are stored.
	if (pos == NR_REQUESTS - 1)
		complete(&log->all);
}

// Requests queued at a completion thread at once: with a window they end in
// another order, none more than window - 1 places from its own; without
// perturbation in order. Each ends once either way.
TEST_F(PerturbTest, CompletionThreadReordersWithinTheWindowAndEndsEachRequestOnce)
{
	struct memdisk_config cfg = test_memdisk_config("ptb", 2048, MEMDISK_COMPLETE_THREAD);
	struct memdisk *md = memdisk_create(&cfg);
	ASSERT_NE(md, nullptr);
	struct block_device *bdev = bdget(memdisk_devt(md, 0));
	ASSERT_NE(bdev, nullptr);
	const unsigned window = 8;
	// The first round sets rate 0 with a delay and a window, so only completions are disturbed.
	// The second round starts nothing and expects strict order.
	for (bool perturbed : {true, false}) {
		if (perturbed)
			start(11, 0, 5, window);
		struct order_log log;
		init_completion(&log.all);
		for (int i = 0; i < NR_REQUESTS; i++) {
			log.ends[i] = 0;
			// A value that success does not report, so a request that never ended cannot pass for
			// a good one.
			log.errors[i] = 1;
		}
		std::vector<struct bio *> bios;
		// Given its full size at once, because each bio keeps a pointer into it until it ends.
		std::vector<logged_bio> tags(NR_REQUESTS);
		// The thread parks before it takes the first request, so that all
		// of them are queued when it takes them.
		hold_arm("memdisk.thread.take");
		for (int i = 0; i < NR_REQUESTS; i++) {
			// Request i covers the 8 sectors from i * 8, 4096 bytes in all. The ranges do not
			// overlap, so reads and writes may end in any order.
			struct bio *bio = make_test_bio(bdev, (sector_t)i * 8, 4096);
			ASSERT_NE(bio, nullptr);
			tags[i] = {&log, i};
			bio->bi_end_io = logged_end_io;
			bio->bi_private = &tags[i];
			bios.push_back(bio);
			submit_bio(i % 2 ? WRITE : READ, bio);
			// Waits after the first request for the thread to park, so the other 39 are certain to
			// queue up behind it.
			if (!i) {
				ASSERT_TRUE(hold_wait("memdisk.thread.take"));
			}
		}
		hold_release("memdisk.thread.take");
		// A result of 0 would mean that the limit of ten minutes ran out.
		EXPECT_GT(wait_for_completion_timeout(&log.all, msecs_to_jiffies(600000)), 0u);
		// Must hold before order is read, as unfilled places have no defined value.
		ASSERT_EQ(log.next.load(), NR_REQUESTS);
		int moved = 0;
		for (int pos = 0; pos < NR_REQUESTS; pos++) {
			int i = log.order[pos];
			EXPECT_EQ(log.ends[i].load(), 1) << "request " << i;
			EXPECT_EQ(log.errors[i], 0) << "request " << i;
			// Request 3 ending at place 9 has moved 6 places, which a window of 8 allows. Without
			// perturbation the limit of 1 leaves only a distance of 0.
			int dist = pos > i ? pos - i : i - pos;
			EXPECT_LT(dist, perturbed ? (int)window : 1)
			    << "request " << i << " ended at " << pos;
			moved += pos != i;
		}
		if (perturbed) {
			EXPECT_GT(moved, 0) << "nothing was reordered";
		}
		plat_perturb_stop();
		for (struct bio *bio : bios)
			free_test_bio(bio);
	}
	bdput(bdev);
	memdisk_destroy(md);
}

} // namespace
