// Spin locks, semaphores, rw semaphores, mutexes, wait queues, completions
// and the sleeping-context checks.
#include <atomic>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/task_util.h"

namespace {

// Checks the sleeping and spinning primitives by watching real tasks block on them. A typical test
// starts a task in the fixture's process, waits until its task state shows that it sleeps, then
// releases, signals or wakes it, joins it and checks that no unit or lock was lost or left over.
// Waiting for the sleep state is what makes the order of events certain. Tasks must be joined
// before teardown destroys the process, and their bodies must outlive them. The last part checks
// that sleeping calls made in atomic context are reported with their source line.
class SyncTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		proc_ = plat_process_create("synctest");
		ASSERT_NE(proc_, nullptr);
	}
	void TearDown() override
	{
		plat_process_destroy(proc_);
		PlatformTest::TearDown();
	}
	struct process *proc_ = nullptr;
};

// ---- semaphores ----

// Starts a task of p that takes sem with down() and then raises *taken.
struct plat_thread *start_down_taker(struct process *p, struct semaphore *sem, task_body *body,
				     std::atomic<bool> *taken)
{
	// The pointers are captured by value, since the parameters are gone once this function
	// returns. The semaphore, the body and the flag belong to the caller and must live until the
	// thread is joined.
	body->fn = [sem, taken] {
		down(sem);
		*taken = true;
	};
	return start_thread(p, body);
}

TEST_F(SyncTest, DownSleepsUntilUpFromAnotherThread)
{
	struct semaphore sem;
	sema_init(&sem, 0);
	std::atomic<bool> taken{false};
	task_body body;
	struct plat_thread *t = start_down_taker(proc_, &sem, &body, &taken);
	struct task_struct *task = plat_thread_task(t);

	ASSERT_TRUE(wait_task_state(task, TASK_UNINTERRUPTIBLE));
	// Gives a faulty early return time to show; after it the task must still be asleep.
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(taken.load()) << "down returned with the count at 0";
	EXPECT_EQ(task_state(task), TASK_UNINTERRUPTIBLE);

	up(&sem);
	plat_thread_join(t);
	EXPECT_TRUE(taken.load());
	// down_trylock returns 1 when it did not get a unit and 0 when it did, the reverse of
	// mutex_trylock.
	EXPECT_EQ(down_trylock(&sem), 1) << "the unit was consumed by the waiter";
}

TEST_F(SyncTest, UpWakesTheLongestWaiterFirst)
{
	struct semaphore sem;
	sema_init(&sem, 0);
	const int n = 3;
	// Holds for each waiter its place in the order of waking, with -1 for a waiter still asleep.
	std::atomic<int> order[n];
	std::atomic<int> next{0};
	task_body bodies[n];
	struct plat_thread *threads[n];
	for (int i = 0; i < n; i++) {
		order[i] = -1;
		// The index is captured by value because the loop variable changes while the tasks run.
		bodies[i].fn = [&, i] {
			down(&sem);
			order[i] = next++;
		};
		threads[i] = start_thread(proc_, &bodies[i]);
		// Queue them one after the other.
		ASSERT_TRUE(wait_task_state(plat_thread_task(threads[i]), TASK_UNINTERRUPTIBLE));
	}
	for (int i = 0; i < n; i++) {
		up(&sem);
		// Waits until this waiter has taken its number before giving the next unit. With two units
		// out at once, two awake waiters would race for next++ and the order would prove nothing.
		ASSERT_TRUE(wait_until_true([&] { return order[i].load() >= 0; })) << "waiter " << i;
		EXPECT_EQ(order[i].load(), i);
	}
	for (int i = 0; i < n; i++)
		plat_thread_join(threads[i]);
	EXPECT_EQ(down_trylock(&sem), 1) << "every unit was consumed by a waiter";
}

TEST_F(SyncTest, AWaiterThatWaitedLongIsOvertakenAtMostOnce)
{
	struct semaphore sem;
	sema_init(&sem, 0);
	// A running taker may take a given-back unit before the woken waiter
	// runs; the waiter may also win that race, so try a few times. The
	// waiter has waited past the overtaking bound (1 ms) when the unit
	// comes.
	bool overtaken = false;
	// A lost race is no failure, only a round without a result; one overtaking in 20 rounds is
	// enough.
	for (int attempt = 0; attempt < 20 && !overtaken; attempt++) {
		std::atomic<bool> taken{false};
		task_body body;
		struct plat_thread *t = start_down_taker(proc_, &sem, &body, &taken);
		struct task_struct *task = plat_thread_task(t);
		ASSERT_TRUE(wait_task_state(task, TASK_UNINTERRUPTIBLE));
		std::this_thread::sleep_for(std::chrono::milliseconds(2));  // past its spinning

		up(&sem);
		// The test competes with the waiter it has just woken. A nonzero result means that the
		// waiter got the unit first, so this round is only cleaned up.
		if (down_trylock(&sem) != 0) {
			plat_thread_join(t);  // the waiter won: it has the unit
			EXPECT_TRUE(taken.load());
			continue;
		}
		overtaken = true;
		// The waiter, finding the unit gone, sleeps again...
		ASSERT_TRUE(wait_task_state(task, TASK_UNINTERRUPTIBLE));
		EXPECT_FALSE(taken.load());
		// ...and the next unit is handed to it: nobody can take it first.
		up(&sem);
		// The count must not show this unit, even if the waiter has not run yet: it already
		// belongs to the waiter.
		EXPECT_EQ(down_trylock(&sem), 1) << "the overtaken waiter was overtaken again";
		plat_thread_join(t);
		EXPECT_TRUE(taken.load());
	}
	EXPECT_TRUE(overtaken);
	// Both kinds of rounds balance: one unit up and one taken by the waiter, or two up and one
	// taken by each side. Nothing may be left.
	EXPECT_EQ(down_trylock(&sem), 1);
}

// Many takers at once, some sleeping, some spinning, some only trying: never
// more holders than units, and every release reaches a waiter (a lost
// wake-up would leave the takers stuck, and the wait below would fail).
TEST_F(SyncTest, ContendedTakersNeverExceedTheUnitsAndAllFinish)
{
	constexpr int TAKERS = 8, ROUNDS = 3000;
	for (int units : {1, 2}) {
		SCOPED_TRACE(units);
		struct semaphore sem;
		sema_init(&sem, units);
		std::atomic<int> inside{0}, most{0}, finished{0};
		// Filled completely before the first thread starts. The threads get pointers to the
		// elements, and a later push_back could move them.
		std::vector<task_body> bodies;
		for (int i = 0; i < TAKERS; i++)
			bodies.push_back(task_body{[&, i] {
				for (int r = 0; r < ROUNDS; r++) {
					// Takers 3 and 7 only try and skip the round when they fail; the other six
					// sleep or spin in down().
					if (i % 4 == 3) {
						if (down_trylock(&sem))
							continue;
					} else {
						down(&sem);
					}
					int now = ++inside;
					int seen = most.load();
					// Raises the maximum without a lock. A failed exchange reloads seen, so the
					// loop ends when the value is stored or another taker has stored one at least
					// as large.
					while (now > seen && !most.compare_exchange_weak(seen, now)) {
					}
					// Holding the unit through a short sleep now and then, 47 times in 3000 rounds
					// for a taker that gets in, makes others queue up behind it.
					if (r % 64 == 0)
						std::this_thread::sleep_for(std::chrono::microseconds(50));
					// Has to come before up(). The other way round, the next holder could count
					// itself in while this one is still counted, and the maximum would exceed the
					// units without any fault in the semaphore.
					inside--;
					up(&sem);
				}
				finished++;
			}});
		std::vector<struct plat_thread *> ts;
		for (auto &b : bodies)
			ts.push_back(start_thread(proc_, &b));
		ASSERT_TRUE(wait_until_true([&] { return finished.load() == TAKERS; })) << "takers stuck";
		for (auto *t : ts)
			plat_thread_join(t);
		EXPECT_LE(most.load(), units);
		// All units must be there again, and the try after the loop must fail: together this pins
		// the count to exactly units.
		for (int k = 0; k < units; k++)
			EXPECT_EQ(down_trylock(&sem), 0) << "unit " << k << " was lost";
		EXPECT_EQ(down_trylock(&sem), 1) << "a unit was made up";
	}
}

// With nobody waiting, up and down are one operation on the count: neither
// takes the semaphore's spin lock (here held by the test), so a task that
// takes and gives back a free semaphore, or a mutex, never waits on it.
TEST_F(SyncTest, UncontendedTakeAndReleaseNeedNoLock)
{
	struct semaphore sem;
	sema_init(&sem, 1);
	struct mutex mtx;
	mutex_init(&mtx);
	std::atomic<int> rounds{0};
	// One round takes and gives back by each of the three ways: down, down_trylock and mutex_lock.
	// rounds moves only after a full round, so its value tells how far a stuck task came.
	task_body body{[&] {
		for (int r = 0; r < 100; r++) {
			down(&sem);
			up(&sem);
			EXPECT_EQ(down_trylock(&sem), 0);
			up(&sem);
			mutex_lock(&mtx);
			mutex_unlock(&mtx);
			rounds++;
		}
	}};
	// From here to the unlocks below, anything that needs one of these locks spins. The task can
	// finish its 100 rounds only by not touching them.
	spin_lock(&sem.lock);
	spin_lock(&mtx.sem.lock);
	struct plat_thread *t = start_thread(proc_, &body);
	ASSERT_NE(t, nullptr);
	bool done = wait_until_true([&] { return rounds.load() == 100; }, 5000);
	// Read before the locks are released, as a stuck task would go on counting afterwards.
	int at = rounds.load();
	// Both locks are dropped before the join; otherwise a task waiting for one of them would never
	// end and the test would hang instead of failing.
	spin_unlock(&mtx.sem.lock);
	spin_unlock(&sem.lock);
	plat_thread_join(t);
	EXPECT_TRUE(done) << "an uncontended take or release waited for the spin lock (after " << at
			  << " rounds)";
	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(down_trylock(&sem), 1);
	EXPECT_FALSE(mutex_is_locked(&mtx));
}

TEST_F(SyncTest, TrylockAndTimeout)
{
	struct semaphore sem;
	sema_init(&sem, 2);
	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(down_trylock(&sem), 1);

	unsigned long start = jiffies;
	// Both units are taken and nobody gives one back, so the wait has to run its full time.
	EXPECT_EQ(down_timeout(&sem, 50), -ETIME);
	// The signed difference stays right even if the jiffies counter wraps between the two
	// readings.
	EXPECT_GE((long)(jiffies - start), 50);

	up(&sem);
	EXPECT_EQ(down_timeout(&sem, 50), 0);
}

TEST_F(SyncTest, DownTimeoutTakesAUnitReleasedInTime)
{
	struct semaphore sem;
	sema_init(&sem, 0);
	// Starts at 1, which down_timeout does not return, so a task that never got that far is
	// noticed.
	std::atomic<int> ret{1};
	task_body body{[&] { ret = down_timeout(&sem, 1000000); }};
	struct plat_thread *t = start_thread(proc_, &body);
	ASSERT_TRUE(wait_task_state(plat_thread_task(t), TASK_UNINTERRUPTIBLE));
	up(&sem);
	plat_thread_join(t);
	EXPECT_EQ(ret.load(), 0);
}

// Selects both the call under test and the primitive it waits on: the first two use the semaphore,
// the last one the mutex.
enum sem_op { OP_INTERRUPTIBLE, OP_KILLABLE, OP_MUTEX_INTERRUPTIBLE };

struct signal_case {
	const char *name;
	sem_op op;
	int sig;
	bool ignore_all;  // the process ignores every signal
	bool ends_wait;
};

// The table separates three things: the kind of sleep, the signal, and whether the process ignores
// signals. SIGUSR1 ends an interruptible wait but not a killable one, an ignored signal ends
// neither, and SIGKILL gets through even when ignoring is asked for.
const signal_case signal_cases[] = {
	{"interruptible, SIGUSR1", OP_INTERRUPTIBLE, SIGUSR1, false, true},
	{"interruptible, SIGTERM", OP_INTERRUPTIBLE, SIGTERM, false, true},
	{"interruptible, ignored SIGUSR1", OP_INTERRUPTIBLE, SIGUSR1, true, false},
	{"interruptible, SIGKILL cannot be ignored", OP_INTERRUPTIBLE, SIGKILL, true, true},
	{"killable, SIGUSR1", OP_KILLABLE, SIGUSR1, false, false},
	{"killable, SIGKILL", OP_KILLABLE, SIGKILL, false, true},
	{"mutex interruptible, SIGUSR1", OP_MUTEX_INTERRUPTIBLE, SIGUSR1, false, true},
	{"mutex interruptible, ignored SIGUSR1", OP_MUTEX_INTERRUPTIBLE, SIGUSR1, true, false},
};

TEST_F(SyncTest, SignalsEndInterruptibleWaitsUnlessIgnored)
{
	for (const signal_case &c : signal_cases) {
		SCOPED_TRACE(c.name);
		// A new process for each case, because ignoring signals is a setting of the process and
		// would carry over to the next case.
		struct process *p = plat_process_create("sigtest");
		ASSERT_NE(p, nullptr);
		struct semaphore sem;
		sema_init(&sem, 0);
		struct mutex m;
		mutex_init(&m);
		// The test itself holds the mutex and the semaphore has no unit, so the task has to sleep
		// whichever call it makes.
		mutex_lock(&m);
		std::atomic<int> ret{1};
		std::atomic<bool> owner_ok{false};
		task_body body{[&] {
			if (c.ignore_all)
				ignore_signals(current);
			switch (c.op) {
			case OP_INTERRUPTIBLE:
				ret = down_interruptible(&sem);
				break;
			case OP_KILLABLE:
				ret = down_killable(&sem);
				break;
			case OP_MUTEX_INTERRUPTIBLE:
				ret = mutex_lock_interruptible(&m);
				if (ret == 0) {
					// The owner is looked at inside the task while it holds the mutex; after the
					// unlock the field would be cleared.
					owner_ok = m.owner == (struct task_struct *)current;
					mutex_unlock(&m);
				}
				break;
			}
		}};
		struct plat_thread *t = start_thread(p, &body);
		struct task_struct *task = plat_thread_task(t);
		// A killable sleep has its own state, so the test waits for the state that belongs to the
		// call.
		long sleep_state = c.op == OP_KILLABLE ? TASK_KILLABLE : TASK_INTERRUPTIBLE;
		ASSERT_TRUE(wait_task_state(task, sleep_state));

		send_sig(c.sig, task, 0);
		if (c.ends_wait) {
			plat_thread_join(t);
			// The semaphore and mutex waits report -EINTR, unlike the wait queue and completion
			// waits further down, which report -ERESTARTSYS.
			EXPECT_EQ(ret.load(), -EINTR);
		} else {
			// Tells two reasons for sleeping on apart: an ignored signal is not even pending,
			// while SIGUSR1 on a killable wait is pending and still does not end it.
			EXPECT_EQ(signal_pending(task), !c.ignore_all);
			EXPECT_EQ(task_state(task), sleep_state) << "the signal ended the wait";
			if (c.op == OP_MUTEX_INTERRUPTIBLE)
				mutex_unlock(&m);
			else
				up(&sem);
			plat_thread_join(t);
			EXPECT_EQ(ret.load(), 0);
			if (c.op == OP_MUTEX_INTERRUPTIBLE) {
				EXPECT_TRUE(owner_ok.load());
			}
		}
		// Sorts out who holds the mutex by now. After an interrupted mutex wait it is still the
		// test. In the semaphore cases the test never released it. In the remaining case the test
		// unlocked it above and the task has unlocked it after its turn, so nothing is left to do.
		if (c.op == OP_MUTEX_INTERRUPTIBLE && c.ends_wait) {
			EXPECT_TRUE(mutex_is_locked(&m)) << "the interrupted waiter must not take the mutex";
			mutex_unlock(&m);
		} else if (c.op != OP_MUTEX_INTERRUPTIBLE) {
			mutex_unlock(&m);
		}
		EXPECT_FALSE(mutex_is_locked(&m));
		// An interrupted wait got no unit and none was given; a completed wait used up the one
		// that was given. Either way the count is 0.
		EXPECT_EQ(down_trylock(&sem), 1) << "no unit may be left or lost";
		plat_process_destroy(p);
	}
}

TEST_F(SyncTest, DownInterruptibleWithSignalAlreadyPending)
{
	std::atomic<int> busy{1}, free_{1};
	task_body body{[&] {
		// Sent to itself before the first wait, so the signal is pending when down_interruptible
		// starts and no timing is involved.
		send_sig(SIGUSR1, current, 0);
		struct semaphore sem;
		sema_init(&sem, 0);
		// No unit and a pending signal: the call returns at once instead of sleeping forever, as
		// nobody would ever call up().
		busy = down_interruptible(&sem);
		sema_init(&sem, 1);
		free_ = down_interruptible(&sem);
		// The signal was pending through both calls; it is cleared before the task ends.
		flush_signals(current);
	}};
	plat_thread_join(start_thread(proc_, &body));
	EXPECT_EQ(busy.load(), -EINTR);
	EXPECT_EQ(free_.load(), 0) << "an available unit is taken despite the signal";
}

// ---- mutexes ----

TEST_F(SyncTest, MutexExcludesAndRecordsItsOwner)
{
	struct mutex m;
	mutex_init(&m);
	EXPECT_FALSE(mutex_is_locked(&m));
	EXPECT_EQ(mutex_trylock(&m), 1);
	EXPECT_EQ(m.owner, (struct task_struct *)current);
	// A second try by the owner fails as well: the mutex does not count nested locking.
	EXPECT_EQ(mutex_trylock(&m), 0);

	std::atomic<bool> got{false};
	task_body body{[&] {
		mutex_lock(&m);
		got = true;
		mutex_unlock(&m);
	}};
	struct plat_thread *t = start_thread(proc_, &body);
	ASSERT_TRUE(wait_task_state(plat_thread_task(t), TASK_UNINTERRUPTIBLE));
	EXPECT_FALSE(got.load());
	mutex_unlock(&m);
	plat_thread_join(t);
	EXPECT_TRUE(got.load());
	EXPECT_FALSE(mutex_is_locked(&m));
	// The unlock clears the owner, so a free mutex does not name the last task that held it.
	EXPECT_EQ(m.owner, nullptr);
}

// ---- read-write semaphores ----

TEST_F(SyncTest, RwsemReadersShareWriterExcludesAndBlocksNewReaders)
{
	DECLARE_RWSEM(sem);
	down_read(&sem);
	// Steps of the test: 0 while the writer waits, 1 once it is in, 2 when the test lets it go.
	// The writer sets 1 and the test sets 2.
	std::atomic<int> stage{0};

	// A second reader shares the semaphore.
	task_body reader1{[&] {
		// Runs while the test holds the semaphore for reading and no writer waits yet; the same
		// try fails further down once a writer is queued.
		EXPECT_EQ(down_read_trylock(&sem), 1);
		up_read(&sem);
	}};
	plat_thread_join(start_thread(proc_, &reader1));

	// A writer waits for the reader.
	task_body writer{[&] {
		down_write(&sem);
		stage = 1;
		EXPECT_EQ(down_read_trylock(&sem), 0);
		// Hold it until the late reader queued behind us.
		while (stage.load() != 2)
			msleep(1);
		up_write(&sem);
	}};
	struct plat_thread *w = start_thread(proc_, &writer);
	ASSERT_TRUE(wait_task_state(plat_thread_task(w), TASK_UNINTERRUPTIBLE));
	EXPECT_EQ(stage.load(), 0) << "the writer got in beside a reader";

	// With a writer waiting, new readers do not get in.
	EXPECT_EQ(down_read_trylock(&sem), 0);
	std::atomic<bool> late_in{false};
	task_body late{[&] {
		down_read(&sem);
		late_in = true;
		// The late reader can get in only after the writer left, and the writer leaves only at
		// stage 2.
		EXPECT_EQ(stage.load(), 2) << "a reader got in beside the writer";
		up_read(&sem);
	}};
	struct plat_thread *r = start_thread(proc_, &late);
	// The reader has to be queued behind the writer before the read lock is released; only then
	// does its staying out show that the writer excludes it.
	ASSERT_TRUE(wait_task_state(plat_thread_task(r), TASK_UNINTERRUPTIBLE));

	// Releases the last reader, which lets the waiting writer in.
	up_read(&sem);
	ASSERT_TRUE(wait_until_true([&] { return stage.load() == 1; }));
	EXPECT_FALSE(late_in.load());
	EXPECT_EQ(down_write_trylock(&sem), 0);
	stage = 2;
	plat_thread_join(w);
	plat_thread_join(r);
	EXPECT_TRUE(late_in.load());
	// With the writer and the late reader gone, the semaphore must be completely free, which only
	// a write lock can show.
	EXPECT_EQ(down_write_trylock(&sem), 1);
	up_write(&sem);
}

// ---- wait queues ----

struct queue_waiter {
	// Exclusive waiters are woken one at a time by wake_up; the others are all woken. exclusive
	// and state must be set before the waiter is started.
	bool exclusive;
	int state;
	struct plat_thread *thread;
	task_body body;
	std::atomic<bool> done{false};
	std::atomic<int> wakes{0};  // sleeps that ended
};

void start_queue_waiter(struct process *p, wait_queue_head_t *q, std::atomic<bool> *go, queue_waiter *w)
{
	// The task queues itself and sets its state before it looks at go. A wake-up that comes
	// between the look and schedule() then makes it runnable again and is not lost. Without a
	// change of go it loops and sleeps again, having counted the sleep that ended.
	w->body.fn = [q, go, w] {
		DEFINE_WAIT(wait);
		for (;;) {
			if (w->exclusive)
				prepare_to_wait_exclusive(q, &wait, w->state);
			else
				prepare_to_wait(q, &wait, w->state);
			if (go->load())
				break;
			schedule();
			w->wakes++;
		}
		finish_wait(q, &wait);
		w->done = true;
	};
	w->thread = start_thread(p, &w->body);
}

TEST_F(SyncTest, WakeUpWakesNonExclusiveAndOneExclusiveWaiter)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	std::atomic<bool> go{false};
	queue_waiter w[4];
	// Waiting for each task to sleep before starting the next fixes the queue order. One wake_up
	// then has to reach waiter 1, which is not exclusive, and waiter 0, the first exclusive one,
	// while 2 and 3 sleep on.
	bool excl[4] = {true, false, true, true};
	EXPECT_FALSE(waitqueue_active(&q));
	for (int i = 0; i < 4; i++) {
		w[i].exclusive = excl[i];
		w[i].state = TASK_UNINTERRUPTIBLE;
		start_queue_waiter(proc_, &q, &go, &w[i]);
		ASSERT_TRUE(wait_task_state(plat_thread_task(w[i].thread), TASK_UNINTERRUPTIBLE));
	}
	EXPECT_TRUE(waitqueue_active(&q));

	// No condition change: the woken ones go back to sleep; each counts the
	// sleep that ended.
	wake_up(&q);
	EXPECT_TRUE(wait_until_true([&] { return w[0].wakes.load() == 1; })) << "first exclusive";
	EXPECT_TRUE(wait_until_true([&] { return w[1].wakes.load() == 1; })) << "non-exclusive";
	// Leaves time for a wake-up too many to show in the counters before they are compared.
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(w[0].wakes.load(), 1);
	EXPECT_EQ(w[1].wakes.load(), 1);
	EXPECT_EQ(w[2].wakes.load(), 0);
	EXPECT_EQ(w[3].wakes.load(), 0);

	// Set before the wake-up, since a waiter that finds go still false would go back to sleep and
	// the join would hang. wake_up_all reaches the exclusive waiters too.
	go = true;
	wake_up_all(&q);
	for (auto &x : w)
		plat_thread_join(x.thread);
	for (auto &x : w)
		EXPECT_TRUE(x.done.load());
	EXPECT_FALSE(waitqueue_active(&q));
}

TEST_F(SyncTest, WakeUpInterruptibleLeavesUninterruptibleSleepers)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	std::atomic<bool> go{false};
	queue_waiter w[2];
	w[0].exclusive = w[1].exclusive = false;
	w[0].state = TASK_UNINTERRUPTIBLE;
	// Two waiters that differ only in their sleep state, so the state alone decides who is woken.
	w[1].state = TASK_INTERRUPTIBLE;
	for (auto &x : w) {
		start_queue_waiter(proc_, &q, &go, &x);
		ASSERT_TRUE(wait_task_state(plat_thread_task(x.thread), x.state));
	}
	wake_up_interruptible_all(&q);
	EXPECT_TRUE(wait_until_true([&] { return w[1].wakes.load() == 1; })) << "interruptible sleeper";
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(w[0].wakes.load(), 0) << "uninterruptible sleeper woken";
	go = true;
	// Unlike the interruptible wake-up before it, this one reaches both sleep states.
	wake_up_all(&q);
	for (auto &x : w)
		plat_thread_join(x.thread);
}

// The four results of wait_event_interruptible_timeout.
TEST_F(SyncTest, WaitEventInterruptibleTimeoutResults)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	// Far longer than the test takes, so a wait that ends early was ended by its condition or a
	// signal and not by the clock.
	const long timeout = 1000000;

	// Condition made true by another task in time: the jiffies left.
	{
		std::atomic<bool> cond{false};
		std::atomic<long> ret{-1};
		task_body body{[&] { ret = wait_event_interruptible_timeout(q, cond.load(), timeout); }};
		struct plat_thread *t = start_thread(proc_, &body);
		ASSERT_TRUE(wait_task_state(plat_thread_task(t), TASK_INTERRUPTIBLE));
		// The condition changes before the wake-up, because the woken task tests it again and
		// would otherwise sleep on.
		cond = true;
		wake_up(&q);
		plat_thread_join(t);
		EXPECT_GE(ret.load(), 1);
		EXPECT_LE(ret.load(), timeout);
	}
	// Time ran out with the condition false: 0.
	{
		unsigned long start = jiffies;
		long ret = wait_event_interruptible_timeout(q, false, 20);
		EXPECT_EQ(ret, 0);
		EXPECT_GE((long)(jiffies - start), 20);
	}
	// Condition true only when the time ran out (its third test comes after
	// the sleep ended with no time left): 1.
	{
		int tests = 0;
		long ret = wait_event_interruptible_timeout(q, ++tests >= 3, 20);
		EXPECT_EQ(tests, 3);
		// No time is left but the condition holds, so the result is raised to 1: 0 is kept for a
		// timeout with the condition false.
		EXPECT_EQ(ret, 1);
	}
	// A signal: -ERESTARTSYS.
	{
		std::atomic<long> ret{0};
		task_body body{[&] {
			ret = wait_event_interruptible_timeout(q, false, timeout);
			flush_signals(current);
		}};
		struct plat_thread *t = start_thread(proc_, &body);
		ASSERT_TRUE(wait_task_state(plat_thread_task(t), TASK_INTERRUPTIBLE));
		send_sig(SIGUSR1, plat_thread_task(t), 0);
		plat_thread_join(t);
		EXPECT_EQ(ret.load(), -ERESTARTSYS);
	}
	// Already true with no time given: 1.
	EXPECT_EQ(wait_event_interruptible_timeout(q, true, 0), 1);
	// None of the waits above may leave its entry on the queue, however it ended.
	EXPECT_FALSE(waitqueue_active(&q));
}

// ---- completions ----

TEST_F(SyncTest, CompletionTimeouts)
{
	DECLARE_COMPLETION(done);
	unsigned long start = jiffies;
	// Nobody completes it, so the wait uses up its 30 jiffies and returns 0, the value for a
	// timeout.
	EXPECT_EQ(wait_for_completion_timeout(&done, 30), 0UL);
	EXPECT_GE((long)(jiffies - start), 30);
	EXPECT_FALSE(completion_done(&done));

	const unsigned long timeout = 1000000;
	std::atomic<unsigned long> left{0};
	task_body body{[&] { left = wait_for_completion_timeout(&done, timeout); }};
	struct plat_thread *t = start_thread(proc_, &body);
	ASSERT_TRUE(wait_task_state(plat_thread_task(t), TASK_UNINTERRUPTIBLE));
	complete(&done);
	plat_thread_join(t);
	EXPECT_GE(left.load(), 1UL);
	EXPECT_LE(left.load(), timeout);
	EXPECT_FALSE(completion_done(&done)) << "the waiter consumed the completion";

	// Completed before the wait: no sleep, the whole time left.
	complete(&done);
	EXPECT_TRUE(completion_done(&done));
	// The completion given beforehand is consumed without sleeping, so all 30 jiffies are returned
	// and the try below finds nothing left.
	EXPECT_EQ(wait_for_completion_timeout(&done, 30), 30UL);
	EXPECT_FALSE(try_wait_for_completion(&done));
}

TEST_F(SyncTest, CompleteReleasesOneWaiterCompleteAllEveryone)
{
	struct completion done;
	init_completion(&done);
	const int n = 3;
	std::atomic<int> through{0};
	task_body bodies[n];
	struct plat_thread *threads[n];
	for (int i = 0; i < n; i++) {
		bodies[i].fn = [&] {
			wait_for_completion(&done);
			through++;
		};
		threads[i] = start_thread(proc_, &bodies[i]);
		ASSERT_TRUE(wait_task_state(plat_thread_task(threads[i]), TASK_UNINTERRUPTIBLE));
	}
	complete(&done);
	// complete() adds one unit, so exactly one of the three sleeping tasks gets through before
	// complete_all is called.
	ASSERT_TRUE(wait_until_true([&] { return through.load() == 1; }));
	complete_all(&done);
	for (auto *t : threads)
		plat_thread_join(t);
	EXPECT_EQ(through.load(), n);
	// complete_all lets every later wait through as well.
	EXPECT_TRUE(try_wait_for_completion(&done));
	// Tried twice in a row: after complete_all a successful wait uses nothing up, unlike after
	// complete().
	EXPECT_TRUE(try_wait_for_completion(&done));
	wait_for_completion(&done);
	EXPECT_TRUE(completion_done(&done));
	// Needed before the object can be waited on again, as complete_all leaves it completed for
	// good.
	reinit_completion(&done);
	EXPECT_FALSE(completion_done(&done));
}

TEST_F(SyncTest, InterruptibleCompletionWaitEndsOnSignal)
{
	DECLARE_COMPLETION(done);
	std::atomic<long> ret{0}, ret_timeout{0};
	task_body body{[&] {
		ret = wait_for_completion_interruptible(&done);
		// A signal still pending would end the second wait at once, before the test had sent its
		// own.
		flush_signals(current);
		ret_timeout = wait_for_completion_interruptible_timeout(&done, 1000000);
		flush_signals(current);
	}};
	struct plat_thread *t = start_thread(proc_, &body);
	struct task_struct *task = plat_thread_task(t);
	ASSERT_TRUE(wait_task_state(task, TASK_INTERRUPTIBLE));
	send_sig(SIGUSR1, task, 0);
	// The first wait must be seen to have ended before the sleep state is checked again. Otherwise
	// the test could still see the first sleep and send the second signal into it.
	ASSERT_TRUE(wait_until_true([&] { return ret.load() != 0; }));
	ASSERT_TRUE(wait_task_state(task, TASK_INTERRUPTIBLE));
	send_sig(SIGUSR1, task, 0);
	plat_thread_join(t);
	EXPECT_EQ(ret.load(), -ERESTARTSYS);
	EXPECT_EQ(ret_timeout.load(), -ERESTARTSYS);
	// An interrupted wait neither completes nor consumes anything.
	EXPECT_FALSE(completion_done(&done));
}

// ---- spin locks and context checks ----

TEST_F(SyncTest, SpinLockExcludesAndMarksTheHolderAtomic)
{
	DEFINE_SPINLOCK(lock);
	EXPECT_FALSE(plat_in_atomic());
	EXPECT_EQ(spin_trylock(&lock), 1);
	EXPECT_TRUE(spin_is_locked(&lock));
	EXPECT_TRUE(plat_in_atomic());
	// Holding a spin lock makes the task atomic but does not count as interrupt context; that is
	// reserved for the completion context used below.
	EXPECT_FALSE(in_interrupt());
	// The holder's own second try fails instead of spinning on itself.
	EXPECT_EQ(spin_trylock(&lock), 0);
	spin_unlock(&lock);
	EXPECT_FALSE(plat_in_atomic());

	// Counting under the lock from several threads loses nothing.
	long counter = 0;
	const int n = 4, rounds = 20000;
	std::vector<std::thread> threads;
	for (int i = 0; i < n; i++)
		threads.emplace_back([&] {
			for (int k = 0; k < rounds; k++) {
				unsigned long flags;
				spin_lock_irqsave(&lock, flags);
				counter++;
				spin_unlock_irqrestore(&lock, flags);
			}
		});
	for (auto &t : threads)
		t.join();
	// 4 threads with 20000 rounds each make 80000. The counter is a plain long, so an overlap of
	// two increments would show as a smaller sum.
	EXPECT_EQ(counter, (long)n * rounds);
}

// One sleeping call and the context it is made in. sleep is a plain function pointer, so the
// lambdas in the table can capture nothing and use the two global objects below.
struct violation_case {
	const char *name;
	bool completion_context;  // else under a spin lock
	// Sleeps; stores the line of the sleeping call in *line.
	void (*sleep)(int *line);
};

// Free whenever a case uses it, so down() does not have to sleep. The report must come all the
// same: the check is about what a call may do, not what it did this time.
DEFINE_SEMAPHORE(free_sem);
DEFINE_MUTEX(free_mutex);

// Each entry stores __LINE__ + 1, the line of the sleeping call that the report must name. The
// call has to stay directly below that statement: a line put between them, even a comment, makes
// the expected call site wrong.
const violation_case violation_cases[] = {
	{"msleep under a spin lock", false, [](int *line) {
		 *line = __LINE__ + 1;
		 msleep(1);
	 }},
	{"uncontended down under a spin lock", false, [](int *line) {
		 *line = __LINE__ + 1;
		 down(&free_sem);
		 // Gives the unit back, because the same entries run a second time outside atomic context.
		 up(&free_sem);
	 }},
	{"mutex_lock in completion context", true, [](int *line) {
		 *line = __LINE__ + 1;
		 mutex_lock(&free_mutex);
		 mutex_unlock(&free_mutex);
	 }},
	{"completed wait in completion context", true, [](int *line) {
		 DECLARE_COMPLETION(c);
		 // Completed before the wait, so the call would return without sleeping; it must be
		 // reported nevertheless.
		 complete(&c);
		 *line = __LINE__ + 1;
		 wait_for_completion_timeout(&c, 10);
	 }},
	{"schedule_timeout in completion context", true, [](int *line) {
		 // schedule_timeout sleeps only if the task state was changed first.
		 set_current_state(TASK_UNINTERRUPTIBLE);
		 *line = __LINE__ + 1;
		 schedule_timeout(1);
	 }},
};

TEST_F(SyncTest, SleepingInAtomicContextIsReportedWithTheCallSite)
{
	DEFINE_SPINLOCK(lock);
	for (const violation_case &c : violation_cases) {
		SCOPED_TRACE(c.name);
		// Log and counter are cleared for each case, so the counts of exactly 1 below belong to
		// this case alone.
		klog_clear();
		plat_reset_debug_violations();
		int line = 0;
		if (c.completion_context) {
			plat_enter_completion_context();
			EXPECT_TRUE(in_interrupt());
			EXPECT_TRUE(plat_in_atomic());
			c.sleep(&line);
			plat_exit_completion_context();
		} else {
			spin_lock(&lock);
			c.sleep(&line);
			spin_unlock(&lock);
		}
		EXPECT_EQ(plat_debug_violations(), 1);
		// __FILE__ fits because the calls in the table are in this same file; the line is the one
		// that the case stored.
		std::string site = std::string("BUG: sleeping function called from invalid context at ") + __FILE__ +
				   ":" + std::to_string(line);
		EXPECT_EQ(klog_find(site.c_str(), LOGLEVEL_ERR), 1) << klog_dump();
		// The report also names the reason, and which one is expected depends on the context the
		// case ran in.
		EXPECT_EQ(klog_find(c.completion_context ? "in completion context:" : "spin lock held:", LOGLEVEL_ERR), 1)
			<< klog_dump();
	}
	EXPECT_FALSE(plat_in_atomic());

	// The same calls outside atomic context report nothing.
	plat_reset_debug_violations();
	// Runs with no lock held and outside completion context, so the same calls are allowed; this
	// shows that the report depends on the context and not on the call.
	for (const violation_case &c : violation_cases) {
		int line;
		c.sleep(&line);
	}
	EXPECT_EQ(plat_debug_violations(), 0);

	// Nested completion contexts stay atomic until the outermost exit.
	plat_enter_completion_context();
	plat_enter_completion_context();
	plat_exit_completion_context();
	// Two entries and one exit: the context is counted, so it is still active here and ends with
	// the second exit.
	EXPECT_TRUE(in_interrupt());
	plat_exit_completion_context();
	EXPECT_FALSE(in_interrupt());

	// The reports provoked above were expected, so neither log lines nor counted violations are
	// left behind.
	klog_clear();
	plat_reset_debug_violations();
}

} // namespace
