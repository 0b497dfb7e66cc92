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
	PERTURB_WAKE,      // wake_up*, complete, wake_up_process, up
	PERTURB_SUBMIT,    // generic_make_request / submit_bio
	PERTURB_COMPLETE,  // bio_endio
	PERTURB_KTHREAD,   // kernel-thread start and wake-up
	PERTURB_HOLD,      // hold points
	PERTURB_NKINDS
};

struct plat_perturb_config {
	uint64_t seed;
	// Chance per point, in parts per million, that the task yields (half of
	// the hits) or sleeps 1..max_sleep_us microseconds (the other half).
	unsigned rate_ppm;
	unsigned max_sleep_us;
	// Requests completed from a completion thread may be held back up to
	// delay_us microseconds and reordered within a window of this many.
	unsigned complete_delay_us;
	unsigned complete_window;
};

// Starts perturbation with cfg (replacing an earlier one). Not for hot
// reconfiguration: call it while no driver work runs.
void plat_perturb_start(const struct plat_perturb_config *cfg);
// Stops it; points cost one relaxed load again.
void plat_perturb_stop(void);
bool plat_perturb_enabled(void);
// A perturbation point; inline fast path when off.
void plat_perturb_point_slow(enum plat_perturb_kind kind);
extern int plat_perturb_on;
static inline void plat_perturb_point(enum plat_perturb_kind kind)
{
	if (__atomic_load_n(&plat_perturb_on, __ATOMIC_RELAXED))
		plat_perturb_point_slow(kind);
}
// Points hit and perturbations made per kind since start.
void plat_perturb_stats(long hits[PERTURB_NKINDS], long perturbed[PERTURB_NKINDS]);
