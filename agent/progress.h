// Progress of a long read: a bar with bytes, rate and time left when the
// output is a terminal, plain periodic lines otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace trn
{

enum class progress_style { none, automatic, bar, lines };

class progress
{
      public:
	// Reports on out (usually stderr). automatic: a bar when out is a
	// terminal, else lines. Lines come at most once per interval.
	progress(FILE *out, progress_style style, std::string label, uint64_t total,
		 std::chrono::milliseconds interval = std::chrono::milliseconds(1000));
	// Counts done bytes so far; prints when it is time to.
	void update(uint64_t done);
	// Prints the final state (once).
	void finish();

      private:
	void print(bool final);

	FILE *out_;
	progress_style style_;
	std::string label_;
	uint64_t total_, done_ = 0;
	std::chrono::milliseconds interval_;
	std::chrono::steady_clock::time_point start_, last_;
	bool finished_ = false;
};

// "12.5 MiB", "3.0 GiB".
std::string human_bytes(double bytes);

} // namespace trn
