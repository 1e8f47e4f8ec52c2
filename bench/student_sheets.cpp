// student_sheets: the student workbooks at a school's scale, in process against a real database.
//   - the register of 3,000 students: time and bytes;
//   - the preview and the import of those 3,000 (new accounts): time, peak memory, and the longest
//     wait a tiny write transaction saw meanwhile (the write lock's longest hold as an answer save
//     feels it);
//   - 200 writers doing answer-sized transactions while 3,000 passwords are hashed, at normal and
//     at the lower priority: their p95 and p99;
//   - the hostile archives: time and peak memory of each read, each in a child process of its own.
// Usage: student_sheets [folder [hostile]]   (a temporary folder by default; "hostile": only those)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "auth/staff_accounts.h"
#include "auth/students.h"
#include "roster/roster.h"
#include "sheet/read.h"
#include "support/zip_builder.h"

using namespace tavi;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long peakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Writers that each run a small write transaction in a loop and keep every latency.
class Writers {
 public:
  Writers(db::DB& db, int n, std::chrono::milliseconds pause) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, &db, i, pause] {
        while (!stop_) {
          const auto t0 = Clock::now();
          auto s = db.Write([&](db::Conn& c) { return c.Run("INSERT INTO bench_saves (writer, at) VALUES (?, ?)", i, 1); });
          const double d = ms(Clock::now() - t0);
          if (!s) std::fprintf(stderr, "tulis gagal: %s\n", s.error().text().c_str());
          {
            std::lock_guard lock(mu_);
            lat_.push_back(d);
          }
          std::this_thread::sleep_for(pause);
        }
      });
    }
  }
  std::vector<double> Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    std::sort(lat_.begin(), lat_.end());
    return lat_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<double> lat_;
  std::vector<std::thread> threads_;
};

double pct(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void hostile(const std::string& name, const std::string& bytes) {
  std::fflush(stdout);  // the child must not print the parent's buffer again
  const pid_t pid = fork();
  if (pid == 0) {
    const auto t0 = Clock::now();
    sheet::Options opts;
    opts.columns = 6;
    auto s = sheet::ReadRows(bytes, opts, [](sheet::Row&&) -> Status { return {}; });
    std::printf("  %-32s %8.1f ms  %-60s", name.c_str(), ms(Clock::now() - t0),
                s ? "dibaca" : s.error().text().c_str());
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  std::printf(" peak RSS %ld KiB\n", ru.ru_maxrss);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / fmt::format("tavi-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  std::filesystem::remove(dir / "tavi.db");
  auto opened = db::DB::Open((dir / "tavi.db").string());
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    return 1;
  }
  db::DB& db = **opened;
  (void)db.Write([](db::Conn& c) { return c.Exec("CREATE TABLE bench_saves (writer INTEGER, at INTEGER)"); });
  const int64_t now = 1'800'000'000'000;
  const bool onlyHostile = argc > 2 && std::string_view(argv[2]) == "hostile";

  if (!onlyHostile) {
  // The register of 3,000.
  std::vector<auth::ExportStudent> students;
  for (int i = 0; i < 3000; ++i) {
    students.push_back({auth::Card{fmt::format("2026{:05d}", i), fmt::format("Siswa Nomor {}", i),
                                   fmt::format("IX-{}", i % 10 + 1), "", "abc234", false},
                        true});
  }
  auto t0 = Clock::now();
  auto reg = roster::StudentsExcel(students, now);
  if (!reg) return 1;
  std::printf("register of 3,000: %.1f ms, %zu bytes\n", ms(Clock::now() - t0), reg->size());

  // Preview and import of the register as new accounts, with writers watching the lock.
  const long before = peakKiB();
  t0 = Clock::now();
  auto preview = roster::PreviewStudentImport(db, *reg, false);
  if (!preview) return 1;
  std::printf("preview of 3,000: %.1f ms (%lld new), peak RSS %ld KiB (before %ld)\n", ms(Clock::now() - t0),
              static_cast<long long>(preview->fresh), peakKiB(), before);
  std::vector<auth::StudentInput> inputs;
  for (const auto& r : preview->rows) inputs.push_back(r.student);
  {
    Writers w(db, 20, std::chrono::milliseconds(5));
    t0 = Clock::now();
    auto imported = auth::ImportStudents(db, "bench", inputs, false, now);
    const double took = ms(Clock::now() - t0);
    auto lat = w.Stop();
    if (!imported) return 1;
    std::printf("import of 3,000: %.1f ms, peak RSS %ld KiB; 20 writers: p50 %.2f ms, max wait %.1f ms (%zu writes)\n",
                took, peakKiB(), pct(lat, 0.5), lat.empty() ? 0.0 : lat.back(), lat.size());
  }

  // 200 writers while 3,000 passwords are hashed, at both priorities.
  std::vector<std::string> pws(3000, "abc234");
  for (auto priority : {auth::HashPriority::Normal, auth::HashPriority::Background}) {
    Writers w(db, 200, std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    t0 = Clock::now();
    auto h = auth::hashAll(pws, [](std::string_view p) { return auth::HashStudentPassword(p); }, priority);
    const double took = ms(Clock::now() - t0);
    auto lat = w.Stop();
    std::printf("hashing 3,000 (%s): %.0f ms; 200 writers: p50 %.2f p95 %.2f p99 %.2f ms (%zu writes)\n",
                priority == auth::HashPriority::Normal ? "normal" : "lower priority", took, pct(lat, 0.5),
                pct(lat, 0.95), pct(lat, 0.99), lat.size());
    if (!h) return 1;
  }

  }

  // The hostile archives.
  std::printf("hostile files:\n");
  const std::string head = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  testing::ZipBuilder bomb = testing::WorkbookFrame();
  bomb.AddRepeated("xl/worksheets/sheet1.xml", head, std::string(1 << 20, ' '), 1024);
  hostile("sheet inflating to 1 GiB", bomb.Bytes());
  testing::ZipBuilder sst = testing::WorkbookFrame();
  sst.Add("xl/worksheets/sheet1.xml", head + "</sheetData></worksheet>");
  sst.AddRepeated("xl/sharedStrings.xml", "<sst><si><t>", std::string(1 << 20, 'a'), 1024);
  hostile("one shared string of 1 GiB", sst.Bytes());
  testing::ZipBuilder many = testing::WorkbookFrame();
  many.Add("xl/worksheets/sheet1.xml", head + "</sheetData></worksheet>");
  many.AddRepeated("xl/sharedStrings.xml", "<sst>", "<si><t>" + std::string(1000, 'a') + "</t></si>", 1'000'000);
  hostile("1 GiB of short shared strings", many.Bytes());
  std::string cells;
  for (int i = 1; i <= 30000; ++i) cells += fmt::format(R"(<row r="{0}"><c r="B{0}" t="s"><v>0</v></c></row>)", i);
  hostile("30 KiB string in 30,000 cells", testing::SheetWorkbook(cells, "<si><t>" + std::string(30 << 10, 'x') + "</t></si>"));
  hostile("row 1,048,576", testing::SheetWorkbook(R"(<row r="1048576"><c r="XFD1048576"><v>1</v></c></row>)"));
  testing::ZipBuilder laughs = testing::WorkbookFrame();
  laughs.Add("xl/worksheets/sheet1.xml",
             R"(<?xml version="1.0"?><!DOCTYPE l [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]><worksheet><sheetData><row><c t="inlineStr"><is><t>&b;</t></is></c></row></sheetData></worksheet>)");
  hostile("DOCTYPE with entities", laughs.Bytes());
  std::filesystem::remove_all(dir);
  return 0;
}
