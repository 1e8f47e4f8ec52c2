// Server health and backups for administrators: the health figures of the last hour, and the
// backup archives (list with the schedule, a manual backup, the schedule's settings, download and
// delete).
#include "server/backups/handlers.h"

#include <filesystem>
#include <string>

#include "auth/session.h"
#include "backup/backup.h"
#include "base/log.h"
#include "base/text.h"
#include "config/buildinfo.h"
#include "http/serve.h"
#include "server/codes.h"
#include "server/errors.h"
#include "server/respond.h"
#include "server/route.h"

namespace tavi::server::backups {

namespace {

// The errors of the backup pages. A name is checked against the archive names before anything
// else (nama_tidak_valid), so an invalid-input error here is always one of the schedule's.
constexpr ErrorAnswer kErrors[] = {
    {&backup::ErrBackupNotFound, 404, code::kBackupTidakAda, "File backup tidak ditemukan. Mungkin sudah terhapus."},
    {&backup::ErrInvalidBackup, 400, code::kIsianTidakValid, ""},
};

void writeBackupError(http::ResponseWriter& w, const Error& err) { writeMapped(w, err, kErrors); }

// The "{name}" of the request when it is exactly a backup archive's name; otherwise the refusal
// is written and "" returned. Nothing but such a name ever becomes part of a path.
std::string archiveName(http::Request& r, http::ResponseWriter& w) {
  std::string name = r.PathParam("name");
  if (!backup::IsBackupName(name)) {
    writeError(w, 400, code::kNamaTidakValid, "Nama file backup tidak valid.");
    return "";
  }
  return name;
}

const std::string& caller(const http::Request& r) { return r.Value<auth::Staff>()->username; }

// Students whose last heartbeat is at most 90 seconds old.
int64_t onlineCount(const Context& c, int64_t now) {
  int64_t n = 0;
  for (const auto& [id, beat] : c.presence.Snapshot()) {
    if (proctor::IsOnline(beat, now)) ++n;
  }
  return n;
}

void writeSaveSummary(JsonWriter& j, const answer::SaveSummary& s) {
  j.beginObject().field("count", s.count).field("p50_ms", s.p50Ms).field("p95_ms", s.p95Ms).field("max_ms", s.maxMs);
  j.endObject();
}

}  // namespace

void RecordHealth(Context& c, int64_t now) {
  const system::Health h = c.healthSampler.Sample(c.dataDir, now, Context::MonoNanos());
  const answer::SaveWindow saves = c.saveStats.Window(now, system::HealthEveryMillis);
  c.healthLog.Record(h, onlineCount(c, now), saves.count, saves.p95Ms);
}

void handleHealth(Context& c, http::Request& r, http::ResponseWriter& w) {
  long long since = 0;
  if (!text::ParseInt(r.Query("since"), since)) since = 0;
  const int64_t t = c.now();
  // The first seconds after start have no point yet: the page gets one at once.
  if (c.healthLog.Empty()) RecordHealth(c, t);
  auto [latest, points] = c.healthLog.Since(since);
  JsonWriter j;
  j.beginObject().key("system");
  system::WriteHealth(j, latest);
  j.field("online", onlineCount(c, t)).key("saves");
  writeSaveSummary(j, c.saveStats.Summary(t));
  j.field("version", buildinfo::Get().Version).field("every_ms", system::HealthEveryMillis);
  j.key("points").beginArray();
  for (const auto& p : points) system::WriteHealthPoint(j, p);
  j.endArray().endObject();
  writeJSON(w, 200, j.str());
}

void handleBackupList(Context& c, http::Request&, http::ResponseWriter& w) {
  auto list = backup::ListBackups(c.dataDir);
  if (!list) return serverError(w, list.error());
  auto status = backup::GetBackupStatus(c.db, c.now());
  if (!status) return serverError(w, status.error());
  auto settings = backup::GetBackupSettings(c.db);
  if (!settings) return serverError(w, settings.error());
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(backup::BackupDir(c.dataDir), ec);
  if (ec) dir = backup::BackupDir(c.dataDir);
  JsonWriter j;
  j.beginObject().key("backups").beginArray();
  for (const auto& b : *list) backup::WriteBackupInfo(j, b);
  j.endArray().key("status");
  backup::WriteBackupStatus(j, *status);
  j.key("settings");
  backup::WriteBackupSettings(j, *settings);
  j.key("intervals").beginArray();
  for (int hours : backup::Intervals) j.value(hours);
  j.endArray().field("dir", dir.lexically_normal().string()).endObject();
  writeJSON(w, 200, j.str());
}

void handleBackupCreate(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto made = backup::CreateManualBackup(c.db, c.dataDir, caller(r), c.now());
  if (!made) {
    // The administrator sees why (a full disk, a folder that cannot be written); the log keeps it too.
    log::Printf("backup manual gagal: {}", made.error().text());
    return writeError(w, 500, code::kBackupGagal, "Backup gagal: " + made.error().text());
  }
  JsonWriter j;
  j.beginObject().key("backup");
  backup::WriteBackupInfo(j, *made);
  j.endObject();
  writeJSON(w, 200, j.str());
}

void handleBackupSettings(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  auto in = body ? backup::ParseBackupSettings(*body) : std::nullopt;
  if (!in) return writeError(w, 400, code::kDataTidakLengkap, "Data pengaturan rusak. Muat ulang halaman.");
  auto saved = backup::SetBackupSettings(c.db, caller(r), *in, c.now());
  if (!saved) return writeBackupError(w, saved.error());
  JsonWriter j;
  j.beginObject().key("settings");
  backup::WriteBackupSettings(j, *saved);
  j.endObject();
  writeJSON(w, 200, j.str());
}

void handleBackupDownload(Context& c, http::Request& r, http::ResponseWriter& w) {
  const std::string name = archiveName(r, w);
  if (name.empty()) return;
  auto path = backup::BackupPath(c.dataDir, name);
  if (!path) return writeBackupError(w, path.error());
  w.Header().Set("Content-Type", "application/zip");
  // The name is a backup name: digits, letters and hyphens, nothing to quote.
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  if (auto served = http::ServeFileAs(r, w, name, *path); !served) {
    w.Header().Del("Content-Type");
    w.Header().Del("Content-Disposition");
    // Deleted between the check and the open: as gone as one that never was.
    if (auto again = backup::BackupPath(c.dataDir, name); !again) return writeBackupError(w, again.error());
    return serverError(w, Errorf("backup {}: {}", name, served.error().text()));
  }
}

void handleBackupDelete(Context& c, http::Request& r, http::ResponseWriter& w) {
  const std::string name = archiveName(r, w);
  if (name.empty()) return;
  if (auto s = backup::RemoveBackup(c.db, c.dataDir, caller(r), name, c.now()); !s) {
    return writeBackupError(w, s.error());
  }
  writeOK(w);
}

Area Rows() {
  static const Route rows[] = {
      {"GET", "/api/panel/admin/health", Access::Staff, 0, true, &handleHealth},
      {"GET", "/api/panel/admin/backups", Access::Staff, 0, true, &handleBackupList},
      {"POST", "/api/panel/admin/backups", Access::Staff, 0, false, &handleBackupCreate},
      {"PUT", "/api/panel/admin/backups/settings", Access::Staff, LimitSingle, false, &handleBackupSettings},
      {"GET", "/api/panel/admin/backups/{name}", Access::Staff, 0, false, &handleBackupDownload},
      {"DELETE", "/api/panel/admin/backups/{name}", Access::Staff, 0, false, &handleBackupDelete},
  };
  return {"backups", rows};
}

}  // namespace tavi::server::backups
