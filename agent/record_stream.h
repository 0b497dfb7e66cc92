// The change-record stream as one consumer among possibly several: the
// host's identity and a generation that grows whenever records went to
// anybody else than the claimant, so a history of the records kept across
// processes knows when it has a gap.
#pragma once

#include <cstdint>
#include <string>

namespace trn
{

struct stream_state {
	std::string instance; // the host's identity: new whenever the driver's queue may have been lost
	uint64_t gen = 0;     // grows whenever the stream passes to another holder
	std::string holder;   // the current holder's id ("pid:N" for a process that took records unclaimed)
};

class record_stream
{
      public:
	virtual ~record_stream() = default;
	// The stream's state now; false with *err.
	virtual bool read(stream_state *st, std::string *err) = 0;
	// Claims the stream for id (1-128 of [A-Za-z0-9._:-]) for this process
	// until the object is destroyed: records this process fetches then
	// leave the generation as it is. False with *err.
	virtual bool claim(const std::string &id, std::string *err) = 0;
};

} // namespace trn
