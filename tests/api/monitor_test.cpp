// Live monitoring through the API: student rows and watched sessions kept to the proctor's rooms,
// and the room summary's event stream read as a browser reads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "api/proctoring_fixture.h"
#include "support/threads.h"

namespace tavi::testing {
namespace {

// Adds to the proctoring fixture two helpers for the live summary stream: one opens it and checks
// the response head, the other reads one event at a time from the same connection.
class MonitorApi : public ProctoringApi {
 protected:
  // Opens the event stream as `token` and checks its head.
  HttpClient openStream(const std::string& token) {
    HttpClient c = api.Client();
    // The request is written by hand and only the head is read back, so the body stays unread on
    // the connection and can be taken one chunk at a time as events arrive.
    EXPECT_TRUE(c.SendRaw("GET /api/panel/proktor/live HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                          "\r\n\r\n"));
    HttpResponse head = c.ReadHead();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head.Header("Cache-Control"), "no-cache");
    // X-Accel-Buffering: no is the header reverse proxies read as a request not to buffer the
    // response, which an event stream needs so each push reaches the browser when it is sent.
    EXPECT_EQ(head.Header("X-Accel-Buffering"), "no");
    return c;
  }
  // The next event's summary; null when the stream ended.
  static boost::json::value nextSummary(HttpClient& c) {
    auto chunk = c.ReadChunk();
    // A missing chunk means the stream ended; the null value returned then fails the callers'
    // is_object() checks.
    if (!chunk) return nullptr;
    const std::string prefix = "event: ringkasan\ndata: ";
    // Each push is expected as exactly one chunk: the event name line, the data line and the blank
    // line that ends an event. The newlines left after the prefix is cut are whitespace to the
    // JSON parser.
    EXPECT_TRUE(chunk->starts_with(prefix)) << *chunk;
    EXPECT_TRUE(chunk->ends_with("\n\n")) << *chunk;
    return boost::json::parse(chunk->substr(prefix.size()));
  }
};

TEST_F(MonitorApi, RowsAndSessionsAreKeptToTheProctorsRooms) {
  // Only student 1001 gets an attempt, yet the administrator's expected rows include 1002 as well,
  // so a student is listed whether or not an attempt exists.
  attempt(ani, now + Hour, lab1);
  struct Case {
    std::string who, token;
    std::vector<std::string> students;
    bool noAssignment;
  } cases[] = {
      {"administrator", admin, {"1001", "1002"}, false},
      {"proctor of Lab 1", rina, {"1001"}, false},
      {"proctor without a room today", tono, {}, true},
  };
  // The proctor with no session room expects empty rows and no_assignment set; the list and the
  // monitor must agree for every viewer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    auto list = call("GET", "/api/panel/proktor/students", c.token);
    ASSERT_EQ(list.status, 200) << list.body;
    auto monitor = call("GET", "/api/panel/proktor/monitor", c.token);
    ASSERT_EQ(monitor.status, 200) << monitor.body;
    const boost::json::value listBody = json(list), monitorBody = json(monitor);
    std::vector<std::string> listed, watched;
    for (const auto& s : listBody.at("students").as_array()) listed.emplace_back(s.at("participant_no").as_string());
    for (const auto& g : monitorBody.at("groups").as_array()) {
      for (const auto& s : g.at("students").as_array()) watched.emplace_back(s.at("participant_no").as_string());
    }
    EXPECT_EQ(listed, c.students);
    EXPECT_EQ(watched, c.students);
    EXPECT_EQ(json(list).at("no_assignment").as_bool(), c.noAssignment);
    EXPECT_EQ(json(monitor).at("no_assignment").as_bool(), c.noAssignment);
    // The server's clock is the one fixed by SetNow, so server_now must equal the fixture's now
    // exactly.
    EXPECT_EQ(json(monitor).at("server_now").as_int64(), now);
    if (c.noAssignment) {
      EXPECT_TRUE(json(monitor).at("groups").as_array().empty()) << "groups left without rows are dropped";
    }
  }

  // The whole row as the panel reads it: Ani logged in at the start, so she is online.
  const boost::json::value rows = json(call("GET", "/api/panel/proktor/students", rina));
  const auto& row = rows.at("students").at(0);
  // Compared as serialized text, so field order and every value count. attempt_id comes from the
  // only row in attempts, and ends_at and last_seen_at follow the frozen clock.
  EXPECT_EQ(boost::json::serialize(row),
            R"({"attempt_id":)" + std::to_string(count("SELECT id FROM attempts")) +
                R"(,"participant_no":"1001","name":"Ani","class_name":"IX-1","room_name":"Lab 1","logged_in":true,)"
                R"("session_version":1,"attempt_status":"in_progress","ends_at":)" + std::to_string(now + Hour) +
                R"(,"answered":0,"question_count":2,"violations":0,"locked":false,"merges_pending":0,"room_id":)" +
                std::to_string(lab1) + R"(,"exam_locked":false,"online":true,"last_seen_at":)" + std::to_string(now) +
                R"(,"pending":0})");
}

// The administrator's overview holds every room, whoever watches it; it is not a proctor's page.
TEST_F(MonitorApi, SchoolOverviewShowsEveryRoomToAdministratorsOnly) {
  attempt(ani, now + Hour, lab1);
  auto overview = call("GET", "/api/panel/admin/overview", admin);
  ASSERT_EQ(overview.status, 200) << overview.body;
  const boost::json::value body = json(overview);
  EXPECT_EQ(body.at("at").as_int64(), now);
  std::vector<std::string> rooms;
  for (const auto& r : body.at("rooms").as_array()) rooms.emplace_back(r.at("room_name").as_string());
  // Rooms come back Lab 1 then Lab 2; only Lab 1 holds an attempt, so working is 1 there and 0 in
  // Lab 2, while all.total counts both students.
  EXPECT_EQ(rooms, (std::vector<std::string>{"Lab 1", "Lab 2"}));
  EXPECT_EQ(body.at("rooms").at(0).at("working").as_int64(), 1);
  EXPECT_EQ(body.at("rooms").at(1).at("working").as_int64(), 0);
  EXPECT_EQ(body.at("all").at("total").as_int64(), 2);

  auto proctor = call("GET", "/api/panel/admin/overview", rina);
  EXPECT_EQ(proctor.status, 403) << proctor.body;
}

TEST_F(MonitorApi, StreamDeliversAChangedSummaryWithinOnePush) {
  const int64_t a = attempt(ani, now + Hour, lab1);
  HttpClient stream = openStream(rina);
  auto first = nextSummary(stream);
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.at("at").as_int64(), now);
  EXPECT_EQ(first.at("no_assignment").as_bool(), false);
  // The proctor's summary holds only her own room, with the separate all row beside it.
  ASSERT_EQ(first.at("rooms").as_array().size(), 1u) << "only the proctor's own room";
  EXPECT_EQ(first.at("rooms").at(0).at("room_name").as_string(), "Lab 1");
  EXPECT_EQ(first.at("all").at("room_name").as_string(), "Semua ruang");
  EXPECT_EQ(first.at("all").at("working").as_int64(), 1);
  EXPECT_EQ(first.at("all").at("unsynced").as_int64(), 0);

  // Ani's device reports answers it has not delivered yet; the next push shows it.
  auto beat = call("POST", "/api/student/heartbeat", aniToken, R"({"pending":3,"attempt_id":)" + std::to_string(a) + "}");
  ASSERT_EQ(beat.status, 200) << beat.body;
  // Moving the clock on lets the stream produce a newer summary; its at field shows which
  // computation it came from.
  api.SetNow(now + 3 * Second);
  auto second = nextSummary(stream);
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(second.at("at").as_int64(), now + 3 * Second);
  // A pending count of 3 shows as one unsynced student, not three answers, in the all row and in
  // Lab 1 alike.
  EXPECT_EQ(second.at("all").at("unsynced").as_int64(), 1);
  EXPECT_EQ(second.at("rooms").at(0).at("unsynced").as_int64(), 1);
}

TEST_F(MonitorApi, FiftyWatchersShareOneComputationEveryTwoSeconds) {
  attempt(ani, now + Hour, lab1);
  // Read before any stream opens, so the checks below count only the work done for these streams.
  const int64_t before = api.Server().LiveSummaries().Computations();
  std::vector<HttpClient> streams;
  for (int i = 0; i < 50; ++i) {
    // Streams alternate between the proctor's token and the administrator's, so one shared
    // computation must serve viewers who see different rooms.
    streams.push_back(openStream(i % 2 == 0 ? rina : admin));
    ASSERT_TRUE(nextSummary(streams.back()).is_object()) << i;
  }
  EXPECT_EQ(api.Server().LiveSummaries().Computations() - before, 1);

  // Two seconds on, every stream's next computed summary is one shared computation.
  api.SetNow(now + 2 * Second);
  for (auto& s : streams) {
    // A stream may still hand out summaries from before the clock moved; up to three pushes are
    // read, stopping at the first whose at is the new time.
    for (int pushes = 0;; ++pushes) {
      ASSERT_LT(pushes, 3) << "no fresh summary";
      auto ev = nextSummary(s);
      ASSERT_TRUE(ev.is_object());
      if (ev.at("at").as_int64() == now + 2 * Second) break;
    }
  }
  // Fifty fresh summaries cost exactly one more computation, two in all since before.
  EXPECT_EQ(api.Server().LiveSummaries().Computations() - before, 2);
}

// Hundreds of proctors' monitors open while a student saves answers: the streams hold no thread
// (the server runs in this process), the saves go through, and every stream gets the next push.
TEST_F(MonitorApi, HundredsOfOpenMonitorsHoldNoThreadAndEachKeepsReceiving) {
  const int64_t a = attempt(ani, now + Hour, lab1);
  ASSERT_EQ(call("GET", "/api/panel/proktor/monitor", rina).status, 200);
  const int before = ThreadCount();
  std::vector<HttpClient> streams;
  for (int i = 0; i < 500; ++i) {
    streams.push_back(openStream(i % 2 == 0 ? rina : admin));
    ASSERT_TRUE(nextSummary(streams.back()).is_object()) << i;
  }
  EXPECT_EQ(ThreadCount(), before) << "open monitors hold no thread";

  const std::string answers = "/api/student/attempt/" + std::to_string(a) + "/answers";
  // Twenty saves with client_seq 1 to 20, alternating questions: an odd seq writes q[1], an even
  // one q[0].
  for (int seq = 1; seq <= 20; ++seq) {
    auto r = call("POST", answers, aniToken,
                  R"({"answers":[{"question_id":)" + std::to_string(q[seq % 2]) + R"(,"value":"A","client_seq":)" +
                      std::to_string(seq) + "}]}");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  api.SetNow(now + 3 * Second);
  // Each of the 500 streams must reach the summary stamped three seconds on within three pushes.
  for (auto& s : streams) {
    for (int pushes = 0;; ++pushes) {
      ASSERT_LT(pushes, 3) << "no fresh summary";
      auto ev = nextSummary(s);
      ASSERT_TRUE(ev.is_object());
      if (ev.at("at").as_int64() == now + 3 * Second) break;
    }
  }
  EXPECT_EQ(ThreadCount(), before) << "nor while they pushed";
}

}  // namespace
}  // namespace tavi::testing
