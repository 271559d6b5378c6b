/*
 * Checks flag parsing and usage output through the public interface of FlagSet. One test replays
 * recorded vectors, others walk through tables of argument lists, and the rest cover help, number
 * syntax, custom values, the usage listing and definition errors. The vector and table tests build
 * a fresh set for each case, because flag values and the record of given flags live in the set.
 * Where a parse is expected to fail or to print, the output goes to a string stream and is
 * compared as text.
 */
#include "base/flag.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/format.h"
#include "base/testvectors_test.h"

namespace zk::base {
namespace {

using namespace std::chrono_literals;

// The flag set the reference vectors were recorded with.
struct vectorSet {
  // Declared first because the pointers below come from it: members are initialised in declaration
  // order, and the set owns the storage they point to.
  FlagSet fs{"prog"};
  std::ostringstream out;
  bool* b = fs.Bool("b", false, "a switch");
  std::chrono::nanoseconds* d = fs.Duration("d", 24h, "an interval");
  double* f = fs.Float64("f", 0, "a float");
  int64_t* n = fs.Int("n", 7, "a number");
  std::string* s = fs.String("s", "zelto.db", "a `path` to the file");
  vectorSet() { fs.SetOutput(&out); }
};

TEST(FlagTest, ReferenceVectors) {
  int cases = 0;
  for (const nlohmann::json& v : testvectors::Load("flag_vectors.jsonl", "flag.FlagSet.Parse(ContinueOnError)")) {
    auto args = v["in"][0].get<std::vector<std::string>>();
    const auto& want = v["out"];
    SCOPED_TRACE(v["in"].dump());
    vectorSet set;
    auto r = set.fs.Parse(args);
    if (v.contains("err")) {
      // The next line reads the error, so the test has to stop here if the parse succeeded.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), v["err"].get<std::string>());
    } else {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(r) << r.error().Message();
    }
    // Compared for failing vectors too, since flags parsed before the bad argument keep their new
    // values.
    EXPECT_EQ(set.fs.Args(), want["args"].get<std::vector<std::string>>());
    EXPECT_EQ(*set.b, want["b"].get<bool>());
    EXPECT_EQ(FormatDuration(*set.d), want["d"].get<std::string>());
    EXPECT_EQ(*set.f, want["f"].get<double>());
    EXPECT_EQ(*set.n, want["n"].get<int64_t>());
    EXPECT_EQ(*set.s, want["s"].get<std::string>());
    auto given = want["given"].get<std::vector<std::string>>();
    EXPECT_EQ(std::vector<std::string>(set.fs.Given().begin(), set.fs.Given().end()), given);
    EXPECT_EQ(set.out.str(), want["output"].get<std::string>());
    ++cases;
  }
  // Without this, a vector file that loads empty would let the loop pass with nothing tested.
  EXPECT_GT(cases, 10);
}

TEST(FlagTest, HelpIsRecognisableAndPrintsOnlyUsage) {
  for (std::string arg : {"-h", "-help", "--help"}) {
    vectorSet set;
    auto r = set.fs.Parse({arg});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrHelp())) << arg;
    // The output starts at the usage line, with no error text before it; b comes first because the
    // listing is in name order.
    EXPECT_TRUE(set.out.str().starts_with("Usage of prog:\n  -b\ta switch\n")) << set.out.str();
  }
  // A program that defines -h gets it as an ordinary flag.
  FlagSet fs("p");
  bool* h = fs.Bool("h", false, "host mode");
  ASSERT_TRUE(fs.Parse({"-h"}));
  EXPECT_TRUE(*h);
}

TEST(FlagTest, ParseCases) {
  // Fields left out of a row keep the defaults below, which equal those of vectorSet, so a row
  // names only what its arguments change. Number prefixes choose the base: 0x1F is 31, 0o17 is 15
  // and 010 is 8. A string flag takes the next argument even if it looks like a flag, so "-s",
  // "-n" stores "-n".
  struct Case {
    std::vector<std::string> args;
    std::string err;  // "" for success
    // An undefined flag is consumed, so -zz=1 leaves nothing here, while an argument with bad
    // syntax such as --=1 stays.
    std::vector<std::string> rest;
    std::vector<std::string> given;
    // A failed parse can still change the value: a number out of range leaves INT64_MAX and a
    // malformed one leaves 0, though neither counts as given.
    int64_t n = 7;
    bool b = false;
    std::string s = "zelto.db";
  };
  // clang-format off
  const Case cases[] = {
      {{}, "", {}, {}},
      {{"-", "-n", "1"}, "", {"-", "-n", "1"}, {}},
      {{"--", "--"}, "", {"--"}, {}},
      {{"--b", "-n", "-3", "x"}, "", {"x"}, {"b", "n"}, -3, true},
      {{"-b=false", "-n=0x1F"}, "", {}, {"b", "n"}, 31, false},
      {{"-b=1", "-n", "0o17", "-s="}, "", {}, {"b", "n", "s"}, 15, true, ""},
      {{"-n", "1_000"}, "", {}, {"n"}, 1000},
      {{"-n", "010"}, "", {}, {"n"}, 8},
      {{"-s", "-n"}, "", {}, {"s"}, 7, false, "-n"},
      {{"-s", "a=b", "-s", "c"}, "", {}, {"s"}, 7, false, "c"},
      {{"-n", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -n: value out of range", {}, {},
       INT64_MAX},
      {{"-n", "_1"}, "invalid value \"_1\" for flag -n: parse error", {}, {}, 0},
      {{"-n", ""}, "invalid value \"\" for flag -n: parse error", {}, {}, 0},
      {{"-b", "-zz=1"}, "flag provided but not defined: -zz", {}, {"b"}, 7, true},
      {{"--=1"}, "bad flag syntax: --=1", {"--=1"}, {}},
      {{"-n=2", "-n"}, "flag needs an argument: -n", {}, {"n"}, 2},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%v", c.args));
    vectorSet set;
    auto r = set.fs.Parse(c.args);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      EXPECT_EQ(set.out.str(), "");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
      EXPECT_TRUE(set.out.str().starts_with(c.err + "\nUsage of prog:\n")) << set.out.str();
    }
    EXPECT_EQ(set.fs.Args(), c.rest);
    // Given() is an ordered set, so the expected names must be listed in sorted order.
    EXPECT_EQ(std::vector<std::string>(set.fs.Given().begin(), set.fs.Given().end()), c.given);
    EXPECT_EQ(*set.n, c.n);
    EXPECT_EQ(*set.b, c.b);
    EXPECT_EQ(*set.s, c.s);
    for (const auto& g : c.given) EXPECT_TRUE(set.fs.IsSet(g));
  }
}

TEST(FlagTest, NumberSyntax) {
  struct Case {
    std::string text;
    bool ok;
    // The value expected afterwards, on failure too: 1e400 fails but leaves infinity. Hexadecimal
    // needs an exponent, so 0x1p-2 is 1/4 while 0x1 is refused.
    double f;
  };
  // clang-format off
  const Case floats[] = {
      {"1.5", true, 1.5},     {"-2e3", true, -2000},   {".5", true, 0.5},      {"5.", true, 5},
      {"1_000.5", true, 1000.5}, {"0x1p-2", true, 0.25}, {"+Inf", true, HUGE_VAL}, {"1e400", false, HUGE_VAL},
      {"1.5e", false, 0},     {"0x1", false, 0},       {"1__0", false, 0},     {"e5", false, 0},
      {"1.2.3", false, 0},    {" 1", false, 0},
  };
  // clang-format on
  for (const auto& c : floats) {
    FlagSet fs("p");
    std::ostringstream out;
    fs.SetOutput(&out);
    // The default 9 differs from the expected values, so a Parse that left the flag untouched
    // would be noticed.
    double* f = fs.Float64("f", 9, "");
    auto r = fs.Parse({"-f", c.text});
    EXPECT_EQ(bool(r), c.ok) << c.text;
    EXPECT_EQ(*f, c.f) << c.text;
  }
  FlagSet fs("p");
  std::ostringstream out;
  fs.SetOutput(&out);
  uint64_t* u = fs.Uint("u", 0, "");
  EXPECT_TRUE(fs.Parse({"-u", "18446744073709551615"}));
  EXPECT_EQ(*u, UINT64_MAX);
  // The same set is parsed again. The argument -1 is taken as the value of -u and is a syntax
  // error, not a range error, for an unsigned flag.
  auto r = fs.Parse({"-u", "-1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid value \"-1\" for flag -u: parse error");
  r = fs.Parse({"-u", "18446744073709551616"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid value \"18446744073709551616\" for flag -u: value out of range");
}

// A repeatable flag, as programs define for lists.
class listValue : public FlagValue {
 public:
  std::vector<std::string> items;
  std::string String() const override { return Sprintf("%v", items); }
  Result<> Set(std::string_view text) override {
    // Refused before the list changes; the text becomes the tail of the error that Parse returns.
    if (text.empty()) return Fail(NewError("empty item"));
    items.emplace_back(text);
    return {};
  }
  // Matches String() of an empty list, which keeps a default out of the usage listing.
  std::string ZeroString() const override { return "[]"; }
};

TEST(FlagTest, CustomValue) {
  FlagSet fs("p");
  std::ostringstream out;
  fs.SetOutput(&out);
  listValue list;
  fs.Var(&list, "tag", "a tag (repeatable)");
  ASSERT_TRUE(fs.Parse({"-tag", "a", "--tag=b", "rest"}));
  EXPECT_EQ(list.items, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fs.IsSet("tag"));
  auto r = fs.Parse({"-tag="});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid value \"\" for flag -tag: empty item");
}

TEST(FlagTest, UsageListing) {
  FlagSet fs("zelto-work");
  std::ostringstream out;
  fs.SetOutput(&out);
  fs.Bool("v", true, "verbose");
  fs.Bool("json", false, "print `JSON`");
  fs.String("name", "", "worker name");
  fs.String("q", "say \"hi\"\t", "greeting");
  fs.Uint("max", 3, "how many\nat most");
  fs.Int64("delta", 0, "");
  fs.Float64("rate", 0.25, "a `ratio` of `x`");
  fs.Duration("wait", 0s, "how long");
  listValue list;
  fs.Var(&list, "tag", "tags");
  fs.PrintDefaults();
  // The flags were defined out of order and are listed by name. Only the first back-quoted word
  // names the argument, so `x` keeps its quotes, and an empty usage still gets its own indented
  // line.
  EXPECT_EQ(out.str(),
            "  -delta int\n    \t\n"
            "  -json JSON\n    \tprint JSON\n"
            "  -max uint\n    \thow many\n    \tat most (default 3)\n"
            "  -name string\n    \tworker name\n"
            "  -q string\n    \tgreeting (default \"say \\\"hi\\\"\\t\")\n"
            "  -rate ratio\n    \ta ratio of `x` (default 0.25)\n"
            "  -tag value\n    \ttags\n"
            "  -v\tverbose (default true)\n"
            "  -wait duration\n    \thow long\n");

  FlagSet anon("");
  std::ostringstream out2;
  anon.SetOutput(&out2);
  EXPECT_FALSE(anon.Parse({"-x"}));
  EXPECT_EQ(out2.str(), "flag provided but not defined: -x\nUsage:\n");

  int calls = 0;
  anon.SetUsage([&] { ++calls; });
  // Clears the earlier output, so the last check proves that a custom usage function replaces the
  // printed text entirely.
  out2.str("");
  EXPECT_FALSE(anon.Parse({"-help"}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out2.str(), "");
}

TEST(FlagTest, DefinitionErrorsAndVarStorage) {
  FlagSet fs("p");
  int64_t n = 0;
  std::string s;
  fs.IntVar(&n, "n", 5, "");
  fs.StringVar(&s, "s", "x", "");
  EXPECT_EQ(n, 5);
  EXPECT_EQ(s, "x");
  ASSERT_TRUE(fs.Parse({"-n", "6", "-s", "y"}));
  EXPECT_EQ(n, 6);
  EXPECT_EQ(s, "y");
  ASSERT_NE(fs.Lookup("n"), nullptr);
  // DefValue keeps the text from the definition, although the value is 6 by now.
  EXPECT_EQ(fs.Lookup("n")->DefValue, "5");
  EXPECT_EQ(fs.Lookup("zz"), nullptr);
  EXPECT_THROW(fs.Bool("n", false, ""), std::logic_error);
  EXPECT_THROW(fs.Bool("-x", false, ""), std::logic_error);
  EXPECT_THROW(fs.Bool("a=b", false, ""), std::logic_error);
}

}  // namespace
}  // namespace zk::base
