// Buffered file transfer: the staging-buffer window, its flushes and fills,
// every transfer failure and message, and the release of file references.
#include "fileio/kfc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/mm.h"
#include "platform/uaccess.h"
#include "tests/fileio/fileio_util.h"

namespace {

// Four segments of 4096 bytes fill the buffer exactly, and the tests rely on the fourth one
// causing the flush.
constexpr int kBuf = 16384;  // staging buffer of four pages

// One call a spy file saw.
struct spy_call {
	int rw;  // 1 write, 0 read
	loff_t off;
	// The length asked for. ret is the count as reported to the caller, including extra, so a
	// short or excessive transfer shows as a difference between the two.
	size_t len;
	ssize_t ret;
};

// A file that records every read and write and forwards it to a host file;
// `extra` is added to every positive count it reports (a misbehaving file
// system that claims more than it was asked for).
struct spy_file {
	// The host file that does the real work. The spy holds the reference, and TearDown drops it.
	struct file *inner;
	std::vector<spy_call> calls;
	long extra;
};

ssize_t spy_read(struct file *f, char __user *buf, size_t len, loff_t *pos)
{
	spy_file *s = (spy_file *)f->private_data;
	// Saved before the forwarded call, which may advance *pos; the log needs the offset at which
	// the transfer started.
	loff_t off = *pos;
	ssize_t r = s->inner->f_op->read(s->inner, buf, len, pos);
	if (r > 0)
		r += s->extra;
	s->calls.push_back({0, off, len, r});
	return r;
}

ssize_t spy_write(struct file *f, const char __user *buf, size_t len, loff_t *pos)
{
	spy_file *s = (spy_file *)f->private_data;
	loff_t off = *pos;
	ssize_t r = s->inner->f_op->write(s->inner, buf, len, pos);
	if (r > 0)
		r += s->extra;
	s->calls.push_back({1, off, len, r});
	return r;
}

const struct file_operations spy_fops = {.read = spy_read, .write = spy_write};
// Has no write operation, so a flush to such a file has to fail without a call being recorded.
const struct file_operations read_only_fops = {.read = spy_read};

// The byte at file offset i of a segment seeded with seed.
u8 pattern(int seed, loff_t i) { return (u8)(seed * 37 + i * 7 + (i >> 9)); }

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
// Text is cut at 511 characters by the fixed buffer, so an expected message must stay shorter than
// that.
std::string fmt(const char *f, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, f);
	vsnprintf(buf, sizeof(buf), f, ap);
	va_end(ap);
	return buf;
}

class KfcTest : public IoThreadContextTest {
protected:
	void TearDown() override
	{
		for (struct page *p : pages_)
			__free_page(p);
		// The spy files go before the spy_file records, because their private_data points at those
		// records. Each record then drops its inner file before it is deleted.
		for (struct file *f : files_)
			fput(f);
		for (spy_file *s : spies_) {
			fput(s->inner);
			delete s;
		}
		// User memory is returned while its process still exists; the base TearDown destroys the
		// process.
		for (void *p : ubufs_)
			plat_user_free(proc_, p);
		// With -1 in both limits and 0 in the other two fields the rule injects nothing, so no
		// fault outlives its test.
		struct plat_file_faults none = {-1, -1, 0, 0};
		plat_set_file_faults("", &none);
		IoThreadContextTest::TearDown();
	}

	std::string path(const char *name) { return dir_ + "/" + name; }

	// A staging buffer of `size` bytes at the start of `alloc` bytes of the
	// process's user memory (alloc defaults to size); the rest is guard.
	user_buffer new_ub(int size, size_t alloc = 0)
	{
		if (alloc == 0)
			alloc = size;
		void *mem = plat_user_alloc(proc_, alloc);
		EXPECT_NE(mem, nullptr);
		ubufs_.push_back(mem);
		// The window starts empty and clean. The buffer is told size and not alloc, so a test can
		// claim a capacity of 0 or even a negative one over memory that really exists.
		user_buffer ub = {(unsigned long)(uintptr_t)mem, size, 0, 0, 0, 0};
		return ub;
	}

	// Opens (creating) a host file of the test directory behind a spy,
	// with the given fault rule in force for it. `fops` chooses the
	// spy's operations.
	struct file *open_spy(const char *name, spy_file **out, const struct plat_file_faults *faults = nullptr,
			      const struct file_operations *fops = &spy_fops)
	{
		std::string p = path(name);
		// The rule is tied to the path and is set before the file is opened.
		if (faults)
			plat_set_file_faults(p.c_str(), faults);
		struct file *inner = plat_open_path(p.c_str(), O_RDWR | O_CREAT, 0644);
		EXPECT_FALSE(IS_ERR_OR_NULL(inner));
		// On this return *out stays unset, so callers have to check the returned file before they
		// use the spy.
		if (IS_ERR_OR_NULL(inner))
			return nullptr;
		spy_file *s = new spy_file{inner, {}, 0};
		spies_.push_back(s);
		struct file *f = plat_alloc_file(fops, name, S_IFREG | 0644, 0, s);
		EXPECT_NE(f, nullptr);
		if (f)
			files_.push_back(f);
		*out = s;
		return f;
	}

	// A page whose bytes [0, 4096) carry pattern(seed, at + i).
	struct page *new_page(int seed, loff_t at = 0)
	{
		struct page *p = alloc_page(GFP_KERNEL);
		EXPECT_NE(p, nullptr);
		pages_.push_back(p);
		u8 *b = (u8 *)page_address(p);
		// The pattern follows the file offset, not the index in the page. i * 7 repeats every 256
		// bytes, but i >> 9 adds 8 from one page to the next, so a page stored one page off does
		// not match.
		for (size_t i = 0; i < PAGE_SIZE; i++)
			b[i] = pattern(seed, at + (loff_t)i);
		return p;
	}

	struct page *zero_page()
	{
		// Going through new_page registers the page for TearDown. The zeros make a read that
		// copied nothing stand out.
		struct page *p = new_page(0);
		memset(page_address(p), 0, PAGE_SIZE);
		return p;
	}

	// Writes `len` bytes of pattern(seed) at [0, len) of the host file.
	void seed_file(const char *name, size_t len, int seed)
	{
		// Written with host calls, so seeding leaves no entry in a spy's log.
		std::vector<u8> b(len);
		for (size_t i = 0; i < len; i++)
			b[i] = pattern(seed, (loff_t)i);
		int fd = ::open(path(name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(::pwrite(fd, b.data(), len, 0), (ssize_t)len);
		::close(fd);
	}

	// Reads the host file directly and so shows what really reached it, not what is still staged.
	// A file that cannot be opened gives an empty vector.
	std::vector<u8> file_bytes(const char *name)
	{
		std::vector<u8> b;
		int fd = ::open(path(name).c_str(), O_RDONLY);
		if (fd < 0)
			return b;
		struct stat st;
		fstat(fd, &st);
		b.resize(st.st_size);
		EXPECT_EQ(::pread(fd, b.data(), b.size(), 0), (ssize_t)b.size());
		::close(fd);
		return b;
	}

	std::vector<struct page *> pages_;
	std::vector<struct file *> files_;
	std::vector<spy_file *> spies_;
	std::vector<void *> ubufs_;
};

// The expected contents of a file: segments applied in order.
struct file_model {
	std::vector<u8> b;
	void put(loff_t at, const u8 *src, size_t n)
	{
		// Grows but never shrinks. A gap before the segment is filled with zeros, which is also
		// how a hole in the host file reads.
		if (b.size() < at + n)
			b.resize(at + n);
		memcpy(b.data() + at, src, n);
	}
};

bio_vec seg(struct page *p, unsigned len, unsigned off = 0) { return bio_vec{p, len, off}; }

// The window covers the file bytes from file_pos - pos up to file_pos, so file_pos is its end: pos
// 4096 with file_pos 24096 means bytes 20000 to 24096. dirty tells whether they still have to be
// written.
void expect_window(const user_buffer &ub, int pos, loff_t file_pos, int dirty)
{
	EXPECT_EQ(ub.pos, pos);
	EXPECT_EQ(ub.file_pos, file_pos);
	EXPECT_EQ(ub.dirty, dirty);
}

TEST_F(KfcTest, FlushOfEmptyOrCleanWindowDoesNoFileIo)
{
	// 32768 bytes are enough for the fill at 8192 to get a whole buffer, as it ends at 24576.
	seed_file("clean", 2 * kBuf, 3);
	for (int clean : {0, 1}) {
		for (int reset : {0, 1}) {
			SCOPED_TRACE(fmt("clean %d reset %d", clean, reset));
			spy_file *s;
			struct file *f = open_spy("clean", &s);
			ASSERT_NE(f, nullptr);
			user_buffer ub = new_ub(kBuf);
			if (clean) {
				bio_vec v = seg(zero_page(), 4096);
				ASSERT_EQ(bvec_buffered_read(f, &ub, &v, 8192), 4096);
				s->calls.clear();
			}
			// Copied after the optional fill, so the same comparison covers the empty and the
			// clean window. Even a resetting flush leaves a clean window in place.
			user_buffer before = ub;
			EXPECT_EQ(flush_ub(f, &ub, reset), 0);
			EXPECT_TRUE(s->calls.empty());
			expect_window(ub, before.pos, before.file_pos, 0);
		}
	}
}

TEST_F(KfcTest, ContiguousSegmentsGatherIntoOneWriteOfTheWholeBuffer)
{
	spy_file *s;
	struct file *f = open_spy("cow", &s);
	ASSERT_NE(f, nullptr);
	user_buffer ub = new_ub(kBuf);
	// Writing starts at 131072, so the file begins with a hole; the model holds zeros there and
	// the two still compare equal.
	const loff_t base = 2 * 65536;
	file_model m;
	for (int i = 0; i < 4; i++) {
		struct page *p = new_page(10 + i, base + i * 4096);
		bio_vec v = seg(p, 4096);
		EXPECT_EQ(bvec_to_file_f_op(KFC_WRITE, f, &ub, &v, base + i * 4096), 4096);
		m.put(base + i * 4096, (u8 *)page_address(p), 4096);
		// The first three segments are just staged, with pos at 4096, 8192 and 12288. The fourth
		// brings it to 16384 and causes the single write.
		if (i < 3) {
			EXPECT_TRUE(s->calls.empty()) << "segment " << i;
			expect_window(ub, (i + 1) * 4096, base + (i + 1) * 4096, 1);
		}
	}
	ASSERT_EQ(s->calls.size(), 1u);
	EXPECT_EQ(s->calls[0].rw, 1);
	EXPECT_EQ(s->calls[0].off, base);
	EXPECT_EQ(s->calls[0].len, (size_t)kBuf);
	EXPECT_EQ(s->calls[0].ret, kBuf);
	// A flush caused by a full buffer marks the window clean but keeps its bytes, so the read
	// below can be served from memory.
	expect_window(ub, kBuf, base + kBuf, 0);
	EXPECT_EQ(ub.used, 1);
	EXPECT_EQ(file_bytes("cow"), m.b);

	// The clean window serves reads of its bytes without file I/O.
	struct page *out = zero_page();
	bio_vec r = seg(out, 4096);
	EXPECT_EQ(bvec_to_file_f_op(KFC_READ, f, &ub, &r, base + 4096), 4096);
	EXPECT_EQ(memcmp(page_address(out), m.b.data() + base + 4096, 4096), 0);
	EXPECT_EQ(s->calls.size(), 1u);
	EXPECT_EQ(klog_count(), 0) << klog_dump();
}

struct window_case {
	const char *name;
	std::vector<std::pair<loff_t, unsigned>> setup;  // segments written first
	loff_t p;
	unsigned n;
	std::vector<std::pair<loff_t, size_t>> writes;  // file writes the segment causes
	int pos;
	loff_t file_pos;
	int dirty;
};

// A segment joins the window if it starts inside it or exactly at its end and the result fits the
// buffer. Otherwise the dirty bytes are flushed and the window restarts with that segment.
// Reaching capacity exactly also flushes, but keeps the window as a clean one.
TEST_F(KfcTest, WindowRuleForEverySegmentPlacement)
{
	// In "runs past capacity" 14336 bytes are staged and the segment covers 13312 to 17408, beyond
	// 16384, so the 14336 bytes are written and a new window holds the segment alone. In "starts
	// after the end" a gap of 512 bytes is enough to force the flush, since a window cannot
	// contain a hole. In "starts before the window" the segment ends just where the window begins
	// and is still not joined to it.
	const std::vector<window_case> cases = {
		{"overlaps the inside", {{0, 4096}, {4096, 4096}}, 1024, 2048, {}, 8192, 8192, 1},
		{"replaces the whole window", {{0, 4096}}, 0, 4096, {}, 4096, 4096, 1},
		{"starts at the end", {{8192, 4096}}, 12288, 4096, {}, 8192, 16384, 1},
		{"runs past the end within capacity", {{0, 4096}, {4096, 4096}}, 7168, 4096, {}, 11264, 11264, 1},
		{"reaches capacity from the inside",
		 {{0, 4096}, {4096, 4096}, {8192, 4096}, {12288, 1024}},
		 12288,
		 4096,
		 {{0, kBuf}},
		 kBuf,
		 kBuf,
		 0},
		{"reaches capacity at the end", {{0, 4096}, {4096, 4096}, {8192, 4096}}, 12288, 4096, {{0, kBuf}}, kBuf,
		 kBuf, 0},
		{"runs past capacity",
		 {{0, 4096}, {4096, 4096}, {8192, 4096}, {12288, 2048}},
		 13312,
		 4096,
		 {{0, 14336}},
		 4096,
		 17408,
		 1},
		{"starts before the window", {{8192, 4096}, {12288, 4096}}, 4096, 4096, {{8192, 8192}}, 4096, 8192, 1},
		{"starts after the end", {{0, 4096}}, 4608, 4096, {{0, 4096}}, 4096, 8704, 1},
		{"starts far after the end", {{0, 4096}}, 65536 * 5, 512, {{0, 4096}}, 512, 65536 * 5 + 512, 1},
	};
	int k = 0;
	for (const window_case &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case has its own file, so the final comparison sees no bytes of an earlier case.
		std::string name = fmt("window%d", k++);
		spy_file *s;
		struct file *f = open_spy(name.c_str(), &s);
		ASSERT_NE(f, nullptr);
		user_buffer ub = new_ub(kBuf);
		file_model m;
		// Every segment gets a different seed, so where two overlap the bytes tell which was
		// stored last.
		int seed = 1;
		for (auto [p, n] : c.setup) {
			struct page *pg = new_page(seed++, p);
			bio_vec v = seg(pg, n);
			ASSERT_EQ(bvec_buffered_write(f, &ub, &v, p), (ssize_t)n);
			m.put(p, (u8 *)page_address(pg), n);
		}
		// The setup has to stay staged; a write caused by it would be counted as one caused by the
		// segment under test.
		ASSERT_TRUE(s->calls.empty());
		struct page *pg = new_page(99, c.p);
		bio_vec v = seg(pg, c.n);
		EXPECT_EQ(bvec_buffered_write(f, &ub, &v, c.p), (ssize_t)c.n);
		m.put(c.p, (u8 *)page_address(pg), c.n);
		ASSERT_EQ(s->calls.size(), c.writes.size());
		for (size_t i = 0; i < c.writes.size(); i++) {
			EXPECT_EQ(s->calls[i].rw, 1);
			EXPECT_EQ(s->calls[i].off, c.writes[i].first);
			EXPECT_EQ(s->calls[i].len, c.writes[i].second);
		}
		expect_window(ub, c.pos, c.file_pos, c.dirty);
		EXPECT_LE(ub.pos, ub.size);

		// Whatever was flushed on the way, the file ends up as written. A
		// clean window is left as it is.
		EXPECT_EQ(flush_ub(f, &ub, 1), c.dirty ? c.pos : 0);
		if (c.dirty) {
			expect_window(ub, 0, 0, 0);
			EXPECT_EQ(ub.used, 0);
		} else {
			expect_window(ub, c.pos, c.file_pos, 0);
		}
		std::vector<u8> got = file_bytes(name.c_str());
		ASSERT_EQ(got.size(), m.b.size());
		// Bytes never written read as zero in the host file; the model
		// holds zeros there too.
		EXPECT_TRUE(got == m.b);
	}
	EXPECT_EQ(klog_count(), 0) << klog_dump();
}

TEST_F(KfcTest, CleanWindowIsDroppedWithoutWriting)
{
	seed_file("drop", 4 * kBuf, 5);
	spy_file *s;
	struct file *f = open_spy("drop", &s);
	ASSERT_NE(f, nullptr);
	user_buffer ub = new_ub(kBuf);
	file_model m;
	m.b = file_bytes("drop");

	bio_vec r = seg(zero_page(), 4096);
	// The segment needs 4096 bytes, but the fill asks for the whole buffer, so the clean window
	// covers 0 to 16384.
	ASSERT_EQ(bvec_buffered_read(f, &ub, &r, 0), 4096);
	ASSERT_EQ(s->calls.size(), 1u);
	s->calls.clear();
	expect_window(ub, kBuf, kBuf, 0);

	struct page *pg = new_page(40, 20000);
	bio_vec w = seg(pg, 4096);
	// Offset 20000 lies past the window's end at 16384. Its bytes are clean, so the window
	// restarts at 20000 without any write.
	ASSERT_EQ(bvec_buffered_write(f, &ub, &w, 20000), 4096);
	m.put(20000, (u8 *)page_address(pg), 4096);
	EXPECT_TRUE(s->calls.empty());
	expect_window(ub, 4096, 24096, 1);

	// A read outside the new window flushes only the new segment, then fills.
	struct page *out = zero_page();
	bio_vec r2 = seg(out, 4096);
	// The read covers 18000 to 22096, and the dirty window starts at 20000. The staged bytes must
	// reach the file before the fill; in the opposite order the page would hold old data from its
	// byte 2000 on.
	ASSERT_EQ(bvec_buffered_read(f, &ub, &r2, 18000), 4096);
	ASSERT_EQ(s->calls.size(), 2u);
	EXPECT_EQ(s->calls[0].rw, 1);
	EXPECT_EQ(s->calls[0].off, 20000);
	EXPECT_EQ(s->calls[0].len, 4096u);
	EXPECT_EQ(s->calls[1].rw, 0);
	EXPECT_EQ(s->calls[1].off, 18000);
	EXPECT_EQ(s->calls[1].len, (size_t)kBuf);
	EXPECT_EQ(memcmp(page_address(out), m.b.data() + 18000, 4096), 0);
	expect_window(ub, kBuf, 18000 + kBuf, 0);
	EXPECT_EQ(file_bytes("drop"), m.b);
}

TEST_F(KfcTest, ReadOfUnflushedBytesIsServedFromTheWindow)
{
	spy_file *s;
	struct file *f = open_spy("dirty", &s);
	ASSERT_NE(f, nullptr);
	user_buffer ub = new_ub(kBuf);
	file_model m;
	for (int i = 0; i < 2; i++) {
		struct page *pg = new_page(i + 1, 65536 + i * 4096);
		bio_vec w = seg(pg, 4096);
		ASSERT_EQ(bvec_to_file_f_op(KFC_WRITE, f, &ub, &w, 65536 + i * 4096), 4096);
		m.put(65536 + i * 4096, (u8 *)page_address(pg), 4096);
	}
	// Read 2048 bytes into the second half of a page, then a page spanning
	// both segments.
	struct page *out = zero_page();
	// The third argument is the offset in the page, so the bytes have to land in its second half.
	// They are the last 2048 of the 8192 staged ones.
	bio_vec r = seg(out, 2048, 2048);
	EXPECT_EQ(bvec_to_file_f_op(KFC_READ, f, &ub, &r, 65536 + 6144), 2048);
	EXPECT_EQ(memcmp((u8 *)page_address(out) + 2048, m.b.data() + 65536 + 6144, 2048), 0);
	bio_vec r2 = seg(out, 4096);
	EXPECT_EQ(bvec_to_file_f_op(KFC_READ, f, &ub, &r2, 65536 + 2048), 4096);
	EXPECT_EQ(memcmp(page_address(out), m.b.data() + 65536 + 2048, 4096), 0);
	EXPECT_TRUE(s->calls.empty());
	// Opening the file created it, and being still empty it shows that the reads took their bytes
	// from the dirty window without flushing it.
	EXPECT_TRUE(file_bytes("dirty").empty());
	expect_window(ub, 8192, 65536 + 8192, 1);
}

TEST_F(KfcTest, ReadPartlyOverlappingDirtyWindowFlushesAndRefills)
{
	seed_file("partial", 4 * kBuf, 7);
	spy_file *s;
	struct file *f = open_spy("partial", &s);
	ASSERT_NE(f, nullptr);
	user_buffer ub = new_ub(kBuf);
	file_model m;
	m.b = file_bytes("partial");
	struct page *pg = new_page(50, 4096);
	bio_vec w = seg(pg, 4096);
	ASSERT_EQ(bvec_buffered_write(f, &ub, &w, 4096), 4096);
	m.put(4096, (u8 *)page_address(pg), 4096);

	struct page *out = zero_page();
	bio_vec r = seg(out, 4096);
	// The window holds 4096 to 8192 and the read wants 6144 to 10240, so just its first half is
	// staged. The result is not pieced together from both sources: the window is flushed and the
	// buffer filled again from 6144.
	EXPECT_EQ(bvec_buffered_read(f, &ub, &r, 6144), 4096);
	ASSERT_EQ(s->calls.size(), 2u);
	EXPECT_EQ(s->calls[0].rw, 1);
	EXPECT_EQ(s->calls[0].off, 4096);
	EXPECT_EQ(s->calls[0].len, 4096u);
	EXPECT_EQ(s->calls[1].rw, 0);
	EXPECT_EQ(s->calls[1].off, 6144);
	EXPECT_EQ(s->calls[1].len, (size_t)kBuf);
	EXPECT_EQ(memcmp(page_address(out), m.b.data() + 6144, 4096), 0);
	expect_window(ub, kBuf, 6144 + kBuf, 0);
	EXPECT_EQ(ub.used, 0);
}

TEST_F(KfcTest, ReadNearTheEndOfTheFile)
{
	struct near_case {
		loff_t p;
		long file_len;
		bool ok;
	};
	// More than a segment but less than the buffer left; less than a
	// segment left; nothing left.
	const near_case cases[] = {{40960, 40960 + 5000, true}, {40960, 40960 + 3000, false}, {40960, 40960, false}};
	int k = 0;
	for (const near_case &c : cases) {
		SCOPED_TRACE(fmt("file of %ld bytes", c.file_len));
		klog_clear();
		std::string name = fmt("near%d", k++);
		seed_file(name.c_str(), c.file_len, 9);
		spy_file *s;
		struct file *f = open_spy(name.c_str(), &s);
		ASSERT_NE(f, nullptr);
		user_buffer ub = new_ub(kBuf);
		struct page *out = zero_page();
		bio_vec r = seg(out, 4096);
		// What the file can still deliver from the read's start: 5000, 3000 or 0 bytes. It is
		// compared with the 4096 the segment needs, not with the 16384 the fill asks for.
		long left = c.file_len - c.p;
		ssize_t got = bvec_to_file_f_op(KFC_READ, f, &ub, &r, c.p);
		ASSERT_EQ(s->calls.size(), 1u);
		EXPECT_EQ(s->calls[0].len, (size_t)kBuf);
		if (c.ok) {
			EXPECT_EQ(got, 4096);
			for (int i = 0; i < 4096; i++)
				ASSERT_EQ(((u8 *)page_address(out))[i], pattern(9, c.p + i)) << i;
			// The window is as long as the data that arrived: 5000 bytes, ending at 45960, not a
			// full buffer.
			expect_window(ub, (int)left, c.file_len, 0);
			EXPECT_EQ(klog_count(), 0) << klog_dump();
		} else {
			EXPECT_EQ(got, 0);
			// The offset in the message is where the transfer stopped: with 3000 bytes left it is
			// 40960 + 3000 = 43960.
			std::string m1 = fmt("trn: ERROR: An error occurred while reading from file: offset %llu, length "
					     "%ld, got %ld, needed %ld\n",
					     (unsigned long long)(c.p + left), (long)kBuf, left, 4096L);
			EXPECT_EQ(klog_find(m1.c_str(), LOGLEVEL_ERR), 1) << klog_dump();
			EXPECT_EQ(klog_find("trn: ERROR: An error occurred while reading from backing buffer!\n",
					    LOGLEVEL_ERR),
				  1);
			// One failure gives two messages, the first from the file transfer and the second from
			// the segment transfer above it.
			EXPECT_EQ(klog_count(), 2) << klog_dump();
			expect_window(ub, 0, 0, 0);
		}
	}
}

TEST_F(KfcTest, FailedReadOfTheFile)
{
	// The third field makes reads of the file fail; the log shows -5, which is -EIO.
	struct plat_file_faults faults = {-1, -1, -1, 0};
	seed_file("badread", 4 * kBuf, 2);
	spy_file *s;
	struct file *f = open_spy("badread", &s, &faults);
	ASSERT_NE(f, nullptr);
	user_buffer ub = new_ub(kBuf);
	bio_vec r = seg(zero_page(), 4096);
	// The last argument is the least the caller can use. The fill still asks for the whole buffer,
	// hence length 16384 beside needed 4096.
	EXPECT_EQ(populate_ub(f, &ub, 8192, 4096), -1);
	EXPECT_EQ(klog_find("trn: ERROR: An error occurred while reading from file: offset 8192, length 16384, got "
			    "-5, needed 4096\n",
			    LOGLEVEL_ERR),
		  1)
		<< klog_dump();
	expect_window(ub, 0, 0, 0);
	klog_clear();
	EXPECT_EQ(bvec_buffered_read(f, &ub, &r, 8192), -1);
	// The same failure is -1 from the buffered read and 0 from the segment transfer. Only the
	// latter adds the backing buffer message, so that one is found once and the file message
	// twice.
	EXPECT_EQ(bvec_to_file_f_op(KFC_READ, f, &ub, &r, 8192), 0);
	EXPECT_EQ(klog_find("trn: ERROR: An error occurred while reading from backing buffer!\n", LOGLEVEL_ERR), 1);
	EXPECT_EQ(klog_find("trn: ERROR: An error occurred while reading from file:", LOGLEVEL_ERR), 2);
	expect_window(ub, 0, 0, 0);
}

// A fill that fails must not leave a clean window over buffer bytes the
// failed read overwrote.
TEST_F(KfcTest, FailedFillDropsTheCleanWindowItOverwrote)
{
	// 20000 bytes: the fill at 0 gets a whole buffer, while the one at 16384 finds 3616 bytes,
	// less than the 4096 needed.
	const long len = kBuf + 3616;
	seed_file("stale", len, 4);
	spy_file *s;
	struct file *f = open_spy("stale", &s);
	ASSERT_NE(f, nullptr);
	user_buffer ub = new_ub(kBuf);
	struct page *out = zero_page();
	bio_vec r = seg(out, 4096);
	ASSERT_EQ(bvec_buffered_read(f, &ub, &r, 0), 4096);
	expect_window(ub, kBuf, kBuf, 0);

	// Only 3616 bytes are left at kBuf: the fill fails after reading them
	// into the buffer's start.
	EXPECT_EQ(bvec_buffered_read(f, &ub, &r, kBuf), -1);
	// Had the old window survived, it would still claim 0 to 16384 while its first 3616 bytes came
	// from offset 16384.
	expect_window(ub, 0, 0, 0);

	// The old range is read from the file again and is right.
	memset(page_address(out), 0, PAGE_SIZE);
	EXPECT_EQ(bvec_buffered_read(f, &ub, &r, 0), 4096);
	for (int i = 0; i < 4096; i++)
		ASSERT_EQ(((u8 *)page_address(out))[i], pattern(4, i)) << i;
	// The third call proves that the last read went to the file and was not answered from the
	// buffer.
	EXPECT_EQ(s->calls.size(), 3u);
}

struct write_fault_case {
	const char *name;
	struct plat_file_faults faults;
	bool full_buffer;  // flush because the buffer filled, else a segment that does not fit
};

TEST_F(KfcTest, FailedFlushesReportAndKeepTheWindowHonest)
{
	const write_fault_case cases[] = {
		{"no space, full buffer", {-1, 0, 0, 0}, true},
		{"no space, segment does not fit", {-1, 0, 0, 0}, false},
		{"short write, full buffer", {4096, -1, 0, 0}, true},
		{"short write, segment does not fit", {4096, -1, 0, 0}, false},
	};
	int k = 0;
	for (const write_fault_case &c : cases) {
		SCOPED_TRACE(c.name);
		klog_clear();
		std::string name = fmt("wfault%d", k++);
		spy_file *s;
		struct file *f = open_spy(name.c_str(), &s, &c.faults);
		ASSERT_NE(f, nullptr);
		user_buffer ub = new_ub(kBuf);
		const loff_t base = 65536;
		// Four segments fill the buffer. With three, two are staged and the last lies far away at
		// 655360, so 8192 bytes have to be flushed to make room for it.
		int segs = c.full_buffer ? 4 : 3;
		std::vector<struct page *> pg;
		for (int i = 0; i < segs - 1; i++) {
			pg.push_back(new_page(i + 1, base + i * 4096));
			bio_vec v = seg(pg.back(), 4096);
			ASSERT_EQ(bvec_to_file_f_op(KFC_WRITE, f, &ub, &v, base + i * 4096), 4096);
		}
		ASSERT_TRUE(s->calls.empty());
		loff_t last = c.full_buffer ? base + 3 * 4096 : 10 * 65536;
		pg.push_back(new_page(9, last));
		bio_vec v = seg(pg.back(), 4096);
		long s_len = c.full_buffer ? kBuf : 2 * 4096;
		EXPECT_EQ(bvec_buffered_write(f, &ub, &v, last), -1);
		ASSERT_EQ(s->calls.size(), 1u);
		EXPECT_EQ(s->calls[0].off, base);
		EXPECT_EQ(s->calls[0].len, (size_t)s_len);
		// The count the file reported for the failed write. The test accepts any short count and
		// derives the expected message from it: 4096 would give offset 65536 + 4096 = 69632. An
		// out-of-space message names the start of the write instead.
		ssize_t r = s->calls[0].ret;
		std::string want;
		if (c.faults.nospace_after == 0) {
			EXPECT_EQ(r, -ENOSPC);
			want = fmt("trn: ERROR: Out of space on file: offset %llu, length %ld\n",
				   (unsigned long long)base, s_len);
		} else {
			EXPECT_GE(r, 0);
			EXPECT_LT(r, s_len);
			want = fmt("trn: ERROR: An error occurred while writing to file: offset %llu, length %ld, got "
				   "%ld\n",
				   (unsigned long long)(base + r), s_len, (long)r);
		}
		EXPECT_EQ(klog_find(want.c_str(), LOGLEVEL_ERR), 1) << klog_dump();
		EXPECT_EQ(klog_count(), 1) << klog_dump();
		if (c.full_buffer) {
			// The window keeps its bytes and still says they are not written.
			expect_window(ub, kBuf, base + kBuf, 1);
			struct page *out = zero_page();
			bio_vec rd = seg(out, 4096);
			// The last segment was copied in before the flush failed, so it is readable from the
			// window without a file call, even though the write returned -1.
			EXPECT_EQ(bvec_buffered_read(f, &ub, &rd, base + 3 * 4096), 4096);
			EXPECT_EQ(memcmp(page_address(out), page_address(pg.back()), 4096), 0);
			EXPECT_EQ(s->calls.size(), 1u);
			// The window is still dirty, so a later flush tries the write again; the fault still
			// holds and it fails once more.
			EXPECT_EQ(flush_ub(f, &ub, 0), -1);
			EXPECT_EQ(s->calls.size(), 2u);
		} else {
			// A resetting flush drops the window; the segment was not taken.
			expect_window(ub, 0, 0, 0);
			EXPECT_EQ(ub.used, 0);
		}
		// Through the segment transfer the failure reads as 0.
		klog_clear();
		// A fresh buffer on the same file, whose fault rule still applies, repeats the failure one
		// layer higher.
		user_buffer ub2 = new_ub(kBuf);
		for (int i = 0; i < 3; i++) {
			bio_vec w = seg(pg[0], 4096);
			ASSERT_EQ(bvec_to_file_f_op(KFC_WRITE, f, &ub2, &w, base + i * 4096), 4096);
		}
		bio_vec w = seg(pg[0], 4096);
		// The last segment either fills the buffer or, at offset 0, lies before the window; both
		// force the failing flush. The result is 0 where bvec_buffered_write gave -1.
		EXPECT_EQ(bvec_to_file_f_op(KFC_WRITE, f, &ub2, &w, c.full_buffer ? base + 3 * 4096 : 0), 0);
		EXPECT_EQ(klog_find("trn: ERROR: An error occurred while writing to backing buffer!\n", LOGLEVEL_ERR),
			  1)
			<< klog_dump();
	}
}

TEST_F(KfcTest, FileReportingMoreThanAskedIsAFailure)
{
	seed_file("over", 4 * kBuf, 6);
	spy_file *s;
	struct file *f = open_spy("over", &s);
	ASSERT_NE(f, nullptr);
	// Each positive count is now one too high: the fill of 16384 bytes reports 16385. That is
	// refused even though it exceeds the 4096 needed.
	s->extra = 1;
	user_buffer ub = new_ub(kBuf);
	bio_vec r = seg(zero_page(), 4096);
	EXPECT_EQ(bvec_buffered_read(f, &ub, &r, 4096), -1);
	// The offset is 4096 + 16384 = 20480, the place the file really advanced to, and not one
	// derived from the inflated count.
	EXPECT_EQ(klog_find("trn: ERROR: An IO error occurred while reading from file: offset 20480, length 16384\n, "
			    "needed 4096, got 16385\n",
			    LOGLEVEL_ERR),
		  1)
		<< klog_dump();
	expect_window(ub, 0, 0, 0);

	struct page *pg = new_page(3);
	bio_vec w = seg(pg, 4096);
	ASSERT_EQ(bvec_buffered_write(f, &ub, &w, 0), 4096);
	EXPECT_EQ(flush_ub(f, &ub, 0), -1);
	EXPECT_EQ(klog_find("trn: ERROR: An IO error occurred while writing to file: offset 4096, length 4096\n",
			    LOGLEVEL_ERR),
		  1)
		<< klog_dump();
	// The spy did forward the bytes to the host file, but the flush failed and was not a resetting
	// one, so the window stays dirty.
	expect_window(ub, 4096, 4096, 1);
}

TEST_F(KfcTest, MissingFileOrOperation)
{
	user_buffer ub = new_ub(kBuf);
	// Without a file both directions return 0 and log the same message; the buffer is not the
	// reason.
	EXPECT_EQ(buf_to_file_f_op(KFC_WRITE, nullptr, (char __user *)ub.addr, 0, 4096, 4096), 0);
	EXPECT_EQ(buf_to_file_f_op(KFC_READ, nullptr, (char __user *)ub.addr, 0, 4096, 4096), 0);
	EXPECT_EQ(klog_find("trn: ERROR: An IO error occurred: file no longer exisist.", LOGLEVEL_ERR), 2);
	klog_record rec;
	// klog_find also matches part of a record, so the whole text is compared here: the message has
	// no line break at its end.
	ASSERT_TRUE(klog_get(0, &rec));
	EXPECT_STREQ(rec.text, "trn: ERROR: An IO error occurred: file no longer exisist.");

	// A file without a write operation refuses the flush.
	klog_clear();
	spy_file *s;
	struct file *f = open_spy("ro", &s, nullptr, &read_only_fops);
	ASSERT_NE(f, nullptr);
	bio_vec w = seg(new_page(1), 4096);
	ASSERT_EQ(bvec_buffered_write(f, &ub, &w, 0), 4096);
	// The missing operation is reported as -22, which is -EINVAL. A flush with reset empties the
	// window even when it fails, so the staged page is given up.
	EXPECT_EQ(flush_ub(f, &ub, 1), -1);
	EXPECT_EQ(klog_find("trn: ERROR: An error occurred while writing to file: offset 0, length 4096, got -22\n",
			    LOGLEVEL_ERR),
		  1)
		<< klog_dump();
	expect_window(ub, 0, 0, 0);
	EXPECT_TRUE(s->calls.empty());
}

TEST_F(KfcTest, OnlyReadAndWriteAreDirections)
{
	spy_file *s;
	struct file *f = open_spy("dir", &s);
	ASSERT_NE(f, nullptr);
	user_buffer ub = new_ub(kBuf);
	bio_vec w = seg(new_page(1), 4096);
	ASSERT_EQ(bvec_to_file_f_op(KFC_WRITE, f, &ub, &w, 0), 4096);
	// The direction has to equal KFC_READ or KFC_WRITE exactly; a value with further bits set is
	// refused as well.
	for (int rw : {2, 0x2001, 0x2000, -1}) {
		SCOPED_TRACE(rw);
		klog_clear();
		user_buffer before = ub;
		// Offset 8192 is outside the staged range 0 to 4096, so carrying out the request would
		// have flushed or moved the window. Its unchanged state shows that the direction is
		// checked first.
		EXPECT_EQ(bvec_to_file_f_op(rw, f, &ub, &w, 8192), 0);
		EXPECT_EQ(klog_find("trn: ERROR: I/O on file was not a READ or a WRITE!\n", LOGLEVEL_ERR), 1);
		EXPECT_EQ(klog_count(), 1);
		expect_window(ub, before.pos, before.file_pos, before.dirty);
	}
	EXPECT_TRUE(s->calls.empty());
}

TEST_F(KfcTest, ZeroLengthSegmentFails)
{
	spy_file *s;
	struct file *f = open_spy("zero", &s);
	ASSERT_NE(f, nullptr);
	user_buffer ub = new_ub(kBuf);
	bio_vec z = seg(new_page(1), 0);
	// The buffered write moves nothing and returns 0 without a message. The segment transfer below
	// takes that 0 for a failure and logs it, hence exactly one record.
	EXPECT_EQ(bvec_buffered_write(f, &ub, &z, 4096), 0);
	EXPECT_EQ(bvec_to_file_f_op(KFC_WRITE, f, &ub, &z, 4096), 0);
	EXPECT_EQ(klog_find("trn: ERROR: An error occurred while writing to backing buffer!\n", LOGLEVEL_ERR), 1);
	EXPECT_EQ(klog_count(), 1) << klog_dump();
	// The window was not placed at offset 4096 by a segment that brought no bytes.
	expect_window(ub, 0, 0, 0);
	EXPECT_EQ(ub.used, 0);
	EXPECT_TRUE(s->calls.empty());
}

// A zero-length read at the end of the file leaves an empty window; a later
// write before that offset must still be kept and flushed.
TEST_F(KfcTest, EmptyWindowAfterZeroLengthReadStillTakesWrites)
{
	spy_file *s;
	struct file *f = open_spy("zread", &s);
	ASSERT_NE(f, nullptr);
	user_buffer ub = new_ub(kBuf);
	bio_vec z = seg(zero_page(), 0);
	EXPECT_EQ(bvec_to_file_f_op(KFC_READ, f, &ub, &z, 8192), 0);
	// A pos of 0 means the window holds nothing, wherever file_pos stands. The next write
	// therefore starts a new window at its own offset.
	EXPECT_EQ(ub.pos, 0);

	struct page *pg = new_page(8);
	bio_vec w = seg(pg, 4096);
	ASSERT_EQ(bvec_buffered_write(f, &ub, &w, 0), 4096);
	expect_window(ub, 4096, 4096, 1);
	EXPECT_EQ(flush_ub(f, &ub, 1), 4096);
	std::vector<u8> got = file_bytes("zread");
	ASSERT_EQ(got.size(), 4096u);
	EXPECT_EQ(memcmp(got.data(), page_address(pg), 4096), 0);
}

TEST_F(KfcTest, NoCopyReachesPastTheBufferCapacity)
{
	// 4095 is one byte too small for a page. -4096 checks that the size is compared as a signed
	// number, since converted to an unsigned type it would look like a huge buffer.
	const int sizes[] = {0, 1024, 4095, -4096};
	for (int size : sizes) {
		for (int rw : {KFC_WRITE, KFC_READ}) {
			SCOPED_TRACE(fmt("size %d rw %d", size, rw));
			klog_clear();
			spy_file *s;
			struct file *f = open_spy("cap", &s);
			ASSERT_NE(f, nullptr);
			user_buffer ub = new_ub(size, 3 * 4096);
			u8 *mem = (u8 *)(uintptr_t)ub.addr;
			// All three pages get a known byte, so a copy that strays inside or beyond the claimed
			// size shows up in the scan below.
			memset(mem, 0xAA, 3 * 4096);
			struct page *pg = new_page(1);
			bio_vec v = seg(pg, 4096);
			ssize_t r = rw == KFC_WRITE ? bvec_buffered_write(f, &ub, &v, 0)
						    : bvec_buffered_read(f, &ub, &v, 0);
			// A transfer that cannot fit returns 0, not -1, and is refused before any copy or file
			// call. populate_ub reports the same refusal as -1.
			EXPECT_EQ(r, 0);
			std::string want = fmt(
				"trn: ERROR: Transfer of 4096 bytes does not fit staging buffer of %d bytes!\n", size);
			EXPECT_EQ(klog_find(want.c_str(), LOGLEVEL_ERR), 1) << klog_dump();
			for (int i = 0; i < 3 * 4096; i++)
				ASSERT_EQ(mem[i], 0xAA) << "byte " << i;
			expect_window(ub, 0, 0, 0);
			EXPECT_EQ(populate_ub(f, &ub, 0, 4096), -1);
			EXPECT_TRUE(s->calls.empty());
		}
	}

	// A dirty window of a small buffer stays as it is when a segment that
	// can never fit arrives.
	klog_clear();
	spy_file *s;
	struct file *f = open_spy("small", &s);
	ASSERT_NE(f, nullptr);
	user_buffer ub = new_ub(1024);
	struct page *pg = new_page(2);
	bio_vec half = seg(pg, 512);
	ASSERT_EQ(bvec_to_file_f_op(KFC_WRITE, f, &ub, &half, 0), 512);
	bio_vec whole = seg(pg, 4096);
	// The segment is larger than the whole buffer, so flushing would not make room. It is refused
	// first, and the 512 staged bytes stay dirty and can still be flushed below.
	EXPECT_EQ(bvec_to_file_f_op(KFC_WRITE, f, &ub, &whole, 512), 0);
	EXPECT_EQ(bvec_to_file_f_op(KFC_READ, f, &ub, &whole, 0), 0);
	EXPECT_EQ(klog_find("trn: ERROR: Transfer of 4096 bytes does not fit staging buffer of 1024 bytes!\n",
			    LOGLEVEL_ERR),
		  2);
	expect_window(ub, 512, 512, 1);
	EXPECT_TRUE(s->calls.empty());
	EXPECT_EQ(flush_ub(f, &ub, 1), 512);

	// One page is the smallest buffer that serves page segments.
	user_buffer one = new_ub(4096);
	bio_vec w = seg(pg, 4096);
	// A single page fills this buffer, so it is written at once and remains as a clean window from
	// 8192 to 12288, which serves the read.
	EXPECT_EQ(bvec_to_file_f_op(KFC_WRITE, f, &one, &w, 8192), 4096);
	expect_window(one, 4096, 8192 + 4096, 0);
	struct page *out = zero_page();
	bio_vec r = seg(out, 4096);
	EXPECT_EQ(bvec_to_file_f_op(KFC_READ, f, &one, &r, 8192), 4096);
	EXPECT_EQ(memcmp(page_address(out), page_address(pg), 4096), 0);
}

TEST_F(KfcTest, FailedCopiesLeaveTheWindowAsItWas)
{
	spy_file *s;
	struct file *f = open_spy("copy", &s);
	ASSERT_NE(f, nullptr);

	// A buffer that is not user memory of the process.
	static u8 kernel_side[kBuf];
	// Static memory of the test stands in for an address the process does not own, so the copy to
	// user space fails.
	user_buffer bad = {(unsigned long)(uintptr_t)kernel_side, kBuf, 0, 0, 0, 0};
	struct page *pg = new_page(1);
	bio_vec w = seg(pg, 4096);
	EXPECT_EQ(bvec_buffered_write(f, &bad, &w, 0), 0);
	std::string want = fmt("trn: ERROR: Error copying %ld bytes to user space at address %p!\n", 4096L,
			       (void *)kernel_side);
	EXPECT_EQ(klog_find(want.c_str(), LOGLEVEL_ERR), 1) << klog_dump();
	// The window is moved only after a successful copy, so a failed first segment leaves it empty.
	expect_window(bad, 0, 0, 0);
	EXPECT_EQ(bad.used, 0);

	// The agent drops its buffer while the window holds data: neither
	// direction copies, and the window keeps its state.
	klog_clear();
	user_buffer ub = new_ub(kBuf);
	ASSERT_EQ(bvec_buffered_write(f, &ub, &w, 0), 4096);
	plat_user_free(proc_, (void *)(uintptr_t)ub.addr);
	// Taken off the list so that TearDown does not free it again. This works because ub was the
	// last buffer allocated.
	ubufs_.pop_back();
	// The segment would be appended after the 4096 staged bytes, which is why the message names
	// ub.addr + 4096.
	EXPECT_EQ(bvec_buffered_write(f, &ub, &w, 4096), 0);
	want = fmt("trn: ERROR: Error copying %ld bytes to user space at address %p!\n", 4096L,
		   (void *)(uintptr_t)(ub.addr + 4096));
	EXPECT_EQ(klog_find(want.c_str(), LOGLEVEL_ERR), 1) << klog_dump();
	expect_window(ub, 4096, 4096, 1);
	bio_vec r = seg(zero_page(), 2048);
	// The range 1024 to 3072 lies in the window, so the copy is tried from ub.addr + 1024. When it
	// fails, the read does not fall back on the file, which lacks the staged bytes.
	EXPECT_EQ(bvec_to_file_f_op(KFC_READ, f, &ub, &r, 1024), 0);
	want = fmt("trn: ERROR: Error copying %ld bytes from user space at address %p!\n", 2048L,
		   (void *)(uintptr_t)(ub.addr + 1024));
	EXPECT_EQ(klog_find(want.c_str(), LOGLEVEL_ERR), 1) << klog_dump();
	EXPECT_EQ(klog_find("trn: ERROR: An error occurred while reading from backing buffer!\n", LOGLEVEL_ERR), 1);
	expect_window(ub, 4096, 4096, 1);
	EXPECT_TRUE(s->calls.empty());
}

TEST_F(KfcTest, FilePositionIsNeverUsedOrChanged)
{
	seed_file("fpos", 4 * kBuf, 1);
	spy_file *s;
	struct file *f = open_spy("fpos", &s);
	ASSERT_NE(f, nullptr);
	// Both files get an unlikely position. Transfers carry their own offset, so neither value may
	// be read or advanced.
	f->f_pos = 777;
	s->inner->f_pos = 777;
	user_buffer ub = new_ub(kBuf);
	struct page *pg = new_page(2);
	// Four pages fill the buffer and are written at 8192. The fifth starts a new dirty window at
	// 24576, which the read at 40960 has to flush before it fills: two writes and one read in all.
	for (int i = 0; i < 5; i++) {
		bio_vec w = seg(pg, 4096);
		ASSERT_EQ(bvec_to_file_f_op(KFC_WRITE, f, &ub, &w, 8192 + i * 4096), 4096);
	}
	bio_vec r = seg(zero_page(), 4096);
	ASSERT_EQ(bvec_to_file_f_op(KFC_READ, f, &ub, &r, 40960), 4096);
	ASSERT_EQ(s->calls.size(), 3u);
	EXPECT_EQ(s->calls[0].off, 8192);
	EXPECT_EQ(s->calls[1].off, 8192 + kBuf);
	EXPECT_EQ(s->calls[2].off, 40960);
	EXPECT_EQ(f->f_pos, 777);
	EXPECT_EQ(s->inner->f_pos, 777);
}

// The normal setting: the calls come from a thread of the lending process.
struct lent_job {
	// The pointers are borrowed from the test, which keeps everything alive until it has joined
	// the thread.
	struct file *f;
	user_buffer *ub;
	struct page *in[8];
	struct page *out;
	ssize_t results[9];
};

void lent_thread(void *arg)
{
	lent_job *j = (lent_job *)arg;
	for (int i = 0; i < 8; i++) {
		bio_vec w = {j->in[i], 4096, 0};
		j->results[i] = bvec_to_file_f_op(KFC_WRITE, j->f, j->ub, &w, 65536 + i * 4096);
	}
	bio_vec r = {j->out, 4096, 0};
	// The second full flush left a clean window over 81920 to 98304. This read starts at 86016, so
	// it needs no file call.
	j->results[8] = bvec_to_file_f_op(KFC_READ, j->f, j->ub, &r, 65536 + 5 * 4096);
}

TEST_F(KfcTest, LentThreadOfTheAgentProcess)
{
	spy_file *s;
	struct file *f = open_spy("lent", &s);
	ASSERT_NE(f, nullptr);
	user_buffer ub = new_ub(kBuf);
	lent_job j = {};
	j.f = f;
	j.ub = &ub;
	file_model m;
	for (int i = 0; i < 8; i++) {
		j.in[i] = new_page(i + 20, 65536 + i * 4096);
		m.put(65536 + i * 4096, (u8 *)page_address(j.in[i]), 4096);
	}
	j.out = zero_page();
	// The thread belongs to the process that owns the staging buffer, as the copies to and from
	// user memory need that process.
	struct plat_thread *t = plat_thread_start(proc_, lent_thread, &j, "trn_io/1/1");
	ASSERT_NE(t, nullptr);
	// The results are looked at only after the join, when the thread can no longer write them.
	plat_thread_join(t);
	for (int i = 0; i < 9; i++)
		EXPECT_EQ(j.results[i], 4096) << i;
	// Eight pages are two full buffers, so there are two writes and nothing is left staged.
	ASSERT_EQ(s->calls.size(), 2u);
	EXPECT_EQ(s->calls[0].off, 65536);
	EXPECT_EQ(s->calls[1].off, 65536 + kBuf);
	EXPECT_EQ(memcmp(page_address(j.out), m.b.data() + 65536 + 5 * 4096, 4096), 0);
	EXPECT_EQ(file_bytes("lent"), m.b);
}

TEST_F(KfcTest, KernelCloseFileDropsTheReference)
{
	kernel_close_file(nullptr);
	EXPECT_EQ(klog_count(), 0);

	long files = plat_live_files();
	std::string p = path("close");
	struct file *f = plat_open_path(p.c_str(), O_RDWR | O_CREAT, 0644);
	ASSERT_FALSE(IS_ERR_OR_NULL(f));
	EXPECT_EQ(plat_live_files(), files + 1);
	// With a second reference the first close just lowers the count to 1 and the file stays alive;
	// the second close releases it.
	get_file(f);
	kernel_close_file(f);
	EXPECT_EQ(atomic64_read(&f->f_count), 1);
	EXPECT_EQ(plat_live_files(), files + 1);
	kernel_close_file(f);
	EXPECT_EQ(plat_live_files(), files);
	EXPECT_EQ(klog_count(), 0) << klog_dump();

	// A file without a directory entry is not released.
	struct file *nd = plat_open_path(p.c_str(), O_RDWR, 0);
	ASSERT_FALSE(IS_ERR_OR_NULL(nd));
	// Kept so that it can be put back below: without its dentry the file is refused and keeps its
	// reference, and the final close would not release it either.
	struct dentry *d = nd->f_dentry;
	nd->f_dentry = nullptr;
	kernel_close_file(nd);
	EXPECT_EQ(klog_find("trn: ERROR: File had no dentry!\n", LOGLEVEL_ERR), 1);
	EXPECT_EQ(atomic64_read(&nd->f_count), 1);
	EXPECT_EQ(plat_live_files(), files + 1);
	nd->f_dentry = d;
	kernel_close_file(nd);
	EXPECT_EQ(plat_live_files(), files);
}

} // namespace
