// Schedule perturbation: a test aid that makes rare interleavings common.
//
// Off by default. When started, every perturbation point (taking and giving
// back spin locks, semaphores, read-write semaphores and mutexes, wake-ups,
// request submission and completion, kernel-thread wake-ups, hold points)
// draws from a per-task random stream seeded from the run's seed and the
// task's creation order, and with the configured rate yields or sleeps a few
// microseconds; request completions may be delayed and completed out of order
// within a window. Given the seed a run is deterministic up to thread timing.
#pragma once

#include <cstdint>

// Where a perturbation point sits (for statistics and per-kind rates).
enum plat_perturb_kind {
	PERTURB_LOCK,      // spin lock, semaphore, rw semaphore, mutex take or give-back
	PERTURB_WAKE,      // wake_up*, complete*, wake_up_process (also the hand-overs of up)
	PERTURB_SUBMIT,    // generic_make_request / submit_bio
	PERTURB_COMPLETE,  // bio_endio
	PERTURB_KTHREAD,   // kernel-thread start and wake-up
	PERTURB_HOLD,      // hold points
	PERTURB_NKINDS
};

struct plat_perturb_config {
	uint64_t seed;
	// Chance per point, in parts per million, that the task yields (half of
	// the hits) or sleeps 1..max_sleep_us microseconds (the other half; with
	// max_sleep_us 0 it yields then too). 1000000: every point.
	unsigned rate_ppm;
	unsigned max_sleep_us;
	// Requests completed from a completion thread may be held back up to
	// delay_us microseconds and reordered within a window of this many
	// (0 or 1: in order; at most PERTURB_MAX_WINDOW).
	unsigned complete_delay_us;
	unsigned complete_window;
};

#define PERTURB_MAX_WINDOW 256

// Starts perturbation with cfg (replacing an earlier one) and clears the
// statistics. Every task draws from a stream of its own, seeded from
// cfg->seed and the task's creation order counted from this call (tasks
// created earlier count below zero), so a run that creates its tasks in the
// same order sees the same decisions per task. Not for hot reconfiguration:
// call it while no driver work runs. Prints nothing.
void plat_perturb_start(const struct plat_perturb_config *cfg);
// Stops it; points cost one relaxed load again. The statistics stay readable.
void plat_perturb_stop(void);
bool plat_perturb_enabled(void);
// A perturbation point; inline fast path when off. Never sleeps through the
// platform (it sleeps the host thread), so it may sit under spin locks and
// in completion context.
void plat_perturb_point_slow(enum plat_perturb_kind kind);
extern int plat_perturb_on;
// The fast test of the points, for a point whose kind costs a load to find.
static inline bool plat_perturb_active(void) { return __atomic_load_n(&plat_perturb_on, __ATOMIC_RELAXED); }
static inline void plat_perturb_point(enum plat_perturb_kind kind)
{
	if (plat_perturb_active())
		plat_perturb_point_slow(kind);
}
// Points hit and perturbations made per kind since start.
void plat_perturb_stats(long hits[PERTURB_NKINDS], long perturbed[PERTURB_NKINDS]);

// The calling task's decisions since start (or its first point after it):
// the number of points it passed through *points (may be null) and a digest
// of what each decided (nothing, a yield, a sleep of how long). Test aid.
uint64_t plat_perturb_task_digest(long *points);

// ---- completion threads ----
// A thread that completes queued requests asks for its window before it
// takes them: it takes up to that many at once (1 when off or not
// configured) and serves them in the order plat_perturb_pick gives.
unsigned plat_perturb_complete_window(void);
// A random index below n (n >= 1) from the calling task's stream; 0 when off.
unsigned plat_perturb_pick(unsigned n);
// Holds the calling thread back 0..complete_delay_us microseconds (a host
// sleep) before it completes a request; returns at once when off.
void plat_perturb_complete_delay(void);
