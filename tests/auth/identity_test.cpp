/*
 * Exercises the database-free parts of auth: bcrypt hashing and checking, splitting a stored role
 * column and testing membership, the formats of participant numbers and staff usernames, parsing
 * of login request bodies, and the JSON written for login and "me" responses. Most tests run a
 * table of cases through one function. The response tests compare whole strings, so they fix key
 * order, escaping and the default mode exactly.
 */
#include <gtest/gtest.h>

#include "auth/password.h"
#include "auth/session.h"

namespace tavi::auth {
namespace {

TEST(Password, HashesAndVerifiesBcryptVariants) {
  // Cost 4 keeps the test fast, and the prefix check below shows the cost is written as two
  // digits. A bcrypt string is 60 characters: the 7-character prefix, 22 of salt and 31 of hash.
  auto h = HashPassword("rahasia", 4);
  ASSERT_TRUE(h.has_value()) << h.error().text();
  EXPECT_TRUE(h->starts_with("$2b$04$"));
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(CheckPassword(*h, "rahasia"));
  // The check is exact: a change of case or a trailing space fails, so nothing is normalised
  // before hashing.
  EXPECT_FALSE(CheckPassword(*h, "Rahasia"));
  EXPECT_FALSE(CheckPassword(*h, "rahasia "));

  // A hash made by another program with the "$2y$" prefix (cost 10).
  const std::string y = "$2y$10$.vGA1O9wmRjrwAVXD98HNOgsNpDczlqm3Jq7KnEd1rVAGv3Fykk1a";
  EXPECT_TRUE(CheckPassword(y, "rasmuslerdorf"));
  EXPECT_FALSE(CheckPassword(y, "rasmuslerdorF"));
  // The same hash under the "$2a$" prefix.
  EXPECT_TRUE(CheckPassword("$2a$" + y.substr(4), "rasmuslerdorf"));
}

TEST(Password, RefusesNulAndForeignOrBrokenHashes) {
  auto h = HashPassword("abc234", 4);
  ASSERT_TRUE(h.has_value());
  // crypt reads C strings: without the check, everything after the NUL would be ignored.
  EXPECT_FALSE(CheckPassword(*h, std::string("abc234\0tambahan", 15)));
  // Hashing refuses a NUL outright and returns an error, not a hash, so no stored hash can cover
  // only part of a password.
  auto nul = HashPassword(std::string("abc\0", 4), 4);
  ASSERT_FALSE(nul.has_value());
  EXPECT_TRUE(Is(nul.error(), ErrPasswordHasNul));

  struct Case {
    const char* name;
    std::string hash;
  } cases[] = {
      {"empty", ""},
      // Real hashes of "abc234" that crypt itself would accept: only bcrypt is ours.
      {"traditional DES crypt", "ab1r73qkU1CZM"},
      {"MD5 crypt", "$1$saltsalt$0efeetpl9850mXP5QP9K1/"},
      {"truncated bcrypt", h->substr(0, 40)},
      {"bcrypt with a changed character", h->substr(0, 59) + (h->back() == 'a' ? "b" : "a")},
  };
  // The changed-character case swaps the last character for one that always differs, so the string
  // keeps a bcrypt shape but is not a match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CheckPassword(c.hash, "abc234"));
  }
}

TEST(Roles, SplitAndCheck) {
  struct Case {
    const char* column;
    std::vector<std::string> want;
  } cases[] = {
      {"admin,guru", {"admin", "guru"}},
      {" guru, admin ,guru,kepala", {"guru", "admin"}},
      {"Admin,PROKTOR", {}},
      {"", {}},
      {",,proktor,", {"proktor"}},
  };
  // From the cases: entries are trimmed, empty ones and repeats are dropped with first-seen order
  // kept, and only exact lower-case names survive, so "kepala", "Admin" and "PROKTOR" vanish.
  for (const auto& c : cases) EXPECT_EQ(SplitRoles(c.column), c.want) << c.column;

  Staff s{1, "budi", "Budi", {"guru", "proktor"}};
  // Any one shared role is enough. Names are compared by case, and a default Staff has no roles,
  // so it matches nothing.
  EXPECT_TRUE(HasAnyRole(s, {"guru"}));
  EXPECT_TRUE(HasAnyRole(s, {"admin", "proktor"}));
  EXPECT_FALSE(HasAnyRole(s, {"admin"}));
  EXPECT_FALSE(HasAnyRole(s, {"Guru"}));
  EXPECT_FALSE(HasAnyRole(Staff{}, {"admin", "guru", "proktor"}));
}

TEST(AccountNames, Formats) {
  struct Case {
    std::string s;
    bool participant, username;
  } cases[] = {
      {"P-001", true, false},  // upper case only for participant numbers
      {"2026.07_a", true, true},
      {"ab", true, false},     // usernames need 3 characters
      {"a", true, false},
      {"", false, false},
      {std::string(30, 'x'), true, true},
      {std::string(31, 'x'), false, false},
      {"budi santoso", false, false},
      {"budí", false, false},
  };
  // From the cases: participant numbers allow 1 to 30 characters including upper case and "-";
  // usernames need 3 to 30 and refuse upper case. Both refuse spaces and non-ASCII letters.
  for (const auto& c : cases) {
    EXPECT_EQ(ValidParticipantNo(c.s), c.participant) << c.s;
    EXPECT_EQ(ValidStaffUsername(c.s), c.username) << c.s;
  }
}

TEST(LoginRequests, ParseLikeTheEndpointsNeed) {
  struct Case {
    const char* body;
    bool ok;
  } student[] = {
      {R"({"participant_no":" P001 ","password":"abc234"})", true},
      {R"({"PARTICIPANT_NO":"P001","Password":" "})", true},  // blank password: checked at login
      {R"({"participant_no":"  ","password":"abc234"})", false},
      {R"({"participant_no":"P001","password":""})", false},
      {R"({"participant_no":"P001"})", false},
      {R"({"participant_no":"P001","password":null})", false},
      {R"({"participant_no":1001,"password":"abc234"})", false},
      {R"(["P001","abc234"])", false},
      {"null", false},
      {"{", false},
  };
  // Keys match without regard to case. Both values must be JSON strings, the number must not be
  // blank, and the password must be non-empty but may be blank. Arrays, null and broken JSON are
  // refused.
  for (const auto& c : student) {
    EXPECT_EQ(ParseStudentLoginRequest(c.body).has_value(), c.ok) << c.body;
  }
  // Text after the closing brace is ignored, and values come back untrimmed.
  auto r = ParseStudentLoginRequest(R"({"participant_no":" P001 ","password":"abc234 "} sisa)");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->participantNo, " P001 ");  // trimming is the login's job
  EXPECT_EQ(r->password, "abc234 ");

  auto s = ParseStaffLoginRequest(R"({"username":"budi","password":"rahasia guru"})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->username, "budi");
  EXPECT_EQ(s->password, "rahasia guru");
  // Staff bodies follow the same rules: a blank username or an empty password is refused.
  EXPECT_FALSE(ParseStaffLoginRequest(R"({"username":" ","password":"x"})").has_value());
  EXPECT_FALSE(ParseStaffLoginRequest(R"({"username":"budi","password":""})").has_value());
}

TEST(LoginResponses, JsonShapes) {
  StudentLogin sl{"tok", Student{9, 2, "P001", "Ani \"A\"", "IX-1"}};
  JsonWriter a;
  // An empty mode is written as "lan", and the quotes in the name are escaped. The two leading
  // numbers of Student do not appear in the output.
  WriteStudentLoginResponse(a, sl, "");
  EXPECT_EQ(a.str(),
            R"({"token":"tok","student":{"participant_no":"P001","name":"Ani \"A\"",)"
            R"("class_name":"IX-1"},"mode":"lan"})");
  JsonWriter b;
  WriteStudentLoginResponse(b, sl, "online");
  EXPECT_TRUE(b.str().ends_with(R"("mode":"online"})"));

  JsonWriter c;
  // An empty role list is still written, as an empty array.
  WriteStaffLoginResponse(c, StaffLogin{"tok", Staff{3, "budi", "Budi", {}}});
  EXPECT_EQ(c.str(), R"({"token":"tok","staff":{"username":"budi","name":"Budi","roles":[]}})");

  JsonWriter d;
  WriteStaffMe(d, Staff{3, "budi", "Budi", {"admin", "guru"}});
  EXPECT_EQ(d.str(), R"({"staff":{"username":"budi","name":"Budi","roles":["admin","guru"]}})");
  JsonWriter e;
  // The "me" body carries the same student object as the login response, minus token and mode.
  WriteStudentMe(e, sl.student);
  EXPECT_EQ(e.str(), R"({"student":{"participant_no":"P001","name":"Ani \"A\"","class_name":"IX-1"}})");
}

}  // namespace
}  // namespace tavi::auth
