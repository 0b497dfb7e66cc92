// Tasks, processes, kernel threads, signals, sleeping and time.
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/task_util.h"

namespace {

// Runs real threads as tasks and checks them from the test thread. The usual path is to create a
// process or kernel thread, wait until its task has reached a sleeping state, send a signal or
// wake-up, then join or stop it and read what it left in atomics. Waiting for the state first
// matters, because a signal or wake-up sent earlier would meet a task that is still running.
// Processes are destroyed only after their threads are joined, and kernel threads end with
// kthread_stop. The time scale and the test task's name and nice value outlast a single check, so
// tests that change them put them back.
class SchedTest : public PlatformTest {
};

// ---- tasks and processes ----

TEST_F(SchedTest, ForeignThreadsAreAdoptedIntoTheHostProcess)
{
	struct task_struct *me = current;
	EXPECT_EQ(me, get_current()) << "current is stable";
	EXPECT_EQ(me->proc, plat_host_process());
	EXPECT_EQ(me->tgid, 1);
	EXPECT_EQ(me->sighand, plat_host_process()->sighand);
	EXPECT_NE(plat_host_process()->files, nullptr);

	pid_t pids[2];
	std::string comms[2];
	// Each thread is joined before the next starts, so the larger second pid also shows that the
	// number of a finished task is not reused at once.
	for (int i = 0; i < 2; i++) {
		std::thread([&, i] {
			pids[i] = current->pid;
			comms[i] = current->comm;
			EXPECT_EQ(current->tgid, 1);
			EXPECT_EQ((long)current->state, TASK_RUNNING);
		}).join();
	}
	EXPECT_NE(pids[0], pids[1]);
	EXPECT_NE(pids[0], me->pid);
	EXPECT_GT(pids[1], pids[0]) << "pids increase";
	EXPECT_EQ(comms[0], "host");
	// An adopted task is freed with its thread.
	EXPECT_EQ(plat_send_signal_tid(pids[0], SIGUSR1), -ESRCH);
}

TEST_F(SchedTest, ProcessThreadsGetTheirOwnTasks)
{
	struct process *p = plat_process_create("agent");
	ASSERT_NE(p, nullptr);
	EXPECT_NE(p->tgid, 1);
	EXPECT_STREQ(p->comm, "agent");
	EXPECT_NE(p->files, nullptr);
	EXPECT_NE(p->mm, nullptr);
	ASSERT_NE(p->sighand, nullptr);
	// The table starts at signal 1, so signal n is at index n - 1.
	for (int i = 0; i < KERNEL_NSIG; i++)
		EXPECT_EQ(p->sighand->action[i].k_handler, SIG_DFL) << "signal " << i + 1;

	struct task_struct *seen[2] = {};
	task_body bodies[2] = {{[&] { seen[0] = current; }}, {[&] { seen[1] = current; }}};
	struct plat_thread *a = start_thread(p, &bodies[0]);
	struct plat_thread *b = start_thread(p, &bodies[1], "worker-with-a-long-name");
	struct task_struct *ta = plat_thread_task(a), *tb = plat_thread_task(b);
	EXPECT_NE(ta->pid, tb->pid);
	EXPECT_EQ(ta->tgid, p->tgid);
	EXPECT_EQ(tb->tgid, p->tgid);
	EXPECT_EQ(ta->proc, p);
	EXPECT_STREQ(ta->comm, "agent");
	// TASK_COMM_LEN counts the final NUL, so 15 characters of the name remain.
	EXPECT_STREQ(tb->comm, "worker-with-a-l");
	// The body may have returned by now, but the task can still be found until its thread is
	// joined.
	EXPECT_EQ(plat_send_signal_tid(ta->pid, SIGUSR1), 0);
	plat_thread_join(a);
	plat_thread_join(b);
	// Only the pointer values are compared. The joins ended the tasks, so they must not be
	// followed here.
	EXPECT_EQ(seen[0], ta);
	EXPECT_EQ(seen[1], tb);

	// A host thread may serve a process for a while.
	std::thread([&] {
		plat_set_current_process(p, "served");
		EXPECT_EQ(current->proc, p);
		EXPECT_EQ(current->tgid, p->tgid);
		EXPECT_EQ(current->sighand, p->sighand);
		EXPECT_STREQ(current->comm, "served");
	}).join();
	plat_process_destroy(p);
}

TEST_F(SchedTest, CommAndNice)
{
	struct task_struct *t = current;
	char saved[TASK_COMM_LEN];
	get_task_comm(saved, t);

	struct {
		const char *set;
		const char *want;
	} comms[] = {{"trn_io/3/12", "trn_io/3/12"}, {"0123456789abcdefghij", "0123456789abcde"}, {"", ""}};
	for (auto &c : comms) {
		set_task_comm(t, c.set);
		char buf[TASK_COMM_LEN];
		EXPECT_STREQ(get_task_comm(buf, t), c.want);
	}
	set_task_comm(t, saved);

	// Nice values are clamped to -20..19: -100 becomes -20 and 40 becomes 19.
	struct {
		long set;
		int want;
	} nices[] = {{0, 0}, {-20, -20}, {-100, -20}, {19, 19}, {40, 19}, {5, 5}};
	int old = task_nice(t);
	for (auto &n : nices) {
		set_user_nice(t, n.set);
		EXPECT_EQ(task_nice(t), n.want) << n.set;
	}
	set_user_nice(t, old);
}

// ---- kernel threads ----

struct kthread_ctx {
	std::atomic<bool> ran{false};
	std::atomic<bool> saw_stop{false};
	std::atomic<struct task_struct *> self{nullptr};
	std::atomic<unsigned int> flags{0};
	// Not atomic, because the test sets it before the thread is created and only the thread reads
	// it afterwards.
	int result = 0;
};

int looping_thread(void *data)
{
	auto *ctx = static_cast<kthread_ctx *>(data);
	ctx->self = current;
	// Set after self, so a test that sees ran can also read self. The flags are stored later and
	// need a further wait.
	ctx->ran = true;
	set_freezable();
	ctx->flags = current->flags;
	for (;;) {
		// The state is set before the stop check. If kthread_stop comes between the check and
		// schedule(), its wake-up makes the task running again and schedule() returns. With the
		// check first, that wake-up could be lost and the thread would sleep on.
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	// The loop is left with the state still interruptible, so it has to be reset by hand.
	__set_current_state(TASK_RUNNING);
	ctx->saw_stop = true;
	return ctx->result;
}

int returning_thread(void *data)
{
	auto *ctx = static_cast<kthread_ctx *>(data);
	ctx->ran = true;
	return ctx->result;
}

TEST_F(SchedTest, KthreadStaysStoppedUntilWokenAndReturnsItsResult)
{
	kthread_ctx ctx;
	ctx.result = 42;
	// Taken as a base because other kernel threads may already be alive; the checks below look
	// only at the difference.
	long live = plat_live_kthreads();
	struct task_struct *k = kthread_create(looping_thread, &ctx, "trn_test/%d", 7);
	ASSERT_FALSE(IS_ERR(k));
	EXPECT_EQ(plat_live_kthreads(), live + 1);
	EXPECT_STREQ(k->comm, "trn_test/7");
	EXPECT_TRUE(k->flags & PF_KTHREAD);
	EXPECT_TRUE(k->flags & PF_NOFREEZE);
	EXPECT_NE(k->proc, plat_host_process());
	EXPECT_NE(k->tgid, 1);
	EXPECT_NE(k->pid, current->pid);

	// Gives a thread that wrongly started by itself time to show it.
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(ctx.ran.load()) << "threadfn ran before the first wake-up";

	EXPECT_EQ(wake_up_process(k), 1);
	ASSERT_TRUE(wait_until_true([&] { return ctx.ran.load(); }));
	EXPECT_EQ(ctx.self.load(), k);
	// The thread stores its flags after ran but before it first sleeps, so this wait is what makes
	// the flag checks below valid.
	ASSERT_TRUE(wait_task_state(k, TASK_INTERRUPTIBLE));
	EXPECT_FALSE(ctx.saw_stop.load());
	EXPECT_FALSE(ctx.flags.load() & PF_NOFREEZE) << "set_freezable";
	EXPECT_TRUE(ctx.flags.load() & PF_KTHREAD);

	EXPECT_EQ(kthread_stop(k), 42);
	EXPECT_TRUE(ctx.saw_stop.load());
	EXPECT_EQ(plat_live_kthreads(), live);
	EXPECT_FALSE(kthread_should_stop()) << "not a kernel thread";
}

TEST_F(SchedTest, KthreadNeverWokenDoesNotRun)
{
	kthread_ctx ctx;
	ctx.result = 5;
	struct task_struct *k = kthread_create(returning_thread, &ctx, "never");
	ASSERT_FALSE(IS_ERR(k));
	// The function never ran, so the result is -EINTR and not the 5 in ctx.
	EXPECT_EQ(kthread_stop(k), -EINTR);
	EXPECT_FALSE(ctx.ran.load());
}

TEST_F(SchedTest, KthreadThatReturnedStaysCountedUntilStopped)
{
	kthread_ctx ctx;
	ctx.result = -7;
	long live = plat_live_kthreads();
	struct task_struct *k = kthread_run(returning_thread, &ctx, "%s-%d", "quick", 1);
	ASSERT_FALSE(IS_ERR(k));
	ASSERT_TRUE(wait_until_true([&] { return ctx.ran.load(); }));
	// ran is set before the function returns, so the test also waits for the exit flag. The load
	// is atomic because another thread changes the flags.
	ASSERT_TRUE(wait_until_true([&] { return (__atomic_load_n(&k->flags, __ATOMIC_SEQ_CST) & PF_EXITING) != 0; }));
	// A finished thread still counts until kthread_stop collects its result, so k stays valid up
	// to that call.
	EXPECT_EQ(plat_live_kthreads(), live + 1);
	EXPECT_EQ(kthread_stop(k), -7);
	EXPECT_EQ(plat_live_kthreads(), live);
}

TEST_F(SchedTest, KthreadCreationFailsOnRequest)
{
	kthread_ctx ctx;
	long live = plat_live_kthreads();
	// Makes the next two creations fail; the third one below works again.
	plat_fail_kthread_create(2);
	for (int i = 0; i < 2; i++) {
		struct task_struct *k = kthread_create(returning_thread, &ctx, "fail");
		ASSERT_TRUE(IS_ERR(k));
		EXPECT_EQ(PTR_ERR(k), -ENOMEM);
		EXPECT_EQ(plat_live_kthreads(), live);
	}
	struct task_struct *k = kthread_create(returning_thread, &ctx, "works");
	ASSERT_FALSE(IS_ERR(k));
	EXPECT_EQ(kthread_stop(k), -EINTR);
	EXPECT_FALSE(ctx.ran.load());
}

TEST_F(SchedTest, KthreadsIgnoreSignalsUntilAllowed)
{
	struct ctx_t {
		std::atomic<int> stage{0};
		std::atomic<long> left_ignored{0};
		std::atomic<unsigned long> left_allowed{0};
	} ctx;
	// A lambda without captures converts to the plain function pointer that kthread_run takes, so
	// the shared state goes through data.
	auto fn = [](void *data) -> int {
		auto *c = static_cast<ctx_t *>(data);
		c->stage = 1;
		set_current_state(TASK_INTERRUPTIBLE);
		c->left_ignored = schedule_timeout(1000000);  // the test wakes it
		allow_signal(SIGUSR1);
		c->stage = 2;
		c->left_allowed = msleep_interruptible(1000000);
		flush_signals(current);
		return 0;
	};
	struct task_struct *k = kthread_run(fn, &ctx, "sigs");
	ASSERT_FALSE(IS_ERR(k));
	ASSERT_TRUE(wait_until_true([&] { return ctx.stage.load() == 1; }));
	// Stage 1 is stored before the state changes, so the stage alone does not show that the thread
	// is asleep.
	ASSERT_TRUE(wait_task_state(k, TASK_INTERRUPTIBLE));
	send_sig(SIGUSR1, k, 0);
	// An ignored signal is dropped when sent: it neither becomes pending nor ends the sleep, which
	// is why a wake-up follows.
	EXPECT_FALSE(signal_pending(k)) << "a kernel thread starts with every signal ignored";
	EXPECT_EQ(task_state(k), TASK_INTERRUPTIBLE);
	wake_up_process(k);
	ASSERT_TRUE(wait_until_true([&] { return ctx.stage.load() == 2; }));
	ASSERT_TRUE(wait_task_state(k, TASK_INTERRUPTIBLE));
	send_sig(SIGUSR1, k, 0);
	EXPECT_EQ(kthread_stop(k), 0);
	EXPECT_GT(ctx.left_ignored.load(), 0) << "the first sleep ran out instead of being woken";
	EXPECT_GT(ctx.left_allowed.load(), 0UL) << "the allowed signal did not end the sleep";
}

// ---- sleeping ----

TEST_F(SchedTest, WakeUpBetweenStateChangeAndScheduleIsNotLost)
{
	const long timeout = 1000000;
	// The test plays both sides on one thread: it announces a sleep, then wakes itself before
	// sleeping. The wake-up sets the state back to running, so schedule_timeout returns with time
	// left.
	set_current_state(TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(wake_up_process(current), 1);
	EXPECT_EQ((long)current->state, TASK_RUNNING);
	long left = schedule_timeout(timeout);
	EXPECT_GT(left, 0) << "slept until the time-out despite the wake-up";
	EXPECT_EQ(wake_up_process(current), 0) << "already running";

	// A wake-up while asleep ends the sleep early.
	std::atomic<long> ret{-1};
	struct process *p = plat_process_create("sleeper");
	ASSERT_NE(p, nullptr);
	task_body body{[&] {
		set_current_state(TASK_UNINTERRUPTIBLE);
		ret = schedule_timeout(timeout);
		EXPECT_EQ((long)current->state, TASK_RUNNING);
	}};
	struct plat_thread *t = start_thread(p, &body);
	ASSERT_TRUE(wait_task_state(plat_thread_task(t), TASK_UNINTERRUPTIBLE));
	send_sig(SIGUSR1, plat_thread_task(t), 0);  // does not end an uninterruptible sleep
	EXPECT_EQ(task_state(plat_thread_task(t)), TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(wake_up_process(plat_thread_task(t)), 1);
	plat_thread_join(t);
	EXPECT_GT(ret.load(), 0);
	EXPECT_LE(ret.load(), timeout);
	plat_process_destroy(p);
}

// The hang report's listing names a sleeping task with its state and the
// place of its sleeping call, and a running one as running.
TEST_F(SchedTest, TaskListingShowsWhereEachTaskSleeps)
{
	struct process *p = plat_process_create("sleeper");
	ASSERT_NE(p, nullptr);
	struct semaphore sem;
	// With a count of 0, down() blocks until the up() near the end of the test.
	sema_init(&sem, 0);
	task_body body{[&] { down(&sem); }};
	struct plat_thread *t = start_thread(p, &body);
	ASSERT_TRUE(wait_task_state(plat_thread_task(t), TASK_UNINTERRUPTIBLE));
	std::vector<std::string> lines;
	plat_tasks_describe([](const char *l, void *arg) { ((std::vector<std::string> *)arg)->push_back(l); },
			    &lines);
	// The trailing space keeps pid 12 from matching a line for pid 123.
	std::string mine = "pid " + std::to_string(plat_thread_task(t)->pid) + " ";
	bool found = false;
	for (const auto &l : lines) {
		// Pids may be padded, so runs of spaces after "pid" are reduced to one. Each round removes
		// one space, so the loop ends.
		std::string norm = l;
		while (norm.find("pid  ") != std::string::npos)
			norm.replace(norm.find("pid  "), 5, "pid ");
		// Searching backwards from position 0 can match only at the start of the line, so this is
		// a prefix test.
		if (norm.rfind(mine, 0) != 0)
			continue;
		found = true;
		EXPECT_NE(l.find("sleeping (uninterruptible)"), std::string::npos) << l;
		EXPECT_NE(l.find("sched_test.cpp:"), std::string::npos) << l;
	}
	EXPECT_TRUE(found);
	up(&sem);
	plat_thread_join(t);
	plat_process_destroy(p);
}

TEST_F(SchedTest, ScheduleTimeoutRunsOut)
{
	struct {
		int state;
		long timeout;
	} cases[] = {{TASK_UNINTERRUPTIBLE, 1}, {TASK_UNINTERRUPTIBLE, 25}, {TASK_INTERRUPTIBLE, 25}};
	for (auto &c : cases) {
		unsigned long start = jiffies;
		// Needed in every round, because schedule_timeout leaves the task running and a running
		// task would return at once.
		set_current_state(c.state);
		EXPECT_EQ(schedule_timeout(c.timeout), 0);
		EXPECT_GE((long)(jiffies - start), c.timeout);
		EXPECT_EQ((long)current->state, TASK_RUNNING);
	}
	// Running: returns at once with the time left.
	long left = schedule_timeout(1000000);
	EXPECT_GT(left, 0);
	EXPECT_LE(left, 1000000);
}

TEST_F(SchedTest, SignalEndsInterruptibleSleep)
{
	struct process *p = plat_process_create("sigsleep");
	ASSERT_NE(p, nullptr);
	std::atomic<unsigned long> left{0};
	std::atomic<bool> pending_after{false};
	task_body body{[&] {
		left = msleep_interruptible(1000000);
		// Read before the flush: the signal that ended the sleep stays pending until it is
		// cleared.
		pending_after = signal_pending(current);
		flush_signals(current);
	}};
	struct plat_thread *t = start_thread(p, &body);
	struct task_struct *task = plat_thread_task(t);
	ASSERT_TRUE(wait_task_state(task, TASK_INTERRUPTIBLE));
	EXPECT_EQ(plat_send_signal_tid(task->pid, SIGTERM), 0);
	plat_thread_join(t);
	EXPECT_GT(left.load(), 0UL);
	EXPECT_TRUE(pending_after.load());
	plat_process_destroy(p);
}

TEST_F(SchedTest, SignalDispositions)
{
	struct process *p = plat_process_create("disp");
	ASSERT_NE(p, nullptr);
	std::atomic<int> stage{0};
	// Keeps the task alive while signals are sent to it from outside. The body never looks at
	// them, so the test decides when they are cleared.
	task_body body{[&] {
		while (stage.load() != 1)
			msleep(1);
	}};
	struct plat_thread *t = start_thread(p, &body);
	struct task_struct *task = plat_thread_task(t);

	// SIGKILL and SIGSTOP become pending even when ignored, and only SIGKILL counts as fatal.
	struct {
		const char *what;
		bool ignore_all;
		int sig;
		bool pending, fatal;
	} cases[] = {
		{"default SIGUSR2", false, SIGUSR2, true, false},
		{"default SIGKILL", false, SIGKILL, true, true},
		{"ignored SIGUSR2", true, SIGUSR2, false, false},
		{"ignored SIGTERM", true, SIGTERM, false, false},
		{"ignored SIGKILL", true, SIGKILL, true, true},
		{"ignored SIGSTOP", true, SIGSTOP, true, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		for (int i = 0; i < KERNEL_NSIG; i++)
			p->sighand->action[i].k_handler = c.ignore_all ? SIG_IGN : SIG_DFL;
		EXPECT_EQ(send_sig(c.sig, task, 0), 0);
		EXPECT_EQ(signal_pending(task), c.pending);
		EXPECT_EQ(fatal_signal_pending(task), c.fatal);
		// Without this, a pending signal would carry over and spoil the next case, such as an
		// ignored one after SIGKILL.
		flush_signals(task);
		EXPECT_FALSE(signal_pending(task));
	}
	ignore_signals(task);
	for (int i = 0; i < KERNEL_NSIG; i++)
		EXPECT_EQ(p->sighand->action[i].k_handler, SIG_IGN);
	// Sending succeeds although the ignored signal is dropped; 0 means only that the task was
	// found.
	EXPECT_EQ(plat_send_signal_tid(task->pid, SIGHUP), 0);
	EXPECT_FALSE(signal_pending(task));

	// allow_signal works on the calling task's process.
	std::thread([&] {
		plat_set_current_process(p, "allow");
		allow_signal(SIGHUP);
	}).join();
	EXPECT_EQ(p->sighand->action[SIGHUP - 1].k_handler, SIG_DFL);
	// Only the allowed signal went back to the default; the rest of the table is still ignored.
	EXPECT_EQ(p->sighand->action[SIGTERM - 1].k_handler, SIG_IGN);
	EXPECT_EQ(plat_send_signal_tid(task->pid, SIGHUP), 0);
	EXPECT_TRUE(signal_pending(task));
	flush_signals(task);

	stage = 1;
	// Copied first, because the task is gone after the join.
	pid_t tid = task->pid;
	plat_thread_join(t);
	EXPECT_EQ(plat_send_signal_tid(tid, SIGHUP), -ESRCH) << "a joined thread's task is gone";
	plat_process_destroy(p);
}

// ---- time ----

TEST_F(SchedTest, TimeScaleShrinksSleepsAndKeepsJiffiesMonotonic)
{
	double saved = plat_get_time_scale();
	// At this scale a platform millisecond takes one real microsecond, so msleep(1000) lasts about
	// 1 real ms.
	plat_set_time_scale(0.001);
	EXPECT_EQ(plat_get_time_scale(), 0.001);

	unsigned long start = jiffies;
	msleep(1000);
	EXPECT_GE((long)(jiffies - start), 1000);

	// 20 real ms are at least 20 platform seconds at this scale.
	start = jiffies;
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	// 20 real ms / 0.001 = 20000 jiffies, at one jiffy per millisecond.
	EXPECT_GE((long)(jiffies - start), 20 * 1000);

	// A scale change moves the base: no step back, no leap forward.
	unsigned long before = jiffies;
	// Counted from one fixed start, 1 real second would read as 1000000 jiffies at 0.001 but only
	// 1000 at 1.0, which would be a step back.
	plat_set_time_scale(1.0);
	unsigned long slow = jiffies;
	plat_set_time_scale(0.001);
	unsigned long fast = jiffies;
	EXPECT_TRUE(time_after_eq(slow, before));
	EXPECT_TRUE(time_after_eq(fast, slow));
	EXPECT_LT((long)(fast - before), 1000L * 1000 * 1000) << "jiffies leapt at a scale change";

	plat_set_time_scale(0);  // not a scale: ignored
	EXPECT_EQ(plat_get_time_scale(), 0.001);
	plat_set_time_scale(saved);

	EXPECT_EQ(msecs_to_jiffies(1500), 1500UL);
	EXPECT_EQ(jiffies_to_msecs(250), 250U);
}

TEST_F(SchedTest, WallClockIsNotScaled)
{
	struct timespec host;
	clock_gettime(CLOCK_REALTIME, &host);
	struct timespec k = current_kernel_time();
	// The clocks are read one after another and may fall on either side of a second boundary,
	// hence the tolerance.
	EXPECT_LE(llabs((long long)k.tv_sec - (long long)host.tv_sec), 2);
	EXPECT_LE(llabs((long long)get_seconds() - (long long)host.tv_sec), 2);
	struct timespec n;
	getnstimeofday(&n);
	EXPECT_LE(llabs((long long)n.tv_sec - (long long)host.tv_sec), 2);
}

// cond_resched() gives the processor up once per time slice of running,
// not on every call: a tight loop of calls yields at most once per 3 ms it
// ran, and a call after a longer run yields.
TEST_F(SchedTest, CondReschedYieldsOncePerSlice)
{
	using clk = std::chrono::steady_clock;
	// Burns processor time instead of sleeping, because the slice is measured over time spent
	// running.
	auto spin = [](std::chrono::milliseconds d) {
		auto until = clk::now() + d;
		while (clk::now() < until) {
		}
	};
	// The result is ignored, since how long this thread ran before is unknown; the call only gives
	// the next check a known start.
	cond_resched();
	spin(std::chrono::milliseconds(4));
	EXPECT_EQ(cond_resched(), 1) << "a whole slice ran since the last call";
	auto t0 = clk::now();
	int yields = 0;
	for (int i = 0; i < 20000; i++)
		yields += cond_resched();
	long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
	// The extra 1 covers the part of a slice that the division drops: 10 ms allows 10 / 3 + 1 = 4
	// yields.
	EXPECT_LE(yields, ms / 3 + 1) << "over " << ms << " ms";
	spin(std::chrono::milliseconds(4));
	EXPECT_EQ(cond_resched(), 1);
}

} // namespace
