// The base fixture of the file-transfer tests: the test's task runs as a lent
// I/O thread ("trn_io/1/0") of an agent process, whose user memory holds the
// staging buffers, with a host work directory for the backing files. TearDown
// gives the task its own process back.
#pragma once

#include <filesystem>
#include <string>

#include "platform/sched.h"
#include "tests/support/fixture.h"

class IoThreadContextTest : public PlatformTest
{
      protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		char tmpl[] = "/tmp/trn_fileio_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		saved_proc_ = current->proc;
		get_task_comm(saved_comm_, current);
		proc_ = plat_process_create("agent");
		ASSERT_NE(proc_, nullptr);
		plat_set_current_process(proc_, "trn_io/1/0");
	}
	void TearDown() override
	{
		if (proc_) {
			plat_set_current_process(saved_proc_, saved_comm_);
			plat_process_destroy(proc_);
		}
		if (!dir_.empty())
			std::filesystem::remove_all(dir_);
		PlatformTest::TearDown();
	}

	std::string dir_;
	struct process *proc_ = nullptr;
	struct process *saved_proc_ = nullptr;
	char saved_comm_[TASK_COMM_LEN] = {};
};
