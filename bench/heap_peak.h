// The bench's own operator new and delete keep count of the bytes the program holds on the heap,
// so that a piece of work can be measured by the most it held at once beyond what was there.
#pragma once

#include <cstddef>

namespace torvak::bench {

// Starts a measurement: the peak is set back to what is held now.
void resetHeapPeak();
// The most held at once since resetHeapPeak, less what was held then.
std::size_t heapPeakGrowth();

}  // namespace torvak::bench
