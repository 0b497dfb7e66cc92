// Module reference counts, load and unload.
//
// refcnt is driven with atomics; module_lock serialises the state changes
// against try_module_get, so an unload that found no reference cannot race
// with a new one being taken.

#include <mutex>

#include "platform/module.h"
#include "platform/printk.h"

namespace {

std::mutex module_lock;  // guards every module's state; held briefly, never across init or exit

inline int get_state(const struct module *mod) { return __atomic_load_n(&mod->state, __ATOMIC_ACQUIRE); }
inline void set_state(struct module *mod, int s) { __atomic_store_n(&mod->state, s, __ATOMIC_RELEASE); }

} // namespace

bool try_module_get(struct module *mod)
{
	if (!mod)
		return true;
	std::lock_guard<std::mutex> g(module_lock);
	if (get_state(mod) != MODULE_STATE_LIVE)
		return false;
	__atomic_add_fetch(&mod->refcnt, 1, __ATOMIC_SEQ_CST);
	return true;
}

void __module_get(struct module *mod)
{
	if (mod)
		__atomic_add_fetch(&mod->refcnt, 1, __ATOMIC_SEQ_CST);
}

void module_put(struct module *mod)
{
	if (!mod)
		return;
	int left = __atomic_sub_fetch(&mod->refcnt, 1, __ATOMIC_SEQ_CST);
	if (left < 0)
		printk(KERN_ERR "module %s: reference count dropped below zero (%d)\n", mod->name, left);
}

int module_refcount(struct module *mod)
{
	return mod ? __atomic_load_n(&mod->refcnt, __ATOMIC_SEQ_CST) : 0;
}

int plat_module_load(struct module *mod)
{
	{
		std::lock_guard<std::mutex> g(module_lock);
		if (get_state(mod) != MODULE_STATE_UNLOADED)
			return -EEXIST;
		set_state(mod, MODULE_STATE_COMING);
	}
	int ret = mod->init ? mod->init() : 0;
	std::lock_guard<std::mutex> g(module_lock);
	if (ret) {
		set_state(mod, MODULE_STATE_UNLOADED);
		// -1 (the driver's plain failure) and any positive result are not
		// error numbers.
		return ret < 0 && ret != -1 ? ret : -EINVAL;
	}
	set_state(mod, MODULE_STATE_LIVE);
	return 0;
}

int plat_module_unload(struct module *mod)
{
	{
		std::lock_guard<std::mutex> g(module_lock);
		int state = get_state(mod);
		if (state == MODULE_STATE_UNLOADED)
			return -ENOENT;
		if (state != MODULE_STATE_LIVE || module_refcount(mod) > 0)
			return -EBUSY;
		set_state(mod, MODULE_STATE_GOING);
	}
	if (mod->exit)
		mod->exit();
	set_state(mod, MODULE_STATE_UNLOADED);
	return 0;
}

bool plat_module_loaded(struct module *mod) { return mod && get_state(mod) != MODULE_STATE_UNLOADED; }
