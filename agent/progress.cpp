// Progress of a long read.
#include "agent/progress.h"

#include <unistd.h>

namespace trn
{

std::string human_bytes(double bytes)
{
	static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
	int u = 0;
	// The limit on u keeps it inside the table, so larger values stay in TiB. 1536 becomes 1.5
	// KiB.
	while (bytes >= 1024 && u < 4) {
		bytes /= 1024;
		u++;
	}
	char buf[32];
	snprintf(buf, sizeof(buf), u ? "%.1f %s" : "%.0f %s", bytes, units[u]);
	return buf;
}

progress::progress(FILE *out, progress_style style, std::string label, uint64_t total,
		   std::chrono::milliseconds interval)
    : out_(out), style_(style), label_(std::move(label)), total_(total), interval_(interval)
{
	// Must precede the terminal test, which needs a real stream.
	if (!out_)
		style_ = progress_style::none;
	if (style_ == progress_style::automatic)
		style_ = isatty(fileno(out_)) ? progress_style::bar : progress_style::lines;
	// Setting both times alike holds the first report back until a full interval has passed.
	start_ = last_ = std::chrono::steady_clock::now();
}

void progress::update(uint64_t done)
{
	// Stored even when nothing is printed, so that finish() shows the latest count.
	done_ = done;
	if (style_ == progress_style::none)
		return;
	auto now = std::chrono::steady_clock::now();
	auto every = style_ == progress_style::bar ? std::chrono::milliseconds(100) : interval_;
	if (now - last_ < every)
		return;
	last_ = now;
	print(false);
}

void progress::finish()
{
	if (finished_)
		return;
	finished_ = true;
	if (style_ != progress_style::none)
		print(true);
}

void progress::print(bool final)
{
	double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
	double rate = secs > 0 ? done_ / secs : 0;
	// An empty total counts as complete, which also avoids dividing by zero.
	double pct = total_ ? 100.0 * done_ / total_ : 100.0;
	std::string left = "--";
	// The comparison keeps the unsigned subtraction from wrapping. With 300 of 1000 bytes done in
	// 3 seconds, the rate is 100 and 7s are left.
	if (rate > 0 && total_ > done_) {
		char b[32];
		snprintf(b, sizeof(b), "%.0fs", (total_ - done_) / rate);
		left = b;
	} else if (total_ <= done_) {
		left = "0s";
	}
	if (style_ == progress_style::bar) {
		const int width = 30;
		int fill = (int)(pct / 100.0 * width);
		std::string bar(fill, '#');
		bar.append(width - fill, '.');
		// The carriage return redraws the bar over the previous one; only the final print ends the
		// line.
		fprintf(out_, "\r%s [%s] %5.1f%% %s / %s  %s/s  left %s ", label_.c_str(), bar.c_str(), pct,
			human_bytes(done_).c_str(), human_bytes(total_).c_str(), human_bytes(rate).c_str(),
			left.c_str());
		if (final)
			fputc('\n', out_);
	} else {
		fprintf(out_, "%s: %5.1f%% %s of %s, %s/s, %s left\n", label_.c_str(), pct,
			human_bytes(done_).c_str(), human_bytes(total_).c_str(), human_bytes(rate).c_str(),
			left.c_str());
	}
	fflush(out_);
}

} // namespace trn
