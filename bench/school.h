// A simulated school: students that speak the student app's protocol with the app's own timings
// (web/src/student: exam/controller.ts, exam/logic.ts, net.ts, pages/WaitingRoom.tsx), a proctor
// who opens the rooms and reads the tokens, the server as a child process that can be killed and
// started again, the seed of an exam morning, and the check of what the database kept.
//
// Used by bench/school_sim (the scenarios, run by hand) and by the power-cut test under
// tests/durability (run by `make test`). Header-only so that both build it the same way; it needs
// Boost.JSON, SQLite and zlib.
//
// Each student is one thread with one keep-alive connection (a phone), bound to its own loopback
// address (127.10.x.y), so that the server sees a classroom of devices, not one client.
#pragma once

#include <pthread.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <zlib.h>

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"

namespace tavi::bench {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using testing::HeaderList;
using testing::HttpClient;
using testing::HttpResponse;

inline double MillisBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// ---- What the app does, in milliseconds --------------------------------------------------------

struct AppTimings {
  int sendDelay = 2000, sendJitter = 3000;          // after an answer was stored
  int backoffStart = 2000, backoffMax = 30000, backoffJitter = 1000;
  int heartbeat = 6000, heartbeatJitter = 2000;
  int loginBusyJitter = 2000;                       // pages/Login.tsx: a busy login is tried again
  int batchTimeout = 8000;                          // answer batches and heartbeats
  int roomClosed = 3000, roomJitter = 1000, roomOpen = 10000;
  int examPoll = 12000, examJitter = 6000;
  int finishRetry = 5000;
  int loadRetry = 5000;                             // paper without a copy, failed image
  int readTimeout = 60000;                          // a browser waits long for the rest
  size_t batchItems = 200, batchBytes = 256 * 1024;
};

// ---- What the students do (not the app's choice) -----------------------------------------------

struct Behaviour {
  int changeMin = 20000, changeMax = 40000;  // one answer change per student every so often
  double essayShare = 0.1;                   // students who write an essay instead of choosing
  double lostResponse = 0.01;                // a response that never reaches the phone
  double dropoutPerMinute = 0.02;            // the phone's Wi-Fi goes away...
  int dropoutMin = 5000, dropoutMax = 60000;  // ...for this long
  int humanRetry = 3000;                     // a student pressing a button again after an error
};

// ---- Latencies and outcomes per route ----------------------------------------------------------

enum Route { RLogin, RMe, RExam, RRoom, RStart, RPaper, RSaved, RManifest, RMedia, RAnswers, RHeartbeat, RFinish, RCount };
inline const char* RouteName(int r) {
  static const char* names[] = {"login",    "me",    "exam",    "room",      "start",     "paper",
                                "answers GET", "manifest", "media", "answers", "heartbeat", "finish"};
  return names[r];
}

struct RouteTotals {
  std::vector<float> ms;  // successful requests
  long ok = 0, client4xx = 0, busy503 = 0, failed = 0;  // failed: no response or 5xx (but 503)
};

class Metrics {
 public:
  void Record(Route r, double ms, int status) {
    std::lock_guard lock(mu_);
    auto& t = routes_[r];
    if (status >= 200 && status < 300) {
      ++t.ok;
      t.ms.push_back(static_cast<float>(ms));
    } else if (status == 503) {
      ++t.busy503;
    } else if (status >= 400 && status < 500) {
      ++t.client4xx;
    } else {
      ++t.failed;
    }
  }
  // Something the simulator did not expect (a refused batch, a lost receipt...).
  void Unexpected(const std::string& what) {
    std::lock_guard lock(mu_);
    if (unexpected_++ == 0) firstUnexpected_ = what;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    for (auto& t : routes_) t = RouteTotals{};
    unexpected_ = 0;
    firstUnexpected_.clear();
  }
  std::array<RouteTotals, RCount> Snapshot() const {
    std::lock_guard lock(mu_);
    return routes_;
  }
  long UnexpectedCount() const {
    std::lock_guard lock(mu_);
    return unexpected_;
  }
  std::string FirstUnexpected() const {
    std::lock_guard lock(mu_);
    return firstUnexpected_;
  }

 private:
  mutable std::mutex mu_;
  std::array<RouteTotals, RCount> routes_;
  long unexpected_ = 0;
  std::string firstUnexpected_;
};

// The p-th percentile of sorted values (nearest rank).
inline double PercentileOf(const std::vector<float>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// One table: requests, p50/p99/max and the outcomes per route, over `seconds`.
inline void PrintRouteTable(const std::array<RouteTotals, RCount>& routes, double seconds, FILE* out = stdout) {
  std::fprintf(out, "| route | requests | per s | p50 ms | p99 ms | max ms | 4xx | 503 | failed |\n");
  std::fprintf(out, "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (int r = 0; r < RCount; ++r) {
    auto t = routes[static_cast<size_t>(r)];
    const long n = t.ok + t.client4xx + t.busy503 + t.failed;
    if (n == 0) continue;
    std::sort(t.ms.begin(), t.ms.end());
    std::fprintf(out, "| %s | %ld | %.1f | %.1f | %.1f | %.1f | %ld | %ld | %ld |\n", RouteName(r), n,
                 static_cast<double>(n) / seconds, PercentileOf(t.ms, 50), PercentileOf(t.ms, 99),
                 t.ms.empty() ? 0.0 : static_cast<double>(t.ms.back()), t.client4xx, t.busy503, t.failed);
  }
}

// ---- The server as a child process -------------------------------------------------------------

struct ServerSetup {
  std::string binary;
  std::string data;
  int port = 0;
  std::string preload;  // LD_PRELOAD for the server only ("" = none)
  std::string cpus;     // the server's threads pinned to these CPUs (taskset's list, "" = all)
};

class ServerProc {
 public:
  explicit ServerProc(ServerSetup setup) : setup_(std::move(setup)) {}

  // Starts the server and waits until it answers /api/health; false with the reason in `error`.
  bool Start(std::string* error) {
    proc_ = std::make_unique<testing::Process>();
    testing::ProcessOptions o;
    o.program = setup_.binary;
    o.args = {"-addr", "127.0.0.1:" + std::to_string(setup_.port), "-data", setup_.data};
    if (!setup_.preload.empty()) o.env.push_back("LD_PRELOAD=" + setup_.preload);
    if (const char* asan = std::getenv("ASAN_OPTIONS")) o.env.push_back(std::string("ASAN_OPTIONS=") + asan);
    if (!proc_->Start(o, error)) return false;
    pid_ = proc_->Pid();
    ++starts_;
    if (!setup_.cpus.empty()) {
      // Every thread of the server (-a); threads it starts later inherit the mask.
      const std::string cmd = "taskset -a -cp " + setup_.cpus + " " + std::to_string(pid_.load()) + " >/dev/null";
      if (std::system(cmd.c_str()) != 0) {
        if (error) *error = "taskset failed: " + cmd;
        return false;
      }
    }
    // Its own announcement, not just any answer on the port: another server may hold it.
    if (!proc_->WaitForOutput("TAVI CBT berjalan di", std::chrono::seconds(120))) {
      if (error) *error = "the server did not start: " + proc_->Stderr();
      return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      HttpClient c(setup_.port);
      c.SetTimeout(std::chrono::seconds(2));
      if (c.Get("/api/health").status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (error) *error = "the server did not answer /api/health: " + proc_->Stderr();
    return false;
  }
  // The power cut: SIGKILL, then wait until the process is gone.
  void Kill() {
    if (!proc_) return;
    proc_->Signal(SIGKILL);
    lastStderr_ = proc_->Wait(std::chrono::seconds(30)).err;
    ++kills_;
  }
  // A graceful stop; the exit code (-1 when it ended by a signal or did not end).
  int Stop() {
    if (!proc_) return -1;
    proc_->Signal(SIGTERM);
    auto r = proc_->Wait(std::chrono::seconds(60));
    lastStderr_ = r.err;
    proc_.reset();
    pid_ = 0;
    return r.exitCode;
  }
  // Read by samplers on other threads while the server is killed and started again.
  int Pid() const { return pid_; }
  int Port() const { return setup_.port; }
  int Kills() const { return kills_; }
  const ServerSetup& Setup() const { return setup_; }
  // What the server wrote to standard error (the current process, else the last one that ended).
  std::string Stderr() const { return proc_ ? proc_->Stderr() : lastStderr_; }

 private:
  ServerSetup setup_;
  std::unique_ptr<testing::Process> proc_;
  std::atomic<int> pid_{0};
  int starts_ = 0, kills_ = 0;
  std::string lastStderr_;
};

// ---- The seed: one exam on now, its rooms, students and a proctor ------------------------------

// A cost-8 hash of "bench123" (made once with the system's crypt), for the proctor and students.
inline constexpr const char* kPassword = "bench123";
inline constexpr const char* kPasswordHash = "$2b$08$wWHklypCi6ckuOc451s8leNSeXK7xAczFBWKqD2XFMzvX5DwJpOeK";
inline constexpr const char* kProctor = "pengawas";

struct SeedOptions {
  int students = 2000;
  int perRoom = 40;
  int choiceQuestions = 30, shortQuestions = 5, essayQuestions = 5;
  int images = 6;  // attached to the first questions; ~60 KB each
  // Room r gets its own proctor "pengawas<r>" (role proktor only, the same password) instead of
  // the administrator "pengawas", so that each watcher sees one room as a real proctor does.
  bool proctorPerRoom = false;
};

// The proctor of room r (1-based) when every room has its own.
inline std::string RoomProctor(int room) { return std::string(kProctor) + std::to_string(room); }

inline std::string ParticipantNo(int i) {
  char no[32];
  std::snprintf(no, sizeof no, "S%05d", i + 1);
  return no;
}

// Writes the seed into the server's database (the server has created it and may be running).
inline bool Seed(const std::string& dataDir, const SeedOptions& o, std::string* error) {
  sqlite3* db = nullptr;
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + (db ? sqlite3_errmsg(db) : "?");
    if (db) sqlite3_close(db);
    return false;
  };
  if (sqlite3_open((dataDir + "/tavi.db").c_str(), &db) != SQLITE_OK) return fail("open");
  sqlite3_busy_timeout(db, 10000);
  auto exec = [&](const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; };
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  std::filesystem::create_directories(dataDir + "/media");
  if (!exec("BEGIN IMMEDIATE")) return fail("begin");
  std::string sql;
  const std::string hash = kPasswordHash;
  const int rooms = (o.students + o.perRoom - 1) / o.perRoom;
  sql += "INSERT INTO staff (username, name, roles, password_hash, created_at) VALUES ('" + std::string(kProctor) +
         "', 'Pengawas', 'admin,proktor', '" + hash + "', 0);";
  sql += "INSERT INTO exams (id, title, subject, duration_minutes, created_at, shuffle_questions, shuffle_options) "
         "VALUES (1, 'Matematika', 'MTK', 120, 0, 1, 1);";
  sql += "INSERT INTO exam_classes (exam_id, class_name) VALUES (1, 'IX');";
  sql += "INSERT INTO exam_sessions (id, exam_id, name, starts_at, ends_at) VALUES (1, 1, 'Sesi 1', " +
         std::to_string(now - 600000) + ", " + std::to_string(now + 4 * 3600000LL) + ");";
  for (int r = 1; r <= rooms; ++r) {
    sql += "INSERT INTO rooms (id, name) VALUES (" + std::to_string(r) + ", 'Ruang " + std::to_string(r) + "');";
    const std::string proctor = o.proctorPerRoom ? RoomProctor(r) : std::string(kProctor);
    if (o.proctorPerRoom) {
      sql += "INSERT INTO staff (username, name, roles, password_hash, created_at) VALUES ('" + proctor +
             "', 'Pengawas " + std::to_string(r) + "', 'proktor', '" + hash + "', 0);";
    }
    sql += "INSERT INTO session_rooms (session_id, room_id, proctor) VALUES (1, " + std::to_string(r) + ", '" +
           proctor + "');";
  }
  // Images: incompressible bytes behind a PNG signature, as photographed diagrams are.
  std::mt19937_64 rng(42);
  for (int m = 1; m <= o.images; ++m) {
    std::string bytes = "\x89PNG\r\n\x1a\n";
    bytes.resize(40000 + static_cast<size_t>(m) * 5000);
    for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = static_cast<char>(rng());
    char hex[65];
    for (int i = 0; i < 64; ++i) hex[i] = "0123456789abcdef"[(m * 7 + i * 13 + i * i) % 16];
    hex[64] = 0;
    std::ofstream(dataDir + "/media/" + hex, std::ios::binary) << bytes;
    sql += "INSERT INTO media (id, hash, mime, size, width, height, created_at) VALUES (" + std::to_string(m) + ", '" +
           hex + "', 'image/png', " + std::to_string(bytes.size()) + ", 640, 480, 0);";
  }
  const int total = o.choiceQuestions + o.shortQuestions + o.essayQuestions;
  for (int q = 1; q <= total; ++q) {
    const std::string id = std::to_string(q);
    const std::string media = q <= o.images ? id : "NULL";
    if (q <= o.choiceQuestions) {
      sql += "INSERT INTO questions (id, type, body, media_id, created_at) VALUES (" + id +
             ", 'single_choice', 'Soal nomor " + id + ": berapakah hasil dari $\\frac{" + id + "}{2} + 3$?', " + media +
             ", 0);";
      for (int opt = 1; opt <= 4; ++opt) {
        sql += "INSERT INTO options (question_id, position, body, is_correct) VALUES (" + id + ", " +
               std::to_string(opt) + ", 'Pilihan " + std::to_string(opt) + " untuk soal " + id + "', " +
               (opt == 1 ? "1" : "0") + ");";
      }
    } else if (q <= o.choiceQuestions + o.shortQuestions) {
      sql += "INSERT INTO questions (id, type, body, answer_key, media_id, created_at) VALUES (" + id +
             ", 'short_answer', 'Soal isian nomor " + id + "?', '[\"" + id + "\"]', " + media + ", 0);";
    } else {
      sql += "INSERT INTO questions (id, type, body, media_id, created_at) VALUES (" + id +
             ", 'essay', 'Jelaskan dengan kata-katamu sendiri (soal " + id + ").', " + media + ", 0);";
    }
    sql += "INSERT INTO exam_questions (exam_id, question_id, position, points) VALUES (1, " + id + ", " + id + ", 1);";
  }
  if (!exec(sql)) return fail("seed exam");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO students (participant_no, name, class_name, password_hash, room_id, created_at) "
                         "VALUES (?, ?, 'IX', ?, ?, 0)",
                         -1, &st, nullptr) != SQLITE_OK) {
    return fail("prepare students");
  }
  for (int i = 0; i < o.students; ++i) {
    const std::string no = ParticipantNo(i), name = "Siswa " + std::to_string(i + 1);
    sqlite3_bind_text(st, 1, no.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, kPasswordHash, -1, SQLITE_STATIC);
    sqlite3_bind_int(st, 4, i / o.perRoom + 1);
    if (sqlite3_step(st) != SQLITE_DONE) {
      sqlite3_finalize(st);
      return fail("insert student");
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (!exec("COMMIT")) return fail("commit");
  sqlite3_close(db);
  return true;
}

// ---- The proctor's screen: the rooms' tokens ---------------------------------------------------

class Proctor {
 public:
  explicit Proctor(int port) : port_(port) {}

  // Logs in and opens every room of the session; false with the reason.
  bool OpenRooms(std::string* error) {
    HttpClient c(port_);
    c.SetTimeout(std::chrono::seconds(60));
    auto r = c.Post("/api/panel/login", R"({"username":"pengawas","password":"bench123"})",
                    {{"Content-Type", "application/json"}});
    if (r.status != 200) {
      if (error) *error = "proctor login: " + std::to_string(r.status) + " " + r.body;
      return false;
    }
    {
      std::lock_guard lock(mu_);
      token_ = json::value_to<std::string>(json::parse(r.body).at("token"));
    }
    r = c.Post("/api/panel/proktor/rooms/all/open", "{}", headers());
    if (r.status != 200) {
      if (error) *error = "open rooms: " + std::to_string(r.status) + " " + r.body;
      return false;
    }
    return Refresh();
  }

  // Reads the tokens again (they rotate; the proctor's screen shows the new ones).
  bool Refresh() {
    HttpClient c(port_);
    c.SetTimeout(std::chrono::seconds(30));
    auto r = c.Get("/api/panel/proktor/rooms", headers());
    if (r.status != 200) return false;
    std::map<std::string, std::string> tokens;
    const json::value v = json::parse(r.body);
    for (const auto& room : v.at("rooms").as_array()) {
      tokens[json::value_to<std::string>(room.at("name"))] = json::value_to<std::string>(room.at("token"));
    }
    std::lock_guard lock(mu_);
    tokens_ = std::move(tokens);
    return true;
  }

  std::string TokenOf(const std::string& room) {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(room);
    return it == tokens_.end() ? std::string() : it->second;
  }

 private:
  HeaderList headers() {
    std::lock_guard lock(mu_);
    return {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}};
  }
  int port_;
  std::mutex mu_;
  std::string token_;
  std::map<std::string, std::string> tokens_;
};

// ---- One student -------------------------------------------------------------------------------

struct School {
  int port = 0;
  AppTimings app;
  Behaviour how;
  Metrics metrics;
  Proctor* proctor = nullptr;
  std::atomic<bool> finishNow{false};  // every student finishes (and then stops)
  std::atomic<bool> abort{false};      // every student stops at once, unfinished
  std::atomic<bool> lostInjection{true};
};

struct PaperQuestion {
  int64_t id = 0;
  std::string type;
  std::vector<int64_t> options;
};

// A row of the device's answer store: one per question, the newest change.
struct Row {
  std::string value;  // the JSON text of the value
  int64_t clientSeq = 0;
  int64_t serverSeq = -1;  // -1: not acknowledged (null in the app)
};

// What the device knows the server holds, for the durability check.
struct Acked {
  int64_t question, clientSeq, serverSeq;
};

class Student {
 public:
  Student(School& school, int index, uint64_t seed) : school_(school), rng_(seed), conn_(school.port) {
    no_ = ParticipantNo(index);
    char ip[32];
    std::snprintf(ip, sizeof ip, "127.%d.%d.%d", 10 + index / 62500, (index / 250) % 250, index % 250 + 1);
    conn_.SetSourceAddress(ip);
    ip_ = ip;
    essayist_ = uniform() < school.how.essayShare;
  }

  // Phase 1: arrives, logs in, waits for the room, starts, opens the paper, answers and images.
  // True when the attempt is open on the device.
  bool Arrive() { return LogIn() && StartAndOpen(); }

  // The two halves of arriving: the login page, then the waiting room, start and opening the
  // attempt (without the images when `images` is false).
  bool LogIn() {
    if (!login()) return false;
    call(RMe, "GET", "/api/student/me");
    return true;
  }
  bool StartAndOpen(bool images = true) { return waitAndStart() && open(images); }

  // A batch of `items` changes sent at once, as a device that was offline for a moment sends them:
  // distinct questions, each with the attempt's next number, then one sending run. True when every
  // item was acknowledged.
  bool SendBatchNow(size_t items) {
    std::vector<size_t> order(paper_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng_);
    size_t made = 0;
    for (size_t i : order) {
      if (made == items) break;
      const PaperQuestion& q = paper_[i];
      std::string value = !q.options.empty() ? std::to_string(q.options[rng_() % q.options.size()])
                                             : json::serialize(json::value("jawaban " + std::to_string(rng_() % 100)));
      rows_[q.id] = Row{value, ++seq_, -1};
      ++made;
    }
    failures_ = 0;
    sendRun();
    return pendingCount() == 0;
  }

  // Phase 2: works until the school says finish (or abort), then finishes with a receipt.
  // Returns true when the receipt arrived.
  bool WorkAndFinish(bool finish = true) {
    work();
    if (!finish || school_.abort) return false;
    return finishAttempt();
  }

  const std::string& No() const { return no_; }
  int64_t AttemptId() const { return attempt_; }
  bool HasPaper() const { return !paper_.empty(); }
  bool Finished() const { return !receipt_.empty(); }
  Clock::time_point PaperAt() const { return paperAt_; }
  const std::vector<Acked>& AckedItems() const { return acked_; }
  // The highest client number sent per question and the value it carried.
  const std::map<int64_t, std::pair<int64_t, std::string>>& HighestSent() const { return highestSent_; }
  int64_t LastClientSeq() const { return seq_; }

 private:
  // ---- requests

  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  int jitter(int ms) { return ms <= 0 ? 0 : static_cast<int>(rng_() % static_cast<uint64_t>(ms)); }

  HeaderList headers(bool body) const {
    HeaderList h{{"Accept", "application/json"}};
    if (body) h.emplace_back("Content-Type", "application/json");
    if (!token_.empty()) h.emplace_back("Authorization", "Bearer " + token_);
    return h;
  }

  // One request as fetch makes it: a kept-alive connection that the server closed meanwhile is
  // opened again once (browsers retry a request that found a dead idle connection).
  HttpResponse call(Route route, std::string_view method, const std::string& path, const std::string& body = {},
                    int timeoutMs = 0, HeaderList extra = {}) {
    HeaderList h = headers(!body.empty());
    h.insert(h.end(), extra.begin(), extra.end());
    conn_.SetTimeout(std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : school_.app.readTimeout));
    auto t0 = Clock::now();
    const bool reused = conn_.Connected();
    HttpResponse r = conn_.Request(method, path, body, h);
    if (r.status == 0 && reused && staleConnection(conn_.error())) {
      conn_.Close();
      t0 = Clock::now();
      r = conn_.Request(method, path, body, h);
    }
    if (r.status == 0 || HttpResponse::equalFold(r.Header("Connection"), "close")) conn_.Close();
    school_.metrics.Record(route, MillisBetween(t0, Clock::now()), r.status);
    return r;
  }

  // The server closed an idle kept-alive connection before the request got an answer.
  static bool staleConnection(const std::string& e) {
    return e == "connection closed" || e.find("reset") != std::string::npos || e.find("Broken pipe") != std::string::npos;
  }

  void sleepMs(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until && !school_.abort) {
      std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(500)));
    }
  }

  static int retryAfterMs(const HttpResponse& r, int fallback) {
    const std::string v = r.Header("Retry-After");
    return v.empty() ? fallback : std::max(500, std::atoi(v.c_str()) * 1000);
  }

  static std::string errorCode(const HttpResponse& r) {
    try {
      return json::value_to<std::string>(json::parse(r.body).at("error").at("code"));
    } catch (...) {
      return {};
    }
  }

  // ---- login and the waiting room

  bool login() {
    json::object body{{"participant_no", no_}, {"password", kPassword}};
    const std::string text = json::serialize(body);
    for (int tries = 0; tries < 100 && !school_.abort; ++tries) {
      auto r = call(RLogin, "POST", "/api/student/login", text);
      if (r.status == 200) {
        token_ = json::value_to<std::string>(json::parse(r.body).at("token"));
        return true;
      }
      if (r.status == 401 || r.status == 409) {
        school_.metrics.Unexpected("login " + no_ + ": " + std::to_string(r.status) + " " + r.body.substr(0, 200));
        return false;
      }
      // Busy: the login page tries again by itself after Retry-After plus up to 2 s. Throttled or
      // unreachable: the student presses "Masuk" again a little later.
      if (r.status == 503) sleepMs(retryAfterMs(r, 2000) + jitter(school_.app.loginBusyJitter));
      else sleepMs(retryAfterMs(r, 0) + 1000 + jitter(school_.how.humanRetry));
    }
    return false;
  }

  bool waitAndStart() {
    bool roomOpen = false;
    auto nextExam = Clock::now();
    auto nextRoom = Clock::now() + std::chrono::hours(1);
    while (!school_.abort && !school_.finishNow) {
      if (Clock::now() >= nextExam) {
        auto r = call(RExam, "GET", "/api/student/exam");
        int delay = school_.app.examPoll + jitter(school_.app.examJitter);
        if (r.status == 200) {
          auto v = json::parse(r.body);
          const auto& exam = v.at("exam");
          examId_ = exam.at("exam_id").as_int64();
          room_ = json::value_to<std::string>(exam.at("room_name"));
          roomOpen = exam.at("room_open").as_bool();
          if (v.at("attempt").is_object() &&
              json::value_to<std::string>(v.at("attempt").at("status")) == "in_progress") {
            attempt_ = v.at("attempt").at("id").as_int64();
            return true;
          }
          if (nextRoom > Clock::now() + std::chrono::minutes(10)) {
            nextRoom = Clock::now() + std::chrono::milliseconds(roomDelay(roomOpen));
          }
        } else if (r.status == 503) {
          delay = retryAfterMs(r, delay);
        }
        nextExam = Clock::now() + std::chrono::milliseconds(delay);
      }
      if (examId_ != 0 && roomOpen) {
        // The token is on the proctor's screen; typing it takes a moment, taken by the caller's arrival.
        if (start()) return true;
      }
      if (Clock::now() >= nextRoom) {
        auto r = call(RRoom, "GET", "/api/student/room");
        int delay = roomDelay(roomOpen);
        if (r.status == 200) {
          roomOpen = json::parse(r.body).at("open").as_bool();
          delay = roomDelay(roomOpen);
        } else if (r.status == 503) {
          delay = retryAfterMs(r, delay);
        }
        nextRoom = Clock::now() + std::chrono::milliseconds(delay);
      }
      auto next = std::min(nextExam, nextRoom);
      sleepMs(std::max(10, static_cast<int>(MillisBetween(Clock::now(), next))));
    }
    return false;
  }

  int roomDelay(bool open) { return open ? school_.app.roomOpen : school_.app.roomClosed + jitter(school_.app.roomJitter); }

  // POST start with the room's token; a busy server's 503 is retried after its Retry-After, a
  // wrong token (it rotated) is read again from the proctor's screen and typed again.
  bool start() {
    for (int tries = 0; tries < 50 && !school_.abort; ++tries) {
      std::string token = school_.proctor ? school_.proctor->TokenOf(room_) : "";
      json::object body{{"token", token}, {"exam_id", examId_}};
      auto r = call(RStart, "POST", "/api/student/attempt/start", json::serialize(body));
      if (r.status == 200) {
        attempt_ = json::parse(r.body).at("attempt").at("id").as_int64();
        return true;
      }
      if (r.status == 503) {
        sleepMs(retryAfterMs(r, 2000));
        continue;
      }
      if (r.status == 403 && errorCode(r) == "token_salah" && school_.proctor) {
        school_.proctor->Refresh();
        sleepMs(1000 + jitter(school_.how.humanRetry));
        continue;
      }
      if (r.status != 0 && r.status < 500) {
        school_.metrics.Unexpected("start " + no_ + ": " + std::to_string(r.status) + " " + r.body.substr(0, 200));
        return false;
      }
      sleepMs(1000 + jitter(school_.how.humanRetry));
    }
    return false;
  }

  // ---- opening the attempt

  bool open(bool images) {
    while (!school_.abort && paper_.empty()) {
      auto r = call(RPaper, "GET", "/api/student/attempt/" + std::to_string(attempt_) + "/paper", {}, 0,
                    {{"Accept-Encoding", "gzip"}});
      if (r.status == 200) {
        std::string body = HttpResponse::equalFold(r.Header("Content-Encoding"), "gzip") ? gunzip(r.body) : r.body;
        parsePaper(body);
        if (paper_.empty()) {
          school_.metrics.Unexpected("paper " + no_ + ": unreadable");
          return false;
        }
        paperAt_ = Clock::now();
        break;
      }
      if (r.status != 0 && r.status < 500) {
        school_.metrics.Unexpected("paper " + no_ + ": " + std::to_string(r.status) + " " + r.body.substr(0, 200));
        return false;
      }
      sleepMs(r.status == 503 ? retryAfterMs(r, school_.app.loadRetry) : school_.app.loadRetry);
    }
    if (school_.abort) return false;
    // The official answers: the device's numbers continue above the server's.
    while (!school_.abort) {
      auto r = call(RSaved, "GET", "/api/student/attempt/" + std::to_string(attempt_) + "/answers");
      if (r.status == 200) {
        auto v = json::parse(r.body);
        seq_ = std::max(seq_, v.at("last_client_seq").as_int64());
        break;
      }
      sleepMs(backoff(++failures_));
    }
    failures_ = 0;
    if (images) loadImages();
    return true;
  }

  void parsePaper(const std::string& body) {
    try {
      auto v = json::parse(body);
      for (const auto& q : v.at("questions").as_array()) {
        PaperQuestion pq;
        pq.id = q.at("id").as_int64();
        pq.type = json::value_to<std::string>(q.at("type"));
        for (const auto& o : q.at("options").as_array()) pq.options.push_back(o.at("id").as_int64());
        if (q.at("image").is_object()) images_.push_back(json::value_to<std::string>(q.at("image").at("hash")));
        paper_.push_back(std::move(pq));
      }
    } catch (...) {
      paper_.clear();
    }
  }

  // The manifest, then the images two at a time (a second connection for the second lane).
  void loadImages() {
    auto r = call(RManifest, "GET", "/api/student/exam/" + std::to_string(examId_) + "/media-manifest");
    if (r.status == 200) {
      const json::value v = json::parse(r.body);
      for (const auto& img : v.at("images").as_array()) {
        std::string h = json::value_to<std::string>(img.at("hash"));
        if (std::find(images_.begin(), images_.end(), h) == images_.end()) images_.push_back(h);
      }
    }
    std::atomic<size_t> next{0};
    auto lane = [&](HttpClient& c) {
      for (size_t i = next++; i < images_.size() && !school_.abort; i = next++) {
        for (int tries = 0; tries < 20 && !school_.abort; ++tries) {
          c.SetTimeout(std::chrono::milliseconds(school_.app.readTimeout));
          auto t0 = Clock::now();
          auto res = c.Get("/api/student/media/" + images_[i], headers(false));
          if (res.status == 0) c.Close();
          school_.metrics.Record(RMedia, MillisBetween(t0, Clock::now()), res.status);
          if (res.status == 200 || res.status == 401 || res.status == 404) break;
          sleepMs(school_.app.loadRetry);
        }
      }
    };
    HttpClient second(school_.port);
    second.SetSourceAddress(ip_);
    std::thread other([&] { lane(second); });
    lane(conn_);
    other.join();
  }

  static std::string gunzip(const std::string& in) {
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {};
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      out.append(buf, sizeof buf - zs.avail_out);
    }
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? out : std::string();
  }

  // ---- working

  int backoff(int failures) {
    const int base = std::min(school_.app.backoffStart << std::min(failures - 1, 10), school_.app.backoffMax);
    return base + jitter(school_.app.backoffJitter);
  }

  // The student changes an answer: the next number of the attempt, the row replaced, a send
  // scheduled 2–5 s later unless one is already scheduled.
  void change(Clock::time_point now) {
    const PaperQuestion* q = nullptr;
    if (essayist_) {
      for (const auto& p : paper_) {
        if (p.type == "essay" && essayText_[p.id].size() < 6000) {
          q = &p;
          break;
        }
      }
    }
    while (q == nullptr || (!essayist_ && q->type == "essay")) q = &paper_[rng_() % paper_.size()];
    std::string value;
    if (!q->options.empty()) {
      value = std::to_string(q->options[rng_() % q->options.size()]);
    } else if (q->type == "essay") {
      std::string& text = essayText_[q->id];
      text += "Kalimat ke-" + std::to_string(text.size() / 80 + 1) + " dari jawaban esai siswa " + no_ +
              ", ditulis perlahan di ponsel sambil berpikir tentang soal ini. ";
      value = json::serialize(json::value(text));
    } else {
      value = json::serialize(json::value("jawaban " + std::to_string(rng_() % 100)));
    }
    rows_[q->id] = Row{value, ++seq_, -1};
    if (!sendAt_) sendAt_ = now + std::chrono::milliseconds(school_.app.sendDelay + jitter(school_.app.sendJitter));
  }

  size_t pendingCount() const {
    size_t n = 0;
    for (const auto& [q, row] : rows_) n += row.serverSeq < 0;
    return n;
  }

  // The app's sending run: batches of the pending rows in their numbering order until none is
  // left; a network failure or a 5xx schedules the next run with back-off.
  void sendRun() {
    sendAt_.reset();
    while (online_ && !school_.abort) {
      std::vector<std::pair<int64_t, const Row*>> pending;
      for (const auto& [q, row] : rows_) {
        if (row.serverSeq < 0) pending.emplace_back(q, &row);
      }
      if (pending.empty()) return;
      std::sort(pending.begin(), pending.end(),
                [](const auto& a, const auto& b) { return a.second->clientSeq < b.second->clientSeq; });
      std::string body = "{\"answers\":[";
      size_t items = 0;
      std::vector<std::pair<int64_t, int64_t>> sent;
      for (const auto& [q, row] : pending) {
        if (items >= school_.app.batchItems) break;
        std::string item = "{\"question_id\":" + std::to_string(q) + ",\"value\":" + row->value +
                           ",\"flagged\":false,\"client_seq\":" + std::to_string(row->clientSeq) + "}";
        if (items > 0 && body.size() + item.size() + 3 > school_.app.batchBytes) break;
        if (items > 0) body += ",";
        body += item;
        ++items;
        sent.emplace_back(q, row->clientSeq);
        auto& high = highestSent_[q];
        if (row->clientSeq > high.first) high = {row->clientSeq, row->value};
      }
      body += "]}";
      auto r = call(RAnswers, "POST", "/api/student/attempt/" + std::to_string(attempt_) + "/answers", body,
                    school_.app.batchTimeout);
      if (r.status == 200 && school_.lostInjection && uniform() < school_.how.lostResponse) {
        // The response was lost on the way: the phone saw a network failure, the same batch goes again.
        conn_.Close();
        r.status = 0;
      }
      if (r.status == 0 || r.status >= 500) {
        sendAt_ = Clock::now() + std::chrono::milliseconds(backoff(++failures_));
        return;
      }
      if (r.status != 200) {
        school_.metrics.Unexpected("answers " + no_ + ": " + std::to_string(r.status) + " " + r.body.substr(0, 200));
        broken_ = true;
        return;
      }
      failures_ = 0;
      json::value v;
      try {
        v = json::parse(r.body);
      } catch (...) {
        school_.metrics.Unexpected("answers " + no_ + ": unreadable response");
        broken_ = true;
        return;
      }
      const auto& acks = v.at("acks").as_array();
      if (acks.size() != sent.size()) school_.metrics.Unexpected("answers " + no_ + ": acks do not match the batch");
      for (const auto& a : acks) {
        const int64_t q = a.at("question_id").as_int64(), cs = a.at("client_seq").as_int64(),
                      ss = a.at("server_seq").as_int64();
        if (ss <= 0) school_.metrics.Unexpected("answers " + no_ + ": server_seq " + std::to_string(ss));
        acked_.push_back({q, cs, ss});
        auto it = rows_.find(q);
        if (it != rows_.end() && it->second.clientSeq == cs) it->second.serverSeq = ss;
      }
    }
  }

  void heartbeat() {
    json::object body{{"pending", static_cast<int64_t>(pendingCount())}, {"attempt_id", attempt_}};
    call(RHeartbeat, "POST", "/api/student/heartbeat", json::serialize(body), school_.app.batchTimeout);
  }

  void work() {
    auto now = Clock::now();
    auto nextChange = now + std::chrono::milliseconds(jitter(school_.how.changeMax));
    auto nextBeat = now + std::chrono::milliseconds(school_.app.heartbeat + jitter(school_.app.heartbeatJitter));
    auto dropoutCheck = now + std::chrono::minutes(1);
    Clock::time_point backOnline{};
    while (!school_.abort && !school_.finishNow && !broken_) {
      now = Clock::now();
      if (!online_ && now >= backOnline) {
        // The browser's "online" event: back-off forgotten, sending at once.
        online_ = true;
        failures_ = 0;
        sendRun();
      }
      if (now >= dropoutCheck) {
        dropoutCheck = now + std::chrono::minutes(1);
        if (online_ && uniform() < school_.how.dropoutPerMinute) {
          online_ = false;
          backOnline = now + std::chrono::milliseconds(school_.how.dropoutMin +
                                                       jitter(school_.how.dropoutMax - school_.how.dropoutMin));
        }
      }
      if (now >= nextChange) {
        change(now);
        nextChange = now + std::chrono::milliseconds(school_.how.changeMin +
                                                     jitter(school_.how.changeMax - school_.how.changeMin));
      }
      if (sendAt_ && now >= *sendAt_) {
        if (online_) {
          sendRun();
        } else {
          sendAt_.reset();  // the "online" event sends
        }
      }
      if (now >= nextBeat) {
        if (online_) heartbeat();
        nextBeat = Clock::now() + std::chrono::milliseconds(school_.app.heartbeat + jitter(school_.app.heartbeatJitter));
      }
      auto next = std::min(nextChange, nextBeat);
      if (sendAt_) next = std::min(next, *sendAt_);
      if (!online_) next = std::min(next, backOnline);
      next = std::min(next, dropoutCheck);
      const double wait = MillisBetween(Clock::now(), next);
      if (wait > 0) sleepMs(static_cast<int>(wait) + 1);
    }
  }

  // Finishing: everything pending first, then the finish with the last number; any failure
  // (409 "belum_sinkron", a dead server) is tried again after 5 s.
  bool finishAttempt() {
    online_ = true;
    failures_ = 0;
    while (!school_.abort && !broken_) {
      sendRun();
      if (pendingCount() == 0) {
        json::object body{{"last_client_seq", seq_}};
        auto r = call(RFinish, "POST", "/api/student/attempt/" + std::to_string(attempt_) + "/finish",
                      json::serialize(body));
        if (r.status == 200) {
          receipt_ = json::value_to<std::string>(json::parse(r.body).at("receipt").at("code"));
          return true;
        }
        if (r.status != 0 && r.status < 500 && errorCode(r) != "belum_sinkron") {
          school_.metrics.Unexpected("finish " + no_ + ": " + std::to_string(r.status) + " " + r.body.substr(0, 200));
          return false;
        }
      }
      sleepMs(school_.app.finishRetry);
    }
    return false;
  }

  School& school_;
  std::mt19937_64 rng_;
  HttpClient conn_;
  std::string no_, ip_, token_, room_, receipt_;
  bool essayist_ = false, online_ = true, broken_ = false;
  int64_t examId_ = 0, attempt_ = 0, seq_ = 0;
  int failures_ = 0;
  std::vector<PaperQuestion> paper_;
  std::vector<std::string> images_;
  std::map<int64_t, Row> rows_;
  std::map<int64_t, std::string> essayText_;
  std::optional<Clock::time_point> sendAt_;
  Clock::time_point paperAt_{};
  std::vector<Acked> acked_;
  std::map<int64_t, std::pair<int64_t, std::string>> highestSent_;
};

// A thread with a small stack: a school of students is thousands of mostly sleeping threads.
class SmallThread {
 public:
  explicit SmallThread(std::function<void()> fn) : fn_(std::make_unique<std::function<void()>>(std::move(fn))) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    if (pthread_create(&id_, &attr, &SmallThread::run, fn_.get()) != 0) {
      std::perror("pthread_create");
      std::abort();
    }
    pthread_attr_destroy(&attr);
  }
  SmallThread(SmallThread&& o) noexcept : id_(o.id_), fn_(std::move(o.fn_)), joined_(std::exchange(o.joined_, true)) {}
  SmallThread(const SmallThread&) = delete;
  ~SmallThread() { Join(); }
  void Join() {
    if (!joined_) pthread_join(id_, nullptr);
    joined_ = true;
  }

 private:
  static void* run(void* p) {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  }
  pthread_t id_{};
  std::unique_ptr<std::function<void()>> fn_;
  bool joined_ = false;
};

// ---- What the database kept --------------------------------------------------------------------

struct Durability {
  long ackedItems = 0;       // acknowledgements the devices received
  long lost = 0;             // acknowledged items missing from answer_log (or with another server_seq)
  long officialWrong = 0;    // official answers without the highest number (and its value) the device sent
  long seqGaps = 0;          // attempts whose server numbers are not 1..last_server_seq
  long receipts = 0;         // attempts with a receipt
  std::string integrity;     // PRAGMA integrity_check
  std::string firstProblem;
  bool Ok() const { return lost == 0 && officialWrong == 0 && seqGaps == 0 && integrity == "ok"; }
};

inline Durability CheckDurability(const std::string& dbPath, const std::vector<std::unique_ptr<Student>>& students) {
  Durability d;
  sqlite3* db = nullptr;
  if (sqlite3_open(dbPath.c_str(), &db) != SQLITE_OK) {
    d.integrity = "cannot open";
    return d;
  }
  sqlite3_busy_timeout(db, 10000);
  auto note = [&](const std::string& what) {
    if (d.firstProblem.empty()) d.firstProblem = what;
  };
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    if (!d.integrity.empty()) d.integrity += "; ";
    d.integrity += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);

  sqlite3_stmt* logged = nullptr;
  sqlite3_prepare_v2(db, "SELECT server_seq FROM answer_log WHERE attempt_id = ? AND question_id = ? AND client_seq = ?",
                     -1, &logged, nullptr);
  sqlite3_stmt* official = nullptr;
  sqlite3_prepare_v2(db, "SELECT client_seq, value FROM answers WHERE attempt_id = ? AND question_id = ?", -1, &official,
                     nullptr);
  sqlite3_stmt* seqs = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT a.last_server_seq, (SELECT COUNT(*) FROM answer_log l WHERE l.attempt_id = a.id), "
                     "(SELECT IFNULL(MAX(server_seq), 0) FROM answer_log l WHERE l.attempt_id = a.id), "
                     "a.receipt_code IS NOT NULL FROM attempts a WHERE a.id = ?",
                     -1, &seqs, nullptr);
  for (const auto& s : students) {
    if (s->AttemptId() == 0) continue;
    for (const auto& a : s->AckedItems()) {
      ++d.ackedItems;
      sqlite3_bind_int64(logged, 1, s->AttemptId());
      sqlite3_bind_int64(logged, 2, a.question);
      sqlite3_bind_int64(logged, 3, a.clientSeq);
      if (sqlite3_step(logged) != SQLITE_ROW || sqlite3_column_int64(logged, 0) != a.serverSeq) {
        ++d.lost;
        note(s->No() + ": acknowledged item question " + std::to_string(a.question) + " client_seq " +
             std::to_string(a.clientSeq) + " is not in answer_log");
      }
      sqlite3_reset(logged);
    }
    for (const auto& [q, high] : s->HighestSent()) {
      sqlite3_bind_int64(official, 1, s->AttemptId());
      sqlite3_bind_int64(official, 2, q);
      if (sqlite3_step(official) != SQLITE_ROW) {
        // Never acknowledged and never logged (the student was stopped unfinished): nothing to hold.
        bool ackedAny = false;
        for (const auto& a : s->AckedItems()) ackedAny |= a.question == q;
        if (ackedAny) {
          ++d.officialWrong;
          note(s->No() + ": no official answer for question " + std::to_string(q));
        }
      } else {
        const int64_t cs = sqlite3_column_int64(official, 0);
        const std::string value = reinterpret_cast<const char*>(sqlite3_column_text(official, 1));
        bool highAcked = false;
        for (const auto& a : s->AckedItems()) highAcked |= a.question == q && a.clientSeq == high.first;
        // An unacknowledged highest item may or may not have arrived; when the device finished it was acknowledged.
        if ((highAcked || s->Finished()) && (cs != high.first || value != high.second)) {
          ++d.officialWrong;
          note(s->No() + ": official answer of question " + std::to_string(q) + " has client_seq " + std::to_string(cs) +
               ", the device sent " + std::to_string(high.first));
        }
      }
      sqlite3_reset(official);
    }
    sqlite3_bind_int64(seqs, 1, s->AttemptId());
    if (sqlite3_step(seqs) == SQLITE_ROW) {
      const int64_t last = sqlite3_column_int64(seqs, 0), rows = sqlite3_column_int64(seqs, 1),
                    high = sqlite3_column_int64(seqs, 2);
      if (last != rows || high != rows) {
        ++d.seqGaps;
        note(s->No() + ": last_server_seq " + std::to_string(last) + ", " + std::to_string(rows) +
             " log rows, highest server_seq " + std::to_string(high));
      }
      d.receipts += sqlite3_column_int64(seqs, 3);
    }
    sqlite3_reset(seqs);
  }
  sqlite3_finalize(logged);
  sqlite3_finalize(official);
  sqlite3_finalize(seqs);
  sqlite3_close(db);
  return d;
}

// ---- Readings of this machine ------------------------------------------------------------------

// CPU seconds this process has used so far.
inline double SelfCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Busy CPU seconds of the whole machine (all processes) so far, from /proc/stat.
inline double MachineBusySeconds() {
  std::ifstream f("/proc/stat");
  std::string cpu;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  f >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  return static_cast<double>(user + nice + system + irq + softirq + steal) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace tavi::bench
