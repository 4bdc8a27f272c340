// The pieces of an mServer answer the agent reads, each found exactly as the leftmost match of
// a regular expression would find it (case-sensitive; [^x] also matches line breaks; \d is an
// ASCII digit), but by linear scanning that keeps no index of the answer: answers of tens of MB
// must neither take seconds nor blow the stack, as a backtracking engine would, nor cost memory
// beyond their own size. Each function returns the first capture group.
#pragma once

#include <optional>
#include <string_view>

namespace torvak {

// <rsp:responsePackItem[^>]*state="error"[^>]*note="([^"]*)"
std::optional<std::string_view> findItemErrorNoteAfterState(std::string_view text);
// <rsp:responsePackItem[^>]*note="([^"]*)"[^>]*state="error"
std::optional<std::string_view> findItemErrorNoteBeforeState(std::string_view text);
// <rsp:responsePack[^>]*state="([^"]+)"
std::optional<std::string_view> findPackState(std::string_view text);
// imported="(\d+)"
std::optional<std::string_view> findImportedCount(std::string_view text);
// <rdc:number>([^<]+)</rdc:number>
std::optional<std::string_view> findDocumentNumber(std::string_view text);
// <rdc:id>(\d+)</rdc:id>
std::optional<std::string_view> findRecordId(std::string_view text);
// <rdc:note>([^<]+)</rdc:note>
std::optional<std::string_view> findImportNote(std::string_view text);

// Read as XML attributes are (either quotes, blanks around '=', '>' inside a value):

// The note attribute of the pack's own start tag (<rsp:responsePack ...>, not an item's);
// absent when the tag or the attribute is missing.
std::optional<std::string_view> findPackNoteAttribute(std::string_view text);

// The first item whose start tag says state="error" (in any letter case), with or without a
// note: a pack may be "ok" while one of its items is not.
struct ItemInError {
  std::optional<std::string_view> note;  // its note attribute
  std::string_view content;              // what the item holds, up to its end tag
};
std::optional<ItemInError> findItemInError(std::string_view text);

}  // namespace torvak
