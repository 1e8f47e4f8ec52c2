// Command-line flags as every tavi command reads them: one or two leading dashes, the value as
// the next argument or after "=", parsing stops at the first positional argument or after "--",
// and the familiar messages ("flag provided but not defined: -x", "flag needs an argument: -x").
// "-h", "-help" and "--help" ask for help unless a flag of that name is defined.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavi::flag {

// Returned by Parse when help was asked for.
inline constexpr Sentinel ErrHelp{"flag: help requested"};
// Every other parse error; the text is the parser's message.
inline constexpr Sentinel ErrSyntax{"flag: invalid arguments"};

class FlagSet {
 public:
  // `name` is the command as the usage message names it ("tavi token").
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines a flag and stores its default in *target at once; Parse writes given values there.
  // The targets must outlive the set.
  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Int(std::string name, long long* target, long long def, std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);

  // Parses the arguments after the command. Fails with ErrHelp or ErrSyntax.
  Status Parse(std::span<const std::string> args);

  // Whether the flag was given on the command line (even with an empty value).
  bool IsSet(std::string_view name) const;
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // "Cara pakai <name>:" and one entry per flag in name order, with its type, usage and
  // default.
  std::string Usage() const;

  // Parse for sub-commands: help prints the usage to standard error and exits 0; any other
  // error prints the message and the usage to standard error and exits 2.
  void ParseOrExit(std::span<const std::string> args);

 private:
  enum class Kind { String, Int, Bool };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string def;  // the default as text, for the usage message
    std::string usage;
  };
  Flag* find(std::string_view name);
  Status set(Flag& f, std::string_view value, bool hasValue);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> given_;
  std::vector<std::string> args_;
};

}  // namespace tavi::flag
