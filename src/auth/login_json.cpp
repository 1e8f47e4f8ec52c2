// The request and response bodies of the login, identity and logout endpoints.
#include "auth/session.h"
#include "base/json_read.h"
#include "base/text.h"

namespace tavi::auth {

namespace {

// Reads two text members of a JSON object; false when the body is no object or either member
// has another type. Missing and null members stay empty.
bool readPair(std::string_view body, std::string_view k1, std::string& v1, std::string_view k2,
              std::string& v2) {
  // Any parse failure or non-object body rejects the request before either member is read.
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return false;
  json::Fields f(parsed->as_object());
  return f.Str(k1, v1) && f.Str(k2, v2);
}

}  // namespace

std::optional<StudentLoginRequest> ParseStudentLoginRequest(std::string_view body) {
  StudentLoginRequest r;
  if (!readPair(body, "participant_no", r.participantNo, "password", r.password)) {
    return std::nullopt;
  }
  // Only the participant number is trimmed for this check, and it stays untrimmed in the result; a
  // password made of spaces is accepted.
  if (text::TrimSpace(r.participantNo).empty() || r.password.empty()) return std::nullopt;
  return r;
}

std::optional<StaffLoginRequest> ParseStaffLoginRequest(std::string_view body) {
  StaffLoginRequest r;
  if (!readPair(body, "username", r.username, "password", r.password)) return std::nullopt;
  // Same rule as the student login: a blank username or an empty password rejects the body.
  if (text::TrimSpace(r.username).empty() || r.password.empty()) return std::nullopt;
  return r;
}

void WriteStudent(JsonWriter& w, const Student& s) {
  w.beginObject();
  w.field("participant_no", s.participantNo);
  w.field("name", s.name);
  w.field("class_name", s.className);
  w.endObject();
}

// Roles are written in the order held in Staff::roles.
void WriteStaff(JsonWriter& w, const Staff& s) {
  w.beginObject();
  w.field("username", s.username);
  w.field("name", s.name);
  w.key("roles").beginArray();
  for (const auto& r : s.roles) w.value(r);
  w.endArray();
  w.endObject();
}

void WriteStudentLoginResponse(JsonWriter& w, const StudentLogin& login, std::string_view mode) {
  w.beginObject();
  w.field("token", login.token);
  w.key("student");
  WriteStudent(w, login.student);
  // An empty mode is reported as "lan".
  w.field("mode", mode.empty() ? std::string_view("lan") : mode);
  w.endObject();
}

void WriteStaffLoginResponse(JsonWriter& w, const StaffLogin& login) {
  w.beginObject();
  w.field("token", login.token);
  w.key("staff");
  WriteStaff(w, login.staff);
  w.endObject();
}

void WriteStudentMe(JsonWriter& w, const Student& s) {
  w.beginObject();
  w.key("student");
  WriteStudent(w, s);
  w.endObject();
}

void WriteStaffMe(JsonWriter& w, const Staff& s) {
  w.beginObject();
  w.key("staff");
  WriteStaff(w, s);
  w.endObject();
}

}  // namespace tavi::auth
