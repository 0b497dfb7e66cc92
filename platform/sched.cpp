// Tasks, processes, kernel threads, signals, sleeping and time.
//
// Each task has a host mutex and condition variable of its own (task_plat);
// the sleep hand-shake (state change, wake-up, signal) runs under that mutex
// only, so there is no global scheduler lock. The registry of live tasks has
// its own mutex and is taken before any task's mutex.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/sched.h"
#include "platform/fs.h"
#include "platform/perturb.h"
#include "platform/printk.h"
#include "platform/sched_internal.h"
#include "platform/uaccess.h"

// Host-side state of a task.
struct task_plat {
	std::mutex lock;  // guards the sleep hand-shake on task_struct::state
	std::condition_variable wake;
	std::atomic<u64> pending{0};  // bit sig-1 for each pending signal
	u64 order = 0;                 // creation order among all tasks (perturbation streams)
	bool adopted = false;          // freed by its thread's exit
	// Kernel threads only.
	bool kthread = false;
	int (*threadfn)(void *) = nullptr;
	void *data = nullptr;
	std::atomic<bool> should_stop{false};
	int result = 0;  // threadfn's result, read by kthread_stop after the join
	std::thread thread;
	struct process *own_proc = nullptr;  // the kernel thread's process record
	// Where and since when (steady-clock nanoseconds) the task sleeps;
	// written by the task before it sleeps, read by plat_tasks_describe.
	std::atomic<const char *> sleep_file{nullptr};
	std::atomic<int> sleep_line{0};
	std::atomic<long long> sleep_since{0};
};

struct plat_thread {
	std::thread thread;
	struct task_struct *task;
	void (*fn)(void *);
	void *arg;
};

const plat_current_t current = {};
const plat_jiffies_t jiffies = {};

// ---- time ----

namespace {

// As the kernel does, jiffies start 5 minutes before the 32-bit wrap, so a
// value cut to 32 bits shows up soon.
constexpr unsigned long INITIAL_JIFFIES = (unsigned long)(unsigned int)(-300 * HZ);
constexpr double NS_PER_JIFFY = 1e9 / HZ;

// Platform time runs at 1/scale of real (steady) time. On a scale change the
// base is moved to now, so platform time (and jiffies) stays continuous.
struct plat_clock {
	std::mutex lock;
	double scale;
	std::chrono::steady_clock::time_point base_real;
	double base_plat_ns;  // platform time at base_real
};

plat_clock &clock_state()
{
	static plat_clock *c = [] {
		plat_clock *n = new plat_clock;
		n->scale = 1.0;
		const char *env = getenv("TRN_TIME_SCALE");
		if (env && *env) {
			double s = strtod(env, nullptr);
			if (s > 0)
				n->scale = s;
		}
		n->base_real = std::chrono::steady_clock::now();
		n->base_plat_ns = 0;
		return n;
	}();
	return *c;
}

// Platform nanoseconds since start; clock lock held.
double plat_ns_locked(plat_clock &c, std::chrono::steady_clock::time_point now)
{
	double real_ns = (double)std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.base_real).count();
	return c.base_plat_ns + real_ns / c.scale;
}

// The real time at which jiffies reach j (slightly after, never before).
std::chrono::steady_clock::time_point real_time_of_jiffies(unsigned long j)
{
	plat_clock &c = clock_state();
	std::lock_guard<std::mutex> g(c.lock);
	double target_ns = (double)(long)(j - INITIAL_JIFFIES) * NS_PER_JIFFY;
	double real_ns = (target_ns - c.base_plat_ns) * c.scale + 1000;
	if (real_ns < 0)
		real_ns = 0;
	return c.base_real + std::chrono::nanoseconds((long long)real_ns);
}

} // namespace

unsigned long get_jiffies(void)
{
	plat_clock &c = clock_state();
	auto now = std::chrono::steady_clock::now();
	std::lock_guard<std::mutex> g(c.lock);
	return INITIAL_JIFFIES + (unsigned long)(plat_ns_locked(c, now) / NS_PER_JIFFY);
}

plat_jiffies_t::operator unsigned long() const { return get_jiffies(); }

unsigned long msecs_to_jiffies(unsigned int m) { return ((unsigned long)m * HZ + 999) / 1000; }

unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)(j * 1000 / HZ); }

void plat_set_time_scale(double s)
{
	if (!(s > 0))
		return;
	plat_clock &c = clock_state();
	auto now = std::chrono::steady_clock::now();
	std::lock_guard<std::mutex> g(c.lock);
	c.base_plat_ns = plat_ns_locked(c, now);
	c.base_real = now;
	c.scale = s;
}

double plat_get_time_scale(void)
{
	plat_clock &c = clock_state();
	std::lock_guard<std::mutex> g(c.lock);
	return c.scale;
}

struct timespec current_kernel_time(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return ts;
}

unsigned long get_seconds(void) { return (unsigned long)current_kernel_time().tv_sec; }

void getnstimeofday(struct timespec *ts) { clock_gettime(CLOCK_REALTIME, ts); }

// ---- tasks ----

namespace {

struct task_registry {
	std::mutex lock;
	std::unordered_map<pid_t, struct task_struct *> tasks;
};

// Never destroyed: threads may still exit after static destructors ran.
task_registry &registry()
{
	static task_registry *r = new task_registry;
	return *r;
}

std::atomic<pid_t> next_pid{2};
std::atomic<u64> next_task_order{0};
std::atomic<bool> host_leader_taken{false};  // pid 1 goes to the first adopted thread
std::atomic<long> live_kthreads{0};
std::atomic<int> kthread_failures{0};

// The host process: static, zero-filled (every disposition SIG_DFL); its
// descriptor table and address space are made on first use.
struct sighand_struct host_sighand;
struct process host_proc = {1, "host", nullptr, &host_sighand, nullptr, nullptr};
std::once_flag host_once;

thread_local struct task_struct *tl_current;
thread_local bool tl_exited;

// Frees the task of an adopted thread when that thread ends.
struct adopted_task {
	struct task_struct *task = nullptr;
	~adopted_task();
};
thread_local adopted_task tl_adopted;

long state_of(struct task_struct *t) { return __atomic_load_n(&t->state, __ATOMIC_SEQ_CST); }
void set_state(struct task_struct *t, long s) { __atomic_store_n(&t->state, s, __ATOMIC_SEQ_CST); }

void copy_comm(char *dst, const char *name)
{
	size_t n = name ? strnlen(name, TASK_COMM_LEN - 1) : 0;
	memset(dst, 0, TASK_COMM_LEN);
	if (n)
		memcpy(dst, name, n);
}

pid_t alloc_pid(void) { return next_pid.fetch_add(1); }

// A new running task of process p, registered as live. Does not sleep.
struct task_struct *alloc_task(struct process *p, const char *comm, pid_t pid, unsigned int flags)
{
	struct task_struct *t = new task_struct{};
	t->plat = new task_plat;
	t->plat->order = next_task_order.fetch_add(1, std::memory_order_relaxed);
	t->pid = pid;
	t->tgid = p->tgid;
	copy_comm(t->comm, comm);
	t->flags = flags;
	t->nice = 0;
	t->state = TASK_RUNNING;
	t->bio_list = nullptr;
	t->proc = p;
	t->sighand = p->sighand;
	spin_lock_init(&t->alloc_lock);
	task_registry &r = registry();
	std::lock_guard<std::mutex> g(r.lock);
	r.tasks[pid] = t;
	return t;
}

// Unregisters and frees t; nothing may refer to it any more.
void free_task(struct task_struct *t)
{
	task_registry &r = registry();
	{
		std::lock_guard<std::mutex> g(r.lock);
		r.tasks.erase(t->pid);
	}
	delete t->plat;
	delete t;
}

adopted_task::~adopted_task()
{
	if (!task)
		return;
	tl_current = nullptr;
	tl_exited = true;
	free_task(task);
	task = nullptr;
}

void host_init(void)
{
	host_proc.files = plat_files_create();
	host_proc.mm = plat_user_mm_create();
}

struct task_struct *adopt_current(void)
{
	pid_t pid = host_leader_taken.exchange(true) ? alloc_pid() : 1;
	struct task_struct *t = alloc_task(&host_proc, host_proc.comm, pid, 0);
	t->plat->adopted = true;
	tl_current = t;
	// A thread that still runs kernel code after its thread-local exit
	// hook ran keeps this task registered until the process ends.
	if (!tl_exited)
		tl_adopted.task = t;
	plat_host_process();
	return t;
}

} // namespace

struct task_struct *get_current(void)
{
	struct task_struct *t = tl_current;
	if (likely(t))
		return t;
	return adopt_current();
}

struct task_struct *plat_current_if_any(void) { return tl_current; }

struct process *plat_host_process(void)
{
	std::call_once(host_once, host_init);
	return &host_proc;
}

void task_lock(struct task_struct *p) { spin_lock(&p->alloc_lock); }

void task_unlock(struct task_struct *p) { spin_unlock(&p->alloc_lock); }

char *get_task_comm(char *buf, struct task_struct *tsk)
{
	task_lock(tsk);
	memcpy(buf, tsk->comm, TASK_COMM_LEN);
	buf[TASK_COMM_LEN - 1] = '\0';
	task_unlock(tsk);
	return buf;
}

void set_task_comm(struct task_struct *tsk, const char *name)
{
	task_lock(tsk);
	copy_comm(tsk->comm, name);
	task_unlock(tsk);
}

void set_user_nice(struct task_struct *p, long nice) { p->nice = (int)std::clamp(nice, -20L, 19L); }

// ---- sleeping ----

void set_current_state_fn(long state)
{
	struct task_struct *t = get_current();
	{
		std::lock_guard<std::mutex> g(t->plat->lock);
		set_state(t, state);
	}
	// As in the kernel, a full barrier: the caller's test of its wait
	// condition comes after the state change (wake_up_state pairs with it).
	plat_full_barrier();
}

bool signal_pending_state(long state, struct task_struct *p)
{
	u64 pending = p->plat->pending.load();
	if (!pending)
		return false;
	if (state & TASK_INTERRUPTIBLE)
		return true;
	return (state & TASK_WAKEKILL) && (pending & (1ULL << (SIGKILL - 1)));
}

int wake_up_state(struct task_struct *p, unsigned int state)
{
	// A task that is running needs no wake-up and its lock is not taken.
	// The waker changed the wait condition before this test and the sleeper
	// tests the condition after setting its state (both behind full
	// barriers), so a sleeper seen running here sees the new condition.
	plat_full_barrier();
	if (!(state_of(p) & state))
		return 0;
	std::lock_guard<std::mutex> g(p->plat->lock);
	if (!(state_of(p) & state))
		return 0;
	set_state(p, TASK_RUNNING);
	p->plat->wake.notify_all();
	return 1;
}

int wake_up_process(struct task_struct *p)
{
	if (plat_perturb_active())
		plat_perturb_point_slow(p->plat->kthread ? PERTURB_KTHREAD : PERTURB_WAKE);
	return wake_up_state(p, TASK_NORMAL);
}

namespace {

std::atomic<int> sleep_spinners{0};
const int sleep_spinners_max = [] {
	long n = sysconf(_SC_NPROCESSORS_ONLN);
	return n > 1 ? (int)(n / 2) : 0;
}();

// Most sleeps on a busy driver are short: a semaphore handed over within a
// few microseconds, a completion of a RAM disk's request, the next request
// of a queue. Before a task blocks on its condition variable it watches its
// own state for a few microseconds; a wake-up in that time costs neither
// side a system call or a context switch. Returns true when the task was
// woken (or a signal it admits came) while it watched.
bool sleep_spin(struct task_struct *t)
{
	return plat_spin_until(20, [t] {
		long st = state_of(t);
		return st == TASK_RUNNING || signal_pending_state(st, t);
	});
}

} // namespace

bool plat_spin_begin(void)
{
	if (sleep_spinners.fetch_add(1, std::memory_order_relaxed) < sleep_spinners_max)
		return true;
	sleep_spinners.fetch_sub(1, std::memory_order_relaxed);
	return false;
}

void plat_spin_end(void) { sleep_spinners.fetch_sub(1, std::memory_order_relaxed); }

thread_local const char *plat_tl_sleep_file;
thread_local int plat_tl_sleep_line;

long plat_sleep_timeout(long timeout)
{
	struct task_struct *t = get_current();
	task_plat *tp = t->plat;
	tp->sleep_file.store(plat_tl_sleep_file, std::memory_order_relaxed);
	tp->sleep_line.store(plat_tl_sleep_line, std::memory_order_relaxed);
	tp->sleep_since.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
	if (timeout < 0) {
		printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", timeout);
		set_current_state_fn(TASK_RUNNING);
		return 0;
	}
	bool forever = timeout == MAX_SCHEDULE_TIMEOUT;
	unsigned long expire = forever ? 0 : get_jiffies() + (unsigned long)timeout;

	// Woken while spinning: the state is already TASK_RUNNING, or a signal
	// ends the sleep below without waiting.
	if (state_of(t) != TASK_RUNNING && sleep_spin(t) && state_of(t) == TASK_RUNNING) {
		// The waker's store of the state (sequentially consistent) orders
		// everything it did before the wake-up before this return.
		if (forever)
			return timeout;
		long left = (long)(expire - get_jiffies());
		return left > 0 ? left : 0;
	}
	std::unique_lock<std::mutex> lk(tp->lock);
	if (state_of(t) == TASK_RUNNING) {
		lk.unlock();
		sched_yield();
	} else {
		for (;;) {
			long st = state_of(t);
			if (st == TASK_RUNNING || signal_pending_state(st, t))
				break;
			if (forever) {
				tp->wake.wait(lk);
				continue;
			}
			if (time_after_eq(get_jiffies(), expire))
				break;
			// Bounded so that a change of the time scale takes effect.
			auto cap = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
			tp->wake.wait_until(lk, std::min(real_time_of_jiffies(expire), cap));
		}
		set_state(t, TASK_RUNNING);
		lk.unlock();
	}
	if (forever)
		return timeout;
	long left = (long)(expire - get_jiffies());
	return left > 0 ? left : 0;
}

void schedule(const char *file, int line)
{
	struct task_struct *t = get_current();
	if (state_of(t) == TASK_RUNNING) {
		sched_yield();
		return;
	}
	plat_might_sleep(file, line);
	plat_sleep_timeout(MAX_SCHEDULE_TIMEOUT);
}

long schedule_timeout(long timeout, const char *file, int line)
{
	plat_might_sleep(file, line);
	return plat_sleep_timeout(timeout);
}

long schedule_timeout_interruptible(long timeout)
{
	set_current_state_fn(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout, __FILE__, __LINE__);
}

long schedule_timeout_uninterruptible(long timeout)
{
	set_current_state_fn(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout, __FILE__, __LINE__);
}

void plat_schedule_at(const char *file, int line) { schedule(file, line); }

long plat_schedule_timeout_at(long timeout, const char *file, int line) { return schedule_timeout(timeout, file, line); }

void yield(void) { sched_yield(); }

// A reschedule is due once the task has had the processor for a time slice
// since it last gave it up here: the kernel's tick marks a task so when its
// slice runs out, and cond_resched() yields only then. Yielding on every
// call cost a system call per call, and on a busy host gave the processor
// away in the middle of a transfer. Returns 1 when it yielded.
int _cond_resched(void)
{
	constexpr auto slice = std::chrono::milliseconds(3);
	thread_local std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
	auto now = std::chrono::steady_clock::now();
	if (now - since < slice)
		return 0;
	sched_yield();
	since = std::chrono::steady_clock::now();
	return 1;
}

void msleep(unsigned int msecs, const char *file, int line)
{
	long timeout = (long)msecs_to_jiffies(msecs) + 1;
	plat_might_sleep(file, line);
	while (timeout) {
		set_current_state_fn(TASK_UNINTERRUPTIBLE);
		timeout = plat_sleep_timeout(timeout);
	}
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	struct task_struct *t = get_current();
	long timeout = (long)msecs_to_jiffies(msecs) + 1;
	plat_might_sleep(__FILE__, __LINE__);
	while (timeout && !signal_pending(t)) {
		set_current_state_fn(TASK_INTERRUPTIBLE);
		timeout = plat_sleep_timeout(timeout);
	}
	return jiffies_to_msecs((unsigned long)timeout);
}

// ---- signals ----

int send_sig(int sig, struct task_struct *p, int priv)
{
	if (sig < 1 || sig > KERNEL_NSIG)
		return -EINVAL;
	if (sig != SIGKILL && sig != SIGSTOP) {
		struct sighand_struct *sh = p->sighand;
		spin_lock(&sh->siglock);
		bool ignored = sh->action[sig - 1].k_handler == SIG_IGN;
		spin_unlock(&sh->siglock);
		if (ignored)
			return 0;
	}
	p->plat->pending.fetch_or(1ULL << (sig - 1));
	wake_up_state(p, sig == SIGKILL ? TASK_INTERRUPTIBLE | TASK_WAKEKILL : TASK_INTERRUPTIBLE);
	return 0;
}

bool signal_pending(struct task_struct *p) { return p->plat->pending.load() != 0; }

bool fatal_signal_pending(struct task_struct *p) { return p->plat->pending.load() & (1ULL << (SIGKILL - 1)); }

bool plat_current_signal_pending(void) { return signal_pending(get_current()); }

void flush_signals(struct task_struct *t) { t->plat->pending.store(0); }

void allow_signal(int sig)
{
	if (sig < 1 || sig > KERNEL_NSIG)
		return;
	struct sighand_struct *sh = get_current()->sighand;
	spin_lock(&sh->siglock);
	sh->action[sig - 1].k_handler = SIG_DFL;
	spin_unlock(&sh->siglock);
}

void ignore_signals(struct task_struct *t)
{
	struct sighand_struct *sh = t->sighand;
	spin_lock(&sh->siglock);
	for (int i = 0; i < KERNEL_NSIG; i++)
		sh->action[i].k_handler = SIG_IGN;
	spin_unlock(&sh->siglock);
	flush_signals(t);
}

void plat_tasks_describe(void (*emit)(const char *line, void *arg), void *arg)
{
	std::vector<std::string> lines;
	long long now = std::chrono::steady_clock::now().time_since_epoch().count();
	{
		task_registry &r = registry();
		std::lock_guard<std::mutex> g(r.lock);
		for (auto &e : r.tasks) {
			struct task_struct *t = e.second;
			task_plat *tp = t->plat;
			long st = state_of(t);
			const char *what = st == TASK_RUNNING ? "running"
					   : (st & TASK_UNINTERRUPTIBLE) ? "sleeping (uninterruptible)"
					   : "sleeping (interruptible)";
			char comm[TASK_COMM_LEN];
			memcpy(comm, t->comm, TASK_COMM_LEN);
			comm[TASK_COMM_LEN - 1] = 0;
			char buf[512];
			int n = snprintf(buf, sizeof(buf), "pid %5d tgid %5d %-15s %s%s", t->pid, t->tgid, comm, what,
					 tp->kthread ? " [kthread]" : "");
			const char *file = tp->sleep_file.load(std::memory_order_relaxed);
			if (st != TASK_RUNNING && file && n > 0 && (size_t)n < sizeof(buf)) {
				long long since = tp->sleep_since.load(std::memory_order_relaxed);
				snprintf(buf + n, sizeof(buf) - (size_t)n, " for %lld ms at %s:%d", (now - since) / 1000000,
					 file, tp->sleep_line.load(std::memory_order_relaxed));
			}
			lines.emplace_back(buf);
		}
	}
	std::sort(lines.begin(), lines.end());
	for (const auto &l : lines)
		emit(l.c_str(), arg);
}

int plat_send_signal_tid(pid_t tid, int sig)
{
	task_registry &r = registry();
	std::lock_guard<std::mutex> g(r.lock);
	auto it = r.tasks.find(tid);
	if (it == r.tasks.end())
		return -ESRCH;
	return send_sig(sig, it->second, 0);
}

// ---- kernel threads ----

namespace {

// Body of every kernel thread: sleeps, as created, until the first wake-up;
// runs threadfn unless it was told to stop first.
void kthread_main(struct task_struct *t)
{
	task_plat *tp = t->plat;
	tl_current = t;
	{
		std::unique_lock<std::mutex> lk(tp->lock);
		tp->wake.wait(lk, [t] { return state_of(t) == TASK_RUNNING; });
	}
	int ret = -EINTR;
	if (!tp->should_stop.load()) {
		plat_perturb_point(PERTURB_KTHREAD);
		ret = tp->threadfn(tp->data);
	}
	tp->result = ret;
	__atomic_or_fetch(&t->flags, PF_EXITING, __ATOMIC_SEQ_CST);
}

} // namespace

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char *namefmt, ...)
{
	plat_might_sleep(__FILE__, __LINE__);
	int left = kthread_failures.load();
	while (left > 0 && !kthread_failures.compare_exchange_weak(left, left - 1))
		;
	if (left > 0)
		return (struct task_struct *)ERR_PTR(-ENOMEM);

	char name[TASK_COMM_LEN];
	va_list ap;
	va_start(ap, namefmt);
	vsnprintf(name, sizeof(name), namefmt, ap);
	va_end(ap);

	// Each kernel thread is a process of its own, as the kernel's are: it
	// starts with every signal ignored, shares the host's descriptor table
	// and has no user memory.
	pid_t pid = alloc_pid();
	struct process *kp = new process{};
	kp->tgid = pid;
	copy_comm(kp->comm, name);
	kp->sighand = new sighand_struct{};
	for (int i = 0; i < KERNEL_NSIG; i++)
		kp->sighand->action[i].k_handler = SIG_IGN;
	kp->files = plat_host_process()->files;
	kp->mm = nullptr;

	struct task_struct *t = alloc_task(kp, name, pid, PF_KTHREAD | PF_NOFREEZE);
	t->state = TASK_UNINTERRUPTIBLE;
	task_plat *tp = t->plat;
	tp->kthread = true;
	tp->threadfn = threadfn;
	tp->data = data;
	tp->own_proc = kp;
	try {
		tp->thread = std::thread(kthread_main, t);
	} catch (const std::system_error &) {
		free_task(t);
		delete kp->sighand;
		delete kp;
		return (struct task_struct *)ERR_PTR(-ENOMEM);
	}
	live_kthreads++;
	return t;
}

int kthread_stop(struct task_struct *k)
{
	plat_might_sleep(__FILE__, __LINE__);
	task_plat *tp = k->plat;
	tp->should_stop.store(true);
	wake_up_process(k);
	tp->thread.join();
	int ret = tp->result;
	struct process *kp = tp->own_proc;
	free_task(k);
	delete kp->sighand;
	delete kp;
	live_kthreads--;
	return ret;
}

bool kthread_should_stop(void)
{
	task_plat *tp = get_current()->plat;
	return tp->kthread && tp->should_stop.load();
}

bool set_freezable(void)
{
	__atomic_and_fetch(&get_current()->flags, ~PF_NOFREEZE, __ATOMIC_SEQ_CST);
	return false;
}

u64 plat_task_order(struct task_struct *t) { return t->plat->order; }

u64 plat_next_task_order(void) { return next_task_order.load(std::memory_order_relaxed); }

void plat_fail_kthread_create(int n) { kthread_failures.store(n > 0 ? n : 0); }

long plat_live_kthreads(void) { return live_kthreads.load(); }

// ---- processes and user threads ----

struct process *plat_process_create(const char *comm)
{
	struct process *p = new process{};
	p->tgid = alloc_pid();
	copy_comm(p->comm, comm);
	p->sighand = new sighand_struct{};
	p->files = plat_files_create();
	if (!p->files)
		goto fail_files;
	p->mm = plat_user_mm_create();
	if (!p->mm)
		goto fail_mm;
	return p;

fail_mm:
	plat_files_destroy(p->files);
fail_files:
	delete p->sighand;
	delete p;
	return nullptr;
}

void plat_process_destroy(struct process *p)
{
	if (!p)
		return;
	plat_user_mm_destroy(p->mm);
	plat_files_destroy(p->files);
	delete p->sighand;
	delete p;
}

struct plat_thread *plat_thread_start(struct process *p, void (*fn)(void *), void *arg, const char *name)
{
	struct task_struct *t = alloc_task(p, name ? name : p->comm, alloc_pid(), 0);
	plat_thread *h = new plat_thread{std::thread(), t, fn, arg};
	try {
		h->thread = std::thread([h] {
			tl_current = h->task;
			h->fn(h->arg);
			__atomic_or_fetch(&h->task->flags, PF_EXITING, __ATOMIC_SEQ_CST);
		});
	} catch (const std::system_error &) {
		free_task(t);
		delete h;
		return nullptr;
	}
	return h;
}

void plat_thread_join(struct plat_thread *t)
{
	t->thread.join();
	free_task(t->task);
	delete t;
}

struct task_struct *plat_thread_task(struct plat_thread *t) { return t->task; }

void plat_set_current_process(struct process *p, const char *comm)
{
	struct task_struct *t = get_current();
	t->proc = p;
	t->tgid = p->tgid;
	t->sighand = p->sighand;
	set_task_comm(t, comm ? comm : p->comm);
}
