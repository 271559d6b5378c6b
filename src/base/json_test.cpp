/*
 * Exercises reading, writing, checking and token streaming of JSON through the public functions of
 * zk::base::json. The records at the top name their keys in JSONFields templates, which the codec
 * runs for decoding, encoding and FieldNames. Many tests loop over rows from a shared vector file
 * that give an input with an expected output, error text or offset, and compare exactly except
 * where ExpectReferenceError and ExpectSame relax this. The others use hand-written cases. LoadOne
 * plays a caller that wants a single strict document, and StrictReading runs its table through it.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/testvectors_test.h"

namespace zk::jt {

namespace json = base::json;

struct D {
  int E = 0;
};
// Found by argument-dependent lookup, so a JSONFields template has to be in the namespace of its
// record. The key given here is what appears in JSON; the member's name plays no part, as with E
// and e.
template <class Io>
void JSONFields(Io& io, D& d) {
  io.Field("e", d.E);
}

// The record the reference outputs were made with.
struct T {
  int A = 0;
  std::string B;
  std::vector<std::string> C;
  D Dd;
};
template <class Io>
void JSONFields(Io& io, T& t) {
  io.Field("a", t.A);
  io.Field("b", t.B);
  io.Field("c", t.C);
  io.Field("d", t.Dd);
}
// Gives the name the vectors expect in TypeError::Type. Without this overload the name would be
// derived from the C++ type, in the form that jt.Def and jt.Stage have in StrictReading.
inline std::string JSONTypeName(const T*) { return "main.T"; }

// Mixes plain and optional fields with and without OmitEmpty, so that one record can show null,
// empty and left-out output: an unset B is written as null, an unset C not at all.
struct E {
  std::string A;
  std::optional<std::vector<std::string>> B;
  std::optional<std::vector<std::string>> C;
  std::optional<std::map<std::string, std::string>> M;
  std::optional<int> N;
  json::RawMessage R;
  int Z = 0;
  bool F = false;
};
// The order of these calls is the order of keys in the output and in FieldNames, so moving a line
// changes the expected texts.
template <class Io>
void JSONFields(Io& io, E& e) {
  io.Field("a", e.A, json::OmitEmpty);
  io.Field("b", e.B);
  io.Field("c", e.C, json::OmitEmpty);
  io.Field("m", e.M);
  io.Field("n", e.N, json::OmitEmpty);
  io.Field("r", e.R, json::OmitEmpty);
  io.Field("z", e.Z, json::OmitEmpty);
  io.Field("f", e.F);
}

// A pipeline-like document: nested lists of records, free-form blocks.
struct Gate {
  std::string Kind;
  // RawMessage keeps free-form blocks as text, and std::map sorts the keys, so they are written in
  // key order whatever the input order was.
  std::map<std::string, json::RawMessage> With;
};
template <class Io>
void JSONFields(Io& io, Gate& g) {
  io.Field("kind", g.Kind);
  io.Field("with", g.With, json::OmitEmpty);
}
struct Stage {
  std::string Name;
  std::optional<std::vector<std::string>> RequiredCaps;
  std::vector<Gate> Gates;
};
template <class Io>
void JSONFields(Io& io, Stage& s) {
  io.Field("name", s.Name);
  io.Field("required_caps", s.RequiredCaps, json::OmitEmpty);
  io.Field("gates", s.Gates, json::OmitEmpty);
}
struct Rung {
  std::string Action;
};
template <class Io>
void JSONFields(Io& io, Rung& r) {
  io.Field("action", r.Action);
}
struct Def {
  std::string Name;
  std::vector<Stage> Stages;
  bool ParentLands = false;
  // Written without OmitEmpty, unlike RequiredCaps, so null and an empty list stay apart through a
  // round trip.
  std::optional<std::vector<Rung>> WorkLadder;
  int64_t Max = 0;
};
template <class Io>
void JSONFields(Io& io, Def& d) {
  io.Field("name", d.Name);
  io.Field("stages", d.Stages);
  io.Field("parent_lands", d.ParentLands);
  io.Field("work_ladder", d.WorkLadder);
  io.Field("max", d.Max, json::OmitEmpty);
}

namespace {

using Json = nlohmann::json;
using base::As;
using base::Is;

using base::testvectors::Text;

// fn names the reference call whose rows are wanted and must be spelled as in the vector file.
std::vector<Json> Vectors(const std::string& fn) { return base::testvectors::Load("json_vectors.jsonl", fn); }

std::string ErrText(const base::Error& e) { return e ? e.Message() : ""; }

TEST(JSON, MarshalStringAndNumbers) {
  for (const Json& v : Vectors("json.Marshal(string)")) {
    std::string in = Text(v["in"][0]);
    EXPECT_EQ(*base::json::Marshal(in), v["out"].get<std::string>()) << v.dump();
  }
  for (const Json& v : Vectors("json.Marshal(float64)")) {
    EXPECT_EQ(*base::json::Marshal(v["in"][0].get<double>()), v["out"].get<std::string>()) << v.dump();
  }
  for (const Json& v : Vectors("json.Marshal(float32)")) {
    // The vector holds a double. Narrowing it first selects the float32 formatting, which may need
    // fewer digits than the same value as a double.
    EXPECT_EQ(*base::json::Marshal(static_cast<float>(v["in"][0].get<double>())), v["out"].get<std::string>());
  }
  struct {
    double in;
    std::string err;
  } special[] = {{std::nan(""), Vectors("json.Marshal(NaN)")[0]["err"]},
                 {std::numeric_limits<double>::infinity(), Vectors("json.Marshal(+Inf)")[0]["err"]},
                 {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}};
  for (const auto& c : special) {
    // The bad number sits behind a good one in a list, so the test also shows that an element's
    // error fails the whole Marshal.
    auto r = base::json::Marshal(std::vector<double>{1, c.in});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_NE(As<base::json::UnsupportedValueError>(r.error()), nullptr);
  }
}

// Checks err against a reference error text: syntax and end-of-input texts
// exactly; the vectors' type-error wording ("cannot unmarshal ... into
// Go struct field") only as the kind of error.
void ExpectReferenceError(const base::Error& err, const Json& v) {
  if (!v.contains("err")) {
    EXPECT_FALSE(err) << v.dump() << " -> " << ErrText(err);
    return;
  }
  std::string want = v["err"];
  // ASSERT leaves only this helper, not the calling test, so the caller's loop goes on with its
  // next row.
  ASSERT_TRUE(err) << v.dump();
  if (want.starts_with("json: cannot unmarshal")) {
    EXPECT_NE(As<base::json::TypeError>(err), nullptr) << v.dump() << " -> " << ErrText(err);
  } else {
    EXPECT_EQ(err.Message(), want) << v.dump();
  }
}

TEST(JSON, UnmarshalAndDecodeAgainstReference) {
  for (const Json& v : Vectors("json.Unmarshal(T)")) {
    // A new record for each row, since decoding leaves fields that are absent from the input as
    // they were.
    T t;
    auto r = base::json::Unmarshal(Text(v["in"][0]), t);
    ExpectReferenceError(r ? base::Error() : r.error(), v);
  }
  for (const Json& v : Vectors("json.SyntaxError.Offset")) {
    T t;
    auto r = base::json::Unmarshal(Text(v["in"][0]), t);
    ASSERT_FALSE(r) << v.dump();
    auto* se = As<base::json::SyntaxError>(r.error());
    ASSERT_NE(se, nullptr) << v.dump();
    EXPECT_EQ(se->Offset, v["out"].get<int64_t>()) << v.dump();
  }
  for (const Json& v : Vectors("json.UnmarshalTypeError")) {
    T t;
    auto r = base::json::Unmarshal(Text(v["in"][0]), t);
    ASSERT_FALSE(r) << v.dump();
    auto* te = As<base::json::TypeError>(r.error());
    ASSERT_NE(te, nullptr) << v.dump() << " -> " << r.error().Message();
    EXPECT_EQ(te->Field, v["out"]["Field"]) << v.dump();
    EXPECT_EQ(te->Offset, v["out"]["Offset"]) << v.dump();
    EXPECT_EQ(te->Type, v["out"]["Type"]) << v.dump();
    EXPECT_EQ(te->Value, v["out"]["Value"]) << v.dump();
  }
  for (const Json& v : Vectors("json.Decoder(DisallowUnknownFields).Decode(T)")) {
    T t;
    base::json::Decoder dec(Text(v["in"][0]), base::json::ReadOptions::Strict());
    auto r = dec.Decode(t);
    ExpectReferenceError(r ? base::Error() : r.error(), v);
  }
  for (const Json& v : Vectors("json.Decoder second Decode")) {
    T t;
    base::json::Decoder dec(Text(v["in"][0]), base::json::ReadOptions::Strict());
    // The first value has to decode, since the row describes the second read from the same
    // decoder. Its out is EOF when the input held nothing more.
    ASSERT_TRUE(dec.Decode(t)) << v.dump();
    auto r = dec.Decode(t);
    if (v["out"] == "EOF") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), base::json::ErrEOF()));
    } else {
      ExpectReferenceError(r ? base::Error() : r.error(), v);
    }
  }
}

// Compares a parsed value with a reference value (numbers by magnitude).
void ExpectSame(const base::json::Value& got, const Json& want) {
  using base::json::Kind;
  // Recurses through both trees, with got deciding which kind want must be.
  switch (got.Kind) {
    case Kind::Null:
      EXPECT_TRUE(want.is_null());
      break;
    case Kind::Bool:
      EXPECT_EQ(got.Boolean, want.get<bool>());
      break;
    case Kind::Number:
      // The text may be spelled another way than the reference's, such as 1e2 against 100, so both
      // are compared as doubles.
      EXPECT_DOUBLE_EQ(std::stod(got.Text), want.get<double>());
      break;
    case Kind::String:
      EXPECT_EQ(got.Text, want.get<std::string>());
      break;
    case Kind::Array:
      ASSERT_EQ(got.Items.size(), want.size());
      for (size_t i = 0; i < got.Items.size(); ++i) ExpectSame(got.Items[i], want[i]);
      break;
    case Kind::Object:
      // Value keeps repeated keys and the reference object does not, so this count fits only
      // inputs whose keys are unique.
      ASSERT_EQ(got.Members.size(), want.size());
      for (const auto& m : got.Members) ExpectSame(m.Value, want[m.Key]);
      break;
  }
}

TEST(JSON, ParseSyntaxErrors) {
  for (const Json& v : Vectors("json.Unmarshal(any)")) {
    std::string in = Text(v["in"][0]);
    auto r = base::json::Parse(in);
    if (v.contains("err")) {
      ASSERT_FALSE(r) << v.dump();
      EXPECT_EQ(r.error().Message(), v["err"].get<std::string>()) << v.dump();
      auto* se = As<base::json::SyntaxError>(r.error());
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(se->Offset, v["offset"].get<int64_t>()) << v.dump();
      // Valid must agree with Parse, as both rest on the same check.
      EXPECT_FALSE(base::json::Valid(in));
    } else {
      ASSERT_TRUE(r) << v.dump() << " -> " << r.error().Message();
      // Here out is itself JSON text inside a JSON string, so it is parsed once more.
      ExpectSame(*r, Json::parse(v["out"].get<std::string>()));
    }
  }
}

TEST(JSON, DecoderReadsValueByValue) {
  for (const Json& v : Vectors("json.Decoder values")) {
    base::json::Decoder dec(Text(v["in"][0]));
    // The steps share one decoder and depend on each other: a step starts where the previous one
    // stopped, and the offset is checked after failures too.
    for (const Json& step : v["out"]) {
      base::json::RawMessage raw;
      auto r = dec.Decode(raw);
      if (step.contains("err")) {
        ASSERT_FALSE(r) << v.dump();
        EXPECT_EQ(r.error().Message(), step["err"].get<std::string>()) << v.dump();
      } else {
        ASSERT_TRUE(r) << v.dump() << " -> " << r.error().Message();
        EXPECT_EQ(raw.Text, step["raw"].get<std::string>()) << v.dump();
      }
      EXPECT_EQ(dec.InputOffset(), step["offset"].get<int64_t>()) << v.dump();
    }
  }
}

// Spells a token as the vectors do, type first and then value, so that one string comparison
// covers both.
std::string Describe(const base::json::Token& t) {
  using Ty = base::json::Token::Type;
  switch (t.Kind) {
    case Ty::Delim:
      return std::string("json.Delim:") + t.Delim;
    case Ty::String:
      return "string:" + t.Text;
    case Ty::Number:
      return "json.Number:" + t.Text;
    case Ty::Bool:
      return t.Boolean ? "bool:true" : "bool:false";
    case Ty::Null:
      return "<nil>:<nil>";
  }
  return "?";
}

TEST(JSON, TokenReader) {
  for (const Json& v : Vectors("json.Decoder.Token")) {
    base::json::Decoder dec(Text(v["in"][0]));
    for (const Json& step : v["out"]) {
      // Peeking must not consume: the read that follows has to give the same token, or the same
      // error.
      auto peeked = dec.PeekToken();
      auto r = dec.NextToken();
      ASSERT_EQ(peeked.has_value(), r.has_value()) << v.dump();
      // An object in the expected list stands for an error, a string for a token in Describe's
      // form.
      if (step.is_object()) {
        ASSERT_FALSE(r) << v.dump();
        EXPECT_EQ(r.error().Message(), step["err"].get<std::string>()) << v.dump();
        EXPECT_EQ(peeked.error().Message(), r.error().Message());
      } else {
        ASSERT_TRUE(r) << v.dump() << " -> " << r.error().Message();
        EXPECT_EQ(Describe(*r), step.get<std::string>()) << v.dump();
        EXPECT_EQ(Describe(*peeked), Describe(*r));
      }
    }
  }
  // Skipping a member's value with More, as a walker does.
  base::json::Decoder dec(R"({"skip":{"a":[1,{"b":2}]},"keep":"x"})");
  ASSERT_EQ(dec.NextToken()->Delim, '{');
  EXPECT_EQ(dec.NextToken()->Text, "skip");
  // Next takes the whole value after the key, nested containers included, so the following token
  // is the next key and not something inside.
  base::json::Value skipped = *dec.Next();
  EXPECT_EQ(skipped.Kind, base::json::Kind::Object);
  EXPECT_TRUE(dec.More());
  auto key = dec.NextToken();
  EXPECT_EQ(key->Text, "keep");
  // The value just skipped ends with byte 24 and the comma is byte 25, so the key's opening quote
  // is at 26.
  EXPECT_EQ(key->Offset, 26);
  EXPECT_EQ(dec.NextToken()->Text, "x");
  EXPECT_FALSE(dec.More());
}

// The vector gives the record as source text, not as JSON, so the matching value is rebuilt here
// from a telling fragment. Text without any of the fragments gives a default E.
E ReferenceE(const std::string& go) {
  E e;
  if (go.find(R"(B:[]string{"<a>"})") != std::string::npos) {
    e.A = "x";
    e.B = std::vector<std::string>{"<a>"};
    // Set but empty: OmitEmpty on C has to drop it, where an empty B would be written as [].
    e.C = std::vector<std::string>{};
    e.M = std::map<std::string, std::string>{{"A", "3"}, {"a", "2"}, {"b", "1"}};
  } else if (go.find("R:json.RawMessage{0x7b") != std::string::npos) {
    e.R.Text = R"({"z":1, "a":2})";
  } else if (go.find("B:[]string{}") != std::string::npos) {
    e.B = std::vector<std::string>{};
    e.M = std::map<std::string, std::string>{};
  }
  return e;
}

TEST(JSON, MarshalRecords) {
  for (const Json& v :
       Vectors("json.Marshal(E{a omitempty, b, c omitempty, m, n omitempty, r raw omitempty, z omitempty, f})")) {
    EXPECT_EQ(*base::json::Marshal(ReferenceE(v["in"][0])), v["out"].get<std::string>()) << v.dump();
  }
  for (const Json& v : Vectors("json.MarshalIndent(E,\"\",\"  \")")) {
    EXPECT_EQ(*base::json::MarshalIndent(ReferenceE(v["in"][0]), "", "  "), v["out"].get<std::string>()) << v.dump();
  }
  for (const Json& v : Vectors("json.Indent(>,tab)")) {
    EXPECT_EQ(*base::json::Indent(v["in"][0].get<std::string>(), ">", "\t"), v["out"].get<std::string>());
  }
  std::map<std::string, base::json::Value> m{{"b", base::json::Value::Int(1)}, {"a", base::json::Value::String("<")}};
  EXPECT_EQ(*base::json::EncodeLine(m), Vectors("json.Encoder.Encode")[0]["out"].get<std::string>());

  auto built = base::json::MarshalObject([](base::json::ObjectWriter& o) {
    // Fields come out in call order here, not sorted. e is dropped for being empty, while a,
    // equally empty, is kept for lack of OmitEmpty.
    o.Field("z", 1)
        .Field("a", std::string(""))
        .Field("e", std::string(""), base::json::OmitEmpty)
        .Field("l", std::vector<int>{});
  });
  EXPECT_EQ(*built, R"({"z":1,"a":"","l":[]})");
  // Omit-absent tells an optional that holds nothing from one holding an
  // empty list or map, which omit-empty leaves out alike.
  using List = std::optional<std::vector<int>>;
  using Map = std::optional<std::map<std::string, int>>;
  auto absent = base::json::MarshalObject([](base::json::ObjectWriter& o) {
    // plain is no optional, so it is never absent and stays even when empty; gone holds the same
    // empty map as map but falls to OmitEmpty.
    o.Field("none", List(), base::json::OmitAbsent)
        .Field("list", List(std::vector<int>{}), base::json::OmitAbsent)
        .Field("map", Map(std::map<std::string, int>{}), base::json::OmitAbsent)
        .Field("zero", std::optional<int>(0), base::json::OmitAbsent)
        .Field("plain", std::string(""), base::json::OmitAbsent)
        .Field("gone", Map(std::map<std::string, int>{}), base::json::OmitEmpty);
  });
  EXPECT_EQ(*absent, R"({"list":[],"map":{},"zero":0,"plain":""})");
  // Raw text is checked on writing, so an unclosed brace makes Marshal fail instead of reaching
  // the output.
  base::json::RawMessage bad{"{"};
  EXPECT_FALSE(base::json::Marshal(bad));
}

TEST(JSON, FieldNamesFollowTheDeclaration) {
  // Omit-empty fields count; nested records give only their own key.
  EXPECT_EQ(json::FieldNames<E>(), (std::vector<std::string>{"a", "b", "c", "m", "n", "r", "z", "f"}));
  // gates, kind and action do not show up, since they belong to records inside stages and
  // work_ladder.
  EXPECT_EQ(json::FieldNames<Def>(),
            (std::vector<std::string>{"name", "stages", "parent_lands", "work_ladder", "max"}));
}

TEST(JSON, NullAndEmptyListSurviveARoundTrip) {
  struct Case {
    // out is the text after one read and write: a missing work_ladder comes out as null, a null
    // required_caps disappears, the keys of with are sorted, and raw numbers such as 1.50 keep
    // their digits.
    std::string in, out;
    // clang-format off
  } cases[] = {
      {R"({"name":"x","stages":[],"work_ladder":null})", R"({"name":"x","stages":[],"parent_lands":false,"work_ladder":null})"},
      {R"({"name":"x","stages":[],"work_ladder":[]})", R"({"name":"x","stages":[],"parent_lands":false,"work_ladder":[]})"},
      {R"({"name":"x","stages":[]})", R"({"name":"x","stages":[],"parent_lands":false,"work_ladder":null})"},
      {R"({"name":"x","stages":[{"name":"review","required_caps":null,"gates":[{"kind":"k","with":{"b":1.50,"a":[1e2, "<"]}}]}],"work_ladder":[{"action":"retry"}]})",
       R"({"name":"x","stages":[{"name":"review","gates":[{"kind":"k","with":{"a":[1e2,"\u003c"],"b":1.50}}]}],"parent_lands":false,"work_ladder":[{"action":"retry"}]})"},
  };
  // clang-format on
  for (const auto& c : cases) {
    Def d;
    ASSERT_TRUE(base::json::Unmarshal(c.in, d, base::json::ReadOptions::Strict())) << c.in;
    auto text = base::json::Marshal(d);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.out);
    // Reading the output again must give the same text, so nothing changes after the first pass.
    Def again;
    ASSERT_TRUE(base::json::Unmarshal(*text, again, base::json::ReadOptions::Strict()));
    EXPECT_EQ(*base::json::Marshal(again), *text);
  }
  // A document read as a value keeps member order and number text.
  auto v = base::json::Parse(R"( {"b": 1.0, "a": -0e5, "c": ["\u00e9", true, null]} )");
  ASSERT_TRUE(v);
  EXPECT_EQ(*base::json::Marshal(*v), R"({"b":1.0,"a":-0e5,"c":["é",true,null]})");
  // Offsets count from the very start, leading blank included: the key a opens at 12, the colon is
  // at 15 and -0e5 begins at 17.
  EXPECT_EQ(v->Find("a")->Offset, 17);
}

// The reading of one configuration document: a single value read strictly,
// then nothing but blanks.
base::Result<Def> LoadOne(std::string_view text, base::json::ReadOptions opts = base::json::ReadOptions::Strict()) {
  base::json::Decoder dec(text, opts);
  Def d;
  if (auto r = dec.Decode(d); !r) return base::Fail(r.error());
  base::json::Value extra;
  // The second read has to end in ErrEOF. Success means another value and a different error means
  // stray text; both become "more", which is why the cases with {}, } and nonsense share one
  // message.
  auto more = dec.Decode(extra);
  if (more || !Is(more.error(), base::json::ErrEOF())) return base::Fail(base::NewError("more"));
  return d;
}

TEST(JSON, StrictReading) {
  using base::json::ReadOptions;
  // Strict alone still ignores case and accepts repeated keys, so these two variants add exact
  // matching and refusal of repeats on top of it.
  ReadOptions exact = ReadOptions::Strict();
  exact.MatchCase = true;
  ReadOptions no_repeats = ReadOptions::Strict();
  no_repeats.RefuseDuplicateKeys = true;
  struct Case {
    std::string in;
    ReadOptions opts;
    std::string err;   // "" when accepted
    std::string name;  // the name read, when accepted
    // clang-format off
  } cases[] = {
      {R"({"name":"x","stages":[{"name":"execute"}]})", ReadOptions::Strict(), "", "x"},
      {"{\"name\":\"x\"}  \n", ReadOptions::Strict(), "", "x"},
      {R"({"name":"x"} {})", ReadOptions::Strict(), "more", ""},
      {R"({"name":"x"}})", ReadOptions::Strict(), "more", ""},
      {R"({"name":"x"} nonsense)", ReadOptions::Strict(), "more", ""},
      {R"({"name":"x","stage":[]})", ReadOptions::Strict(), R"(json: unknown field "stage")", ""},
      {R"({"name":"x","stage":[]})", ReadOptions::Lenient(), "", "x"},
      {R"({"NAME":"x","Stages":[]})", ReadOptions::Strict(), "", "x"},
      {"{\"n\xE2\x84\xAAme\":\"x\"}", ReadOptions::Strict(), "json: unknown field \"n\u212Ame\"", ""},
      {R"({"name":"x","stages":[{"Name":"review","NAME":"land"}]})", ReadOptions::Strict(), "", "x"},
      {R"({"Name":"x"})", exact, R"(json: unknown field "Name")", ""},
      {R"({"name":"x","name":"y"})", ReadOptions::Strict(), "", "y"},
      {R"({"name":"x","Name":"y"})", no_repeats, R"(json: duplicate key "Name")", ""},
      {R"({"name":"x","stages":[{"gates":[{"kind":"a","with":{"k":1,"k":2}}]}]})", no_repeats, R"(json: duplicate key "k")", ""},
      {R"({"x":1,"name":5})", ReadOptions::Strict(), R"(json: unknown field "x")", ""},
      {R"({"name":5,"x":1})", ReadOptions::Strict(), "json: cannot unmarshal number into field name of type string", ""},
      {R"({"name":"x","stages":[{"gates":[{"kind":5}]}]})", ReadOptions::Strict(),
       "json: cannot unmarshal number into field stages.gates.kind of type string", ""},
      {R"({"name":"x","stages":{}})", ReadOptions::Strict(), "json: cannot unmarshal object into field stages of type []jt.Stage", ""},
      {"[]", ReadOptions::Strict(), "json: cannot unmarshal array into value of type jt.Def", ""},
      {"null", ReadOptions::Strict(), "", ""},
      {"", ReadOptions::Strict(), "EOF", ""},
      {R"({"name":"x")", ReadOptions::Strict(), "unexpected EOF", ""},
      {R"({"max":1.5})", ReadOptions::Strict(), "json: cannot unmarshal number 1.5 into field max of type int64", ""},
      {R"({"max":9223372036854775808})", ReadOptions::Strict(), "json: cannot unmarshal number 9223372036854775808 into field max of type int64", ""},
      {R"({"max":-9223372036854775808})", ReadOptions::Strict(), "", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = LoadOne(c.in, c.opts);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << " -> " << r.error().Message();
      // For a null document Decode succeeds and leaves the record untouched, so the name expected
      // there is empty.
      EXPECT_EQ(r->Name, c.name) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      // The message is compared whole, which also pins which of two faults is reported: the pair
      // of cases with x and name fails on whichever member comes first.
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
    }
  }
  // The typed errors carry what a caller needs to point at the fault.
  auto r = LoadOne(R"({"name":"x","stages":[{"gates":[{"kind":5}]}]})");
  auto* te = As<base::json::TypeError>(r.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Kind, "number");
  // The 5 is at byte 40, and a scalar reports the position just after itself.
  EXPECT_EQ(te->Offset, 41);
  auto u = LoadOne(R"({"name":"x", "stage":[]})");
  auto* ue = As<base::json::UnknownFieldError>(u.error());
  ASSERT_NE(ue, nullptr);
  EXPECT_EQ(ue->Key, "stage");
  // An unknown key reports its opening quote; the blank after the comma is byte 12.
  EXPECT_EQ(ue->Offset, 13);
}

struct Numbers {
  int8_t I8 = 0;
  uint16_t U16 = 0;
  uint64_t U64 = 0;
  double F = 0;
  float F32 = 0;
  std::optional<int> Opt;
  std::map<std::string, int> M;
  // Filled from Field's return value, because Opt alone cannot tell null from absent when it
  // started empty.
  base::json::Presence OptSeen = base::json::Presence::Absent;
};
template <class Io>
void JSONFields(Io& io, Numbers& n) {
  io.Field("i8", n.I8);
  io.Field("u16", n.U16);
  io.Field("u64", n.U64);
  io.Field("f", n.F);
  io.Field("f32", n.F32);
  n.OptSeen = io.Field("opt", n.Opt);
}

TEST(JSON, NumbersPresenceAndNull) {
  struct Case {
    std::string in, err;
    // Set only on rows that expect success; rows with an err leave it null and never reach the
    // call.
    std::function<void(const Numbers&)> check;
    // clang-format off
  } cases[] = {
      {R"({"i8":-128,"u16":65535,"u64":18446744073709551615})", "",
       [](const Numbers& n) {
         EXPECT_EQ(n.I8, -128);
         EXPECT_EQ(n.U16, 65535);
         EXPECT_EQ(n.U64, 18446744073709551615u);
       }},
      {R"({"i8":128})", "json: cannot unmarshal number 128 into field i8 of type int8", nullptr},
      {R"({"u16":-1})", "json: cannot unmarshal number -1 into field u16 of type uint16", nullptr},
      {R"({"u64":1e2})", "json: cannot unmarshal number 1e2 into field u64 of type uint64", nullptr},
      {R"({"f":1e400})", "json: cannot unmarshal number 1e400 into field f of type float64", nullptr},
      {R"({"f32":1e39})", "json: cannot unmarshal number 1e39 into field f32 of type float32", nullptr},
      {R"({"f":1e-400,"f32":2.5})", "", [](const Numbers& n) { EXPECT_EQ(n.F, 0); EXPECT_EQ(n.F32, 2.5f); }},
      {R"({"i8":true})", "json: cannot unmarshal bool into field i8 of type int8", nullptr},
      {R"({"opt":null,"i8":null})", "",
       [](const Numbers& n) {
         EXPECT_EQ(n.OptSeen, base::json::Presence::Null);
         EXPECT_FALSE(n.Opt);
         EXPECT_EQ(n.I8, 7);  // null leaves a plain field as it was
       }},
      {R"({"opt":0})", "", [](const Numbers& n) { EXPECT_EQ(n.OptSeen, base::json::Presence::Present); EXPECT_EQ(n.Opt, 0); }},
      {R"({})", "", [](const Numbers& n) { EXPECT_EQ(n.OptSeen, base::json::Presence::Absent); EXPECT_EQ(n.Opt, 5); }},
  };
  // clang-format on
  for (const auto& c : cases) {
    Numbers n;
    // Non-zero starting values let a check tell a field that was left alone from one reset to
    // zero: {} keeps opt at 5.
    n.I8 = 7;
    n.Opt = 5;
    auto r = base::json::Unmarshal(c.in, n, base::json::ReadOptions::Strict());
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << " -> " << r.error().Message();
      c.check(n);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(JSON, RawValuesKeepTheirText) {
  Gate g;
  ASSERT_TRUE(base::json::Unmarshal(R"({"kind":"k","with":{"caps":[ "a" ],"n":1.0e1}})", g));
  // The slice keeps the blanks inside the brackets, and 1.0e1 below stays unconverted; Marshal
  // then compacts the list but leaves the number.
  EXPECT_EQ(g.With["caps"].Text, R"([ "a" ])");
  EXPECT_EQ(g.With["n"].Text, "1.0e1");
  EXPECT_EQ(*base::json::Marshal(g), R"({"kind":"k","with":{"caps":["a"],"n":1.0e1}})");
  // Read from a value already parsed (no source text), the raw value is re-encoded.
  auto v = base::json::Parse(R"({"kind":"k","with":{"s":"<"}})");
  Gate g2;
  ASSERT_TRUE(base::json::ReadValue(*v, g2));
  EXPECT_EQ(g2.With["s"].Text, R"("\u003c")");
}

TEST(JSON, EscapeHTMLSwitch) {
  const std::string text = "<b>a&b</b>\u2028\u2029\"";
  auto write = [&](bool escape) {
    json::Writer w;
    w.SetEscapeHTML(escape);
    w.BeginObject();
    w.Key("k<");
    w.String(text);
    w.Key("raw");
    // Raw text is rewritten too: its <, & and > change with the switch just as those of String do.
    w.Raw(R"(["<&>"])");
    w.EndObject();
    return *w.Take();
  };
  // Line separators stay escaped either way; only the HTML three change.
  EXPECT_EQ(write(true),
            R"({"k\u003c":"\u003cb\u003ea\u0026b\u003c/b\u003e\u2028\u2029\"","raw":["\u003c\u0026\u003e"]})");
  EXPECT_EQ(write(false), R"({"k<":"<b>a&b</b>\u2028\u2029\"","raw":["<&>"]})");
  EXPECT_EQ(*json::Marshal(std::string("<&>")), R"("\u003c\u0026\u003e")");
}

}  // namespace
}  // namespace zk::jt
