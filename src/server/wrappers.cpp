// Authentication of students and staff, roles by path, the first-run redirect and the web
// client's files.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "auth/session.h"
#include "http/gzip.h"
#include "http/serve.h"
#include "server/codes.h"
#include "server/respond.h"
#include "server/server.h"
#include "system/settings.h"

namespace tavi::server {

namespace {

void needLogin(http::ResponseWriter& w) {
  writeError(w, 401, code::kPerluLogin, "Sesi kamu sudah berakhir. Silakan login lagi.");
}

// The role a panel path needs ("" when any logged-in staff member may call it). admin does not
// imply guru or proktor: each is checked on its own.
std::string_view roleForPath(std::string_view path) {
  if (path.starts_with("/api/panel/admin/")) return auth::RoleAdmin;
  if (path.starts_with("/api/panel/guru/")) return auth::RoleGuru;
  if (path.starts_with("/api/panel/proktor/")) return auth::RoleProktor;
  return "";
}

// Text files of the client worth compressing; images and fonts are compressed already.
bool compressible(std::string_view name) {
  for (std::string_view ext : {".js", ".mjs", ".css", ".html", ".svg", ".json", ".txt", ".map", ".webmanifest"}) {
    if (name.ends_with(ext)) return true;
  }
  return false;
}

// The gzip form of a compiled-in file, made once on first request and kept for the life of the
// process, so a thousand phones loading the client cost one compression and no copies.
std::string_view gzipOnce(std::string_view data) {
  static std::mutex mu;
  static std::unordered_map<const char*, std::unique_ptr<const std::string>> cache;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(data.data()); it != cache.end()) return *it->second;
  }
  auto gz = std::make_unique<const std::string>(http::GzipBytes(data));
  std::lock_guard lock(mu);
  auto [it, added] = cache.emplace(data.data(), std::move(gz));
  return *it->second;
}

// Serves one compiled-in file from the shared bytes, compressed when the client accepts gzip.
void serveWebFile(http::Request& r, http::ResponseWriter& w, std::string_view name, std::string_view data) {
  w.Header().Add("Vary", "Accept-Encoding");
  if (compressible(name) && http::AcceptsGzip(r)) {
    std::string_view gz = gzipOnce(data);
    if (!gz.empty()) {
      // A compressed answer is never partial.
      r.Header().Del("Range");
      w.Header().Set("Content-Encoding", "gzip");
      if (w.Header().Get("Content-Type").empty()) {
        std::string type = http::ContentTypeByExtension(name);
        if (!type.empty()) w.Header().Set("Content-Type", type);
      }
      return http::ServeShared(r, w, name, gz);
    }
  }
  http::ServeShared(r, w, name, data);
}

}  // namespace

bool Server::authenticateStudent(http::Request& r, http::ResponseWriter& w, bool movedAllowed) {
  const int64_t t = now();
  auto student = auth::StudentFromToken(ctx_.db, bearerToken(r), t);
  if (!student) {
    const Error& err = student.error();
    if (Is(err, auth::ErrInvalidToken)) {
      needLogin(w);
      return false;
    }
    if (Is(err, auth::ErrSessionMoved)) {
      if (!movedAllowed) {
        writeError(w, 409, code::kSesiDipindah, "Sesi ujianmu sudah dipindah ke perangkat lain oleh pengawas.");
        return false;
      }
      // The old device is not marked present: the student is on the new one now.
      r.SetValue(*auth::MovedStudent(err));
      r.SetValue(MovedMark{true});
      return true;
    }
    serverError(w, err);
    return false;
  }
  ctx_.presence.Seen(student->id, t);
  r.SetValue(std::move(*student));
  return true;
}

bool Server::authenticateStaff(http::Request& r, http::ResponseWriter& w) {
  const int64_t t = now();
  const std::string token = bearerToken(r);
  auto staff = auth::StaffFromToken(ctx_.db, token, t);
  if (!staff) {
    if (!Is(staff.error(), auth::ErrInvalidToken)) {
      serverError(w, staff.error());
      return false;
    }
    auto student = auth::StudentFromToken(ctx_.db, token, t);
    if (student || Is(student.error(), auth::ErrSessionMoved)) {
      writeError(w, 403, code::kBukanStaf, "Halaman ini hanya untuk staf sekolah.");
    } else if (Is(student.error(), auth::ErrInvalidToken)) {
      needLogin(w);
    } else {
      serverError(w, student.error());
    }
    return false;
  }
  const std::string_view role = roleForPath(r.Path());
  if (!role.empty() && !auth::HasAnyRole(*staff, {role})) {
    writeError(w, 403, code::kTidakBerwenang, "Akunmu tidak punya izin untuk tindakan ini.");
    return false;
  }
  r.SetValue(std::move(*staff));
  return true;
}

// The wrappers find the user already in the request when the engine admitted it before reading
// its body (the route's admission check is the same authentication).
http::Handler Server::studentAuth(http::Handler h, bool movedAllowed) {
  return [this, h = std::move(h), movedAllowed](http::Request& r, http::ResponseWriter& w) {
    if (r.Value<auth::Student>() == nullptr && !authenticateStudent(r, w, movedAllowed)) return;
    h(r, w);
  };
}

http::Handler Server::requireStaff(http::Handler panel) {
  return [this, panel = std::move(panel)](http::Request& r, http::ResponseWriter& w) {
    if (r.Value<auth::Staff>() == nullptr && !authenticateStaff(r, w)) return;
    panel(r, w);
  };
}

http::Handler Server::withSetupRedirect(http::Handler h) {
  return [this, h = std::move(h)](http::Request& r, http::ResponseWriter& w) {
    if (r.Path() == "/" || r.Path() == "/index.html") {
      auto needs = system::NeedsSetup(ctx_.db);
      if (!needs) return serverError(w, needs.error());
      // The staff panel holds the setup wizard.
      if (*needs) return http::Redirect(r, w, "/panel.html", 302);
    }
    h(r, w);
  };
}

void Server::staticHandler(http::Request& r, http::ResponseWriter& w) {
  if (!web_.contains("index.html")) {
    return http::Error(w, "Tampilan web belum dibangun: jalankan build web (npm run build) lalu build ulang tavi.",
                       503);
  }
  std::string name = http::CleanPath(r.Path()).substr(1);
  // "/panel/rooms/" is the same client route as "/panel/rooms": the tree holds no folders to
  // list, so a trailing slash only names the route the page itself handles.
  const bool folder = name.ends_with("/");
  while (name.ends_with("/")) name.pop_back();
  if (name.empty()) name = "index.html";
  auto it = folder ? web_.end() : web_.find(name);
  if (it == web_.end()) {
    // A name with an extension in its last segment is a missing file; anything else is one of
    // the client's own routes, which its page handles after loading.
    const std::string_view last = std::string_view(name).substr(name.rfind('/') + 1);
    if (last.find('.') != std::string_view::npos) return http::NotFound(r, w);
    const std::string page = name.starts_with("panel") ? "panel.html" : "index.html";
    auto p = web_.find(page);
    if (p == web_.end()) return http::NotFound(r, w);
    w.Header().Set("Cache-Control", "no-cache");
    return serveWebFile(r, w, page, p->second);
  }
  if (http::RedirectIndexPage(r, w)) return;
  // Files under assets/ carry a content hash in their names and never change.
  w.Header().Set("Cache-Control",
                 name.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
  serveWebFile(r, w, name, it->second);
}

}  // namespace tavi::server
