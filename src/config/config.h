// The server's two settings, listen address and data folder, resolved from the command line, the
// environment, the configuration file and the built-in defaults (in that order of precedence),
// and checked with messages that tell a school technician what to type.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavi::config {

// Returned by Load after it printed the help text; the caller stops quietly with exit code 0.
inline constexpr Sentinel ErrHelpShown{"bantuan ditampilkan"};
// A configuration file named by -config or TAVI_CONFIG that does not exist.
inline constexpr Sentinel ErrFileNotFound{"file konfigurasi tidak ditemukan"};
// A listen address that ValidateAddr refuses.
inline constexpr Sentinel ErrInvalidAddr{"alamat tidak valid"};
// A data folder that ValidateDataDir refuses.
inline constexpr Sentinel ErrInvalidDataDir{"folder data tidak valid"};

// The resolved start-up configuration.
struct Config {
  std::string Addr;      // listen address, normalised by ValidateAddr
  std::string DataDir;   // data folder as given; relative paths stay relative to the working folder
  std::string FilePath;  // the configuration file actually read, empty when none was
  // For "addr" and "data": where the value came from ("bawaan", "file tavi.conf",
  // "variabel TAVI_ADDR", "opsi -data", ...).
  std::map<std::string, std::string> Source;
};

// Reads one environment variable; an unset variable reads as "".
using Getenv = std::function<std::string(const std::string&)>;
// Receives the help text; an empty function discards it.
using Writer = std::function<void(std::string_view)>;

// The process environment.
std::string ProcessEnv(const std::string& name);
// Writes to standard output.
void WriteStdout(std::string_view text);

// Resolves the configuration from the arguments after the program name. Fails with
// ErrHelpShown after writing the help text to `help` when help was asked for; every other error
// is a message for the technician.
Result<Config> Load(std::span<const std::string> args, const Getenv& getenv, const Writer& help);

// Parses a configuration file into key → value ("addr", "data"). A missing file fails with
// ErrFileNotFound.
Result<std::map<std::string, std::string>> ReadFile(const std::string& path);

// The flag default of the sub-commands that take no -config: the variable `envName` if set, else
// `key` from the file named by TAVI_CONFIG (or tavi.conf) when it can be read and has the key,
// else `def`. Errors of the file are ignored here.
std::string FileOrEnv(const Getenv& getenv, const std::string& envName, const std::string& key,
                      const std::string& def);

// Checks a listen address and returns it normalised (":8080", "192.168.1.10:80", "[::1]:80").
Result<std::string> ValidateAddr(std::string_view addr);
// Creates the data folder when needed and proves that it is writable.
Status ValidateDataDir(const std::string& dir);
// A warning when the data folder is on a network drive or a removable disk, else "".
std::string DataDirWarning(const std::string& dir);

// The URL under which this computer opens the server: "http://localhost" plus ":port" unless the
// port is 80 or the address has none.
std::string URL(std::string_view addr);

// Splits "host:port", "[v6]:port" and ":port" as listen addresses are written. False when the
// text has no port or misplaced brackets or colons.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

// The help text of the program.
std::string_view HelpText();

}  // namespace tavi::config
