// Unicode-aware text helpers. Inputs are UTF-8; invalid bytes count as one character each and are
// never split. A non-breaking space pasted from a word processor is white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavi::text {

// Decodes one code point at the start of `s` (which must not be empty). Invalid or truncated
// sequences decode as U+FFFD with a length of 1.
char32_t DecodeRune(std::string_view s, size_t& len);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);

// Unicode White_Space (tab, line feed, space, NBSP, the en/em spaces, ideographic space, ...).
bool IsSpace(char32_t r);

// Whether `s` holds a control character (C0 including tab and line breaks, DEL, C1) or a
// character that steers the direction of text (the embeddings and overrides U+202A-U+202E, the
// isolates U+2066-U+2069, the marks U+200E, U+200F and U+061C). A one-line name must hold none:
// a control character breaks the lists, cards and sheets it is printed on, and a direction
// override makes a name read differently from what is stored.
bool HasControlOrBidi(std::string_view s);

std::string_view TrimSpace(std::string_view s);
// The words of `s`, split at runs of white space.
std::vector<std::string_view> Fields(std::string_view s);
// Trims and collapses every inner run of white space to one space.
std::string CollapseSpace(std::string_view s);
// Number of code points.
size_t RuneCount(std::string_view s);
// The first `n` code points of `s` (all of it when shorter); never cuts a sequence.
std::string_view CutRunes(std::string_view s, size_t n);

// Case mapping of Latin, Greek and Cyrillic letters; other characters stay as they are.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Case-insensitive equality under the same mapping.
bool EqualFold(std::string_view a, std::string_view b);

// Splits at every occurrence of `sep` (an empty `s` gives one empty part).
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// A double-quoted text with backslash escapes, as "%q" prints it: "Ruang \"A\"".
std::string Quote(std::string_view s);

// Parses a whole text as a decimal integer (optional sign); false on anything else or overflow.
bool ParseInt(std::string_view s, long long& out);

}  // namespace tavi::text
