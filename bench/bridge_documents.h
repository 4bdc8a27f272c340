// Large documents for the bridge benchmark, built the same way on every run.
#pragma once

#include <cstddef>
#include <string>

namespace torvak::bench {

// An invoice import (dataPack) in UTF-8 of at least `size` bytes: Czech item texts, partners and
// notes inside mostly ASCII markup, declared as encoding="UTF-8".
std::string czechInvoiceDocument(std::size_t size);

// An mServer import answer of at least `size` bytes, as decoded text: a response pack in state
// ok whose items are modelled on real answers (ids and numbers, now and then import details in
// Czech). With `errorAtEnd`, the pack is in error and only its last item carries the note.
std::string responsePack(std::size_t size, bool errorAtEnd);

}  // namespace torvak::bench
