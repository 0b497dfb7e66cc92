// Module load, unload and reference counts.
#include <atomic>
#include <vector>

#include "platform/module.h"
#include "platform/sched.h"
#include "tests/support/fixture.h"
#include "tests/support/task_util.h"

namespace {

// The init and exit callbacks take no arguments, so they report through one global. The members
// are atomic because the taker threads of the last test read exit_calls while the main thread
// unloads. refs_at_exit starts at -1, so a later 0 can only come from an exit that ran.
struct hooks {
	std::atomic<int> init_calls{0};
	std::atomic<int> exit_calls{0};
	std::atomic<int> init_result{0};
	std::atomic<bool> get_in_init{true};
	std::atomic<int> refs_at_exit{-1};
};
hooks h;
struct module test_mod;

int test_init(void)
{
	h.init_calls++;
	// Asks for a reference from inside the load itself. A get that succeeds is put back at once,
	// so the count stays balanced and only the recorded answer fails the test.
	h.get_in_init = try_module_get(&test_mod);
	if (h.get_in_init)
		module_put(&test_mod);
	return h.init_result;
}

void test_exit(void)
{
	h.exit_calls++;
	h.refs_at_exit = module_refcount(&test_mod);
}

class ModuleTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		h.init_calls = 0;
		h.exit_calls = 0;
		h.init_result = 0;
		h.refs_at_exit = -1;
		// Assigning a whole new value drops the state that an earlier case or test left in the
		// shared module.
		test_mod = {"test_mod", test_init, test_exit, "1.0", "test module", "GPL", "tests", 0, 0};
	}
};

TEST_F(ModuleTest, LoadResults)
{
	// Zero loads the module. -ENOMEM and -EBUSY come back unchanged, while -1 and the positive 3
	// both turn into -EINVAL.
	struct {
		int init_result;
		int load_result;
		bool loaded;
	} cases[] = {{0, 0, true}, {-1, -EINVAL, false}, {-ENOMEM, -ENOMEM, false}, {-EBUSY, -EBUSY, false},
		     {3, -EINVAL, false}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.init_result);
		// Called again by hand for each row, since the fixture runs it once per test and the
		// counters below are checked as absolute values.
		SetUp();
		h.init_result = c.init_result;
		EXPECT_EQ(plat_module_load(&test_mod), c.load_result);
		EXPECT_EQ(h.init_calls, 1);
		EXPECT_FALSE(h.get_in_init) << "no reference while the module is coming";
		EXPECT_EQ(plat_module_loaded(&test_mod), c.loaded);
		EXPECT_EQ(test_mod.state, c.loaded ? MODULE_STATE_LIVE : MODULE_STATE_UNLOADED);
		EXPECT_EQ(try_module_get(&test_mod), c.loaded);
		if (c.loaded) {
			module_put(&test_mod);
			// The second load has to be refused before init is called, which is why init_calls is
			// still 1 afterwards.
			EXPECT_EQ(plat_module_load(&test_mod), -EEXIST);
			EXPECT_EQ(h.init_calls, 1);
			EXPECT_EQ(plat_module_unload(&test_mod), 0);
		} else {
			EXPECT_EQ(plat_module_unload(&test_mod), -ENOENT);
		}
		EXPECT_EQ(h.exit_calls, c.loaded ? 1 : 0);
	}
}

TEST_F(ModuleTest, UnloadRefusedWhileReferenced)
{
	ASSERT_EQ(plat_module_load(&test_mod), 0);
	ASSERT_TRUE(try_module_get(&test_mod));
	__module_get(&test_mod);
	// One count from each kind of get. The first unload is refused at 2, the second at 1 after a
	// single put.
	EXPECT_EQ(module_refcount(&test_mod), 2);
	EXPECT_EQ(plat_module_unload(&test_mod), -EBUSY);
	module_put(&test_mod);
	EXPECT_EQ(plat_module_unload(&test_mod), -EBUSY);
	EXPECT_EQ(h.exit_calls, 0);
	EXPECT_TRUE(plat_module_loaded(&test_mod));
	EXPECT_TRUE(try_module_get(&test_mod)) << "still live after a refused unload";
	// Two puts: the get just above raised the count from 1 to 2.
	module_put(&test_mod);
	module_put(&test_mod);
	EXPECT_EQ(plat_module_unload(&test_mod), 0);
	EXPECT_EQ(h.exit_calls, 1);
	EXPECT_EQ(h.refs_at_exit, 0);
	EXPECT_FALSE(try_module_get(&test_mod));
	EXPECT_EQ(plat_module_unload(&test_mod), -ENOENT);
	// Built-in code has no module: references always succeed.
	EXPECT_TRUE(try_module_get(nullptr));
	module_put(nullptr);
	EXPECT_EQ(module_refcount(nullptr), 0);
	// Loading again after an unload works.
	EXPECT_EQ(plat_module_load(&test_mod), 0);
	EXPECT_EQ(plat_module_unload(&test_mod), 0);
	EXPECT_EQ(klog_count(), 0) << klog_dump();
}

TEST_F(ModuleTest, UnloadNeverRunsWhileAReferenceIsHeld)
{
	ASSERT_EQ(plat_module_load(&test_mod), 0);
	std::atomic<bool> stop{false};
	std::atomic<int> held{0};
	std::atomic<int> bad{0};
	std::atomic<long> taken{0};
	task_body body{[&] {
		while (!stop.load()) {
			// Fails for good once the unload has gone through, so the loop then spins without
			// counting until stop is set.
			if (!try_module_get(&test_mod))
				continue;
			held++;
			taken++;
			// Checked between get and put, when exit must not have run.
			if (h.exit_calls.load() != 0)
				bad++;
			held--;
			module_put(&test_mod);
		}
	}};
	std::vector<struct plat_thread *> ts;
	for (int i = 0; i < 3; i++)
		ts.push_back(start_thread(plat_host_process(), &body, "modref"));
	// Let the takers get going, then unload until it is allowed.
	ASSERT_TRUE(wait_until_true([&] { return taken.load() > 1000; }));
	int res;
	// -EBUSY means that a taker held a reference at that moment. The loop ends when an attempt
	// falls in a gap where none of the three does.
	while ((res = plat_module_unload(&test_mod)) == -EBUSY)
		;
	EXPECT_EQ(res, 0);
	EXPECT_EQ(h.refs_at_exit, 0);
	// Takers count before they put, so every successful get is already in this number when the
	// unload returns. They keep trying until stop, and one more success would make the final
	// comparison fail.
	long after = taken.load();
	stop = true;
	for (auto *t : ts)
		plat_thread_join(t);
	EXPECT_EQ(bad, 0);
	EXPECT_EQ(taken.load(), after) << "no reference was taken once the module was going";
	EXPECT_EQ(module_refcount(&test_mod), 0);
}

} // namespace
