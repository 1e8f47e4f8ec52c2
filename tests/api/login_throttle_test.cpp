// Throttled logins as devices meet them: one device guessing one account is made to wait, while
// other devices and other accounts log in as usual, and an administrator's reset lifts the wait.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/api_server.h"

namespace tavi::testing {
namespace {

constexpr int64_t T0 = 1'800'000'000'000;

std::string studentBody(const std::string& no, const std::string& password) {
  return R"({"participant_no":")" + no + R"(","password":")" + password + R"("})";
}

std::string message(const HttpResponse& r) {
  return std::string(boost::json::parse(r.body).at("error").at("message").as_string());
}

class LoginThrottleApi : public ::testing::Test {
 protected:
  void SetUp() override {
    api.SetNow(T0);
    api.AddStaff("kepsek", "rahasia1", "admin");
    api.AddStudent("1001", "kunci1");
    api.AddStudent("1002", "kunci2");
    other.SetSourceAddress("127.0.0.2");
  }

  HttpResponse student(HttpClient& c, const std::string& no, const std::string& password) {
    return c.Post("/api/student/login", studentBody(no, password));
  }
  // Five wrong passwords, each an ordinary 401.
  void failFiveTimes(HttpClient& c, const std::string& path, const std::string& body) {
    for (int i = 0; i < 5; ++i) {
      auto r = c.Post(path, body);
      ASSERT_EQ(r.status, 401) << i << " " << r.body;
      ASSERT_EQ(ErrorCode(r), "login_salah");
    }
  }
  void expectWait(const HttpResponse& r, int seconds) {
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(ErrorCode(r), "terlalu_sering");
    EXPECT_EQ(r.Header("Retry-After"), std::to_string(seconds));
    EXPECT_EQ(message(r), "Terlalu banyak percobaan login yang salah. Coba lagi dalam " + std::to_string(seconds) +
                              " detik.");
  }

  ApiServer api;
  HttpClient device = api.Client();  // from 127.0.0.1
  HttpClient other = api.Client();   // another device, from 127.0.0.2
};

TEST_F(LoginThrottleApi, OneDeviceGuessingOneStudentWaits) {
  ASSERT_NO_FATAL_FAILURE(failFiveTimes(device, "/api/student/login", studentBody(" 1001 ", "salah")));
  expectWait(student(device, "1001", "salah"), 30);
  expectWait(student(device, "1001\\t", "kunci1"), 30);  // the right password waits too

  // Another device of the same student, and another student on the same device, are not held.
  auto elsewhere = student(other, "1001", "salah");
  EXPECT_EQ(elsewhere.status, 401) << elsewhere.body;
  EXPECT_EQ(student(device, "1002", "kunci2").status, 200);

  api.SetNow(T0 + 29'500);
  expectWait(student(device, "1001", "kunci1"), 1);
  api.SetNow(T0 + 30'000);
  auto in = student(device, "1001", "kunci1");
  EXPECT_EQ(in.status, 200) << in.body;
}

TEST_F(LoginThrottleApi, StaffWaitAndResetOfAStudent) {
  const std::string admin = api.StaffToken("kepsek", "rahasia1");
  ASSERT_NO_FATAL_FAILURE(failFiveTimes(device, "/api/panel/login", R"({"username":"kepsek","password":"x"})"));
  expectWait(device.Post("/api/panel/login", R"({"username":"kepsek","password":"rahasia1"})"), 30);
  api.SetNow(T0 + 30'000);
  EXPECT_EQ(device.Post("/api/panel/login", R"({"username":"kepsek","password":"x"})").status, 401);
  expectWait(device.Post("/api/panel/login", R"({"username":"kepsek","password":"x"})"), 60);

  // The administrator hands a student a new password: it works at once, from the device that
  // guessed the old one.
  ASSERT_NO_FATAL_FAILURE(failFiveTimes(device, "/api/student/login", studentBody("1002", "salah")));
  expectWait(student(device, "1002", "salah"), 30);
  auto reset = other.Post("/api/panel/admin/students/1002/password", "", Bearer(admin));
  ASSERT_EQ(reset.status, 200) << reset.body;
  const std::string password(boost::json::parse(reset.body).at("password").as_string());
  auto in = student(device, "1002", password);
  EXPECT_EQ(in.status, 200) << in.body;
}

}  // namespace
}  // namespace tavi::testing
