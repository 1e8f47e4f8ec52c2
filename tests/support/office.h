// Real spreadsheet programs for workbook tests: LibreOffice headless converts files (each test
// with a profile of its own, so that tests run side by side), and Debian's python3 with openpyxl
// opens workbooks and reports their layout.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tavi::testing {

inline std::vector<std::string> officeEnv(const TempDir& home) {
  return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home.str(), "LANG=C.UTF-8", "SAL_USE_VCLPLUGIN=svp"};
}

// Converts `files` to `format` ("csv", "xlsx", ...) into `outDir` with LibreOffice headless.
inline ProcessResult ConvertWithOffice(const TempDir& home, const std::string& format,
                                       const std::vector<std::filesystem::path>& files,
                                       const std::filesystem::path& outDir) {
  ProcessOptions opt;
  opt.program = "/usr/bin/soffice";
  opt.args = {"-env:UserInstallation=file://" + home.str() + "/lo-profile", "--headless", "--norestore",
              "--convert-to", format, "--outdir", outDir.string()};
  for (const auto& f : files) opt.args.push_back(f.string());
  opt.env = officeEnv(home);
  return RunProcess(opt, std::chrono::seconds(180));
}

// Runs `script` with Debian's python3 (which has openpyxl) and the given arguments.
inline ProcessResult RunPython(const TempDir& home, const std::string& script, const std::vector<std::string>& args) {
  ProcessOptions opt;
  opt.program = "/usr/bin/python3";
  opt.args = {"-c", script};
  opt.args.insert(opt.args.end(), args.begin(), args.end());
  opt.env = officeEnv(home);
  return RunProcess(opt, std::chrono::seconds(60));
}

inline void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tavi::testing
