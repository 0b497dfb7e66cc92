// Host files: data through user memory, positions, fault rules seen the way
// the driver calls a file's operations, and file-system statistics.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/syscalls.h"
#include "platform/uaccess.h"
#include "tests/support/fixture.h"

namespace {

// Each test gets a fresh directory. Its path doubles as the prefix for fault rules and statfs
// overrides, which keeps them away from other files.
class HostFileTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		const char *tmp = getenv("TMPDIR");
		std::string tmpl = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/hostfile_test.XXXXXX";
		// mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with
		// a terminating null.
		std::vector<char> buf(tmpl.begin(), tmpl.end());
		buf.push_back('\0');
		ASSERT_NE(mkdtemp(buf.data()), nullptr);
		dir_ = buf.data();
	}
	void TearDown() override
	{
		// Rules and overrides belong to the platform, not the fixture, and would carry over into
		// the next test. An empty prefix with null drops the rules, and -1 removes an override.
		plat_set_file_faults("", nullptr);
		plat_set_statfs_bavail(dir_.c_str(), -1);
		std::string cmd = "rm -rf '" + dir_ + "'";
		EXPECT_EQ(system(cmd.c_str()), 0);
		PlatformTest::TearDown();
	}
	// An empty name gives the directory with a trailing slash, a prefix that covers every file in
	// it.
	std::string path(const char *name) const { return dir_ + "/" + name; }
	// The host's view of a file's contents.
	std::string host_contents(const char *name) const
	{
		// Reads with the host's own calls, bypassing the platform, so the platform's writes are
		// checked independently. The marker for a file that can't be opened keeps it distinct from
		// an empty one.
		std::string out;
		int fd = open(path(name).c_str(), O_RDONLY);
		if (fd < 0)
			return "<missing>";
		char b[4096];
		ssize_t n;
		while ((n = read(fd, b, sizeof(b))) > 0)
			out.append(b, n);
		close(fd);
		return out;
	}
	std::string dir_;
};

// Neighbouring bytes differ and the pattern repeats every 26 bytes. As 4096 is not a multiple of
// 26, data put one page off doesn't match.
std::string pattern(size_t len, unsigned seed)
{
	std::string s(len, '\0');
	for (size_t i = 0; i < len; i++)
		s[i] = (char)('a' + (i * 7 + seed) % 26);
	return s;
}

TEST_F(HostFileTest, DataMovesThroughUserMemory)
{
	const size_t len = 200000;  // several bounce-buffer steps
	std::string data = pattern(len, 1);
	char *ubuf = (char *)sys_user_alloc(len);
	ASSERT_NE(ubuf, nullptr);
	memcpy(ubuf, data.data(), len);

	int fd = sys_open(path("f").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(sys_write(fd, ubuf, 1000), 1000);  // at f_pos 0
	EXPECT_EQ(sys_write(fd, ubuf + 1000, len - 1000), (ssize_t)(len - 1000));  // continues at 1000
	EXPECT_EQ(sys_fsize(fd), (long long)len);
	EXPECT_EQ(sys_fsync(fd), 0);
	EXPECT_EQ(host_contents("f"), data);

	memset(ubuf, 0, len);
	// Positioned reads leave f_pos alone: it still stands at the end after the writes, which is
	// why the plain read below returns 0.
	EXPECT_EQ(sys_pread(fd, ubuf, len, 0), (ssize_t)len);
	EXPECT_EQ(std::string(ubuf, len), data);
	EXPECT_EQ(sys_pread(fd, ubuf, 100, len - 40), 40);  // short at the end
	EXPECT_EQ(sys_pread(fd, ubuf, 100, len), 0);
	EXPECT_EQ(sys_read(fd, ubuf, 10), 0);  // f_pos is at the end
	EXPECT_EQ(sys_close(fd), 0);

	// A new open starts again at position 0.
	fd = sys_open(path("f").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(sys_read(fd, ubuf, 10), 10);
	EXPECT_EQ(sys_read(fd, ubuf + 10, 10), 10);
	EXPECT_EQ(std::string(ubuf, 20), data.substr(0, 20));
	// The sys_ calls return -1 and set errno, whereas the file operations used further down return
	// the negative error itself.
	EXPECT_EQ(sys_write(fd, ubuf, 10), -1);  // opened read-only
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(sys_close(fd), 0);
	sys_user_free(ubuf);
}

TEST_F(HostFileTest, AddressesOutsideUserMemoryFault)
{
	int fd = sys_open(path("f").c_str(), O_RDWR | O_CREAT, 0600);
	ASSERT_GE(fd, 0);
	// A stack array is ordinary memory that did not come from sys_user_alloc, so the platform must
	// treat it as a bad user address.
	char outside[8192];
	memset(outside, 'x', sizeof(outside));

	EXPECT_EQ(sys_pwrite(fd, outside, sizeof(outside), 0), -1);
	EXPECT_EQ(errno, EFAULT);
	// The fault came before any byte moved, so the file did not grow.
	EXPECT_EQ(sys_fsize(fd), 0);

	char *ubuf = (char *)sys_user_alloc(4096);
	ASSERT_NE(ubuf, nullptr);
	memset(ubuf, 'u', 4096);
	ASSERT_EQ(sys_pwrite(fd, ubuf, 4096, 0), 4096);
	ASSERT_EQ(sys_pwrite(fd, ubuf, 4096, 4096), 4096);

	EXPECT_EQ(sys_pread(fd, outside, sizeof(outside), 0), -1);
	EXPECT_EQ(errno, EFAULT);
	// The failed read must not have stored anything in the buffer.
	EXPECT_EQ(std::string(outside, sizeof(outside)), std::string(sizeof(outside), 'x'));

	// A buffer that ends early: the bytes moved before the fault count.
	memset(ubuf, 0, 4096);
	// The buffer holds 4096 of the 8192 bytes asked for. Since some bytes moved, the result is
	// their count and not -EFAULT.
	EXPECT_EQ(sys_pread(fd, ubuf, 8192, 0), 4096);
	EXPECT_EQ(std::string(ubuf, 4096), std::string(4096, 'u'));
	EXPECT_EQ(sys_pwrite(fd, ubuf, 8192, 100), 4096);
	// The write covered bytes 100 to 4195, inside the existing 8192, so the size is unchanged.
	EXPECT_EQ(sys_fsize(fd), 8192);

	EXPECT_EQ(sys_close(fd), 0);
	sys_user_free(ubuf);
}

// One transfer made as the driver makes it: f_op->read/write with a user
// address, a length and a position it owns.
struct fop_step {
	bool write;
	loff_t at;
	size_t len;
	// The byte count, or a negative error.
	long result;
	loff_t pos_after;
};

struct fault_case {
	const char *name;
	// Filled by position: the bytes moved before transfers go short, the bytes written before
	// space runs out, then how many reads fail. -1 switches off either of the first two, but in
	// the third it means every read. The fifth and sixth pick a single read and a single write by
	// their order, so 3 and 2 fail the third read and the second write.
	plat_file_faults faults;
	std::vector<fop_step> steps;
};

TEST_F(HostFileTest, FaultRulesShapeTransfers)
{
	// With a limit of 6000, the first write moves 4096 and the second 6000 - 4096 = 1904. After
	// that the short-transfer rule moves half, 2048 of 4096, for reads too. The no-space rule
	// counts bytes written, not offsets: even one byte at offset 0 is refused, while reads still
	// return all 6000 bytes.
	const fault_case cases[] = {
		{"short transfers after 6000 bytes",
		 {6000, -1, 0, 0},
		 {{true, 0, 4096, 4096, 4096},
		  {true, 4096, 4096, 1904, 6000},
		  {true, 6000, 4096, 2048, 8048},
		  {false, 0, 4096, 2048, 2048}}},
		{"no space after 6000 bytes written",
		 {-1, 6000, 0, 0},
		 {{true, 0, 4096, 4096, 4096},
		  {true, 4096, 4096, 1904, 6000},
		  {true, 6000, 4096, -ENOSPC, 6000},
		  {true, 0, 1, -ENOSPC, 0},
		  {false, 0, 8192, 6000, 6000}}},
		{"two failing reads",
		 {-1, -1, 2, 0},
		 {{true, 0, 4096, 4096, 4096},
		  {false, 0, 512, -EIO, 0},
		  {false, 0, 512, -EIO, 0},
		  {false, 0, 512, 512, 512}}},
		{"reads always fail",
		 {-1, -1, -1, 0},
		 {{true, 0, 512, 512, 512}, {false, 0, 512, -EIO, 0}, {false, 0, 512, -EIO, 0}}},
		{"the second write and the third read fail",
		 {-1, -1, 0, 0, 3, 2},
		 {{true, 0, 512, 512, 512},
		  {true, 512, 512, -EIO, 512},
		  {false, 0, 512, 512, 512},
		  {true, 512, 512, 512, 1024},
		  {false, 0, 512, 512, 512},
		  {false, 0, 512, -EIO, 0},
		  {false, 0, 512, 512, 512}}},
	};
	char *ubuf = (char *)sys_user_alloc(8192);
	ASSERT_NE(ubuf, nullptr);
	memset(ubuf, 'w', 8192);
	int n = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case has its own new file, all matched by the prefix "faulty", so no contents carry
		// over from the case before.
		std::string name = "faulty" + std::to_string(n++);
		plat_set_file_faults(path("faulty").c_str(), &c.faults);
		struct file *file = filp_open(path(name.c_str()).c_str(), O_RDWR | O_CREAT, 0600);
		ASSERT_FALSE(IS_ERR_OR_NULL(file));
		plat_set_file_faults("", nullptr);  // taken at open: clearing now changes nothing
		for (const auto &s : c.steps) {
			// A copy, because the operation advances the position through the pointer.
			loff_t pos = s.at;
			// The hit counter runs on across files and cases, so only its growth over one transfer
			// is meaningful.
			long hit = plat_file_faults_hit();
			long r = s.write ? file->f_op->write(file, ubuf, s.len, &pos) : file->f_op->read(file, ubuf, s.len, &pos);
			EXPECT_EQ(r, s.result) << (s.write ? "write" : "read") << " of " << s.len;
			// A short read may be the end of the file; a write is cut only by a rule.
			if (r < 0 || s.write) {
				// A full transfer adds no hit; a cut or failed one adds exactly one. A write of
				// 4096 that returns 1904 counts once.
				EXPECT_EQ(plat_file_faults_hit() - hit, r == (long)s.len ? 0 : 1);
			}
			// A failed transfer must leave the position where it was, such as 6000 after -ENOSPC.
			EXPECT_EQ(pos, s.pos_after);
		}
		EXPECT_EQ(filp_close(file, nullptr), 0);
	}
	// No rule: the same file moves everything.
	struct file *file = filp_open(path("faulty0").c_str(), O_RDWR, 0);
	ASSERT_FALSE(IS_ERR_OR_NULL(file));
	loff_t pos = 0;
	EXPECT_EQ(file->f_op->write(file, ubuf, 8192, &pos), 8192);
	// The assignment yields pos itself in C++, so this rewinds it and passes its address in one
	// expression.
	EXPECT_EQ(file->f_op->read(file, ubuf, 8192, &(pos = 0)), 8192);
	EXPECT_EQ(filp_close(file, nullptr), 0);
	sys_user_free(ubuf);
}

// Ending the rules of open files: the file that failed every read moves its
// data, and a file opened afterwards takes the rule again.
TEST_F(HostFileTest, RulesOfOpenFilesEnd)
{
	// The -1 in third place fails every read; writes are unaffected, so the file can be filled
	// first.
	plat_file_faults always = {-1, -1, -1, 0};
	plat_set_file_faults(path("").c_str(), &always);
	char *ubuf = (char *)sys_user_alloc(512);
	ASSERT_NE(ubuf, nullptr);
	struct file *file = filp_open(path("ended").c_str(), O_RDWR | O_CREAT, 0600);
	ASSERT_FALSE(IS_ERR_OR_NULL(file));
	loff_t pos = 0;
	EXPECT_EQ(file->f_op->write(file, ubuf, 512, &pos), 512);
	EXPECT_EQ(file->f_op->read(file, ubuf, 512, &(pos = 0)), -EIO);
	// Frees only files already open. The rule itself stays registered, which is why the reopened
	// file fails its read again.
	plat_file_faults_end_open();
	EXPECT_EQ(file->f_op->read(file, ubuf, 512, &(pos = 0)), 512);
	EXPECT_EQ(filp_close(file, nullptr), 0);
	file = filp_open(path("ended").c_str(), O_RDWR, 0);
	ASSERT_FALSE(IS_ERR_OR_NULL(file));
	EXPECT_EQ(file->f_op->read(file, ubuf, 512, &(pos = 0)), -EIO);
	EXPECT_EQ(filp_close(file, nullptr), 0);
	plat_set_file_faults("", nullptr);
	sys_user_free(ubuf);
}

TEST_F(HostFileTest, FaultRulesMatchTheLongestPrefix)
{
	// The two limits differ only so that the result shows which rule was chosen.
	plat_file_faults wide = {-1, 100, 0, 0}, narrow = {-1, 200, 0, 0}, out;
	plat_set_file_faults(path("").c_str(), &wide);
	plat_set_file_faults(path("deep").c_str(), &narrow);
	// Both prefixes match this path and the longer one wins, giving 200. The next path matches
	// only the directory and gets 100.
	ASSERT_TRUE(plat_file_fault_rules(path("deep/x").c_str(), &out));
	EXPECT_EQ(out.nospace_after, 200);
	ASSERT_TRUE(plat_file_fault_rules(path("other").c_str(), &out));
	EXPECT_EQ(out.nospace_after, 100);
	EXPECT_FALSE(plat_file_fault_rules("/elsewhere/file", &out));
	// One call with an empty prefix removes both rules, not just one registered under that name.
	plat_set_file_faults("", nullptr);
	EXPECT_FALSE(plat_file_fault_rules(path("deep/x").c_str(), &out));
}

TEST_F(HostFileTest, StatfsReportsTheHostAndHonoursOverrides)
{
	struct file *file = filp_open(path("s").c_str(), O_RDWR | O_CREAT, 0600);
	ASSERT_FALSE(IS_ERR_OR_NULL(file));
	struct statvfs host;
	ASSERT_EQ(statvfs(dir_.c_str(), &host), 0);
	struct kstatfs st;
	ASSERT_EQ(vfs_statfs(&file->f_path, &st), 0);
	// Block size and total blocks don't move between the two calls, so they can be compared
	// exactly, unlike the free space below.
	EXPECT_EQ((unsigned long)st.f_bsize, host.f_bsize);
	EXPECT_EQ(st.f_blocks, host.f_blocks);

	plat_set_statfs_bavail(dir_.c_str(), 17);
	ASSERT_EQ(vfs_statfs(&file->f_path, &st), 0);
	EXPECT_EQ(st.f_bavail, 17u);
	plat_set_statfs_bavail((dir_ + "/t").c_str(), 3);  // another prefix: no effect on s
	ASSERT_EQ(vfs_statfs(&file->f_path, &st), 0);
	// The file is dir_/s, which dir_/t does not prefix, so the directory's override still applies.
	EXPECT_EQ(st.f_bavail, 17u);
	plat_set_statfs_bavail((dir_ + "/t").c_str(), -1);
	plat_set_statfs_bavail(dir_.c_str(), -1);
	ASSERT_EQ(vfs_statfs(&file->f_path, &st), 0);
	ASSERT_EQ(statvfs(dir_.c_str(), &host), 0);
	// One percent of the file system plus 1024 blocks: with 1000000 blocks that allows a drift of
	// 11024 either way.
	u64 slack = host.f_blocks / 100 + 1024;  // other writers on the host
	EXPECT_LE(st.f_bavail, (u64)host.f_bavail + slack);
	// The slack is added on this side because subtracting it from an unsigned host value could
	// wrap on a nearly full disk.
	EXPECT_GE(st.f_bavail + slack, (u64)host.f_bavail);
	EXPECT_EQ(filp_close(file, nullptr), 0);
}

// A file of a platform file system: its super block answers.
int fake_statfs(struct dentry *d, struct kstatfs *st)
{
	st->f_bsize = 4096;
	st->f_blocks = 1000;
	st->f_bavail = 42;
	// strcmp returns 0 on a match, so only the name "bad" gets -EIO.
	return strcmp(d->d_name, "bad") ? 0 : -EIO;
}

TEST_F(HostFileTest, StatfsOfAPlatformFileAsksItsSuperBlock)
{
	static const struct super_operations sops = {.statfs = fake_statfs};
	static const struct file_operations fops = {};
	struct super_block sb = {};
	sb.s_op = &sops;
	for (const char *name : {"good", "bad"}) {
		struct file *file = plat_alloc_file(&fops, name, S_IFREG | 0600, 0, nullptr);
		ASSERT_NE(file, nullptr);
		// vfs_statfs finds the file system through the dentry of the path, so this link alone
		// decides who answers.
		file->f_path.dentry->d_sb = &sb;
		struct kstatfs st;
		int r = vfs_statfs(&file->f_path, &st);
		if (!strcmp(name, "good")) {
			EXPECT_EQ(r, 0);
			EXPECT_EQ(st.f_bavail, 42u);
		} else {
			EXPECT_EQ(r, -EIO);
		}
		file->f_path.dentry->d_sb = nullptr;
		// A platform file without a super block has nobody to ask, and the call must say so
		// instead of falling back on the host.
		EXPECT_EQ(vfs_statfs(&file->f_path, &st), -ENOSYS);
		// Drops the only reference, as the file was never installed. fops has no release, so the
		// last fput has to work without one.
		fput(file);
	}
}

TEST_F(HostFileTest, OpenErrorsAndHostDevicesAreRefused)
{
	EXPECT_EQ(sys_open(path("missing").c_str(), O_RDONLY), -1);
	EXPECT_EQ(errno, ENOENT);
	int fd = sys_open(path("x").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
	ASSERT_GE(fd, 0);
	// O_EXCL makes the open fail when the file exists, so the same call that succeeded above is
	// now refused.
	EXPECT_EQ(sys_open(path("x").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600), -1);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(sys_close(fd), 0);
	// A platform node that is gone never falls through to the machine's device.
	EXPECT_EQ(sys_open("/dev/null", O_RDWR), -1);
	EXPECT_EQ(errno, ENXIO);
	EXPECT_EQ(sys_unlink(path("x").c_str()), 0);
	EXPECT_EQ(host_contents("x"), "<missing>");
	EXPECT_EQ(sys_unlink(path("x").c_str()), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST_F(HostFileTest, SeekFollowsTheFileSize)
{
	struct file *file = filp_open(path("seek").c_str(), O_RDWR | O_CREAT, 0600);
	ASSERT_FALSE(IS_ERR_OR_NULL(file));
	int hfd = open(path("seek").c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(hfd, 0);
	// The size is set through a separate host descriptor, so SEEK_END gives the right answer only
	// if it looks up the current size.
	ASSERT_EQ(ftruncate(hfd, 100), 0);
	close(hfd);
	// The rows share one file and run in order, since SEEK_CUR builds on the row before: 10, then
	// 10 + 5 = 15, then 15 - 20 is negative and refused. SEEK_END gives 100 - 10 = 90, and 99 is
	// no valid whence.
	struct {
		loff_t off;
		int whence;
		loff_t result;
	} cases[] = {{10, SEEK_SET, 10},	{5, SEEK_CUR, 15},	  {-20, SEEK_CUR, -EINVAL},
		     {-10, SEEK_END, 90},	{-1, SEEK_SET, -EINVAL}, {0, 99, -EINVAL}};
	for (auto &c : cases)
		EXPECT_EQ(file->f_op->llseek(file, c.off, c.whence), c.result) << c.off << "/" << c.whence;
	EXPECT_EQ(filp_close(file, nullptr), 0);
}

} // namespace
