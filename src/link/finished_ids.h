// The ids of requests the journal no longer keeps whole: for each, what became of it (its
// outcome, the document number, the day it ended), so that a document the service sends again
// months later is still never imported twice. Up to 100,000 of them per unit, so each is small:
// a 128-bit hash of the id in a 48-byte record, in arrival order, found through an
// open-addressing table of 4-byte slots; under 64 bytes per id in all, the table and the
// deque's map included (memoryBytes() counts every allocation). The oldest go first when the limit
// is reached, never by age: a clock set wrong must not forget one.
//
// Not thread-safe: the journal guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvak {

using IdHash = std::array<uint64_t, 2>;

// The first 128 bits of the id's SHA-1.
IdHash hashId(std::string_view requestId);
std::string hashText(const IdHash& hash);                   // 32 lowercase hex digits
std::optional<IdHash> hashFromText(std::string_view text);  // nullopt unless 32 hex digits

enum class Outcome : uint8_t { Success, Failure, Unknown };

struct FinishedId {
  Outcome outcome = Outcome::Unknown;
  int64_t finishedAt = 0;        // ms since the Unix epoch, to the second
  std::string documentNumber{};  // empty when none, or longer than kMaxDocumentNumber
};

namespace detail {

// Counts the bytes its containers take, so that the figure is measured, not guessed.
template <typename T>
struct CountingAllocator {
  using value_type = T;
  std::size_t* counter;
  explicit CountingAllocator(std::size_t* c) : counter(c) {}
  template <typename U>
  CountingAllocator(const CountingAllocator<U>& other) : counter(other.counter) {}  // NOLINT
  T* allocate(std::size_t n) {
    *counter += n * sizeof(T);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    *counter -= n * sizeof(T);
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const CountingAllocator<U>& other) const {
    return counter == other.counter;
  }
};

}  // namespace detail

class FinishedIds {
 public:
  // POHODA's numbers are far shorter; a longer one is left out of the answer, which still says
  // the document was imported.
  static constexpr std::size_t kMaxDocumentNumber = 26;

  explicit FinishedIds(std::size_t limit);
  FinishedIds(const FinishedIds&) = delete;
  FinishedIds& operator=(const FinishedIds&) = delete;

  // Adds the id at the newest end, dropping the oldest beyond the limit; one already known
  // keeps its record.
  void add(const IdHash& hash, const FinishedId& finished);
  std::optional<FinishedId> find(const IdHash& hash) const;
  void clear();
  // Oldest first.
  template <typename Visit>
  void forEach(Visit visit) const {
    for (const Record& record : records_) visit(record.hash, unpack(record));
  }

  std::size_t size() const { return records_.size(); }
  // Every byte this object and its containers hold.
  std::size_t memoryBytes() const { return sizeof(*this) + allocated_; }

  struct Record {
    IdHash hash;
    uint32_t finishedSeconds;  // since the Unix epoch: until 2106
    uint8_t outcome;
    uint8_t numberLength;
    char number[kMaxDocumentNumber];
  };
  static_assert(sizeof(Record) == 48);

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;

  static FinishedId unpack(const Record& record);
  std::size_t homeOf(const IdHash& hash) const { return hash[0] & (slots_.size() - 1); }
  // The slot holding `hash`, or the empty slot where it would go.
  std::size_t slotOf(const IdHash& hash) const;
  const Record& recordAt(uint32_t sequence) const { return records_[sequence - front_]; }
  void dropOldest();
  void rebuild(std::size_t slotCount);

  const std::size_t limit_;
  std::size_t allocated_ = 0;
  // Records in arrival order; the one at index i has sequence front_ + i.
  std::deque<Record, detail::CountingAllocator<Record>> records_;
  // Sequences, by linear probing on the hash; kEmpty where none.
  std::vector<uint32_t, detail::CountingAllocator<uint32_t>> slots_;
  uint32_t front_ = 0;
};

}  // namespace torvak
