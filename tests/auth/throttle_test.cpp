// Throttling of failed logins: the waits a pair earns, what forgets a pair, that pairs stay apart,
// that parallel attempts get no more guesses than serial ones, and that memory stays bounded.
#include "auth/throttle.h"
#include "support/clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tavi::auth {
namespace {

using testing::T0;
constexpr int64_t Sec = 1000;
constexpr int64_t Min = 60 * Sec;

// One whole attempt that fails; false when the throttle refused it.
bool fail(LoginThrottle& t, std::string_view name, std::string_view host, int64_t now) {
  auto a = t.Begin(name, host, now);
  if (!a.Allowed()) return false;
  a.Failed(now);
  return true;
}

// The seconds a pair must wait now (0: it may try).
int64_t wait(LoginThrottle& t, std::string_view name, std::string_view host, int64_t now) {
  return t.Begin(name, host, now).WaitSeconds();
}

TEST(LoginThrottle, WaitsDoubleUpToTheCapOfTheKind) {
  struct Case {
    const char* kind;
    int64_t cap;
    std::vector<int64_t> waits;  // after the 5th, 6th, ... failure
  } cases[] = {
      {"student", StudentLoginMaxWaitMillis, {30, 60, 60, 60}},
      {"staff", StaffLoginMaxWaitMillis, {30, 60, 120, 240, 300, 300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    LoginThrottle t(c.cap);
    int64_t now = T0;
    for (int i = 0; i < 4; ++i, now += Sec) ASSERT_TRUE(fail(t, "A1", "10.0.0.7", now)) << i;
    for (int64_t w : c.waits) {
      ASSERT_TRUE(fail(t, "A1", "10.0.0.7", now));
      EXPECT_EQ(wait(t, "A1", "10.0.0.7", now), w);
      EXPECT_EQ(wait(t, "A1", "10.0.0.7", now + w * Sec - 1001), 2);  // counted up to whole seconds
      EXPECT_EQ(wait(t, "A1", "10.0.0.7", now + w * Sec - 1), 1);
      now += w * Sec;
      EXPECT_EQ(wait(t, "A1", "10.0.0.7", now), 0);
    }
  }
}

TEST(LoginThrottle, SuccessAfterTheWaitForgetsThePair) {
  LoginThrottle t(StudentLoginMaxWaitMillis);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fail(t, "A1", "10.0.0.7", T0));
  EXPECT_FALSE(t.Begin("A1", "10.0.0.7", T0 + 29 * Sec).Allowed());  // even with the right password
  auto ok = t.Begin("A1", "10.0.0.7", T0 + 30 * Sec);
  ASSERT_TRUE(ok.Allowed());
  ok.Succeeded(T0 + 30 * Sec);
  EXPECT_EQ(t.Size(), 0u);
  // A fresh count: four more failures still leave the pair free to try.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(fail(t, "A1", "10.0.0.7", T0 + 31 * Sec));
  EXPECT_EQ(wait(t, "A1", "10.0.0.7", T0 + 31 * Sec), 0);
}

TEST(LoginThrottle, PairsStayApartAndAnAccountCanBeCleared) {
  LoginThrottle t(StudentLoginMaxWaitMillis);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(fail(t, "A1", "10.0.0.7", T0));
    ASSERT_TRUE(fail(t, "A1", "10.0.0.8", T0));
    ASSERT_TRUE(fail(t, "A2", "10.0.0.7", T0));
  }
  EXPECT_EQ(wait(t, "A1", "10.0.0.9", T0), 0);  // a classmate's device, a whole school behind one address
  EXPECT_EQ(wait(t, "A3", "10.0.0.7", T0), 0);
  EXPECT_EQ(wait(t, "a1", "10.0.0.7", T0), 0);  // names are compared as the login compares them
  EXPECT_EQ(t.Size(), 3u);                      // refused and untouched pairs take no room

  t.ClearAccount("A1", T0);
  EXPECT_EQ(wait(t, "A1", "10.0.0.7", T0), 0);
  EXPECT_EQ(wait(t, "A1", "10.0.0.8", T0), 0);
  EXPECT_EQ(wait(t, "A2", "10.0.0.7", T0), 30);
  EXPECT_EQ(t.Size(), 1u);
}

TEST(LoginThrottle, FailuresExpireAfterFiveQuietMinutes) {
  LoginThrottle student(StudentLoginMaxWaitMillis);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(fail(student, "A1", "h", T0));
  ASSERT_TRUE(fail(student, "A1", "h", T0 + 5 * Min - 1));  // still within the window: the 5th
  EXPECT_EQ(wait(student, "A1", "h", T0 + 5 * Min - 1), 30);

  for (int i = 0; i < 4; ++i) ASSERT_TRUE(fail(student, "B1", "h", T0));
  ASSERT_TRUE(fail(student, "B1", "h", T0 + 5 * Min));  // the first of a new count
  EXPECT_EQ(wait(student, "B1", "h", T0 + 5 * Min), 0);

  // At the staff cap the wait is itself five minutes: the quiet time counts from its end, or a
  // patient guesser would earn a fresh set of five at the end of every wait.
  LoginThrottle staff(StaffLoginMaxWaitMillis);
  int64_t now = T0;
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(fail(staff, "admin", "h", now)) << i;
    now += wait(staff, "admin", "h", now) * Sec;
  }
  ASSERT_TRUE(fail(staff, "admin", "h", now));  // the 10th failure
  EXPECT_EQ(wait(staff, "admin", "h", now), 300);
  now += 300 * Sec;
  ASSERT_TRUE(fail(staff, "admin", "h", now));
  EXPECT_EQ(wait(staff, "admin", "h", now), 300);
  // Five quiet minutes after the end of that wait, the pair is forgotten.
  now += 300 * Sec + 5 * Min;
  ASSERT_TRUE(fail(staff, "admin", "h", now));
  EXPECT_EQ(wait(staff, "admin", "h", now), 0);
}

TEST(LoginThrottle, ParallelAttemptsGetNoMoreGuessesThanSerialOnes) {
  LoginThrottle t(StudentLoginMaxWaitMillis);
  std::vector<LoginThrottle::Attempt> inFlight;
  for (int i = 0; i < 5; ++i) {
    inFlight.push_back(t.Begin("A1", "h", T0));
    ASSERT_TRUE(inFlight.back().Allowed()) << i;
  }
  EXPECT_EQ(wait(t, "A1", "h", T0), 1);  // the five in flight may be the five failures
  for (auto& a : inFlight) a.Failed(T0);
  EXPECT_EQ(wait(t, "A1", "h", T0), 30);

  // After the wait, one attempt at a time.
  auto one = t.Begin("A1", "h", T0 + 30 * Sec);
  ASSERT_TRUE(one.Allowed());
  EXPECT_EQ(wait(t, "A1", "h", T0 + 30 * Sec), 1);

  // An attempt that ends neither way (a database error) counts as nothing and leaves nothing.
  { auto abandoned = t.Begin("B1", "h", T0); }
  EXPECT_EQ(t.Size(), 1u);
}

TEST(LoginThrottle, AnAddressFailingManyNamesWaitsForEveryName) {
  LoginThrottle t(StaffLoginMaxWaitMillis, LoginThrottleMaxPairs, 3);
  ASSERT_TRUE(fail(t, "guru1", "10.0.0.7", T0));  // a real name or a made-up one: the same
  ASSERT_TRUE(fail(t, "guru1", "10.0.0.7", T0));  // the same name again counts once
  ASSERT_TRUE(fail(t, "tebak1", "10.0.0.7", T0));
  EXPECT_EQ(wait(t, "guru2", "10.0.0.7", T0), 0);
  ASSERT_TRUE(fail(t, "tebak2", "10.0.0.7", T0));  // the third different name
  for (const char* name : {"guru1", "guru2", "kepsek", "tebak3"}) EXPECT_EQ(wait(t, name, "10.0.0.7", T0), 30) << name;
  EXPECT_EQ(wait(t, "guru2", "10.0.0.8", T0), 0) << "other addresses are not held";

  // After the wait, one attempt at a time, and each failure doubles the wait.
  ASSERT_TRUE(fail(t, "tebak4", "10.0.0.7", T0 + 30 * Sec));
  EXPECT_EQ(wait(t, "guru2", "10.0.0.7", T0 + 30 * Sec), 60);
  // Five quiet minutes after the end of the wait, the address is forgotten.
  EXPECT_EQ(wait(t, "guru2", "10.0.0.7", T0 + 90 * Sec + 5 * Min), 0);

  // Parallel attempts get no more different names checked than serial ones.
  std::vector<LoginThrottle::Attempt> inFlight;
  for (const char* name : {"a", "b", "c"}) {
    inFlight.push_back(t.Begin(name, "10.0.0.9", T0));
    ASSERT_TRUE(inFlight.back().Allowed()) << name;
  }
  EXPECT_EQ(wait(t, "d", "10.0.0.9", T0), 1);

  // Without a limit of names (student logins), an address is never held as a whole.
  LoginThrottle students(StudentLoginMaxWaitMillis);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(fail(students, "A" + std::to_string(i), "10.0.0.7", T0));
  EXPECT_EQ(wait(students, "B1", "10.0.0.7", T0), 0);
}

TEST(LoginThrottle, SizeIsBoundedDroppingExpiredThenOldestPairs) {
  LoginThrottle t(StudentLoginMaxWaitMillis, 3);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(fail(t, "A1", "h", T0));
  ASSERT_TRUE(fail(t, "A2", "h", T0 + Sec));
  ASSERT_TRUE(fail(t, "A3", "h", T0 + 2 * Sec));
  ASSERT_TRUE(fail(t, "A4", "h", T0 + 3 * Sec));  // full: A1, touched longest ago, goes
  EXPECT_EQ(t.Size(), 3u);
  ASSERT_TRUE(fail(t, "A1", "h", T0 + 4 * Sec));  // would have been the 5th
  EXPECT_EQ(wait(t, "A1", "h", T0 + 4 * Sec), 0);
  EXPECT_EQ(t.Size(), 3u);

  // Expired pairs make room before any live one is dropped, even one touched later.
  LoginThrottle u(StudentLoginMaxWaitMillis, 3);
  ASSERT_TRUE(fail(u, "B2", "h", T0));
  ASSERT_TRUE(fail(u, "B3", "h", T0 + Sec));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(fail(u, "B1", "h", T0 + Min));
  ASSERT_TRUE(fail(u, "B4", "h", T0 + 5 * Min + Sec));  // B2 and B3 have expired, B1 not
  EXPECT_EQ(u.Size(), 2u);
  ASSERT_TRUE(fail(u, "B1", "h", T0 + 5 * Min + 2 * Sec));
  EXPECT_EQ(wait(u, "B1", "h", T0 + 5 * Min + 2 * Sec), 30);
}

TEST(LoginThrottle, ClientHostStripsThePort) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"10.0.0.7:51234", "10.0.0.7"}, {"[::1]:5000", "::1"}, {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"::1", "::1"},                 {"10.0.0.7", "10.0.0.7"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientHost(c.in), c.want) << c.in;
}

TEST(LoginThrottle, LongNamesShareOneBoundedKey) {
  // A login body may carry a name of 64 KiB; the pair must not keep it.
  LoginThrottle t(StudentLoginMaxWaitMillis);
  const std::string huge(64 * 1024, 'x');
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fail(t, huge + std::to_string(i), "h", T0));
  EXPECT_EQ(t.Size(), 1u);
  EXPECT_EQ(wait(t, huge, "h", T0), 30);
}

}  // namespace
}  // namespace tavi::auth
