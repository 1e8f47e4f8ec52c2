// A real tavi server for endpoint tests: a fresh database in a temporary data folder, the whole
// HTTP handler of the program on 127.0.0.1 with a free port, and a clock the test can set. Fixture
// helpers add staff and students straight into the database (with cheap bcrypt hashes) so that a
// test starts from the state it needs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "auth/password.h"
#include "base/clock.h"
#include "base/embed.h"
#include "db/db.h"
#include "http/server.h"
#include "server/server.h"
#include "support/http_client.h"
#include "support/rows.h"
#include "support/temp_dir.h"

namespace tavi::testing {

class ApiServer {
 public:
  // `web` is the web client tree the server serves (empty: no client built).
  explicit ApiServer(EmbeddedTree web = {}) {
    auto opened = db::DB::Open((dir_ / "tavi.db").string());
    if (!opened) {
      ADD_FAILURE() << opened.error().text();
      return;
    }
    db_ = std::move(*opened);
    server_ = std::make_unique<server::Server>(*db_, dir_.str(), web, [this] { return Now(); });
    http::ServerOptions options = server_->EngineOptions();
    options.workers = 4;
    engine_ = std::make_unique<http::Server>(server_->Handler(), options);
    auto st = engine_->Listen("127.0.0.1:0");
    if (!st) {
      ADD_FAILURE() << st.error().text();
      return;
    }
    thread_ = std::thread([this] { (void)engine_->Serve(); });
  }
  ~ApiServer() {
    if (engine_) (void)engine_->Shutdown(std::chrono::seconds(10));
    if (thread_.joinable()) thread_.join();
    engine_.reset();
    server_.reset();
    if (db_) (void)db_->Close();
  }
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  int Port() const { return engine_->Port(); }
  db::DB& DB() { return *db_; }
  // The rows a test arranges straight in the server's database (support/rows.h).
  Rows rows() { return Rows(*db_); }
  server::Server& Server() { return *server_; }
  const TempDir& Dir() const { return dir_; }

  // The server's clock: real time until a test sets it.
  int64_t Now() const {
    int64_t t = now_.load();
    return t != 0 ? t : NowMillis();
  }
  void SetNow(int64_t t) { now_.store(t); }

  // A new client connection to this server.
  HttpClient Client() const { return HttpClient(Port()); }

  // Adds an active staff member with comma-separated roles; returns its id.
  int64_t AddStaff(const std::string& username, const std::string& password, const std::string& roles,
                   bool active = true) {
    return insert("INSERT INTO staff (username, name, roles, password_hash, active, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                  username, "Staf " + username, roles, hash(password), active ? 1 : 0, Now());
  }
  // Adds a student; returns its id.
  int64_t AddStudent(const std::string& participantNo, const std::string& password, const std::string& name = "Siswa",
                     const std::string& className = "IX-1", bool active = true) {
    return insert(
        "INSERT INTO students (participant_no, name, class_name, password_hash, active, created_at) VALUES (?, ?, ?, ?, ?, ?)",
        participantNo, name, className, hash(password), active ? 1 : 0, Now());
  }

  // Logs in through the API and returns the token ("" on failure).
  std::string StaffToken(const std::string& username, const std::string& password) {
    return token("/api/panel/login", R"({"username":")" + username + R"(","password":")" + password + R"("})");
  }
  std::string StudentToken(const std::string& participantNo, const std::string& password) {
    return token("/api/student/login",
                 R"({"participant_no":")" + participantNo + R"(","password":")" + password + R"("})");
  }

 private:
  static std::string hash(const std::string& password) {
    auto h = auth::HashPassword(password, 4);  // the cheapest cost: fixtures need no strength
    EXPECT_TRUE(h.has_value());
    return h.value_or("");
  }
  template <class... A>
  int64_t insert(std::string_view sql, A&&... args) {
    return rows().Exec(sql, std::forward<A>(args)...);
  }
  std::string token(const std::string& path, const std::string& body) {
    auto c = Client();
    auto r = c.Post(path, body, {{"Content-Type", "application/json"}});
    if (r.status != 200) {
      ADD_FAILURE() << path << " -> " << r.status << " " << r.body;
      return "";
    }
    return std::string(boost::json::parse(r.body).at("token").as_string());
  }

  TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<http::Server> engine_;
  std::thread thread_;
  std::atomic<int64_t> now_{0};
};

inline HeaderList Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// The error code of an API error body ("" when the body has none).
inline std::string ErrorCode(const HttpResponse& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("error")) return "";
  return std::string(v.at("error").at("code").as_string());
}

// The message of an API error body ("" when the body has none).
inline std::string ErrorMessage(const HttpResponse& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("error")) return "";
  return std::string(v.at("error").at("message").as_string());
}

// An API error as the user meets it: the status, the code and, when the code is right, the
// message. `what` names the case in a table of them.
inline void ExpectApiError(const HttpResponse& r, int status, const std::string& code, const std::string& message,
                           const std::string& what = "") {
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  EXPECT_EQ(ErrorCode(r), code) << what;
  if (ErrorCode(r) == code) {
    EXPECT_EQ(ErrorMessage(r), message) << what;
  }
}

}  // namespace tavi::testing
