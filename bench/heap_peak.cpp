/*
 * Replaces the program's plain operator new and delete to keep a running count of held bytes and
 * its highest value. A measurement calls resetHeapPeak, does its work, then reads heapPeakGrowth;
 * the counters are shared by all threads, so their allocations count too.
 */
#include "heap_peak.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace torvak::bench {
namespace {

std::atomic<std::size_t> held{0};
std::atomic<std::size_t> peak{0};
std::atomic<std::size_t> heldAtReset{0};

void* allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  // Counts the block's usable size, which may exceed the request, because release can ask for that
  // same figure again without storing it.
  std::size_t now = held.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
  // A failed exchange reloads `seen`, so the loop ends once this value is stored or another thread
  // has stored one at least as high.
  for (std::size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
  }
  return block;
}

void release(void* block) {
  if (block == nullptr) return;
  held.fetch_sub(malloc_usable_size(block));
  std::free(block);
}

}  // namespace

void resetHeapPeak() {
  heldAtReset = held.load();
  peak = heldAtReset.load();
}

std::size_t heapPeakGrowth() {
  return peak.load() - heldAtReset.load();
}

}  // namespace torvak::bench

// Only the plain forms: the aligned ones keep their own allocation, which nothing here uses.
void* operator new(std::size_t size) {
  return torvak::bench::allocate(size);
}
void* operator new[](std::size_t size) {
  return torvak::bench::allocate(size);
}
void operator delete(void* block) noexcept {
  torvak::bench::release(block);
}
void operator delete[](void* block) noexcept {
  torvak::bench::release(block);
}
void operator delete(void* block, std::size_t) noexcept {
  torvak::bench::release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  torvak::bench::release(block);
}
