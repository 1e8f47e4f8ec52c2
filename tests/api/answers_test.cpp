// Answer batches through a real server: saving and reading back, another student's attempt, a
// moved device's batch filed for the proctor, and the refusals of the route.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/api_server.h"

namespace tavi::testing {
namespace {

// Fixture with one exam, one session and two short-answer questions. It also holds two students,
// and only student 1001 owns an attempt. `token` belongs to that student; `other` belongs to 1002,
// who has no attempt of their own.
class AnswersApi : public ::testing::Test {
 protected:
  // Fixed server clock in milliseconds, set before any row is written. This lets server_now in the
  // acks and the save statistics summary be compared exactly.
  static constexpr int64_t Now = 1'800'000'000'000;

  // Order matters here: clock, exam, session, questions linked at positions 1 and 2, students,
  // attempt, and finally the tokens, which need the students to exist.
  void SetUp() override {
    api.SetNow(Now);
    const int64_t exam = insert("INSERT INTO exams (title, subject, duration_minutes, created_at) VALUES ('U', 'IPA', 90, 0)");
    // The session runs from Now to Now + 1, so it is open at the server's fixed time.
    const int64_t session =
        insert("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at) VALUES (?, 'S', ?, ?)", exam, Now, Now + 1);
    for (int i = 1; i <= 2; ++i) {
      q.push_back(insert("INSERT INTO questions (type, body, created_at) VALUES ('short_answer', 'Soal', 0)"));
      insert("INSERT INTO exam_questions (exam_id, question_id, position) VALUES (?, ?, ?)", exam, q.back(), i);
    }
    const int64_t siti = api.AddStudent("1001", "rahasia");
    const int64_t budi = api.AddStudent("1002", "rahasia");
    // The attempt ends 90 * 60'000 = 5,400,000 ms after Now, matching duration_minutes, so it is
    // still running at the fixed clock in every test.
    attempt = insert(R"(INSERT INTO attempts (exam_id, session_id, student_id, seed, started_at, ends_at)
                        VALUES (?, ?, ?, 1, ?, ?))",
                     exam, session, siti, Now, Now + 90 * 60'000);
    (void)budi;
    // Tokens come from logging in through the server with each student's password, so they are
    // real sessions.
    token = api.StudentToken("1001", "rahasia");
    other = api.StudentToken("1002", "rahasia");
  }

  // Runs one statement in a write transaction and returns the last inserted row id. It is also
  // used for an UPDATE, where that id is ignored. On failure it records a non-fatal test failure
  // with the error text and returns 0.
  template <class... A>
  int64_t insert(std::string_view sql, A&&... args) {
    auto id = api.DB().Write([&](db::Conn& c) -> Result<int64_t> {
      if (auto s = c.Run(sql, std::forward<A>(args)...); !s) return Fail(s.error());
      return c.LastInsertId();
    });
    // gtest evaluates the streamed message only when the check fails, so error() is read only when
    // there is no value.
    EXPECT_TRUE(id.has_value()) << id.error().text();
    return id.value_or(0);
  }
  // Builds the route for any attempt id, so a test can address an attempt that does not exist; the
  // overload without an argument uses the fixture's own attempt.
  std::string path(int64_t id) const { return "/api/student/attempt/" + std::to_string(id) + "/answers"; }
  std::string path() const { return path(attempt); }
  // Each request uses a new client with the given token sent as a Bearer header.
  HttpResponse post(const std::string& p, std::string_view body, const std::string& tok) {
    auto c = api.Client();
    return c.Post(p, body, Bearer(tok));
  }
  HttpResponse get(const std::string& p, const std::string& tok) {
    auto c = api.Client();
    return c.Get(p, Bearer(tok));
  }
  // Two items: a string with a trailing space flagged true (client_seq 1), and a null value with
  // no "flagged" key (client_seq 2). The readback shows the space is kept and flagged defaults to
  // false.
  std::string batch() const {
    return R"({"answers":[{"question_id":)" + std::to_string(q[0]) + R"(,"value":"Jakarta ","flagged":true,"client_seq":1},)" +
           R"({"question_id":)" + std::to_string(q[1]) + R"(,"value":null,"client_seq":2}]})";
  }

  ApiServer api;
  std::vector<int64_t> q;
  int64_t attempt = 0;
  std::string token, other;
};

TEST_F(AnswersApi, SaveAndReadBack) {
  auto fresh = get(path(), token);
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  // A fresh attempt has no answers and reports last_client_seq 0.
  EXPECT_EQ(fresh.body, "{\"answers\":[],\"last_client_seq\":0}\n");

  for (int i = 0; i < 2; ++i) {  // a retry gets the same acknowledgements
    auto r = post(path(), batch(), token);
    ASSERT_EQ(r.status, 200) << r.body;
    // Both rounds expect server_seq 1 and 2, so resending an already logged client_seq does not
    // allocate a new number.
    EXPECT_EQ(r.body, "{\"acks\":[{\"question_id\":" + std::to_string(q[0]) +
                          ",\"client_seq\":1,\"server_seq\":1},{\"question_id\":" + std::to_string(q[1]) +
                          ",\"client_seq\":2,\"server_seq\":2}],\"server_now\":" + std::to_string(Now) + "}\n");
  }
  auto back = get(path(), token);
  ASSERT_EQ(back.status, 200);
  EXPECT_EQ(back.body, "{\"answers\":[{\"question_id\":" + std::to_string(q[0]) +
                           ",\"value\":\"Jakarta \",\"flagged\":true,\"client_seq\":1,\"server_seq\":1},"
                           "{\"question_id\":" +
                           std::to_string(q[1]) +
                           ",\"value\":null,\"flagged\":false,\"client_seq\":2,\"server_seq\":2}],"
                           "\"last_client_seq\":2}\n");
  // The summary at Now counts 2 after the two successful POSTs.
  EXPECT_EQ(api.Server().SaveStatistics().Summary(Now).count, 2);

  // Any valid JSON is a value, however deeply nested: 40 levels are 81 bytes.
  const std::string deep = std::string(40, '[') + "1" + std::string(40, ']');
  // client_seq 3 continues after the batch's 1 and 2.
  auto r = post(path(), R"({"answers":[{"question_id":)" + std::to_string(q[0]) + R"(,"value":)" + deep +
                            R"(,"client_seq":3}]})",
                token);
  EXPECT_EQ(r.status, 200) << r.body;
  // The nested value comes back with its exact text.
  EXPECT_NE(get(path(), token).body.find(deep), std::string::npos);
}

TEST_F(AnswersApi, RefusalsAndAnotherStudentsAttempt) {
  const std::string notFound = "{\"error\":{\"code\":\"ujian_tidak_ditemukan\",\"message\":\"Data ujianmu tidak "
                               "ditemukan. Muat ulang halaman.\"}}\n";
  const std::string invalid =
      "{\"error\":{\"code\":\"jawaban_tidak_valid\",\"message\":\"Data jawaban rusak. Muat ulang halaman.\"}}\n";
  // Each case has a name for failure messages, the request to send and the expected status. `want`
  // is the exact expected body; when it is empty, the body is not checked.
  const struct {
    const char* name;
    std::string method, path, body, token;
    int status;
    std::string want;
  } cases[] = {
      {"other's POST", "POST", path(), batch(), other, 404, notFound},
      {"other's GET", "GET", path(), "", other, 404, notFound},
      {"missing attempt", "POST", path(attempt + 50), batch(), token, 404, notFound},
      {"id not a number", "POST", "/api/student/attempt/abc/answers", batch(), token, 404, notFound},
      {"GET id not a number", "GET", "/api/student/attempt/1x/answers", "", token, 404, notFound},
      {"undecodable", "POST", path(), "{\"answers\":", token, 400, invalid},
      {"empty batch", "POST", path(), "{\"answers\":[]}", token, 400, invalid},
      {"foreign question", "POST", path(), R"({"answers":[{"question_id":999,"value":1,"client_seq":1}]})", token, 400,
       invalid},
      {"no login", "GET", path(), "", "", 401, ""},
  };
  // Runs every case against the same server, so any write a refused request made would show up in
  // the counts below.
  for (const auto& c : cases) {
    auto r = c.method == "GET" ? get(c.path, c.token) : post(c.path, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want) << c.name;
    }
  }
  // No refused request logged an answer. value_or(-1) makes a NULL result fail visibly instead of
  // passing as 0.
  auto n = api.DB().Read([](db::Conn& c) { return c.QueryInt("SELECT COUNT(*) FROM answer_log"); });
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->value_or(-1), 0);
  EXPECT_EQ(api.Server().SaveStatistics().Summary(Now).count, 0);  // failures are not timed

  // Any valid JSON is an answer value, however deeply nested, up to a bound no real value meets.
  auto nested = [&](int depth) {
    return R"({"answers":[{"question_id":)" + std::to_string(q[0]) + R"(,"client_seq":9,"value":)" +
           std::string(depth, '[') + "1" + std::string(depth, ']') + "}]}";
  };
  // 600 levels are refused with the same code as a corrupt batch, while 40 levels were accepted in
  // SaveAndReadBack.
  EXPECT_EQ(post(path(), nested(600), token).body, invalid);

  // A body over 1 MiB is an undecodable body.
  std::string huge = R"({"answers":[{"question_id":1,"client_seq":1,"value":")" + std::string(1 << 20, 'a') + "\"}]}";
  EXPECT_EQ(post(path(), huge, token).status, 400);
}

TEST_F(AnswersApi, MovedDeviceIsFiledAsPendingAndCannotRead) {
  // Logged under the first session; then the proctor moves the student to another device.
  auto first = post(path(), R"({"answers":[{"question_id":)" + std::to_string(q[0]) + R"(,"value":"a","client_seq":1}]})",
                    token);
  ASSERT_EQ(first.status, 200);
  // Raising session_version stands for the proctor's move. The token obtained in SetUp now carries
  // the older version.
  insert("UPDATE students SET session_version = session_version + 1 WHERE participant_no = '1001'");

  // Resends q[0] with client_seq 1, which is already logged, together with q[1], which is new.
  auto r = post(path(), batch(), token);
  ASSERT_EQ(r.status, 200) << r.body;
  // The item already logged keeps its number; the new one waits for the proctor; the answer is
  // marked moved even though its first ack is not 0.
  EXPECT_EQ(r.body, "{\"acks\":[{\"question_id\":" + std::to_string(q[0]) +
                        ",\"client_seq\":1,\"server_seq\":1},{\"question_id\":" + std::to_string(q[1]) +
                        ",\"client_seq\":2,\"server_seq\":0}],\"server_now\":" + std::to_string(Now) +
                        ",\"moved\":true}\n");
  // Exactly one row waits for the proctor: the new q[1] item.
  auto pending = api.DB().Read([](db::Conn& c) { return c.QueryInt("SELECT COUNT(*) FROM pending_merges"); });
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->value_or(-1), 1);

  // After the move, POST is still accepted and filed, but GET with the old token is refused with
  // 409.
  auto g = get(path(), token);
  EXPECT_EQ(g.status, 409);
  EXPECT_EQ(ErrorCode(g), "sesi_dipindah");
}

}  // namespace
}  // namespace tavi::testing
