// Modules: information, init and exit hooks, reference counts, load and
// unload.
//
// A module's code defines its record once with DEFINE_THIS_MODULE("name")
// and names its hooks with module_init/module_exit; THIS_MODULE is that
// record. plat_module_load runs init (a non-zero result fails the load);
// plat_module_unload refuses with -EBUSY while references are held (open
// handles of its devices), else runs exit.
#pragma once

#include "types.h"

#define MODULE_NAME_LEN 56

enum module_state { MODULE_STATE_UNLOADED = 0, MODULE_STATE_COMING, MODULE_STATE_LIVE, MODULE_STATE_GOING };

struct module {
	const char *name;
	int (*init)(void);
	void (*exit)(void);
	const char *version;
	const char *description;
	const char *license;
	const char *author;
	int state;   // enum module_state
	int refcnt;  // atomic; references held
};

extern struct module __this_module;
#define THIS_MODULE (&__this_module)

#define DEFINE_THIS_MODULE(modname) struct module __this_module = {modname, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0}

struct plat_module_registrar {
	plat_module_registrar(int (*init)(void)) { __this_module.init = init; }
	plat_module_registrar(void (*exit)(void)) { __this_module.exit = exit; }
	plat_module_registrar(int field, const char *value)
	{
		switch (field) {
		case 0: __this_module.version = value; break;
		case 1: __this_module.description = value; break;
		case 2: __this_module.license = value; break;
		default: __this_module.author = value; break;
		}
	}
};

#define PLAT_MOD_CAT2(a, b) a##b
#define PLAT_MOD_CAT(a, b) PLAT_MOD_CAT2(a, b)
#define module_init(fn) static plat_module_registrar PLAT_MOD_CAT(__mod_init_, __LINE__)((int (*)(void))(fn))
#define module_exit(fn) static plat_module_registrar PLAT_MOD_CAT(__mod_exit_, __LINE__)((void (*)(void))(fn))
#define MODULE_VERSION(v) static plat_module_registrar PLAT_MOD_CAT(__mod_info_, __LINE__)(0, v)
#define MODULE_DESCRIPTION(v) static plat_module_registrar PLAT_MOD_CAT(__mod_info_, __LINE__)(1, v)
#define MODULE_LICENSE(v) static plat_module_registrar PLAT_MOD_CAT(__mod_info_, __LINE__)(2, v)
#define MODULE_AUTHOR(v) static plat_module_registrar PLAT_MOD_CAT(__mod_info_, __LINE__)(3, v)

// Takes a reference unless the module is not live; true when taken. Null
// (built-in code) always succeeds.
bool try_module_get(struct module *mod);
void __module_get(struct module *mod);
void module_put(struct module *mod);
int module_refcount(struct module *mod);

// Runs init; 0, -EEXIST when already loaded, or init's non-zero result
// (as a negative errno when it was -1: -EINVAL). Runs in the calling task.
int plat_module_load(struct module *mod);
// Runs exit; 0, -EBUSY while referenced, -ENOENT when not loaded.
int plat_module_unload(struct module *mod);
bool plat_module_loaded(struct module *mod);
