/*
 * Implements a small flag parser. Each definition records a name, kind, typed target pointer and
 * default text in flags_. Parse walks the arguments, looks each flag up with find, writes the
 * converted value through set, and remembers the given flags in given_ and the leftover arguments
 * in args_. Usage renders the definitions for help output, and ParseOrExit combines Parse and
 * Usage for sub-commands.
 */
#include "config/flag.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace tavi::flag {

namespace {

Error syntax(std::string text) { return Error(ErrSyntax, std::move(text)); }

// Booleans as people write them on command lines: 1, t, true, 0, f, false in the usual cases.
bool parseBool(std::string_view s, bool& out) {
  // Matching is exact, so "yes" or "tRUE" is rejected.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return out = true, true;
  }
  for (auto f : kFalse) {
    if (s == f) return out = false, true;
  }
  return false;
}

// Integers in decimal, or with a 0x, 0o, 0b or leading 0 (octal) prefix, with an optional sign.
// Returns "" on success, else the reason.
std::string parseInt(std::string_view s, long long& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A single "0" stays decimal. "0x1F" gives 31, "017" gives 15, and "08" fails because 8 is not
  // an octal digit.
  if (s.size() > 1 && s[0] == '0') {
    // OR-ing with 0x20 folds an ASCII uppercase letter to lowercase, so "0X" and "0x" are the same
    // prefix.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // A bare prefix such as "0x", or a lone sign, leaves nothing to read.
  if (s.empty()) return "parse error";
  unsigned long long v = 0;
  bool overflow = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return "parse error";
    if (d >= base) return "parse error";
    // Overflow is only flagged, not returned at once, so a later bad digit still reports a parse
    // error instead.
    if (v > (std::numeric_limits<unsigned long long>::max() - d) / base) overflow = true;
    else v = v * base + d;
  }
  // The negative limit is one larger, so "-9223372036854775808" fits. In that case 0 - v wraps to
  // the most negative long long.
  const unsigned long long limit = negative ? 1ULL << 63 : (1ULL << 63) - 1;
  if (overflow || v > limit) return "value out of range";
  out = negative ? static_cast<long long>(0 - v) : static_cast<long long>(v);
  return "";
}

}  // namespace

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  // An empty default leaves def empty, so Usage prints no "(bawaan ...)" for the flag. Int does
  // the same for 0, and Bool does the same for false.
  flags_.push_back({std::move(name), Kind::String, target, def.empty() ? "" : text::Quote(def), std::move(usage)});
}

void FlagSet::Int(std::string name, long long* target, long long def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), Kind::Int, target, def == 0 ? "" : std::to_string(def), std::move(usage)});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), Kind::Bool, target, def ? "true" : "", std::move(usage)});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Status FlagSet::set(Flag& f, std::string_view value, bool hasValue) {
  switch (f.kind) {
    case Kind::Bool: {
      bool b = true;
      // A bare boolean flag means true. Only the "-name=value" form passes a value to parse.
      if (hasValue && !parseBool(value, b)) {
        return Fail(syntax(fmt::format("invalid boolean value {} for -{}: parse error", text::Quote(value), f.name)));
      }
      *static_cast<bool*>(f.target) = b;
      return {};
    }
    case Kind::Int: {
      long long v = 0;
      if (std::string why = parseInt(value, v); !why.empty()) {
        return Fail(syntax(fmt::format("invalid value {} for flag -{}: {}", text::Quote(value), f.name, why)));
      }
      *static_cast<long long*>(f.target) = v;
      return {};
    }
    case Kind::String:
      *static_cast<std::string*>(f.target) = std::string(value);
      return {};
  }
  return {};
}

Status FlagSet::Parse(std::span<const std::string> args) {
  given_.clear();
  args_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view s = args[i];
    // A lone "-" is too short to be a flag and is taken as a positional argument.
    if (s.size() < 2 || s[0] != '-') break;  // the first positional argument ends the flags
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    // Rejects forms such as "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(syntax(fmt::format("bad flag syntax: {}", s)));
    }
    std::string_view value;
    bool hasValue = false;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") return Fail(Error(ErrHelp));
      return Fail(syntax(fmt::format("flag provided but not defined: -{}", name)));
    }
    // Non-boolean flags take the next argument as it is, even if it starts with a dash. So "-addr
    // -data x" sets addr to "-data" and leaves x as a positional argument.
    if (f->kind != Kind::Bool && !hasValue) {
      if (i + 1 >= args.size()) return Fail(syntax(fmt::format("flag needs an argument: -{}", name)));
      value = args[++i];
      hasValue = true;
    }
    if (auto st = set(*f, value, hasValue); !st) return st;
    // Repeating a flag overwrites its value but records the name only once.
    if (!IsSet(f->name)) given_.push_back(f->name);
  }
  // At this point i is either the first positional argument or just past "--".
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

bool FlagSet::IsSet(std::string_view name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Cara pakai {}:\n", name_);
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorting pointers leaves flags_ itself in definition order.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::String) line += " teks";
    if (f->kind == Kind::Int) line += " angka";
    // A one-letter switch fits its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f->usage;
    // Indents the continuation lines of a multi-line usage. p advances by 6, the length of the
    // replacement, so the inserted newline is not found again.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) usage.replace(p, 1, "\n    \t");
    line += usage;
    if (!f->def.empty()) line += fmt::format(" (bawaan {})", f->def);
    out += line + "\n";
  }
  return out;
}

void FlagSet::ParseOrExit(std::span<const std::string> args) {
  auto st = Parse(args);
  if (st) return;
  std::string out;
  if (!Is(st.error(), ErrHelp)) out = st.error().text() + "\n";
  out += Usage();
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  std::exit(Is(st.error(), ErrHelp) ? 0 : 2);
}

}  // namespace tavi::flag
