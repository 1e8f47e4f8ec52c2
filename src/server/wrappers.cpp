// Authentication of students and staff, roles by path, the first-run redirect and the web
// client's files.
#include <string>

#include "auth/session.h"
#include "http/serve.h"
#include "server/respond.h"
#include "server/server.h"
#include "system/settings.h"

namespace tavi::server {

namespace {

void needLogin(http::ResponseWriter& w) {
  writeError(w, 401, "perlu_login", "Sesi kamu sudah berakhir. Silakan login lagi.");
}

// The role a panel path needs ("" when any logged-in staff member may call it). admin does not
// imply guru or proktor: each is checked on its own.
std::string_view roleForPath(std::string_view path) {
  if (path.starts_with("/api/panel/admin/")) return auth::RoleAdmin;
  if (path.starts_with("/api/panel/guru/")) return auth::RoleGuru;
  if (path.starts_with("/api/panel/proktor/")) return auth::RoleProktor;
  return "";
}

}  // namespace

http::Handler Server::studentAuth(http::Handler h, bool movedAllowed) {
  return [this, h = std::move(h), movedAllowed](http::Request& r, http::ResponseWriter& w) {
    const int64_t t = now();
    auto student = auth::StudentFromToken(db_, bearerToken(r), t);
    if (!student) {
      const Error& err = student.error();
      if (Is(err, auth::ErrInvalidToken)) return needLogin(w);
      if (Is(err, auth::ErrSessionMoved)) {
        if (!movedAllowed) {
          return writeError(w, 409, "sesi_dipindah", "Sesi ujianmu sudah dipindah ke perangkat lain oleh pengawas.");
        }
        // The old device is not marked present: the student is on the new one now.
        r.SetValue(*auth::MovedStudent(err));
        r.SetValue(MovedMark{true});
        return h(r, w);
      }
      return serverError(w, err);
    }
    presence_.Seen(student->id, t);
    r.SetValue(std::move(*student));
    h(r, w);
  };
}

http::Handler Server::requireStaff(http::Handler panel) {
  return [this, panel = std::move(panel)](http::Request& r, http::ResponseWriter& w) {
    const int64_t t = now();
    const std::string token = bearerToken(r);
    auto staff = auth::StaffFromToken(db_, token, t);
    if (!staff) {
      if (!Is(staff.error(), auth::ErrInvalidToken)) return serverError(w, staff.error());
      auto student = auth::StudentFromToken(db_, token, t);
      if (student || Is(student.error(), auth::ErrSessionMoved)) {
        return writeError(w, 403, "bukan_staf", "Halaman ini hanya untuk staf sekolah.");
      }
      if (Is(student.error(), auth::ErrInvalidToken)) return needLogin(w);
      return serverError(w, student.error());
    }
    const std::string_view role = roleForPath(r.Path());
    if (!role.empty() && !auth::HasAnyRole(*staff, {role})) {
      return writeError(w, 403, "tidak_berwenang", "Akunmu tidak punya izin untuk tindakan ini.");
    }
    r.SetValue(std::move(*staff));
    panel(r, w);
  };
}

http::Handler Server::withSetupRedirect(http::Handler h) {
  return [this, h = std::move(h)](http::Request& r, http::ResponseWriter& w) {
    if (r.Path() == "/" || r.Path() == "/index.html") {
      auto needs = system::NeedsSetup(db_);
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
  if (name.empty() || name.ends_with("/")) name += "index.html";
  auto it = web_.find(name);
  if (it == web_.end()) {
    // A name with an extension in its last segment is a missing file; anything else is one of
    // the client's own routes, which its page handles after loading.
    const std::string_view last = std::string_view(name).substr(name.rfind('/') + 1);
    if (last.find('.') != std::string_view::npos) return http::NotFound(r, w);
    const std::string page = name.starts_with("panel") ? "panel.html" : "index.html";
    auto p = web_.find(page);
    if (p == web_.end()) return http::NotFound(r, w);
    w.Header().Set("Cache-Control", "no-cache");
    return http::ServeContent(r, w, page, p->second);
  }
  if (http::RedirectIndexPage(r, w)) return;
  // Files under assets/ carry a content hash in their names and never change.
  w.Header().Set("Cache-Control",
                 name.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
  http::ServeContent(r, w, name, it->second);
}

}  // namespace tavi::server
