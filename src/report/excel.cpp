// The report workbooks. Layout (title lines, columns, widths, frozen panes, filters) is what
// schools print and file: keep it stable.
#include "report/excel.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "base/text.h"
#include "config/zone.h"
#include "exam/exams.h"
#include "sheet/write.h"

namespace tavi::report {

namespace {

// "DD-MM-YYYY HH.MM" in the school's zone.
std::string minutes(int64_t ms) {
  // Times are stored as milliseconds and shown in the school's zone, not the server's.
  const zone::Civil c = zone::In(ms);
  return fmt::format("{:02}-{:02}-{:04} {:02}.{:02}", c.day, c.month, c.year, c.hour, c.minute);
}

// "DD-MM-YYYY HH:MM:SS" in the school's zone.
std::string seconds(int64_t ms) {
  const zone::Civil c = zone::In(ms);
  return fmt::format("{:02}-{:02}-{:04} {:02}:{:02}:{:02}", c.day, c.month, c.year, c.hour, c.minute, c.second);
}

// Numbers as the shortest decimal that reads back the same ("%g" for the values marks take).
std::string shortest(double v) { return fmt::format("{}", v); }

// Style ids come from one workbook's AddStyle, so each workbook needs its own set.
struct Styles {
  sheet::StyleId header, title, note;
};

Styles newSheetStyles(sheet::Workbook& wb) {
  Styles s;
  sheet::Style header;
  header.bold = true;
  header.fill = 0xCCFBF1;
  header.center = true;
  header.wrap = true;
  s.header = wb.AddStyle(header);
  sheet::Style title;
  title.bold = true;
  title.fontSize = 14;
  s.title = wb.AddStyle(title);
  sheet::Style note;
  note.italic = true;
  note.fill = 0xF1F5F9;
  s.note = wb.AddStyle(note);
  return s;
}

// Rows 0–3 hold the title, heading, summary and lock line, row 4 the headers, and data starts at
// row 5; the filter and freeze below depend on these row numbers.
void writeResultsSheet(sheet::Sheet& sh, const Styles& st, const ExamResults& results, int64_t now) {
  sh.Text(0, 0, "Nilai " + results.title, st.title);
  sh.Text(1, 0,
          heading(results) +
              fmt::format(" · Diunduh {}. Nilai 0–100 dari total bobot {}. \"sementara\" = ada esai yang belum "
                          "dikoreksi guru (dihitung 0 dulu).",
                          minutes(now), shortest(results.maxPoints)));
  const FinishedSummary f = results.Finished();
  const int rows = static_cast<int>(results.rows.size());
  // With no finished participant the summary shows only the row count, so no average is printed.
  if (f.count == 0) {
    sh.Text(2, 0, fmt::format("Belum ada peserta yang selesai ({} peserta).", rows));
  } else {
    // The average uses two decimals; the highest and lowest use the shortest form.
    sh.Text(2, 0, fmt::format("Selesai: {} dari {} peserta · rata-rata {:.2f} · tertinggi {} · terendah {}", f.count,
                              rows, f.average, shortest(f.highest), shortest(f.lowest)));
  }
  sh.Text(3, 0, lockLine(results));
  sh.Texts(4, 0,
           {"No.", "No. peserta", "Nama", "Kelas", "Ruang", "Nilai",
            fmt::format("Skor (dari {})", shortest(results.maxPoints)), "Benar", "Keterangan"},
           st.header);
  sh.RowHeight(4, 32);
  for (int i = 0; i < rows; ++i) {
    const ResultRow& r = results.rows[static_cast<size_t>(i)];
    const int row = 5 + i;
    sh.Number(row, 0, i + 1);
    sh.Text(row, 1, r.participantNo);
    sh.Text(row, 2, r.name);
    sh.Text(row, 3, r.className);
    sh.Text(row, 4, r.roomName);
    const ExcelCell c = excelCell(r.cell);
    // excelCell gives a number only for finished cells, so r.cell is set whenever the score,
    // earned and correct columns are written.
    if (c.number) {
      sh.Number(row, 5, *c.number);
      sh.Number(row, 6, r.cell->earned);
      sh.Number(row, 7, static_cast<double>(r.cell->correctCount));
    }
    sh.Text(row, 8, c.text);
  }
  // Nine widths for the nine header columns; the loop bound must match the array.
  const double widths[] = {5, 16, 30, 10, 12, 9, 14, 8, 22};
  for (int col = 0; col < 9; ++col) sh.ColumnWidth(col, col, widths[col]);
  // Covers the header row 4 through the last data row, 4 + rows; with no rows it spans only the
  // header.
  sh.AutoFilter(4, 0, 4 + rows, 8);
  sh.Freeze(5, 3);
}

// A column of a ledger sheet: one exam.
struct LedgerColumn {
  int64_t id = 0;
  std::string title;
};

// A row of a ledger sheet.
struct LedgerLine {
  std::string participantNo;
  std::string name;
  std::string className;
  std::map<int64_t, Cell> cells;
};

// Fixed columns are merged over header rows 3–4, then each exam takes two columns, Nilai and Ket.
// For example, withClass gives first = 4, so exam 1 uses columns 6 and 7.
void writeLedgerSheet(sheet::Sheet& sh, const Styles& st, std::string_view title, bool withClass, int64_t now,
                      const std::vector<LedgerColumn>& exams, const std::vector<LedgerLine>& rows) {
  sh.Text(0, 0, title, st.title);
  sh.Text(1, 0,
          fmt::format("Diunduh {}. Nilai 0–100 dari total bobot soal. \"sementara\" = ada esai yang belum dikoreksi "
                      "guru (dihitung 0 dulu).",
                      minutes(now)));
  std::vector<std::string> fixed = {"No.", "No. peserta", "Nama"};
  if (withClass) fixed.push_back("Kelas");
  const int first = static_cast<int>(fixed.size());
  for (int col = 0; col < first; ++col) sh.Merge(3, col, 4, col, fixed[static_cast<size_t>(col)], st.header);
  for (size_t i = 0; i < exams.size(); ++i) {
    const int col = first + 2 * static_cast<int>(i);
    sh.Merge(3, col, 3, col + 1, exams[i].title, st.header);
    sh.Text(4, col, "Nilai", st.header);
    sh.Text(4, col + 1, "Ket.", st.header);
    sh.ColumnWidth(col, col, 10);
    sh.ColumnWidth(col + 1, col + 1, 16);
  }
  sh.RowHeight(3, 32);
  for (size_t i = 0; i < rows.size(); ++i) {
    const LedgerLine& r = rows[i];
    const int row = 5 + static_cast<int>(i);
    sh.Number(row, 0, static_cast<double>(i + 1));
    sh.Text(row, 1, r.participantNo);
    sh.Text(row, 2, r.name);
    if (withClass) sh.Text(row, 3, r.className);
    for (size_t e = 0; e < exams.size(); ++e) {
      const int col = first + 2 * static_cast<int>(e);
      auto it = r.cells.find(exams[e].id);
      // A row with no cell for the exam is passed as nullopt and shows "belum".
      const ExcelCell c = excelCell(it == r.cells.end() ? std::nullopt : std::optional<Cell>(it->second));
      if (c.number) sh.Number(row, col, *c.number);
      // An empty text leaves the Ket. cell unwritten, for example for a finished, fully graded,
      // non-makeup score.
      if (!c.text.empty()) sh.Text(row, col + 1, c.text);
    }
  }
  sh.ColumnWidth(0, 0, 5);
  sh.ColumnWidth(1, 1, 16);
  sh.ColumnWidth(2, 2, 30);
  if (withClass) sh.ColumnWidth(3, 3, 10);
  // Freezes after the fixed columns, whose count depends on withClass.
  sh.Freeze(5, first);
}

}  // namespace

// The checks run in order: no cell, not a participant, still working, pending essays, makeup. For
// example, a makeup with 2 pending essays gives its score and "susulan, sementara (2 esai)".
ExcelCell excelCell(const std::optional<Cell>& cell) {
  if (!cell) return {std::nullopt, "belum"};
  if (cell->status == StatusNotParticipant) return {std::nullopt, "—"};
  if (cell->status == StatusWorking) return {std::nullopt, "mengerjakan"};
  if (cell->pendingEssays > 0) {
    return {cell->score, fmt::format("{}sementara ({} esai)", cell->makeup ? "susulan, " : "", cell->pendingEssays)};
  }
  if (cell->makeup) return {cell->score, "susulan"};
  return {cell->score, ""};
}

std::string heading(const ExamResults& results) {
  std::string out = results.subject;
  if (!results.groupName.empty()) out += " · Grup: " + results.groupName;
  if (results.simulation) out += " · SIMULASI (bukan nilai resmi)";
  return out;
}

std::string lockLine(const ExamResults& results) {
  // 0 means unlocked, matching the COALESCE in readResults.
  if (results.gradesLockedAt == 0) {
    return "BELUM DIKUNCI · nilai masih bisa berubah (jawaban terlambat, koreksi esai, kunci soal)";
  }
  return "NILAI FINAL · dikunci " + minutes(results.gradesLockedAt);
}

// Writes the results sheet and then the per-question sheet. The second sheet only has answer texts
// if results was read with answers; rows whose answers are unset stay blank.
Result<std::string> ExamExcel(int64_t now, const ExamResults& results) {
  sheet::Workbook wb(now);
  const Styles st = newSheetStyles(wb);
  writeResultsSheet(wb.AddSheet("Nilai"), st, results, now);

  sheet::Sheet& sh = wb.AddSheet("Jawaban per soal");
  sh.Text(0, 0, "Jawaban per soal — " + results.title, st.title);
  sh.Text(1, 0,
          heading(results) + fmt::format(" · Diunduh {}. Jawaban resmi (yang dinilai). Huruf = pilihan; ✓ benar, ✗ "
                                         "salah; esai diberi (skor/maks) dari guru. \"—\" = tidak dijawab; kosong = "
                                         "belum mulai.",
                                         minutes(now)));
  const char* fixed[] = {"No.", "No. peserta", "Nama", "Kelas"};
  // The four fixed headers are merged down rows 3–5, beside the number, key and points rows of
  // each question column.
  for (int col = 0; col < 4; ++col) sh.Merge(3, col, 5, col, fixed[col], st.header);
  sh.Text(3, 4, "Nilai", st.header);
  sh.Text(4, 4, "Kunci →", st.note);
  sh.Text(5, 4, "Bobot →", st.note);
  for (size_t j = 0; j < results.questions.size(); ++j) {
    const ResultQuestion& q = results.questions[j];
    const int col = 5 + static_cast<int>(j);
    sh.Number(3, col, static_cast<double>(q.number), st.header);
    sh.Text(4, col, q.key, st.note);
    sh.Number(5, col, q.points, st.note);
    sh.ColumnWidth(col, col, 14);
  }
  for (size_t i = 0; i < results.rows.size(); ++i) {
    const ResultRow& r = results.rows[i];
    const int row = 6 + static_cast<int>(i);
    sh.Number(row, 0, static_cast<double>(i + 1));
    sh.Text(row, 1, r.participantNo);
    sh.Text(row, 2, r.name);
    sh.Text(row, 3, r.className);
    const ExcelCell c = excelCell(r.cell);
    if (c.number) sh.Number(row, 4, *c.number);
    if (r.answers) {
      // answers holds one text per question, so column 5 + j lines up with question j's header.
      for (size_t j = 0; j < r.answers->size(); ++j) sh.Text(row, 5 + static_cast<int>(j), (*r.answers)[j]);
    }
  }
  sh.ColumnWidth(0, 0, 5);
  sh.ColumnWidth(1, 1, 16);
  sh.ColumnWidth(2, 2, 28);
  sh.ColumnWidth(3, 4, 10);
  sh.Freeze(6, 5);
  return wb.Bytes();
}

Result<std::string> LedgerExcel(const Ledger& ledger, int64_t now) {
  sheet::Workbook wb(now);
  const Styles st = newSheetStyles(wb);
  std::vector<LedgerColumn> exams;
  // Locked exams get a final marker in their column title.
  for (const auto& e : ledger.exams) exams.push_back({e.id, e.gradesLockedAt != 0 ? e.title + " (nilai final)" : e.title});
  std::vector<LedgerLine> rows;
  for (const auto& r : ledger.rows) rows.push_back({r.participantNo, r.name, r.className, r.cells});
  // A single-class ledger, so the class column is left out.
  writeLedgerSheet(wb.AddSheet("Nilai " + ledger.className), st, "Ledger nilai kelas " + ledger.className, false, now,
                   exams, rows);
  return wb.Bytes();
}

// Resolves the label, lists the exams, drops simulations and splits out makeups. It fails when no
// regular exam is left, then builds ledger rows from each exam in id order and folds makeup cells
// into their original exam's column. Each GetExamResults call opens its own snapshot, so the
// sheets are not read from one snapshot.
Result<GroupWorkbook> GroupExcel(db::DB& db, const exam::GroupFilter& filter, int64_t now) {
  GroupWorkbook out;
  if (filter.groupId != 0) {
    auto groups = exam::ListGroups(db);
    if (!groups) return Fail(groups.error());
    auto g = std::find_if(groups->begin(), groups->end(), [&](const exam::Group& x) { return x.id == filter.groupId; });
    // A group id missing from the group list gives ErrGroupNotFound.
    if (g == groups->end()) return Fail(ErrGroupNotFound);
    out.label = g->name;
  } else {
    out.label = filter.noGroupOnly ? "tanpa grup" : "semua grup";
  }

  auto listed = exam::ListExams(db, now, filter);
  if (!listed) return Fail(listed.error());
  std::vector<exam::ExamSummary> exams, makeups;
  for (auto& e : *listed) {
    if (e.input.simulation) continue;
    (e.makeupOf != 0 ? makeups : exams).push_back(std::move(e));
  }
  if (exams.empty()) return Fail(ErrNoExamsInChoice);
  // Columns and their results sheets follow exam id order.
  std::sort(exams.begin(), exams.end(), [](const auto& a, const auto& b) { return a.id < b.id; });

  std::vector<ExamResults> sheets;
  std::vector<LedgerColumn> columns;
  std::vector<LedgerLine> rows;
  std::unordered_map<std::string, size_t> rowOf;               // participant number -> row
  std::unordered_map<std::string, std::vector<int64_t>> inExams;  // participant number -> exams listing them
  for (const auto& e : exams) {
    auto results = GetExamResults(db, e.id, false);
    if (!results) return Fail(results.error());
    columns.push_back({e.id, results->title});
    for (const auto& r : results->rows) {
      // Rows are keyed by participant number; name and class come from the first exam that lists
      // the student.
      auto [it, added] = rowOf.emplace(r.participantNo, rows.size());
      if (added) rows.push_back({r.participantNo, r.name, r.className, {}});
      if (r.cell) rows[it->second].cells[e.id] = *r.cell;
      inExams[r.participantNo].push_back(e.id);
    }
    sheets.push_back(std::move(*results));
  }
  for (const auto& m : makeups) {
    // A makeup is used only when its original exam is one of the columns.
    if (std::none_of(columns.begin(), columns.end(), [&](const auto& c) { return c.id == m.makeupOf; })) continue;
    auto results = GetExamResults(db, m.id, false);
    if (!results) return Fail(results.error());
    for (const auto& r : results->rows) {
      auto it = rowOf.find(r.participantNo);
      // Only students already listed in a regular exam get makeup cells.
      if (!r.cell || it == rowOf.end()) continue;
      auto& cells = rows[it->second].cells;
      auto existing = cells.find(m.makeupOf);
      // An existing non-makeup cell is kept, so a makeup only fills an original cell that is empty
      // or already came from a makeup.
      if (existing != cells.end() && !existing->second.makeup) continue;
      Cell c = *r.cell;
      c.makeup = true;
      cells[m.makeupOf] = c;
    }
  }
  auto key = [](const LedgerLine& r) {
    // The '\0' separators make a shorter class sort before a longer one that starts with it,
    // whatever the names; only the name is lower-cased.
    return r.className + std::string(1, '\0') + text::ToLower(r.name) + std::string(1, '\0') + r.participantNo;
  };
  std::sort(rows.begin(), rows.end(), [&](const LedgerLine& a, const LedgerLine& b) { return key(a) < key(b); });
  // Runs after the makeups, so for an exam that does not list the student it replaces any cell, a
  // makeup cell included, with the not-participant status.
  for (auto& r : rows) {
    const auto& listedIn = inExams[r.participantNo];
    for (const auto& c : columns) {
      if (std::find(listedIn.begin(), listedIn.end(), c.id) == listedIn.end()) {
        Cell none;
        none.status = std::string(StatusNotParticipant);
        r.cells[c.id] = none;
      }
    }
  }

  sheet::Workbook wb(now);
  const Styles st = newSheetStyles(wb);
  // The summary sheet comes first, then one results sheet per exam, named by its title.
  writeLedgerSheet(wb.AddSheet("Rekap"), st, "Rekap nilai — " + out.label, true, now, columns, rows);
  for (const auto& results : sheets) writeResultsSheet(wb.AddSheet(results.title), st, results, now);
  auto bytes = wb.Bytes();
  if (!bytes) return Fail(bytes.error());
  out.bytes = std::move(*bytes);
  return out;
}

// Writes an answer-history sheet and an activity sheet for one student; both share the same
// subtitle line.
Result<std::string> EvidenceExcel(int64_t now, const Evidence& evidence) {
  sheet::Workbook wb(now);
  const Styles st = newSheetStyles(wb);
  sheet::Style boldStyle;
  boldStyle.bold = true;
  const sheet::StyleId bold = wb.AddStyle(boldStyle);
  const std::string who = " — " + evidence.name + " (" + evidence.participantNo + ")";
  const std::string sub = fmt::format(
      "Kelas {} · {} · diunduh {}. Sumber: catatan server yang tidak bisa diubah (answer_log, audit_log).",
      evidence.className, evidence.roomName.empty() ? std::string("tanpa ruang") : evidence.roomName, seconds(now));

  sheet::Sheet& history = wb.AddSheet("Riwayat jawaban");
  history.Text(0, 0, "Bukti jawaban" + who, st.title);
  history.Text(1, 0, sub);
  history.Texts(3, 0,
                {"Ujian", "No. soal (di HP siswa)", "Diterima server", "Jawaban", "Ragu-ragu", "client_seq",
                 "server_seq", "Versi sesi", "Status", "Jawaban resmi saat ini", "No. di bank soal"},
                st.header);
  int row = 4;
  for (const auto& a : evidence.attempts) {
    for (const auto& q : a.questions) {
      // A question with no received answer still gets one row, showing the status text, the
      // official answer and the bank number.
      if (q.entries.empty()) {
        history.Text(row, 0, a.examTitle);
        history.Number(row, 1, static_cast<double>(q.number));
        history.Text(row, 8, "tidak ada kiriman diterima");
        history.Text(row, 9, q.official);
        history.Number(row, 10, static_cast<double>(q.bankNumber));
        ++row;
        continue;
      }
      for (const auto& e : q.entries) {
        // The official entry is bold; the bank-number column is always written unstyled.
        const sheet::StyleId s = e.official ? bold : sheet::DefaultStyle;
        history.Text(row, 0, a.examTitle, s);
        history.Number(row, 1, static_cast<double>(q.number), s);
        history.Text(row, 2, seconds(e.receivedAt), s);
        history.Text(row, 3, e.answer, s);
        history.Text(row, 4, e.flagged ? "ya" : "", s);
        history.Number(row, 5, static_cast<double>(e.clientSeq), s);
        // A 0 server sequence, used for an unmerged old-device answer, is shown as "—".
        if (e.serverSeq == 0) {
          history.Text(row, 6, "—", s);
        } else {
          history.Number(row, 6, static_cast<double>(e.serverSeq), s);
        }
        history.Number(row, 7, static_cast<double>(e.sessionVersion), s);
        history.Text(row, 8, e.status, s);
        history.Text(row, 9, q.official, s);
        history.Number(row, 10, static_cast<double>(q.bankNumber));
        ++row;
      }
    }
  }
  // Ten widths for columns 0–9; the bank-number column 10 keeps the default width.
  const double widths[] = {28, 8, 20, 36, 9, 10, 10, 9, 44, 30};
  for (int col = 0; col < 10; ++col) history.ColumnWidth(col, col, widths[col]);
  history.Freeze(4, 0);
  // Spans the header row 3 to the last written row; std::max keeps the range at the header when
  // nothing was written. Column 10 is outside the filter.
  history.AutoFilter(3, 0, std::max(3, row - 1), 9);

  // One line of the activity sheet: attempt starts and ends mixed with audit entries.
  struct Event {
    int64_t at;
    std::string what, by, detail;
  };
  std::vector<Event> events;
  for (const auto& a : evidence.attempts) {
    events.push_back({a.startedAt, "Mulai ujian", "siswa", fmt::format("{} · batas waktu {}", a.examTitle, seconds(a.endsAt))});
    if (a.finishedAt) {
      std::string detail = a.examTitle;
      if (!a.receiptCode.empty()) {
        // Missing receipt counts print as 0.
        detail += fmt::format(" · resi {} ({} terjawab, server_seq terakhir {})", a.receiptCode,
                              a.receiptAnswered.value_or(0), a.receiptServerSeq.value_or(0));
      }
      // Only attempts with a finish time get an end event; "timed_out" is labelled separately from
      // other end states.
      events.push_back({*a.finishedAt, a.status == "timed_out" ? "Waktu habis" : "Selesai", "siswa", detail});
    }
  }
  for (const auto& e : evidence.activity) events.push_back({e.createdAt, e.action, e.actor, e.detail});
  // Stable, so events at the same moment keep insertion order: attempt events before audit
  // entries, and audit entries in id order.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });

  sheet::Sheet& activity = wb.AddSheet("Aktivitas");
  activity.Text(0, 0, "Aktivitas" + who, st.title);
  activity.Text(1, 0, sub);
  activity.Texts(3, 0, {"Waktu", "Kejadian", "Oleh", "Keterangan"}, st.header);
  for (size_t i = 0; i < events.size(); ++i) {
    const int r = 4 + static_cast<int>(i);
    activity.Text(r, 0, seconds(events[i].at));
    activity.Text(r, 1, events[i].what);
    activity.Text(r, 2, events[i].by);
    activity.Text(r, 3, events[i].detail);
  }
  const double activityWidths[] = {20, 30, 12, 70};
  for (int col = 0; col < 4; ++col) activity.ColumnWidth(col, col, activityWidths[col]);
  return wb.Bytes();
}

}  // namespace tavi::report
