// The pieces of an mServer answer the agent reads, each found exactly as the leftmost match of
// a regular expression would find it (case-sensitive; [^x] also matches line breaks; \d is an
// ASCII digit), but by linear scanning: answers of tens of MB must not take seconds or blow the
// stack, as a backtracking engine would. Each function returns the first capture group.
#pragma once

#include <optional>
#include <string_view>

namespace torvak {

class ResponseText;

// <rsp:responsePackItem[^>]*state="error"[^>]*note="([^"]*)"
std::optional<std::string_view> findItemErrorNoteAfterState(const ResponseText& text);
// <rsp:responsePackItem[^>]*note="([^"]*)"[^>]*state="error"
std::optional<std::string_view> findItemErrorNoteBeforeState(const ResponseText& text);
// <rsp:responsePack[^>]*state="([^"]+)"
std::optional<std::string_view> findPackState(const ResponseText& text);
// imported="(\d+)"
std::optional<std::string_view> findImportedCount(std::string_view text);
// <rdc:number>([^<]+)</rdc:number>
std::optional<std::string_view> findDocumentNumber(std::string_view text);
// <rdc:id>(\d+)</rdc:id>
std::optional<std::string_view> findRecordId(std::string_view text);
// <rdc:note>([^<]+)</rdc:note>
std::optional<std::string_view> findImportNote(std::string_view text);

// The note attribute of the pack's own start tag (<rsp:responsePack ...>, not an item's), read
// as XML attributes are; absent when the tag or the attribute is missing.
std::optional<std::string_view> findPackNoteAttribute(std::string_view text);

}  // namespace torvak
