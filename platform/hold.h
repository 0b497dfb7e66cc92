// Hold points: named places in a code path where a test parks the task that
// reaches them, so that an interleaving that is rare under load happens every
// time. Code under test calls hold_point("name") where the interleaving turns;
// a test arms the name, waits until a task is parked there, does what must
// happen in between, and releases it.
//
// Unarmed points cost one relaxed atomic load. Names are compared as strings;
// use literals of the form "subsystem.what" (e.g. "cow.request.before_list").
#pragma once

struct task_struct;

// Parks the calling task here while a test holds the point armed for it;
// otherwise returns at once. It may sleep (only when armed): never arm a point
// that is reached under a spin lock.
void hold_point(const char *name);

// Arms name: the task that reaches it after `skip` others have passed (and,
// when `only` is set, only that task) parks there until hold_release.
// Re-arming a name replaces its earlier arming (a parked task stays parked).
void hold_arm(const char *name, int skip = 0, struct task_struct *only = nullptr);
// Waits up to timeout_ms real milliseconds for a task to park at name; true
// when one is parked.
bool hold_wait(const char *name, int timeout_ms = 10000);
// The task parked at name, or null.
struct task_struct *hold_parked(const char *name);
// Number of times a task reached name since it was first armed (counted
// while the name is in the table, until hold_reset).
long hold_hits(const char *name);
// Disarms name and lets its parked task (if any) go on.
void hold_release(const char *name);
// Disarms every point and releases every parked task; test teardown.
void hold_reset(void);
