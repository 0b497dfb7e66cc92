// The used chunks of real ext2/3/4 images made by mkfs and filled by debugfs
// (or through a loop mount as root): every chunk a file or the file system's
// metadata needs is marked used, which the restore check proves (every
// unused chunk of a copy zeroed, then e2fsck clean and every file's sum
// right); the used bytes equal what the superblock counts; anything
// libext2fs cannot read whole is refused with a reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "repository/ext4_used.h"
#include "tools/trnd/host_util.h"

namespace
{

using trn::repo::ext4_usage;
using trn::repo::ext4_used_chunks;
using trnd::quote;

int sh(const std::string &cmd, std::string *out = nullptr)
{
	return trnd::run_sh(cmd, out, 120);
}

bool have(const char *cmd)
{
	return sh(std::string("command -v ") + cmd + " >/dev/null") == 0;
}

std::string missing_tools()
{
	for (const char *c :
	     {"mkfs.ext4", "mkfs.ext2", "mkfs.ext3", "debugfs", "dumpe2fs", "e2fsck", "sha256sum"})
		if (!have(c))
			return std::string("ext4 usage tests skipped: they need ") + c;
	return "";
}

// Reads through pread of a file descriptor, as the repository reads a device.
trn::repo::image_read_fn file_reader(int fd)
{
	return [fd](uint64_t off, void *buf, size_t len) {
		size_t done = 0;
		while (done < len) {
			ssize_t n = pread(fd, (char *)buf + done, len - done, (off_t)(off + done));
			if (n <= 0)
				return false;
			done += (size_t)n;
		}
		return true;
	};
}

uint64_t file_size(const std::string &p)
{
	struct stat st;
	return stat(p.c_str(), &st) ? 0 : (uint64_t)st.st_size;
}

class Ext4UsedTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		std::string why = missing_tools();
		if (!why.empty())
			GTEST_SKIP() << why;
		char tmpl[] = "/tmp/ext4used.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
	}
	void TearDown() override
	{
		if (!dir_.empty())
			sh("rm -rf " + quote(dir_));
	}

	// An image of image_kib with a file system of fs_kib made by mkfs.
	void make_image(const std::string &img, const std::string &mkfs, uint64_t image_kib, uint64_t fs_kib)
	{
		std::string out;
		ASSERT_EQ(sh("truncate -s " + std::to_string(image_kib) + "K " + img + " && " + mkfs +
				 " -q -F " + img + " " + std::to_string(fs_kib) + "k",
			     &out),
			  0)
		    << out;
	}

	// Files of random data (name -> bytes) written by debugfs; their sums
	// kept in sums_.
	void write_files(const std::string &img, const std::map<std::string, uint64_t> &files)
	{
		std::string script, out;
		sh("mkdir -p " + dir_ + "/src");
		for (auto &[name, bytes] : files) {
			std::string src = dir_ + "/src/" + name;
			ASSERT_EQ(sh("head -c " + std::to_string(bytes) + " /dev/urandom > " + src, &out), 0)
			    << out;
			script += "write " + src + " " + name + "\n";
			ASSERT_EQ(sh("sha256sum < " + src, &out), 0);
			sums_[name] = out.substr(0, 64);
		}
		FILE *f = fopen((dir_ + "/script").c_str(), "w");
		ASSERT_NE(f, nullptr);
		fputs(script.c_str(), f);
		fclose(f);
		ASSERT_EQ(sh("debugfs -w -f " + dir_ + "/script " + img + " 2>&1", &out), 0) << out;
	}

	bool used(const std::string &img, uint64_t size, uint64_t chunk, ext4_usage *u, std::string *why)
	{
		int fd = open(img.c_str(), O_RDONLY);
		EXPECT_GE(fd, 0);
		bool ok = ext4_used_chunks(file_reader(fd), size, chunk, u, why);
		close(fd);
		return ok;
	}

	// A field of dumpe2fs -h ("Block count"), or ~0.
	uint64_t super_field(const std::string &img, const std::string &field)
	{
		std::string out;
		sh("dumpe2fs -h " + img + " 2>/dev/null", &out);
		std::istringstream in(out);
		for (std::string l; std::getline(in, l);)
			if (l.compare(0, field.size() + 1, field + ":") == 0)
				return strtoull(l.c_str() + field.size() + 1, nullptr, 10);
		return ~0ull;
	}

	// The blocks of a file as debugfs lists them.
	std::vector<uint64_t> file_blocks(const std::string &img, const std::string &name)
	{
		std::string out;
		sh("debugfs -R " + quote("blocks /" + name) + " " + img + " 2>/dev/null", &out);
		std::istringstream in(out);
		std::vector<uint64_t> b;
		for (uint64_t x; in >> x;)
			b.push_back(x);
		return b;
	}

	// The restore check: a copy of the image with every unused chunk zeroed
	// must be a clean file system whose files have their sums.
	void check_restored(const std::string &img, const ext4_usage &u, uint64_t chunk)
	{
		std::string copy = dir_ + "/restored.img", out;
		ASSERT_EQ(sh("cp --sparse=always " + img + " " + copy), 0);
		int fd = open(copy.c_str(), O_WRONLY);
		ASSERT_GE(fd, 0);
		std::vector<char> zeros(chunk, 0);
		uint64_t size = file_size(img);
		for (size_t c = 0; c < u.chunks.size(); c++) {
			if (u.chunks[c])
				continue;
			uint64_t off = c * chunk, n = std::min<uint64_t>(chunk, size - off);
			ASSERT_EQ(pwrite(fd, zeros.data(), n, (off_t)off), (ssize_t)n);
		}
		close(fd);
		EXPECT_EQ(sh("e2fsck -fn " + copy + " 2>&1", &out), 0) << out;
		for (auto &[name, sum] : sums_) {
			ASSERT_EQ(sh("debugfs -R " + quote("dump /" + name + " " + dir_ + "/out") + " " +
					 copy + " 2>/dev/null && sha256sum < " + dir_ + "/out",
				     &out),
				  0);
			EXPECT_EQ(out.substr(0, 64), sum) << name << " restored wrong";
		}
	}

	std::string dir_;
	std::map<std::string, std::string> sums_;
};

struct fs_case {
	const char *name;
	const char *mkfs;
	uint64_t image_kib, fs_kib, chunk;
	int files;
	uint64_t file_bytes;
};

// Block sizes from 1 KiB to 64 KiB against chunks smaller and larger than a
// block, a file system that ends inside a chunk before the device's end,
// ext2 and ext3, and bigalloc clusters.
const fs_case cases[] = {
    {"ext4_4k_blocks_64k_chunks", "mkfs.ext4 -b 4096", 65536, 65536, 65536, 12, 2200000},
    {"ext4_1k_blocks_64k_chunks", "mkfs.ext4 -b 1024", 32768, 32768, 65536, 20, 500000},
    {"ext4_1k_blocks_512_chunks", "mkfs.ext4 -b 1024", 16384, 16384, 512, 10, 300001},
    {"ext4_4k_blocks_1m_chunks", "mkfs.ext4 -b 4096", 65536, 65536, 1 << 20, 6, 3000000},
    {"ext4_ends_inside_a_chunk", "mkfs.ext4 -b 1024", 65536, 41001, 65536, 8, 1000000},
    {"ext4_64k_blocks_4k_chunks", "mkfs.ext4 -b 65536", 65536, 65536, 4096, 5, 1500000},
    {"ext4_bigalloc_64k_clusters_16k_chunks", "mkfs.ext4 -b 4096 -O bigalloc -C 65536", 131072, 131072, 16384,
     10, 900000},
    {"ext3_4k_blocks", "mkfs.ext3 -b 4096", 65536, 65536, 65536, 8, 1000000},
    {"ext2_1k_blocks", "mkfs.ext2 -b 1024", 32768, 32768, 65536, 8, 700000},
};

void PrintTo(const fs_case &c, std::ostream *os) { *os << c.name; }

class Ext4UsedCases : public Ext4UsedTest, public ::testing::WithParamInterface<fs_case>
{
};

TEST_P(Ext4UsedCases, UsedChunksHoldEveryFileAndRestoreClean)
{
	const fs_case &c = GetParam();
	std::string img = dir_ + "/fs.img", why;
	make_image(img, c.mkfs, c.image_kib, c.fs_kib);
	std::map<std::string, uint64_t> files;
	for (int i = 0; i < c.files; i++)
		files["f" + std::to_string(i)] = c.file_bytes + (uint64_t)i * 4097;
	files["small"] = 100;
	write_files(img, files);

	ext4_usage u;
	const uint64_t size = file_size(img);
	ASSERT_TRUE(used(img, size, c.chunk, &u, &why)) << why;
	ASSERT_EQ(u.chunks.size(), (size + c.chunk - 1) / c.chunk);
	uint64_t bs = super_field(img, "Block size"), blocks = super_field(img, "Block count");
	uint64_t free_blocks = super_field(img, "Free blocks");
	EXPECT_EQ(u.block_size, bs);
	EXPECT_EQ(u.fs_bytes, blocks * bs);
	// Every block the superblock does not count free is in use, and the
	// device past the file system counts whole.
	EXPECT_EQ(u.used_bytes, (blocks - free_blocks) * bs + (size - blocks * bs));
	uint64_t n = 0;
	for (bool b : u.chunks)
		n += b;
	EXPECT_EQ(n, u.used_chunks);
	EXPECT_LT(u.used_chunks, u.chunks.size()) << "nothing is free";

	for (auto &[name, bytes] : files) {
		std::vector<uint64_t> b = file_blocks(img, name);
		ASSERT_FALSE(b.empty()) << name;
		for (uint64_t blk : b)
			for (uint64_t off = blk * bs; off < (blk + 1) * bs;
			     off += std::min<uint64_t>(bs, c.chunk))
				ASSERT_TRUE(u.chunks[off / c.chunk])
				    << name << " block " << blk << " lies in an unused chunk";
	}
	// The device past the file system's end, and the first chunk (the
	// superblock), are used.
	for (uint64_t off = blocks * bs; off < size; off += c.chunk) {
		EXPECT_TRUE(u.chunks[off / c.chunk]);
	}
	EXPECT_TRUE(u.chunks[0]);
	check_restored(img, u, c.chunk);
	printf("%s: %llu of %zu chunks used (%.1f %%), %llu of %llu bytes in use\n", c.name,
	       (unsigned long long)u.used_chunks, u.chunks.size(),
	       100.0 * (double)u.used_chunks / (double)u.chunks.size(), (unsigned long long)u.used_bytes,
	       (unsigned long long)size);
}

INSTANTIATE_TEST_SUITE_P(Images, Ext4UsedCases, ::testing::ValuesIn(cases),
			 [](const ::testing::TestParamInfo<fs_case> &i) {
				 return std::string(i.param.name);
			 });

// A file system half full of file data reports about half of its chunks
// used; an empty one only its metadata.
TEST_F(Ext4UsedTest, HalfFullReportsAboutHalf)
{
	std::string img = dir_ + "/half.img", empty = dir_ + "/empty.img", why;
	make_image(img, "mkfs.ext4 -b 4096", 262144, 262144);
	make_image(empty, "mkfs.ext4 -b 4096", 262144, 262144);
	std::map<std::string, uint64_t> files;
	for (int i = 0; i < 16; i++)
		files["f" + std::to_string(i)] = 8 << 20; // 128 MiB of 256
	write_files(img, files);
	ext4_usage u, e;
	ASSERT_TRUE(used(img, file_size(img), 65536, &u, &why)) << why;
	ASSERT_TRUE(used(empty, file_size(empty), 65536, &e, &why)) << why;
	double full = (double)u.used_chunks / (double)u.chunks.size();
	double meta = (double)e.used_chunks / (double)e.chunks.size();
	printf("half full: %.3f of the chunks used; empty: %.3f\n", full, meta);
	EXPECT_GT(full, 0.5);
	EXPECT_LT(full, 0.5 + meta + 0.02);
	EXPECT_LT(meta, 0.2); // the journal and inode tables of a 256 MiB ext4
	check_restored(img, u, 65536);
}

// Files written by the kernel's ext4 through a loop mount (extents, delayed
// allocation, a journal that was used and checkpointed).
TEST_F(Ext4UsedTest, FilesWrittenThroughALoopMount)
{
	if (geteuid() != 0 || access("/dev/loop-control", R_OK | W_OK))
		GTEST_SKIP() << "loop-mount variant skipped: it needs root and loop devices";
	std::string img = dir_ + "/mounted.img", mnt = dir_ + "/mnt", out, why;
	make_image(img, "mkfs.ext4 -b 4096", 131072, 131072);
	ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
	ASSERT_EQ(sh("mount -o loop " + img + " " + mnt, &out), 0) << out;
	int rc = sh("cd " + mnt +
			" && mkdir -p d/e && for i in $(seq 0 19); do head -c $((i * 150001 + 77)) "
			"/dev/urandom > d/e/f$i; done && cp -r /usr/share/doc/libc6 d/ 2>/dev/null; rm -f "
			"d/e/f3 d/e/f7; "
			"sync",
		    &out);
	sh("umount " + mnt);
	ASSERT_EQ(rc, 0) << out;
	ASSERT_EQ(sh("mount -o ro,loop,noload " + img + " " + mnt + " && cd " + mnt +
			 " && find . -type f | sort | xargs sha256sum > " + dir_ + "/sums; cd /; umount " +
			 mnt,
		     &out),
		  0)
	    << out;
	ext4_usage u;
	ASSERT_TRUE(used(img, file_size(img), 65536, &u, &why)) << why;
	check_restored(img, u, 65536);
	std::string copy = dir_ + "/restored.img";
	EXPECT_EQ(sh("mount -o ro,loop,noload " + copy + " " + mnt + " && cd " + mnt +
			 " && sha256sum -c --quiet " + dir_ + "/sums; r=$?; cd /; umount " + mnt +
			 "; exit $r",
		     &out),
		  0)
	    << out;
	printf("loop-mounted: %llu of %zu chunks used\n", (unsigned long long)u.used_chunks, u.chunks.size());
}

// Bytes of an image patched in place.
void patch(const std::string &img, uint64_t off, const void *data, size_t len)
{
	int fd = open(img.c_str(), O_WRONLY);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(pwrite(fd, data, len, (off_t)off), (ssize_t)len);
	close(fd);
}

struct refuse_case {
	const char *name;
	const char *mkfs; // empty: no file system
	const char *fill; // "zeros" or "random" when there is none
	// The damage done to the image after mkfs.
	void (*damage)(Ext4UsedTest *t, const std::string &img);
	const char *reason; // a part of the reason
};

const refuse_case refusals[] = {
    {"zeros", "", "zeros", nullptr, "Bad magic"},
    {"random", "", "random", nullptr, "no ext2/3/4 file system"},
    {"magic_zeroed", "mkfs.ext4", "",
     [](Ext4UsedTest *, const std::string &img) {
	     uint16_t z = 0;
	     patch(img, 1024 + 0x38, &z, 2);
     },
     "Bad magic"},
    {"superblock_checksum_wrong", "mkfs.ext4 -O metadata_csum", "",
     [](Ext4UsedTest *, const std::string &img) {
	     uint32_t x = 0x12345678; // s_wtime: the checksum no longer matches
	     patch(img, 1024 + 0x30, &x, 4);
     },
     "checksum"},
    {"unknown_incompat_feature", "mkfs.ext4 -O ^metadata_csum", "",
     [](Ext4UsedTest *, const std::string &img) {
	     int fd = open(img.c_str(), O_RDWR);
	     uint32_t inc = 0;
	     pread(fd, &inc, 4, 1024 + 0x60);
	     inc |= 0x80000000u;
	     pwrite(fd, &inc, 4, 1024 + 0x60);
	     close(fd);
     },
     "unsupported feature"},
    {"journal_needs_recovery", "mkfs.ext4", "",
     [](Ext4UsedTest *, const std::string &img) {
	     std::string out;
	     EXPECT_EQ(sh("debugfs -w -R 'feature needs_recovery' " + img + " 2>&1", &out), 0) << out;
     },
     "needs recovery"},
    {"block_bitmap_damaged", "mkfs.ext4 -O metadata_csum -b 4096", "",
     [](Ext4UsedTest *, const std::string &img) {
	     std::string out;
	     sh("dumpe2fs " + img +
		    " 2>/dev/null | sed -n 's/.*Block bitmap at \\([0-9]*\\).*/\\1/p' | head -1",
		&out);
	     uint64_t blk = strtoull(out.c_str(), nullptr, 10);
	     ASSERT_GT(blk, 0u) << out;
	     uint64_t junk = 0x5a5a5a5a5a5a5a5aull;
	     patch(img, blk * 4096 + 2000, &junk, sizeof(junk));
     },
     "bitmaps cannot be read"},
};

void PrintTo(const refuse_case &c, std::ostream *os) { *os << c.name; }

class Ext4Refusals : public Ext4UsedTest, public ::testing::WithParamInterface<refuse_case>
{
};

TEST_P(Ext4Refusals, RefusedWithAReason)
{
	const refuse_case &c = GetParam();
	std::string img = dir_ + "/x.img", why, out;
	if (*c.mkfs)
		make_image(img, c.mkfs, 32768, 32768);
	else
		ASSERT_EQ(sh(std::string("head -c 33554432 ") +
			     (strcmp(c.fill, "zeros") ? "/dev/urandom" : "/dev/zero") + " > " + img),
			  0);
	if (c.damage)
		c.damage(this, img);
	ext4_usage u;
	u.used_chunks = 77;
	EXPECT_FALSE(used(img, file_size(img), 65536, &u, &why));
	EXPECT_NE(why.find(c.reason), std::string::npos) << why;
	EXPECT_EQ(u.used_chunks, 77u) << "a refusal leaves the result alone";
	printf("%s: %s\n", c.name, why.c_str());
}

INSTANTIATE_TEST_SUITE_P(Images, Ext4Refusals, ::testing::ValuesIn(refusals),
			 [](const ::testing::TestParamInfo<refuse_case> &i) {
				 return std::string(i.param.name);
			 });

TEST_F(Ext4UsedTest, ReadErrorsAndAFileSystemLargerThanItsDevice)
{
	std::string img = dir_ + "/x.img", why;
	make_image(img, "mkfs.ext4 -b 4096", 32768, 32768);
	int fd = open(img.c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	auto good = file_reader(fd);
	ext4_usage u;
	// Every read fails / reads past the first MiB fail (the bitmaps).
	EXPECT_FALSE(ext4_used_chunks([](uint64_t, void *, size_t) { return false; }, file_size(img), 65536,
				      &u, &why));
	EXPECT_NE(why.find("failed"), std::string::npos) << why;
	std::string why2;
	EXPECT_FALSE(ext4_used_chunks(
	    [&](uint64_t off, void *b, size_t n) { return off + n <= 4096 * 2 && good(off, b, n); },
	    file_size(img), 65536, &u, &why2));
	EXPECT_NE(why2.find("failed"), std::string::npos) << why2;
	// The device is shorter than the file system says.
	std::string why3;
	EXPECT_FALSE(ext4_used_chunks(good, file_size(img) - 65536, 65536, &u, &why3));
	EXPECT_NE(why3.find("larger than the device"), std::string::npos) << why3;
	// A chunk size that is no power of two.
	std::string why4;
	EXPECT_FALSE(ext4_used_chunks(good, file_size(img), 100000, &u, &why4));
	EXPECT_NE(why4.find("power of two"), std::string::npos) << why4;
	close(fd);
	printf("%s\n%s\n%s\n%s\n", why.c_str(), why2.c_str(), why3.c_str(), why4.c_str());
}

TEST_F(Ext4UsedTest, FatImageIsRefused)
{
	if (!have("mkfs.vfat"))
		GTEST_SKIP() << "FAT case skipped: it needs mkfs.vfat (dosfstools)";
	std::string img = dir_ + "/fat.img", why, out;
	ASSERT_EQ(sh("truncate -s 32M " + img + " && mkfs.vfat " + img, &out), 0) << out;
	ext4_usage u;
	EXPECT_FALSE(used(img, file_size(img), 65536, &u, &why));
	EXPECT_NE(why.find("no ext2/3/4 file system"), std::string::npos) << why;
}

} // namespace
