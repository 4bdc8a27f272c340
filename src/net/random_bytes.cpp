#include "net/random_bytes.h"

#include <exception>
#include <optional>
#include <random>
#include <string>

#include "common/mutex.h"

namespace torvak {

namespace {

Mutex randomMutex;
std::optional<std::random_device> device GUARDED_BY(randomMutex);  // made on first use

}  // namespace

// std::random_device may throw where no source exists; nothing may leave this module as an
// exception, so it becomes an error here.
Status randomBytes(std::span<unsigned char> out) {
  MutexLock lock(randomMutex);
  try {
    if (!device) device.emplace();
    for (std::size_t i = 0; i < out.size(); i += 4) {
      std::random_device::result_type word = (*device)();
      for (std::size_t k = 0; k < 4 && i + k < out.size(); ++k) {
        out[i + k] = static_cast<unsigned char>(word >> (8 * k));
      }
    }
  } catch (const std::exception& failure) {
    return Error{ErrorKind::Other, std::string("random source: ") + failure.what()};
  }
  return {};
}

}  // namespace torvak
