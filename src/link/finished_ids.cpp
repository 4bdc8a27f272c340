/*
 * Remembers a bounded number of finished requests by hash and forgets them in arrival order. A
 * lookup goes from hash to slot, from slot to sequence number, and from there to the record at
 * that number minus front_. Because slots hold sequences rather than deque indexes, dropping the
 * front record leaves the other slots' values valid. The deque, the table and front_ must change
 * together, and the table needs an empty slot, or a probe for an unknown hash would never end.
 */
#include "link/finished_ids.h"

#include <algorithm>
#include <cstring>

#include "net/sha1.h"

namespace torvak {

IdHash hashId(std::string_view requestId) {
  Sha1Digest digest = sha1(requestId);
  IdHash hash{};
  // Big-endian: digest byte 0 ends up as the top byte of hash[0], so hashText prints the bytes in
  // digest order.
  for (std::size_t i = 0; i < 16; ++i) hash[i / 8] = (hash[i / 8] << 8) | digest[i];
  return hash;
}

std::string hashText(const IdHash& hash) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (uint64_t half : hash) {
    for (int shift = 60; shift >= 0; shift -= 4) text.push_back(kHex[(half >> shift) & 0xf]);
  }
  return text;
}

std::optional<IdHash> hashFromText(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  IdHash hash{};
  for (std::size_t i = 0; i < 32; ++i) {
    char c = text[i];
    // Uppercase digits are refused, as hashText never writes them.
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    hash[i / 16] = (hash[i / 16] << 4) | static_cast<uint64_t>(digit);
  }
  return hash;
}

FinishedIds::FinishedIds(std::size_t limit)
    : limit_(std::max<std::size_t>(limit, 1)),
      records_(detail::CountingAllocator<Record>(&allocated_)),
      slots_(detail::CountingAllocator<uint32_t>(&allocated_)) {
  // The size must stay a power of two for the masks; the fifteenth id (15 * 8 > 16 * 7) doubles it
  // to 32.
  slots_.assign(16, kEmpty);
}

FinishedId FinishedIds::unpack(const Record& record) {
  return FinishedId{.outcome = static_cast<Outcome>(record.outcome),
                    .finishedAt = static_cast<int64_t>(record.finishedSeconds) * 1000,
                    .documentNumber = std::string(record.number, record.numberLength)};
}

std::size_t FinishedIds::slotOf(const IdHash& hash) const {
  std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = homeOf(hash);; slot = (slot + 1) & mask) {
    if (slots_[slot] == kEmpty || recordAt(slots_[slot]).hash == hash) return slot;
  }
}

std::optional<FinishedId> FinishedIds::find(const IdHash& hash) const {
  uint32_t sequence = slots_[slotOf(hash)];
  if (sequence == kEmpty) return std::nullopt;
  return unpack(recordAt(sequence));
}

void FinishedIds::clear() {
  records_.clear();
  front_ = 0;
  slots_.assign(16, kEmpty);
  slots_.shrink_to_fit();
}

void FinishedIds::add(const IdHash& hash, const FinishedId& finished) {
  // Comes before the eviction, so a repeated id at the limit costs no old record.
  if (slots_[slotOf(hash)] != kEmpty) return;
  if (records_.size() >= limit_) dropOldest();
  // At most seven eighths full, so that probes stay short; 100,000 ids fit 131,072 slots.
  if ((records_.size() + 1) * 8 > slots_.size() * 7) rebuild(slots_.size() * 2);
  // A sequence equal to kEmpty would make its slot look free.
  if (static_cast<uint32_t>(front_ + records_.size()) == kEmpty) {
    front_ = 0;  // after four billion ids: number them afresh
    rebuild(slots_.size());
  }
  Record record{};
  record.hash = hash;
  record.finishedSeconds =
      static_cast<uint32_t>(std::clamp<int64_t>(finished.finishedAt / 1000, 0, UINT32_MAX));
  record.outcome = static_cast<uint8_t>(finished.outcome);
  if (finished.documentNumber.size() <= kMaxDocumentNumber) {
    record.numberLength = static_cast<uint8_t>(finished.documentNumber.size());
    std::memcpy(record.number, finished.documentNumber.data(), finished.documentNumber.size());
  }
  uint32_t sequence = front_ + static_cast<uint32_t>(records_.size());
  records_.push_back(record);
  // Probed afresh, since dropping or rebuilding may have moved the free slot.
  slots_[slotOf(hash)] = sequence;
}

// Linear probing's deletion: the entries after the freed slot that would no longer be found
// move back into it.
void FinishedIds::dropOldest() {
  std::size_t mask = slots_.size() - 1;
  std::size_t hole = slotOf(records_.front().hash);
  for (std::size_t next = (hole + 1) & mask; slots_[next] != kEmpty; next = (next + 1) & mask) {
    std::size_t home = homeOf(recordAt(slots_[next]).hash);
    // Movable unless its home lies cyclically in (hole, next].
    bool movable = hole <= next ? (home <= hole || home > next) : (home <= hole && home > next);
    // With hole 3 and next 5, an entry whose home is 4 stays, while one with home 3 moves, as its
    // probe would stop at the hole.
    if (movable) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = kEmpty;
  // Only now, because the probes above still read records through the old front_.
  records_.pop_front();
  ++front_;
}

void FinishedIds::rebuild(std::size_t slotCount) {
  slots_.assign(slotCount, kEmpty);
  slots_.shrink_to_fit();
  // Numbering restarts from front_, so a caller that changes front_ must do so first.
  uint32_t sequence = front_;
  for (const Record& record : records_) slots_[slotOf(record.hash)] = sequence++;
}

}  // namespace torvak
