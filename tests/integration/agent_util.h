// A live origin for the agent's end-to-end tests: a disk whose partition 1
// carries a file system that records its freeze oracle and is kept written
// by a seeded writer, partition 2 a small file system for backing files
// that fill up, the driver loaded, and the agent's own process.
#pragma once

#include <atomic>
#include <string>

#include "agent/backup.h"
#include "platform/drivers/memdisk.h"
#include "tests/support/fixture.h"

struct process;
struct plat_thread;

#define AGENT_DISK_MAJOR 8
#define AGENT_DISK_MINOR 32
#define AGENT_P1_START 2048
#define AGENT_P1_SECTS 8192 // 4 MiB, the origin
#define AGENT_P2_SECTS 4096 // 2 MiB, a small backing file system

class AgentTest : public PlatformTest
{
      protected:
	void SetUp() override;
	void TearDown() override;

	// Options of a backup of partition 1 with backing files in the work directory.
	trn::backup_options options() const;
	// Starts and stops the writer of partition 1's file.
	void start_writer(uint64_t seed);
	void stop_writer();
	// "match" when the file at path equals partition 1's oracle of freeze seq.
	std::string matches_oracle(const std::string &path, unsigned seq) const;
	// Writes bytes of pattern at sector of partition 1 through its device node.
	void write_origin(uint64_t sector, size_t bytes, unsigned char pattern);
	// Number of sessions the driver lists.
	int sessions();

	struct memdisk *md_ = nullptr;
	struct super_block *sb1_ = nullptr, *sb2_ = nullptr;
	struct process *agent_proc_ = nullptr, *writer_proc_ = nullptr;
	struct plat_thread *writer_ = nullptr;
	std::atomic<bool> stop_{false};
	std::atomic<long> written_{0};
	std::string writer_error_;
	uint64_t seed_ = 0;
	std::string dir_; // host work directory
	trn::control ctl_;
};
