/*
 * Holds the process-wide choice of file place in one atomic, User until setFilePlace changes it.
 */
#include "settings/agent_files.h"

#include <atomic>

namespace torvak {

namespace {

std::atomic<FilePlace> chosenPlace{FilePlace::User};

}  // namespace

void setFilePlace(FilePlace place) {
  chosenPlace.store(place);
}

FilePlace filePlace() {
  return chosenPlace.load();
}

}  // namespace torvak
