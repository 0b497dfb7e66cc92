// Hold points (hold.h): one table of armed names under a host mutex; parked
// tasks wait on a host condition variable, so parking does not touch the
// task's sleep state and needs no platform lock.
#include "hold.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "perturb.h"
#include "sched.h"

namespace {

struct hold_state {
	bool armed = false;
	int skip = 0;
	struct task_struct *only = nullptr;
	struct task_struct *parked = nullptr;
	bool release = false;  // the parked task may go
	long hits = 0;
};

std::mutex hold_mu;
std::condition_variable hold_cv;
std::map<std::string, hold_state> hold_table;
// Number of names in the table: the fast path of an unarmed build.
std::atomic<int> hold_names{0};

}  // namespace

void hold_point(const char *name)
{
	plat_perturb_point(PERTURB_HOLD);
	if (hold_names.load(std::memory_order_relaxed) == 0)
		return;
	std::unique_lock<std::mutex> lk(hold_mu);
	auto it = hold_table.find(name);
	if (it == hold_table.end())
		return;
	hold_state &h = it->second;
	h.hits++;
	if (!h.armed || h.parked)
		return;
	struct task_struct *me = get_current();
	if (h.only && h.only != me)
		return;
	if (h.skip > 0) {
		h.skip--;
		return;
	}
	h.armed = false;
	h.parked = me;
	h.release = false;
	hold_cv.notify_all();
	// The entry lives until hold_reset, which releases first; re-look it up
	// after each wake-up all the same, the map may have been cleared.
	hold_cv.wait(lk, [&] {
		auto p = hold_table.find(name);
		return p == hold_table.end() || p->second.release;
	});
	auto p = hold_table.find(name);
	if (p != hold_table.end() && p->second.parked == me) {
		p->second.parked = nullptr;
		p->second.release = false;
	}
	hold_cv.notify_all();
}

void hold_arm(const char *name, int skip, struct task_struct *only)
{
	std::lock_guard<std::mutex> lk(hold_mu);
	auto [it, fresh] = hold_table.try_emplace(name);
	if (fresh)
		hold_names.fetch_add(1);
	it->second.armed = true;
	it->second.skip = skip;
	it->second.only = only;
}

bool hold_wait(const char *name, int timeout_ms)
{
	std::unique_lock<std::mutex> lk(hold_mu);
	return hold_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
		auto it = hold_table.find(name);
		return it != hold_table.end() && it->second.parked != nullptr;
	});
}

struct task_struct *hold_parked(const char *name)
{
	std::lock_guard<std::mutex> lk(hold_mu);
	auto it = hold_table.find(name);
	return it == hold_table.end() ? nullptr : it->second.parked;
}

long hold_hits(const char *name)
{
	std::lock_guard<std::mutex> lk(hold_mu);
	auto it = hold_table.find(name);
	return it == hold_table.end() ? 0 : it->second.hits;
}

void hold_release(const char *name)
{
	std::lock_guard<std::mutex> lk(hold_mu);
	auto it = hold_table.find(name);
	if (it == hold_table.end())
		return;
	it->second.armed = false;
	if (it->second.parked)
		it->second.release = true;
	hold_cv.notify_all();
}

void hold_reset(void)
{
	std::unique_lock<std::mutex> lk(hold_mu);
	for (auto &[n, h] : hold_table) {
		h.armed = false;
		if (h.parked)
			h.release = true;
	}
	hold_cv.notify_all();
	// Let every parked task leave before the table goes.
	hold_cv.wait(lk, [] {
		for (auto &[n, h] : hold_table)
			if (h.parked)
				return false;
		return true;
	});
	hold_table.clear();
	hold_names.store(0);
}
