/*
 * Tests the UTF-8 aware text helpers: trimming and collapsing white space including Unicode
 * spaces, counting and cutting runes, case mapping, quoting, detection of control and direction
 * characters, and strict integer parsing.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace tavi::text {
namespace {

TEST(Text, TrimAndFieldsTreatUnicodeSpaces) {
  // A non-breaking space and an ideographic space from a word processor are white space.
  EXPECT_EQ(TrimSpace("\xC2\xA0 Budi\tSantoso \xE3\x80\x80"), "Budi\tSantoso");
  EXPECT_EQ(CollapseSpace("  Siti \xC2\xA0\xC2\xA0 Aminah  "), "Siti Aminah");
  // Input made only of white space yields no fields.
  EXPECT_TRUE(Fields(" \n ").empty());
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(Text, RuneCountAndCutNeverSplitSequences) {
  // Ten runes although the string is twelve bytes, because two letters take two bytes each.
  EXPECT_EQ(RuneCount("Çilingir ü"), 10u);
  // Cutting to 2 runes keeps the two-byte "ñ" whole, and a limit beyond the length returns the
  // input unchanged.
  EXPECT_EQ(CutRunes("añb", 2), "añ");
  EXPECT_EQ(CutRunes("ab", 5), "ab");
  EXPECT_EQ(RuneCount("\xFF\xFE"), 2u);  // invalid bytes count one each
}

TEST(Text, CaseMapping) {
  // Non-ASCII letters are mapped as well as ASCII ones.
  EXPECT_EQ(ToUpper("ruang ä ç"), "RUANG Ä Ç");
  EXPECT_EQ(ToLower("ADDR"), "addr");
  EXPECT_TRUE(EqualFold("Participant_No", "participant_no"));
  // Strings of different length are never equal under folding.
  EXPECT_FALSE(EqualFold("abc", "abcd"));
}

TEST(Text, QuoteLikePercentQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Ruang \"A\"", R"("Ruang \"A\"")"},
      {"a\\b", R"("a\\b")"},
      {"baris\nbaru\t", R"("baris\nbaru\t")"},
      {"ñ", "\"ñ\""},
      {std::string("\x01", 1), R"("\x01")"},
      {"\xFF", R"("\xff")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Text, HasControlOrBidiDecodesRunes) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"Siti Nurhaliza", false},
      {"Ma'ruf Amin", false},
      {"Jos\u00e9 \u00c7elik", false},
      {"\u00a0Budi\u3000", false},            // white space outside the control ranges
      {"a\u2029b\u202fc\u2065d\u206ae", false},  // the neighbours of the direction ranges
      {"", false},
      {"a\0b"s, true},
      {"Budi\tSantoso", true},
      {"Budi\r\nSantoso", true},
      {"x\x7f", true},
      {"x\u0085", true},  // NEL, a C1 control written as two bytes
      {"x\u009f", true},
      {"x\u202ax", true},
      {"\u202etxt.exe", true},
      {"x\u2066x", true},
      {"x\u2069x", true},
      {"x\u200ex", true},
      {"x\u200fx", true},
      {"x\u061cx", true},
  };
  // Tabs, CR/LF, DEL, C1 controls and direction marks all count, while ordinary and Unicode spaces
  // do not.
  for (const auto& c : cases) EXPECT_EQ(HasControlOrBidi(c.in), c.want) << Quote(c.in);
}

TEST(Text, ParseInt) {
  long long v = 0;
  EXPECT_TRUE(ParseInt("8080", v));
  EXPECT_EQ(v, 8080);
  EXPECT_TRUE(ParseInt("+5", v));
  EXPECT_TRUE(ParseInt("-5", v));
  EXPECT_EQ(v, -5);
  // Refused inputs: empty, a bare sign, trailing text, a leading space, two signs, and a value too
  // large for long long.
  for (auto bad : {"", "+", "8080x", " 1", "+-1", "99999999999999999999"}) EXPECT_FALSE(ParseInt(bad, v)) << bad;
}

}  // namespace
}  // namespace tavi::text
