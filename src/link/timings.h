// Every time limit of the link to the service, in one record so that tests can shrink them.
#pragma once

#include <chrono>

#include "common/deadline.h"

namespace torvak {

struct LinkTimings {
  Clock::duration handshake = std::chrono::seconds(30);  // resolve, connect, TLS, upgrade
  Clock::duration auth = std::chrono::seconds(30);       // "auth" sent until the answer is read
  Clock::duration read = std::chrono::seconds(35);       // per data message once authenticated
  Clock::duration ping = std::chrono::seconds(25);       // between WebSocket ping frames
  Clock::duration write = std::chrono::seconds(10);      // per message or ping frame written
  Clock::duration backoffFirst = std::chrono::seconds(1);
  Clock::duration backoffLimit = std::chrono::seconds(60);
  // After the machine resumes or its network changes, a connected unit writes a ping frame;
  // a link that brings nothing back within this is left for a new one.
  Clock::duration linkCheck = std::chrono::seconds(5);
  // How long a result that could not be written waits for the unit's next authenticated
  // connection before it is given up.
  Clock::duration resultHold = std::chrono::minutes(10);
  // At quit, how long imports already at the mServer get to finish and deliver their results.
  Clock::duration quitImports = std::chrono::seconds(15);
};

// The wait after `current`: doubled, at most the limit.
inline Clock::duration nextBackoff(Clock::duration current, const LinkTimings& timings) {
  Clock::duration doubled = current * 2;
  return doubled > timings.backoffLimit ? timings.backoffLimit : doubled;
}

}  // namespace torvak
