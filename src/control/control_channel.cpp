/*
 * Builds the caller's name for the log; process id 0 reads "neznámý proces", and an empty user
 * adds no parentheses.
 */
#include "control/control_channel.h"

namespace torvak {

std::string callerText(const CallerIdentity& caller) {
  std::string text = caller.processId != 0 ? "proces " + std::to_string(caller.processId)
                                           : std::string("neznámý proces");
  if (!caller.user.empty()) text += " (" + caller.user + ")";
  return text;
}

}  // namespace torvak
