/*
 * Manages staff accounts: validating and creating them, changing name and roles, switching them on
 * and off, resetting passwords singly or in bulk, and a staff member changing their own password.
 * New passwords are generated and hashed, or chosen passwords checked, before the write
 * transaction opens, because bcrypt is slow. Inside one db.Write each change then runs its lookup,
 * its guards, the update, any session revocation and its audit entry. The guards keep at least one
 * active administrator, and stop an actor from deactivating or bulk-resetting themselves. The JSON
 * parsers and the list writer shape the bodies of the panel endpoints.
 */
#include "auth/staff_accounts.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include <boost/json/value_from.hpp>
#include <fmt/core.h>

#include "audit/audit.h"
#include "auth/password.h"
#include "base/json_read.h"
#include "base/random.h"
#include "base/text.h"
#include "platform/platform.h"

namespace tavi::auth {

namespace {

// These texts become the text of the ErrInvalidStaff errors that invalid builds.
constexpr std::string_view msgUsername =
    "Username 3–30 karakter: huruf kecil, angka, titik, garis bawah, atau minus.";
constexpr std::string_view msgName = "Nama harus diisi (maks. 100 karakter).";
constexpr std::string_view msgRoles = "Pilih minimal satu peran: admin, guru, atau proktor.";
constexpr std::string_view msgPasswordShort = "Password minimal 8 karakter.";
constexpr std::string_view msgPasswordLong = "Password maksimal 72 karakter.";

constexpr size_t maxStaffNameRunes = 100;
// Runes are counted for the name and the minimum password length, bytes for the maximum. Example:
// a password of 30 three-byte characters is 30 runes but 90 bytes, so it fails the 72-byte limit.
constexpr size_t minAdminPasswordRunes = 8;
constexpr size_t maxAdminPasswordBytes = 72;  // bcrypt ignores everything after 72 bytes

// Every validation failure is ErrInvalidStaff carrying the message as its text, so callers can
// test the sentinel and still show the words.
Error invalid(std::string_view message) { return Error(ErrInvalidStaff, std::string(message)); }

// Account fields in stored form: username trimmed and lowercased, name with its white space
// collapsed, roles filtered and ordered by cleanRoles.
struct CleanStaff {
  std::string username;
  std::string name;
  std::vector<std::string> roles;
};

Result<CleanStaff> cleanStaff(std::string_view username, std::string_view name,
                              std::span<const std::string> roles) {
  // Lowercasing comes before validation, so " Budi.S " is checked and stored as "budi.s". Roles
  // outside RoleList are dropped, so a list of only unknown roles ends empty and fails below.
  CleanStaff c{text::ToLower(text::TrimSpace(username)), text::CollapseSpace(name), cleanRoles(roles)};
  if (!ValidStaffUsername(c.username)) return Fail(invalid(msgUsername));
  // The name is checked as typed (only trimmed): collapsing would hide a tab or a line break.
  if (c.name.empty() || text::RuneCount(c.name) > maxStaffNameRunes || text::HasControlOrBidi(text::TrimSpace(name))) {
    return Fail(invalid(msgName));
  }
  if (c.roles.empty()) return Fail(invalid(msgRoles));
  return c;
}

// Exact, case-sensitive membership test.
bool holds(std::span<const std::string> roles, std::string_view role) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// C0 controls (NUL, tab, line breaks, ...), DEL and the C1 controls. A password is typed into a
// form field, where none of them belong; NUL in particular would end the password early for crypt.
bool hasControl(std::string_view s) {
  // The loop walks one decoded rune at a time; DecodeRune sets len to the bytes it consumed. Space
  // (0x20) passes, while "pass\tword" stops at the tab (0x09).
  while (!s.empty()) {
    size_t len = 0;
    const char32_t r = text::DecodeRune(s, len);
    if (r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f)) return true;
    s.remove_prefix(len);
  }
  return false;
}

// Active administrators other than `username`. The stored roles string is wrapped in commas so
// that only a whole "admin" entry counts.
Result<int64_t> activeAdminsExcept(db::Conn& tx, std::string_view username) {
  // Example: roles "guru,admin" become ",guru,admin,", which contains ",admin,"; a role
  // "superadmin" becomes ",superadmin,", which does not.
  auto n = tx.QueryInt(R"(SELECT COUNT(*) FROM staff
                          WHERE active = 1 AND username <> ? AND instr(',' || roles || ',', ',admin,') > 0)",
                       username);
  if (!n) return Fail(n.error());
  return n->value_or(0);
}

// Ends every open session of the account: deactivation and password resets log it out everywhere.
Status revokeSessions(db::Conn& tx, int64_t staffId, int64_t now) {
  return tx.Run("UPDATE staff_sessions SET revoked_at = ? WHERE staff_id = ? AND revoked_at IS NULL", now,
                staffId);
}

// roles stays the raw stored string, so UpdateStaff can compare it with the newly joined string
// and log old and new values as stored.
struct Account {
  int64_t id = 0;
  std::string name;
  std::string roles;
  bool active = false;
};

// The account with exactly this username; ErrStaffNotFound when there is none.
Result<Account> findAccount(db::Conn& tx, std::string_view username) {
  auto row = tx.QueryRow("SELECT id, name, roles, active FROM staff WHERE username = ?", username);
  if (!row) {
    if (Is(row.error(), db::ErrNoRows)) return Fail(ErrStaffNotFound);
    return Fail(row.error());
  }
  return Account{row->Int(0), row->Text(1), row->Text(2), row->Bool(3)};
}

// The rules of a password a person chooses (the first administrator's, one's own new one). It is
// used exactly as typed. A control character has no place in it; it is refused with the
// short-password message, the one the forms already explain.
Status checkChosenPassword(std::string_view password) {
  // Example: eight multi-byte characters pass the minimum here, while 25 three-byte characters (75
  // bytes) pass it but fail the byte limit below.
  if (text::RuneCount(password) < minAdminPasswordRunes || hasControl(password)) {
    return Fail(invalid(msgPasswordShort));
  }
  if (password.size() > maxAdminPasswordBytes) return Fail(invalid(msgPasswordLong));
  return {};
}

}  // namespace

// Six characters from PasswordAlphabet, drawn by the secure random source.
std::string NewStudentPassword() { return random::SecureString(PasswordAlphabet, 6); }

// Eight characters: one six-character string plus the first two characters of a second,
// independently drawn one.
std::string NewStaffPassword() { return NewStudentPassword() + NewStudentPassword().substr(0, 2); }

// Hashes every password in parallel and keeps each result at its password's index. Workers take
// the next index from one atomic counter, so each index is taken exactly once however many threads
// run. Each thread writes only its own slots of hashes and errors, so the vectors need no lock.
Result<std::vector<std::string>> hashAll(std::span<const std::string> passwords, const HashFunc& hash,
                                         HashPriority priority) {
  const size_t n = passwords.size();
  std::vector<std::string> hashes(n);
  std::vector<std::optional<Error>> errors(n);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      auto h = hash(passwords[i]);
      if (h) {
        hashes[i] = std::move(*h);
      } else {
        errors[i] = std::move(h.error());
      }
    }
  };
  // hardware_concurrency may report 0, and max raises that to 1. Workers never outnumber
  // passwords. Example: 3 passwords on 8 CPUs give 3 workers, which is two pool threads plus the
  // caller in the foreground, or three pool threads in the background.
  const size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  const size_t workers = std::min(cpus, n);
  {
    // Normally the calling thread is one of the workers; if the system refuses more threads,
    // fewer do the same work. In the background the workers lower their own priority, which the
    // caller's thread (a request worker) must keep, so it only waits.
    const bool background = priority == HashPriority::Background;
    std::vector<std::jthread> pool;
    for (size_t i = background ? 0 : 1; i < workers; ++i) {
      try {
        pool.emplace_back([&, background] {
          if (background) platform::LowerThreadPriority();
          work();
        });
      } catch (const std::system_error&) {
        // A thread that cannot be started ends the loop. The threads already running, and the
        // caller in the foreground, still drain the counter.
        break;
      }
    }
    // In the background the caller works only when no thread started at all, so the passwords
    // still get hashed.
    if (!background || pool.empty()) work();
  }  // joins the pool
  // The first error keeps its kind and receives the texts of every failed hash, in password order,
  // joined by line breaks.
  const Error* first = nullptr;
  std::string joined;
  for (const auto& e : errors) {
    if (!e) continue;
    if (first == nullptr) {
      first = &*e;
    } else {
      joined += '\n';
    }
    joined += e->text();
  }
  if (first != nullptr) return Fail(first->withText(std::move(joined)));
  return hashes;
}

// The output follows RoleList's order, not the input's, with each role once and unknown ones
// dropped. Example: {"proktor", "admin", "proktor", "x"} gives admin and proktor once each, in
// RoleList's order.
std::vector<std::string> cleanRoles(std::span<const std::string> roles) {
  std::vector<std::string> out;
  for (std::string_view role : RoleList) {
    if (holds(roles, role)) out.emplace_back(role);
  }
  return out;
}

// Joins with a bare comma and no spaces; an empty list gives an empty string.
std::string joinRoles(std::span<const std::string> roles) {
  std::string out;
  for (const auto& r : roles) {
    if (!out.empty()) out += ',';
    out += r;
  }
  return out;
}

// Every account is listed, inactive ones too, ordered by username.
Result<std::vector<StaffRow>> ListStaff(db::DB& db) {
  return db.Read([](db::Conn& c) -> Result<std::vector<StaffRow>> {
    auto st = c.Prepare("SELECT username, name, roles, active FROM staff ORDER BY username");
    if (!st) return Fail(st.error());
    std::vector<StaffRow> rows;
    auto s = st->Each([&](const db::Stmt& row) {
      rows.push_back(StaffRow{row.Text(0), row.Text(1), SplitRoles(row.Text(2)), row.Bool(3)});
    });
    if (!s) return Fail(s.error());
    return rows;
  });
}

Result<std::string> CreateStaff(db::DB& db, std::string_view actor, int64_t now, std::string_view username,
                                std::string_view name, std::span<const std::string> roles) {
  auto c = cleanStaff(username, name, roles);
  if (!c) return Fail(c.error());
  // The password is generated and hashed before the write opens, keeping bcrypt out of the write
  // lock. The plain password is returned once to the caller, and only its hash is stored.
  std::string password = NewStaffPassword();
  auto hash = HashPassword(password, StaffCost);
  if (!hash) return Fail(hash.error());
  auto s = db.Write([&](db::Conn& tx) -> Status {
    // The unique constraint decides, not a lookup before: two creates of one name cannot both win.
    auto ins = tx.Run(R"(INSERT INTO staff (username, name, roles, password_hash, created_at)
                         VALUES (?, ?, ?, ?, ?) ON CONFLICT (username) DO NOTHING)",
                      c->username, c->name, joinRoles(c->roles), *hash, now);
    if (!ins) return ins;
    // Zero changed rows means the conflict clause skipped the insert, because the username already
    // exists.
    if (tx.Changes() == 0) return Fail(ErrUsernameTaken);
    audit::Details d;
    d["nama"] = c->name;
    d["peran"] = boost::json::value_from(c->roles);
    return audit::Log(tx, actor, "staf.tambah", c->username, d, now);
  });
  if (!s) return Fail(s.error());
  return password;
}

Status UpdateStaff(db::DB& db, std::string_view actor, std::string_view username, int64_t now,
                   const StaffInput& input) {
  auto c = cleanStaff(username, input.name, input.roles);
  if (!c) return Fail(c.error());
  const std::string newRoles = joinRoles(c->roles);
  return db.Write([&](db::Conn& tx) -> Status {
    auto acc = findAccount(tx, c->username);
    if (!acc) return Fail(acc.error());
    // When nothing changes, nothing is written and no audit entry is made.
    if (acc->name == c->name && acc->roles == newRoles) return {};
    // The count is needed only when an active administrator loses the admin role. An inactive
    // admin losing the role leaves the set of active admins as it is. Example: the only active
    // admin dropping their own admin role finds 0 others and gets ErrLastAdmin.
    if (acc->active && holds(SplitRoles(acc->roles), RoleAdmin) && !holds(c->roles, RoleAdmin)) {
      auto others = activeAdminsExcept(tx, c->username);
      if (!others) return Fail(others.error());
      if (*others == 0) return Fail(ErrLastAdmin);
    }
    auto upd = tx.Run("UPDATE staff SET name = ?, roles = ? WHERE id = ?", c->name, newRoles, acc->id);
    if (!upd) return upd;
    audit::Details d;
    // The audit entry records each field as an [old, new] pair.
    d["nama"] = boost::json::array{boost::json::string(acc->name), boost::json::string(c->name)};
    d["peran"] = boost::json::array{boost::json::string(acc->roles), boost::json::string(newRoles)};
    return audit::Log(tx, actor, "staf.ubah", c->username, d, now);
  });
}

Status SetStaffActive(db::DB& db, std::string_view actor, std::string_view username, bool active, int64_t now) {
  // This is an exact comparison of the given names, made before any query.
  if (!active && username == actor) return Fail(ErrDeactivateSelf);
  return db.Write([&](db::Conn& tx) -> Status {
    auto acc = findAccount(tx, username);
    if (!acc) return Fail(acc.error());
    // Setting the state the account already has is a no-op, with no audit entry.
    if (acc->active == active) return {};
    if (!active) {
      // Read inside the same transaction as the change: two administrators switching each
      // other off at once are serialised by the write connection, and the second one sees the
      // first one's change.
      if (holds(SplitRoles(acc->roles), RoleAdmin)) {
        auto others = activeAdminsExcept(tx, username);
        if (!others) return Fail(others.error());
        if (*others == 0) return Fail(ErrLastAdmin);
      }
      // Only deactivation revokes sessions; activation leaves them as they are.
      if (auto s = revokeSessions(tx, acc->id, now); !s) return s;
    }
    auto upd = tx.Run("UPDATE staff SET active = ? WHERE id = ?", active, acc->id);
    if (!upd) return upd;
    return audit::Log(tx, actor, active ? "staf.aktifkan" : "staf.nonaktifkan", username, {}, now);
  });
}

Result<std::string> ResetStaffPassword(db::DB& db, std::string_view actor, std::string_view username,
                                       int64_t now) {
  // The password is generated and hashed before the transaction, as in CreateStaff.
  std::string password = NewStaffPassword();
  auto hash = HashPassword(password, StaffCost);
  if (!hash) return Fail(hash.error());
  auto s = db.Write([&](db::Conn& tx) -> Status {
    auto acc = findAccount(tx, username);
    if (!acc) return Fail(acc.error());
    auto upd = tx.Run("UPDATE staff SET password_hash = ? WHERE id = ?", *hash, acc->id);
    if (!upd) return upd;
    // Sessions are revoked in the same transaction that sets the new hash, so no one stays signed
    // in on the old password.
    if (auto r = revokeSessions(tx, acc->id, now); !r) return r;
    return audit::Log(tx, actor, "staf.reset_password", username, {}, now);
  });
  if (!s) return Fail(s.error());
  return password;
}

Result<std::vector<StaffCredential>> ResetStaffPasswords(db::DB& db, std::string_view actor,
                                                         std::span<const std::string> usernames, int64_t now,
                                                         const CredentialSeal& seal) {
  std::vector<std::string> names;
  for (const auto& u : usernames) {
    // Names are trimmed, lowercased and freed of blanks, then sorted and deduplicated, so " Budi"
    // and "budi" are reset once. This sorted order is also the order of the returned credentials.
    std::string n = text::ToLower(text::TrimSpace(u));
    if (!n.empty()) names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty()) return Fail(invalid("Pilih minimal satu akun."));
  // The cap applies after deduplication.
  if (names.size() > MaxExportAccounts) {
    return Fail(invalid(fmt::format("Maksimal {} akun per ekspor.", MaxExportAccounts)));
  }
  // The actor is compared against the cleaned names, so a differently cased or padded spelling of
  // their own name is still caught.
  if (holds(names, actor)) return Fail(ErrResetSelf);

  std::vector<std::string> passwords;
  passwords.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) passwords.push_back(NewStaffPassword());
  // All hashing happens before the write, and the passwords line up with the names by index.
  auto hashes = hashAll(passwords, [](std::string_view pw) { return HashPassword(pw, StaffCost); });
  if (!hashes) return Fail(hashes.error());

  // The whole batch runs in one transaction, and the first unknown or inactive name ends it with
  // an error.
  return db.Write([&](db::Conn& tx) -> Result<std::vector<StaffCredential>> {
    std::vector<StaffCredential> creds;
    for (size_t i = 0; i < names.size(); ++i) {
      auto acc = findAccount(tx, names[i]);
      if (!acc) {
        if (Is(acc.error(), ErrStaffNotFound)) return Fail(invalid(fmt::format("Akun {} tidak ditemukan.", names[i])));
        return Fail(acc.error());
      }
      if (!acc->active) {
        return Fail(invalid(fmt::format("Akun {} nonaktif. Aktifkan dulu, atau jangan dipilih.", names[i])));
      }
      auto upd = tx.Run("UPDATE staff SET password_hash = ? WHERE id = ?", (*hashes)[i], acc->id);
      if (!upd) return Fail(upd.error());
      if (auto r = revokeSessions(tx, acc->id, now); !r) return Fail(r.error());
      if (auto a = audit::Log(tx, actor, "staf.reset_password", names[i], {{"massal", true}}, now); !a) {
        return Fail(a.error());
      }
      creds.push_back(StaffCredential{names[i], acc->name, SplitRoles(acc->roles), passwords[i]});
    }
    // A final entry logs the whole export, besides the per-account reset entries above.
    audit::Details d;
    d["akun"] = boost::json::value_from(names);
    if (auto a = audit::Log(tx, actor, "staf.ekspor_akun", fmt::format("{} akun", names.size()), d, now); !a) {
      return Fail(a.error());
    }
    // The seal, when set, receives the finished credentials inside the transaction; its failure
    // fails the whole call.
    if (seal) {
      if (auto s = seal(creds); !s) return Fail(s.error());
    }
    return creds;
  });
}

Status ChangeOwnPassword(db::DB& db, const Staff& me, std::string_view token, std::string_view current,
                         std::string_view chosen, int64_t now) {
  // The chosen password is checked before any database access.
  if (auto ok = checkChosenPassword(chosen); !ok) return ok;
  // The hash is read outside the write lock, so the bcrypt check that follows does not hold it.
  auto stored = db.Read([&](db::Conn& c) { return c.QueryText("SELECT password_hash FROM staff WHERE id = ?", me.id); });
  if (!stored) return Fail(stored.error());
  // A missing value means the account row no longer exists.
  if (!*stored) return Fail(ErrStaffNotFound);
  // A signed-in session alone does not change the password: whoever finds a panel left open
  // must still know the current one.
  if (!CheckPassword(**stored, current)) return Fail(ErrWrongCurrentPassword);
  auto hash = HashPassword(chosen, StaffCost);
  if (!hash) return Fail(hash.error());
  return db.Write([&](db::Conn& tx) -> Status {
    // The hash that was checked must still be the stored one: a reset by an administrator in
    // between wins, and the old password no longer counts.
    auto upd = tx.Run("UPDATE staff SET password_hash = ? WHERE id = ? AND password_hash = ?", *hash, me.id,
                      **stored);
    if (!upd) return upd;
    // Zero rows means the stored hash changed since it was read. This is reported like a wrong
    // current password.
    if (tx.Changes() == 0) return Fail(ErrWrongCurrentPassword);
    // Whoever else was signed in with the old password is signed out; this device stays in.
    auto end = tx.Run(R"(UPDATE staff_sessions SET revoked_at = ?
                         WHERE staff_id = ? AND revoked_at IS NULL AND token_hash <> ?)",
                      now, me.id, hashToken(token));
    if (!end) return end;
    return audit::Log(tx, me.username, "staf.ganti_password", me.username, {}, now);
  });
}

// Validates and hashes without a connection, so the slow hash is done before the transaction that
// CreateFirstAdmin runs in.
Result<FirstAdmin> PrepareFirstAdmin(std::string_view username, std::string_view name, std::string_view password) {
  const std::string admin(RoleAdmin);
  // The role list is just admin, given as a one-element span over a local string.
  auto c = cleanStaff(username, name, std::span<const std::string>(&admin, 1));
  if (!c) return Fail(c.error());
  if (auto ok = checkChosenPassword(password); !ok) return Fail(ok.error());
  auto hash = HashPassword(password, StaffCost);
  if (!hash) return Fail(hash.error());
  return FirstAdmin{std::move(c->username), std::move(c->name), std::move(*hash)};
}

Result<std::string> CreateFirstAdmin(db::Conn& tx, const FirstAdmin& admin, int64_t now) {
  // This is a plain insert with no conflict clause, so an existing username comes back as the
  // database's error.
  auto s = tx.Run(R"(INSERT INTO staff (username, name, roles, password_hash, created_at)
                     VALUES (?, ?, ?, ?, ?))",
                  admin.username, admin.name, RoleAdmin, admin.passwordHash, now);
  if (!s) return Fail(s.error());
  return admin.username;
}

// If any of the three members cannot be read, the whole body is refused. Value rules are applied
// later, by cleanStaff.
std::optional<StaffInput> ParseStaffInput(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json::Fields f(parsed->as_object());
  StaffInput in;
  if (!f.Str("username", in.username) || !f.Str("name", in.name) || !f.StrList("roles", in.roles)) {
    return std::nullopt;
  }
  return in;
}

std::optional<bool> ParseActiveRequest(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* v = json::Fields(parsed->as_object()).Get("active");
  // Only a JSON boolean is accepted; a string "true" or a number 1 gives nullopt.
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

std::optional<PasswordChange> ParsePasswordChange(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json::Fields f(parsed->as_object());
  PasswordChange in;
  if (!f.Str("current_password", in.current) || !f.Str("new_password", in.chosen)) return std::nullopt;
  return in;
}

std::optional<std::vector<std::string>> ParseExportRequest(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::vector<std::string> names;
  if (!json::Fields(parsed->as_object()).StrList("usernames", names)) return std::nullopt;
  return names;
}

// `me` is written beside the list as given by the caller.
void WriteStaffList(JsonWriter& w, std::span<const StaffRow> rows, std::string_view me) {
  w.beginObject();
  w.key("staff").beginArray();
  for (const auto& r : rows) {
    w.beginObject();
    w.field("username", r.username);
    w.field("name", r.name);
    w.key("roles").beginArray();
    for (const auto& role : r.roles) w.value(role);
    w.endArray();
    w.field("active", r.active);
    w.endObject();
  }
  w.endArray();
  w.field("me", me);
  w.endObject();
}

}  // namespace tavi::auth
