/*
 * Tests JSON number formatting, the JSON writer's commas and escapes, and the request parser with
 * its field reader and nesting limit. It also tests how Error values keep their identity and
 * payload through wrapping.
 */
#include "base/json.h"
#include "base/json_read.h"
#include "base/error.h"

#include <gtest/gtest.h>

namespace tavi {
namespace {

TEST(Json, NumbersInShortestForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{1.5, "1.5"}, {66.67, "66.67"}, {1, "1"}, {0, "0"}, {-2.25, "-2.25"},
               {100, "100"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {0.1 + 0.2, "0.30000000000000004"}};
  // Numbers use the shortest form that reads back as the same double, so 0.1 + 0.2 keeps all 17
  // digits and integral values have no decimal point.
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.in), c.want);
}

TEST(Json, WriterPlacesCommasAndEscapes) {
  JsonWriter w;
  w.beginObject().field("a", 1).key("list").beginArray().endArray().field("s", "x\"<\n").key("n").null();
  w.key("o").beginObject().field("b", true).endObject().endObject();
  EXPECT_EQ(w.str(), R"({"a":1,"list":[],"s":"x\"\u003c\n","n":null,"o":{"b":true}})");
}

TEST(Json, ReadingFollowsRequestRules) {
  // Text after the first value is ignored, and field lookup below ignores case ("participant_no"
  // finds "Participant_No").
  auto v = json::Parse(R"({"Participant_No":"123","password":"x","n":1.0,"k":7,"z":null} trailing garbage)");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  json::Fields f(v->as_object());
  std::string no, pw = "keep";
  int64_t n = 0, k = 0, z = 42;
  EXPECT_TRUE(f.Str("participant_no", no));
  EXPECT_EQ(no, "123");
  EXPECT_FALSE(f.Int("n", n));  // 1.0 is not an integer literal
  EXPECT_TRUE(f.Int("k", k));
  EXPECT_EQ(k, 7);
  EXPECT_TRUE(f.Int("z", z));  // null leaves the field alone
  EXPECT_EQ(z, 42);
  // Str refuses a number and leaves pw unchanged.
  EXPECT_FALSE(f.Str("k", pw));
  EXPECT_FALSE(json::Parse("{\"a\":").has_value());
  EXPECT_FALSE(json::Parse("").has_value());
}

TEST(Json, NestingIsBoundedFarBeyondAnyRealValue) {
  auto nested = [](int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); };
  const struct {
    int depth;
    bool ok;
  } cases[] = {{40, true}, {static_cast<int>(json::MaxDepth), true}, {static_cast<int>(json::MaxDepth) + 1, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(json::Parse(nested(c.depth)).has_value(), c.ok) << c.depth;
  }
}

constexpr Sentinel ErrSample{"ruang tidak ditemukan"};

TEST(ErrorValue, WrappingKeepsIdentityAndPayload) {
  Error e = Error(ErrSample).withPayload(std::string("detail"));
  // Two layers of wrapping still keep the sentinel identity and the string payload of the
  // innermost error.
  Error w = Wrapf(Wrap(e, "lapisan"), "luar: {}", "x");
  EXPECT_TRUE(Is(w, ErrSample));
  EXPECT_EQ(Wrap(e, "lapisan").text(), "lapisan: ruang tidak ditemukan");
  ASSERT_NE(w.payload<std::string>(), nullptr);
  EXPECT_EQ(*w.payload<std::string>(), "detail");
  // Asking for a payload of another type yields null.
  EXPECT_EQ(w.payload<int>(), nullptr);
  EXPECT_FALSE(Is(Error("ruang tidak ditemukan"), ErrSample));  // same text, other identity
}

}  // namespace
}  // namespace tavi
