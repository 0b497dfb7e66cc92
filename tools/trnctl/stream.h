// The change-record stream of a running trnd: DIR/consumer, held open for
// the life of the object (the claim's registration ends when it closes).
#pragma once

#include <string>

#include "agent/record_stream.h"

namespace trnctl
{

class daemon_stream : public trn::record_stream
{
      public:
	daemon_stream() = default;
	~daemon_stream() override;
	daemon_stream(const daemon_stream &) = delete;
	daemon_stream &operator=(const daemon_stream &) = delete;
	// Opens DIR/consumer; false with *err.
	bool open(std::string *err);
	bool read(trn::stream_state *st, std::string *err) override;
	bool claim(const std::string &id, std::string *err) override;

      private:
	int fd_ = -1;
};

} // namespace trnctl
