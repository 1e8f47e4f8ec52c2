/*
 * Recognises the small part of HTML that question texts use, without building a tree and without
 * keeping any state between calls. TagAt reads one tag at a '<' and returns its lower-cased name,
 * whether it is a closing tag, and its raw attribute text. Attr reads one attribute out of that
 * raw text and decodes its value with DecodeEntities. StripTags and the converters loop over a
 * text and hand each '<' to TagAt; when TagAt returns npos, the '<' is kept as text and the scan
 * moves on.
 */
#include "qimport/html.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace tavi::qimport::html {
namespace {

// These tests are ASCII only: no byte of a UTF-8 multi-byte sequence is a letter or a name
// character, and lower changes only A–Z, so UTF-8 text passes through lower unchanged.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(char c) { return isAlpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One named reference: the name between '&' and ';', and the code point it stands for.
struct Named {
  std::string_view name;
  char32_t rune;
};

// The references a word processor or a learning system writes into question texts: markup
// characters, Latin-1 letters and signs, Greek letters and the usual mathematics.
constexpr auto namedEntities = std::to_array<Named>({
    {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0},
    {"iexcl", 0xA1}, {"cent", 0xA2}, {"pound", 0xA3}, {"curren", 0xA4}, {"yen", 0xA5}, {"brvbar", 0xA6},
    {"sect", 0xA7}, {"uml", 0xA8}, {"copy", 0xA9}, {"ordf", 0xAA}, {"laquo", 0xAB}, {"not", 0xAC},
    {"shy", 0xAD}, {"reg", 0xAE}, {"macr", 0xAF}, {"deg", 0xB0}, {"plusmn", 0xB1}, {"sup2", 0xB2},
    {"sup3", 0xB3}, {"acute", 0xB4}, {"micro", 0xB5}, {"para", 0xB6}, {"middot", 0xB7}, {"cedil", 0xB8},
    {"sup1", 0xB9}, {"ordm", 0xBA}, {"raquo", 0xBB}, {"frac14", 0xBC}, {"frac12", 0xBD}, {"frac34", 0xBE},
    {"iquest", 0xBF}, {"Agrave", 0xC0}, {"Aacute", 0xC1}, {"Acirc", 0xC2}, {"Atilde", 0xC3}, {"Auml", 0xC4},
    {"Aring", 0xC5}, {"AElig", 0xC6}, {"Ccedil", 0xC7}, {"Egrave", 0xC8}, {"Eacute", 0xC9}, {"Ecirc", 0xCA},
    {"Euml", 0xCB}, {"Igrave", 0xCC}, {"Iacute", 0xCD}, {"Icirc", 0xCE}, {"Iuml", 0xCF}, {"ETH", 0xD0},
    {"Ntilde", 0xD1}, {"Ograve", 0xD2}, {"Oacute", 0xD3}, {"Ocirc", 0xD4}, {"Otilde", 0xD5}, {"Ouml", 0xD6},
    {"times", 0xD7}, {"Oslash", 0xD8}, {"Ugrave", 0xD9}, {"Uacute", 0xDA}, {"Ucirc", 0xDB}, {"Uuml", 0xDC},
    {"Yacute", 0xDD}, {"THORN", 0xDE}, {"szlig", 0xDF}, {"agrave", 0xE0}, {"aacute", 0xE1}, {"acirc", 0xE2},
    {"atilde", 0xE3}, {"auml", 0xE4}, {"aring", 0xE5}, {"aelig", 0xE6}, {"ccedil", 0xE7}, {"egrave", 0xE8},
    {"eacute", 0xE9}, {"ecirc", 0xEA}, {"euml", 0xEB}, {"igrave", 0xEC}, {"iacute", 0xED}, {"icirc", 0xEE},
    {"iuml", 0xEF}, {"eth", 0xF0}, {"ntilde", 0xF1}, {"ograve", 0xF2}, {"oacute", 0xF3}, {"ocirc", 0xF4},
    {"otilde", 0xF5}, {"ouml", 0xF6}, {"divide", 0xF7}, {"oslash", 0xF8}, {"ugrave", 0xF9}, {"uacute", 0xFA},
    {"ucirc", 0xFB}, {"uuml", 0xFC}, {"yacute", 0xFD}, {"thorn", 0xFE}, {"yuml", 0xFF},
    {"Alpha", 0x391}, {"Beta", 0x392}, {"Gamma", 0x393}, {"Delta", 0x394}, {"Epsilon", 0x395}, {"Zeta", 0x396},
    {"Eta", 0x397}, {"Theta", 0x398}, {"Iota", 0x399}, {"Kappa", 0x39A}, {"Lambda", 0x39B}, {"Mu", 0x39C},
    {"Nu", 0x39D}, {"Xi", 0x39E}, {"Omicron", 0x39F}, {"Pi", 0x3A0}, {"Rho", 0x3A1}, {"Sigma", 0x3A3},
    {"Tau", 0x3A4}, {"Upsilon", 0x3A5}, {"Phi", 0x3A6}, {"Chi", 0x3A7}, {"Psi", 0x3A8}, {"Omega", 0x3A9},
    {"alpha", 0x3B1}, {"beta", 0x3B2}, {"gamma", 0x3B3}, {"delta", 0x3B4}, {"epsilon", 0x3B5}, {"zeta", 0x3B6},
    {"eta", 0x3B7}, {"theta", 0x3B8}, {"iota", 0x3B9}, {"kappa", 0x3BA}, {"lambda", 0x3BB}, {"mu", 0x3BC},
    {"nu", 0x3BD}, {"xi", 0x3BE}, {"omicron", 0x3BF}, {"pi", 0x3C0}, {"rho", 0x3C1}, {"sigmaf", 0x3C2},
    {"sigma", 0x3C3}, {"tau", 0x3C4}, {"upsilon", 0x3C5}, {"phi", 0x3C6}, {"chi", 0x3C7}, {"psi", 0x3C8},
    {"omega", 0x3C9}, {"ensp", 0x2002}, {"emsp", 0x2003}, {"thinsp", 0x2009}, {"zwnj", 0x200C},
    {"zwj", 0x200D}, {"ndash", 0x2013}, {"mdash", 0x2014}, {"lsquo", 0x2018}, {"rsquo", 0x2019},
    {"sbquo", 0x201A}, {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"bdquo", 0x201E}, {"bull", 0x2022},
    {"hellip", 0x2026}, {"permil", 0x2030}, {"prime", 0x2032}, {"Prime", 0x2033}, {"euro", 0x20AC},
    {"trade", 0x2122}, {"larr", 0x2190}, {"uarr", 0x2191}, {"rarr", 0x2192}, {"darr", 0x2193},
    {"harr", 0x2194}, {"lArr", 0x21D0}, {"rArr", 0x21D2}, {"hArr", 0x21D4}, {"forall", 0x2200},
    {"part", 0x2202}, {"exist", 0x2203}, {"empty", 0x2205}, {"nabla", 0x2207}, {"isin", 0x2208},
    {"notin", 0x2209}, {"ni", 0x220B}, {"prod", 0x220F}, {"sum", 0x2211}, {"minus", 0x2212},
    {"lowast", 0x2217}, {"radic", 0x221A}, {"prop", 0x221D}, {"infin", 0x221E}, {"ang", 0x2220},
    {"and", 0x2227}, {"or", 0x2228}, {"cap", 0x2229}, {"cup", 0x222A}, {"int", 0x222B}, {"there4", 0x2234},
    {"sim", 0x223C}, {"cong", 0x2245}, {"asymp", 0x2248}, {"ne", 0x2260}, {"equiv", 0x2261}, {"le", 0x2264},
    {"ge", 0x2265}, {"sub", 0x2282}, {"sup", 0x2283}, {"nsub", 0x2284}, {"sube", 0x2286}, {"supe", 0x2287},
    {"perp", 0x22A5}, {"sdot", 0x22C5},
});

// A linear, case-sensitive search: "Agrave" and "agrave" are different entries, and "AMP" is not
// found, so it stays as written.
bool lookupNamed(std::string_view name, char32_t& r) {
  for (const auto& e : namedEntities) {
    if (e.name == name) {
      r = e.rune;
      return true;
    }
  }
  return false;
}

// A numeric reference that names no character a text may hold is shown as the replacement
// character: a NUL or a lone surrogate would break the stored text and every page showing it.
char32_t safeRune(unsigned long long v) {
  // For example, "&#65;" gives 'A', while "&#0;", "&#xD800;" and the clamped value 0x110000 from
  // DecodeEntities each give U+FFFD.
  if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0xFFFD;
  return static_cast<char32_t>(v);
}

}  // namespace

size_t TagAt(std::string_view s, size_t i, Tag& tag) {
  // There must be at least one character after the '<', so a '<' at the end of the text, or a
  // position past the end, is not a tag.
  if (i + 1 >= s.size() || s[i] != '<') return std::string_view::npos;
  size_t j = i + 1;
  if (s[j] == '!') {
    // The search for "-->" starts after the "<!--", so the dashes of the opener cannot also close
    // it; an unterminated comment swallows the rest of the text.
    if (s.substr(j, 3) == "!--") {
      size_t end = s.find("-->", j + 3);
      // Comments and declarations carry no attributes; callers only see the name "!".
      tag = Tag{"!", false, {}};
      return end == std::string_view::npos ? s.size() : end + 3;
    }
    // A declaration without its ">" runs to the end, as browsers read it; scanning again
    // from every later "<!" would cost the square of the text.
    size_t end = s.find('>', j);
    tag = Tag{"!", false, {}};
    return end == std::string_view::npos ? s.size() : end + 1;
  }
  bool closing = false;
  if (s[j] == '/') {
    closing = true;
    ++j;
  }
  // "< b", "</ b" and "<3" are not tags: a letter must follow '<' or "</" at once.
  if (j >= s.size() || !isAlpha(s[j])) return std::string_view::npos;
  size_t nameStart = j;
  while (j < s.size() && isNameChar(s[j])) ++j;
  // The name must end at a blank, '>', '/' or the end of the text, so "<a.b>" and "<b,c>" are
  // text.
  if (j < s.size() && !isBlank(s[j]) && s[j] != '>' && s[j] != '/') return std::string_view::npos;
  std::string name(s.substr(nameStart, j - nameStart));
  // Lower-casing here lets every caller compare against "b", "img", "li" and so on.
  for (char& c : name) c = lower(c);
  // The attribute text is everything between the name and the '>', including a trailing "/" as in
  // "<br/>".
  size_t attrStart = j;
  char quote = 0;
  for (; j < s.size(); ++j) {
    char c = s[j];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      // A quote opens a value only after "=" (and blanks): an apostrophe in running text such
      // as "<b don't>" is no value.
      size_t k = j;
      while (k > attrStart && isBlank(s[k - 1])) --k;
      // For example, in "<img alt = 'x>y'>" the scan steps back over the blanks before the quote,
      // finds '=', and opens a value, so the '>' inside it does not end the tag.
      if (k > attrStart && s[k - 1] == '=') quote = c;
    } else if (c == '>') {
      tag.name = std::move(name);
      tag.closing = closing;
      tag.attrs = s.substr(attrStart, j - attrStart);
      return j + 1;
    } else if (c == '<') {
      return std::string_view::npos;  // "a <b c < d" is text, not a tag
    }
  }
  if (quote) {
    // A quoted value left open swallows the rest, as in a browser; treating the "<" as text
    // instead would scan to the end again from every later "<".
    tag.name = std::move(name);
    tag.closing = closing;
    tag.attrs = s.substr(attrStart);
    return s.size();
  }
  // The text ended outside any quote and before a '>', as in a final "<b": not a tag.
  return std::string_view::npos;
}

// Walks name/value pairs from left to right and returns the first whose name matches. Only the
// attribute's name is lower-cased for the comparison, so `name` must already be lower-case. An
// attribute written without "=" matches with an empty value. For example, in ` src="a.png" alt=x`,
// asking for "alt" skips src and yields "x".
bool Attr(std::string_view a, std::string_view name, std::string& value) {
  size_t i = 0;
  while (i < a.size()) {
    while (i < a.size() && (isBlank(a[i]) || a[i] == '/')) ++i;
    size_t ns = i;
    while (i < a.size() && !isBlank(a[i]) && a[i] != '=' && a[i] != '/') ++i;
    std::string_view n = a.substr(ns, i - ns);
    // The name is empty when the scan stops on '=' (a stray "=" with no name); stepping over one
    // character keeps the loop moving.
    if (n.empty()) {
      ++i;
      continue;
    }
    // The look-ahead for '=' uses k, so when none follows, i stays at the end of the name and "a
    // b" reads as two attributes without values.
    size_t k = i;
    while (k < a.size() && isBlank(a[k])) ++k;
    std::string_view v;
    if (k < a.size() && a[k] == '=') {
      ++k;
      while (k < a.size() && isBlank(a[k])) ++k;
      if (k < a.size() && (a[k] == '"' || a[k] == '\'')) {
        char q = a[k];
        size_t end = a.find(q, k + 1);
        // An unclosed quote takes the rest of the text as the value; i then lands past the end,
        // and the loop stops.
        if (end == std::string_view::npos) end = a.size();
        v = a.substr(k + 1, end - k - 1);
        i = end + 1;
      } else {
        size_t vs = k;
        while (k < a.size() && !isBlank(a[k])) ++k;
        v = a.substr(vs, k - vs);
        i = k;
      }
    }
    // The comparison fails whenever the lengths differ, so "data-src" never matches "src".
    bool same = n.size() == name.size() &&
                std::equal(n.begin(), n.end(), name.begin(), [](char x, char y) { return lower(x) == y; });
    if (same) {
      value = DecodeEntities(v);
      return true;
    }
  }
  return false;
}

// Copies the text between '&' characters. Each '&' is tried as a numeric or named reference that
// ends in ';'; when that fails, only the '&' is copied, and the scan resumes right after it, so
// the rest of a failed reference is copied as plain text.
std::string DecodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    i = amp;
    // Entity names are short: the semicolon is looked for nearby only, so a text of many "&"
    // and no ";" is read in one pass.
    size_t semi = s.substr(0, std::min(s.size(), amp + 42)).find(';', amp + 1);
    if (semi == std::string_view::npos) {
      out += '&';
      ++i;
      continue;
    }
    std::string_view ref = s.substr(amp + 1, semi - amp - 1);
    bool done = false;
    // Requiring two characters keeps "&#;" out of the numeric path; it then fails the named lookup
    // and stays literal.
    if (ref.size() >= 2 && ref[0] == '#') {
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      unsigned long long v = 0;
      // "&#;" never gets here, but "&#x;" has no digits and so stays literal.
      bool ok = !digits.empty();
      for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) {
          ok = false;
          break;
        }
        v = v * (hex ? 16 : 10) + d;
        // Once the value is past 0x10FFFF it is pinned at 0x110000, and 0x110000 * 16 + 15 still
        // fits easily, so "&#99999999999999999999;" ends as U+FFFD.
        if (v > 0x10FFFF) v = 0x110000;  // stays out of range, never overflows
      }
      // One character that is not a digit, as in "&#12a;", leaves the whole reference as literal
      // text.
      if (ok) {
        text::AppendRune(out, safeRune(v));
        done = true;
      }
    } else if (char32_t r; lookupNamed(ref, r)) {
      text::AppendRune(out, r);
      done = true;
    }
    if (done) {
      i = semi + 1;
    } else {
      out += '&';
      ++i;
    }
  }
  return out;
}

// For example, "x < 3 <b>y</b><!-- c -->" gives "x < 3 y". Entities are not decoded, and a block
// tag leaves nothing in its place, so "<p>a</p><p>b</p>" gives "ab".
std::string StripTags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, lt - i));
    Tag t;
    size_t end = TagAt(s, lt, t);
    if (end == std::string_view::npos) {
      out += '<';
      i = lt + 1;
    } else {
      i = end;
    }
  }
  return out;
}

// Each "%HH" with two hex digits, in either case, becomes the single byte it encodes, as in
// "a%20b" → "a b". A '+' is not turned into a space.
std::string UrlDecode(std::string_view s) {
  auto hexVal = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound check makes sure both hex digits exist; "%4" at the end, or "%zz", is copied as it
    // stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      int a = hexVal(s[i + 1]), b = hexVal(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out += static_cast<char>(a * 16 + b);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace tavi::qimport::html
