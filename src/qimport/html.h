// The little HTML the importers meet: question texts exported as HTML. Only real tags count as
// tags ("<" followed by a letter, "/" and a letter, or "!"), so "x < 3 dan y > 2" stays text;
// attribute values are read whole, quotes respected, so a ">" inside a quoted value does not end
// the tag, and "data-src" is a different attribute from "src".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavi::qimport::html {

struct Tag {
  std::string name;  // lower-cased
  bool closing = false;
  std::string_view attrs;  // the raw text between the name and ">"
};

// When a real tag starts at s[i] (which is '<'), fills `tag` and returns the position after its
// ">"; else returns npos. A comment or declaration ("<!…>") gives the name "!".
size_t TagAt(std::string_view s, size_t i, Tag& tag);

// The value of attribute `name` (lower-case) in a tag's raw attribute text, entity-decoded;
// false when the tag has no such attribute.
bool Attr(std::string_view attrs, std::string_view name, std::string& value);

// Decodes character references: the common named ones, decimal and hexadecimal. A numeric
// reference to U+0000, a surrogate or beyond U+10FFFF becomes U+FFFD; an unknown name stays.
std::string DecodeEntities(std::string_view s);

// Removes every real tag (and comments), leaving the text between them.
std::string StripTags(std::string_view s);

// Percent-decoding of a URL path ("%20" → " "); a malformed escape stays as written.
std::string UrlDecode(std::string_view s);

}  // namespace tavi::qimport::html
