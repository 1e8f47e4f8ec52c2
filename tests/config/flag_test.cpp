/*
 * Tests the command-line flag parser: each typed flag is registered with a name, a variable to
 * fill, a default and a description. Parse fills these variables, stops at the first word that is
 * not a flag and keeps the rest for Args. Parse errors carry ErrSyntax, help requests carry
 * ErrHelp, and Usage prints every flag with its type and default.
 */
#include "config/flag.h"

#include <gtest/gtest.h>

namespace tavi::flag {
namespace {

// A value may start with a dash, and integers accept a 0x prefix. A boolean takes a value only
// after =, so in -b arsip.zip the word arsip.zip is the first positional word. -- is consumed and
// ends parsing, while a lone - is kept as a positional word.
TEST(FlagSet, ParsesLikeEveryTaviCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string s;
    long long n;
    bool b;
    std::vector<std::string> rest;
    std::string err;  // empty: must parse
  } cases[] = {
      {{}, "bawaan", 5, false, {}, ""},
      {{"-s", "x"}, "x", 5, false, {}, ""},
      {{"--s=x=y"}, "x=y", 5, false, {}, ""},
      {{"-s="}, "", 5, false, {}, ""},
      {{"-s", "-b"}, "-b", 5, false, {}, ""},  // a value may start with a dash
      {{"-b", "-n", "0x10"}, "bawaan", 16, true, {}, ""},
      {{"-b=false", "--n=-3"}, "bawaan", -3, false, {}, ""},
      {{"-b", "arsip.zip", "-s", "x"}, "bawaan", 5, true, {"arsip.zip", "-s", "x"}, ""},
      {{"--", "-s"}, "bawaan", 5, false, {"-s"}, ""},
      {{"-", "x"}, "bawaan", 5, false, {"-", "x"}, ""},
      {{"-s"}, "", 0, false, {}, "flag needs an argument: -s"},
      {{"-x"}, "", 0, false, {}, "flag provided but not defined: -x"},
      {{"--x=1"}, "", 0, false, {}, "flag provided but not defined: -x"},
      {{"---s"}, "", 0, false, {}, "bad flag syntax: ---s"},
      {{"-=s"}, "", 0, false, {}, "bad flag syntax: -=s"},
      {{"-b=mungkin"}, "", 0, false, {}, "invalid boolean value \"mungkin\" for -b: parse error"},
      {{"-n", "abc"}, "", 0, false, {}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", "99999999999999999999"}, "", 0, false, {}, "invalid value \"99999999999999999999\" for flag -n: value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    std::string s;
    long long n;
    bool b;
    // A new FlagSet for each case starts every variable from its default again.
    FlagSet fs("tavi uji");
    fs.String("s", &s, "bawaan", "teks");
    fs.Int("n", &n, 5, "angka");
    fs.Bool("b", &b, false, "saklar");
    auto st = fs.Parse(c.args);
    if (!c.err.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(Is(st.error(), ErrSyntax));
      EXPECT_EQ(st.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(s, c.s);
    EXPECT_EQ(n, c.n);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(fs.Args(), c.rest);
  }
}

// Every help spelling, even --h=1, gives ErrHelp unless a flag named h is defined, which then
// parses as an ordinary flag.
TEST(FlagSet, HelpAndGivenFlags) {
  for (std::string h : {"-h", "-help", "--help", "--h=1"}) {
    FlagSet fs("tavi uji");
    auto st = fs.Parse(std::vector<std::string>{h});
    ASSERT_FALSE(st.has_value()) << h;
    EXPECT_TRUE(Is(st.error(), ErrHelp)) << h;
  }
  std::string s;
  FlagSet fs("tavi uji");
  fs.String("h", &s, "", "a flag named h is no help request");
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"-h", "x"}).has_value());
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(fs.IsSet("h"));

  std::string data;
  long long students;
  bool yes;
  FlagSet usage("tavi seed");
  usage.String("data", &data, "data", "folder database");
  usage.Int("students", &students, 500, "jumlah siswa contoh (maks. 9999)");
  usage.Bool("yes", &yes, false, "tanpa bertanya");
  // A flag that only holds its default counts as not set.
  EXPECT_FALSE(usage.IsSet("data"));
  // String and integer flags show the words teks and angka as their type. The default follows in
  // parentheses, quoted for text, and a false boolean shows no default.
  EXPECT_EQ(usage.Usage(),
            "Cara pakai tavi seed:\n"
            "  -data teks\n    \tfolder database (bawaan \"data\")\n"
            "  -students angka\n    \tjumlah siswa contoh (maks. 9999) (bawaan 500)\n"
            "  -yes\n    \ttanpa bertanya\n");
}

}  // namespace
}  // namespace tavi::flag
