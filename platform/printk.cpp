// The kernel log: a ring of the newest KLOG_CAPACITY records.
//
// One short host mutex guards the ring; nothing under it blocks, so printk
// may be called under spin locks and from completion context.

#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include "platform/printk.h"

namespace {

struct klog_entry {
	int level;
	u64 seq;
	std::string text;
};

struct klog_ring {
	std::mutex lock;
	std::deque<klog_entry> records;  // oldest first
	u64 last_seq = 0;
	void (*sink)(int level, const char *text, size_t len) = nullptr;
};

klog_ring &ring()
{
	// Never destroyed: threads and static destructors may still log at exit.
	static klog_ring *r = new klog_ring;
	return *r;
}

bool mirror_to_stderr()
{
	static const bool on = [] {
		const char *v = getenv("TRN_KLOG_STDERR");
		return v && v[0] && strcmp(v, "0") != 0;
	}();
	return on;
}

} // namespace

int vprintk(const char *fmt, va_list args)
{
	// Room for the level prefix and the longest kept text.
	char buf[sizeof(((klog_record *)nullptr)->text) + 8];
	int level = KERN_DEFAULT_LOGLEVEL;

	vsnprintf(buf, sizeof(buf), fmt, args);
	const char *text = buf;
	if (text[0] == KERN_SOH[0] && text[1] >= '0' && text[1] <= '7') {
		level = text[1] - '0';
		text += 2;
	}
	size_t len = strnlen(text, sizeof(((klog_record *)nullptr)->text) - 1);

	klog_ring &r = ring();
	{
		std::lock_guard<std::mutex> g(r.lock);
		if (r.records.size() >= KLOG_CAPACITY)
			r.records.pop_front();
		r.records.push_back(klog_entry{level, ++r.last_seq, std::string(text, len)});
		if (r.sink)
			r.sink(level, text, len);
		if (mirror_to_stderr())
			fprintf(stderr, "<%d>%.*s%s", level, (int)len, text,
				len && text[len - 1] == '\n' ? "" : "\n");
	}
	return (int)len;
}

int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vprintk(fmt, args);
	va_end(args);
	return n;
}

void klog_set_sink(void (*sink)(int level, const char *text, size_t len))
{
	klog_ring &r = ring();
	std::lock_guard<std::mutex> g(r.lock);
	r.sink = sink;
}

long klog_count(void)
{
	klog_ring &r = ring();
	std::lock_guard<std::mutex> g(r.lock);
	return (long)r.records.size();
}

bool klog_get(long i, struct klog_record *out)
{
	klog_ring &r = ring();
	std::lock_guard<std::mutex> g(r.lock);
	if (i < 0 || i >= (long)r.records.size())
		return false;
	const klog_entry &e = r.records[i];
	out->level = e.level;
	out->seq = e.seq;
	size_t n = std::min(e.text.size(), sizeof(out->text) - 1);
	memcpy(out->text, e.text.data(), n);
	out->text[n] = '\0';
	return true;
}

long klog_find(const char *needle, int level)
{
	klog_ring &r = ring();
	std::lock_guard<std::mutex> g(r.lock);
	long n = 0;
	for (const klog_entry &e : r.records)
		if ((level < 0 || e.level == level) && e.text.find(needle) != std::string::npos)
			n++;
	return n;
}

void klog_clear(void)
{
	klog_ring &r = ring();
	std::lock_guard<std::mutex> g(r.lock);
	r.records.clear();
}

u64 klog_last_seq(void)
{
	klog_ring &r = ring();
	std::lock_guard<std::mutex> g(r.lock);
	return r.last_seq;
}
