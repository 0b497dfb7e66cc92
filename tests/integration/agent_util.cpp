/*
 * Builds and tears down a two-partition memory disk with mounted file systems, a loaded module and
 * an open control channel, and supplies the background load and checks used on them. SetUp must
 * finish before the other helpers run. start_writer hands a thread pointers to the fixture's stop
 * flag, write counter and error text; stop_writer raises the flag and joins before reading the
 * error. matches_oracle compares a finished image with what the first file system recorded.
 */
#include "tests/integration/agent_util.h"

#include <fcntl.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "agent/agent_thread.h"
#include "platform/drivers/simplefs.h"
#include "platform/module.h"
#include "platform/sched.h"
#include "platform/syscalls.h"

void AgentTest::SetUp()
{
	PlatformTest::SetUp();
	struct memdisk_config cfg = {};
	cfg.name = "sdc";
	cfg.major = AGENT_DISK_MAJOR;
	cfg.first_minor = AGENT_DISK_MINOR;
	cfg.nr_sects = AGENT_P1_START + AGENT_P1_SECTS + AGENT_P2_SECTS;
	cfg.completion = MEMDISK_COMPLETE_THREAD;
	cfg.nr_parts = 2;
	cfg.parts[0] = {AGENT_P1_START, AGENT_P1_SECTS};
	// Partition 2 begins where partition 1 ends: 2048 + 8192 = sector 10240, and its 4096 sectors
	// end at 14336, the disk's size.
	cfg.parts[1] = {AGENT_P1_START + AGENT_P1_SECTS, AGENT_P2_SECTS};
	md_ = memdisk_create(&cfg);
	ASSERT_NE(md_, nullptr);
	struct simplefs_options o = {};
	o.record_oracle = true;
	ASSERT_EQ(simplefs_format(memdisk_devt(md_, 1)), 0);
	ASSERT_EQ(simplefs_format(memdisk_devt(md_, 2)), 0);
	sb1_ = simplefs_mount(memdisk_devt(md_, 1), "/mnt/sdc1", &o);
	ASSERT_FALSE(IS_ERR_OR_NULL(sb1_));
	// Only the first mount records an oracle, the one matches_oracle reads.
	o.record_oracle = false;
	sb2_ = simplefs_mount(memdisk_devt(md_, 2), "/mnt/sdc2", &o);
	ASSERT_FALSE(IS_ERR_OR_NULL(sb2_));
	// mkdtemp rewrites the template in place, so it must be a writable array.
	char tmpl[] = "/tmp/trn-agent-test.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	dir_ = tmpl;
	ASSERT_EQ(plat_module_load(THIS_MODULE), 0);
	agent_proc_ = plat_process_create("orbagent");
	struct process *p = agent_proc_;
	trn::set_thread_entry([p](const char *comm) { plat_set_current_process(p, comm); });
	ASSERT_TRUE(ctl_.open());
}

// GoogleTest runs this even after a failed assertion in SetUp, hence the checks before releasing.
// The writer goes first because it holds a file open on partition 1.
void AgentTest::TearDown()
{
	stop_writer();
	ctl_.close();
	// The hook captured the process pointer, so it is cleared before that process is destroyed.
	trn::set_thread_entry(nullptr);
	if (agent_proc_)
		plat_process_destroy(agent_proc_);
	EXPECT_EQ(plat_module_unload(THIS_MODULE), 0) << klog_dump();
	if (!IS_ERR_OR_NULL(sb2_)) {
		EXPECT_EQ(simplefs_umount(sb2_), 0);
	}
	if (!IS_ERR_OR_NULL(sb1_)) {
		EXPECT_EQ(simplefs_umount(sb1_), 0);
	}
	if (md_)
		memdisk_destroy(md_);
	if (!dir_.empty()) {
		// Passing an error code keeps remove_all from throwing on a file system error.
		std::error_code ec;
		std::filesystem::remove_all(dir_, ec);
	}
	PlatformTest::TearDown();
}

trn::backup_options AgentTest::options() const
{
	trn::backup_options o;
	o.device_path = "/dev/sdc1";
	o.major = AGENT_DISK_MAJOR;
	o.minor = AGENT_DISK_MINOR + 1;
	o.backing_dir = dir_;
	o.io_threads = 2;
	o.read_size = 256 * 1024;
	o.progress = trn::progress_style::none;
	return o;
}

namespace
{

// Xorshift step: a zero state would stay zero for good, so callers must seed it with something
// else.
uint64_t next(uint64_t &s)
{
	s ^= s << 13;
	s ^= s >> 7;
	s ^= s << 17;
	return s;
}

struct writer_arg {
	AgentTest *t;
	std::atomic<bool> *stop;
	std::atomic<long> *written;
	std::string *error;
	uint64_t seed;
};

void writer_main(void *p)
{
	writer_arg *a = static_cast<writer_arg *>(p);
	const size_t file = 1 << 20, max = 32 * 1024;
	// Adding 1 turns seed 0 into state 1 rather than the stuck zero state.
	uint64_t s = a->seed * 0x9e3779b97f4a7c15ull + 1;
	unsigned char *buf = static_cast<unsigned char *>(sys_user_alloc(file));
	int fd = sys_open("/mnt/sdc1/data", O_CREAT | O_RDWR, 0644);
	if (!buf || fd < 0) {
		*a->error = "writer set-up failed";
	} else {
		for (size_t i = 0; i < file; i++)
			buf[i] = (unsigned char)next(s);
		if (sys_pwrite(fd, buf, file, 0) != (ssize_t)file || sys_fsync(fd) != 0)
			*a->error = "writer could not lay out its file";
	}
	(*a->written)++;
	// A failed set-up skips the loop, yet the counter has already risen, so start_writer stops
	// waiting either way.
	for (long n = 0; a->error->empty() && !a->stop->load(); n++) {
		size_t len = (next(s) % (max / 4096) + 1) * 4096;
		// Writes stay inside the 1 MiB file: with len 32768 there are 249 page offsets, the last
		// 248 * 4096 = 1015808, ending exactly at 1048576.
		off_t off = (off_t)((next(s) % ((file - len) / 4096 + 1)) * 4096);
		for (size_t i = 0; i < len; i += 8) {
			uint64_t v = next(s);
			memcpy(buf + i, &v, 8);
		}
		// Every eighth write (n = 7, 15, ...) is also synced.
		if (sys_pwrite(fd, buf, len, off) != (ssize_t)len || (n % 8 == 7 && sys_fsync(fd) != 0))
			*a->error = "writer's write failed";
		(*a->written)++;
		std::this_thread::sleep_for(std::chrono::microseconds(300));
	}
	if (fd >= 0)
		sys_close(fd);
	sys_user_free(buf);
	// The thread owns the argument that start_writer allocated.
	delete a;
}

} // namespace

void AgentTest::start_writer(uint64_t seed)
{
	ASSERT_EQ(writer_, nullptr);
	stop_ = false;
	written_ = 0;
	writer_proc_ = plat_process_create("writer");
	writer_ = plat_thread_start(writer_proc_, writer_main,
				    new writer_arg{this, &stop_, &written_, &writer_error_, seed}, "writer");
	// Until the file is laid out.
	while (written_.load() < 1)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void AgentTest::stop_writer()
{
	// Returning early lets a test stop the writer itself before TearDown calls this again.
	if (!writer_)
		return;
	stop_ = true;
	plat_thread_join(writer_);
	writer_ = nullptr;
	plat_process_destroy(writer_proc_);
	writer_proc_ = nullptr;
	EXPECT_EQ(writer_error_, "");
}

std::string AgentTest::matches_oracle(const std::string &path, unsigned seq) const
{
	size_t len = 0;
	unsigned got = 0;
	const unsigned char *oracle = simplefs_oracle(sb1_, &len, &got);
	if (!oracle)
		return "no oracle";
	if (got != seq)
		return "oracle of freeze " + std::to_string(got);
	std::ifstream in(path, std::ios::binary);
	std::vector<char> img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	// Equal sizes are required first, so the byte loop can index both buffers up to len.
	if (img.size() != len)
		return "image of " + std::to_string(img.size()) + " bytes, device " + std::to_string(len);
	for (size_t i = 0; i < len; i++)
		if ((unsigned char)img[i] != oracle[i])
			return "first difference at byte " + std::to_string(i);
	return "match";
}

void AgentTest::write_origin(uint64_t sector, size_t bytes, unsigned char pattern)
{
	int fd = sys_open("/dev/sdc1", O_RDWR);
	ASSERT_GE(fd, 0);
	void *buf = sys_user_alloc(bytes);
	ASSERT_NE(buf, nullptr);
	memset(buf, pattern, bytes);
	// A non-fatal check, so the buffer and descriptor are still released after a short write.
	EXPECT_EQ(sys_pwrite(fd, buf, bytes, (off_t)(sector * 512)), (ssize_t)bytes);
	sys_user_free(buf);
	sys_close(fd);
}

int AgentTest::sessions()
{
	int32_t n = -1;
	EXPECT_TRUE(ctl_.count(n).ok());
	return n;
}
