// The system's one JSON codec; the wire formats and messages depend on its
// exact texts and rules, stated below:
//
//   Parse / Valid            a whole document, syntax errors with byte offsets
//   Decoder                  one value at a time (EOF when only blanks are
//                            left), InputOffset, and a token reader with
//                            look-ahead
//   Unmarshal / Decode       typed reading into records, lists, maps, optionals
//                            under ReadOptions (strict or lenient)
//   Marshal / MarshalIndent  encoding: declaration order for records, sorted
//                            map keys, omit-empty, HTML-safe escapes, shortest
//                            round-trip numbers
//
// A record declares its fields once, for reading and writing, with an ADL
// function template beside the record:
//
//   template <class Io>
//   void JSONFields(Io& io, StageDef& s) {
//     io.Field("name", s.Name);
//     io.Field("required_caps", s.RequiredCaps, json::OmitEmpty);
//     io.Field("fan_out", s.FanOut, json::OmitEmpty);   // std::optional<FanOutDef>
//   }
//
// Io is ObjectReader when reading and ObjectWriter when writing (the writer
// only reads the record). A record that reads and writes differently may
// instead define `void ReadJSON(json::ObjectReader&, T&)` and
// `void WriteJSON(json::ObjectWriter&, const T&)`. A type that is not an
// object on the wire defines `Result<> ReadJSONValue(const json::Value&, T&,
// json::ReadContext&)` and/or `void WriteJSONValue(json::Writer&, const T&)`.
//
// Value mapping: bool <-> true/false; every integer type <-> an integral
// number (fractions and overflow refused); float/double <-> number (NaN and
// infinities refused when writing); std::string <-> string; std::vector<T> <->
// array (always written, [] when empty); std::optional<T>: null <-> nullopt
// (so std::optional<std::vector<T>> tells null from []);
// std::map<std::string, T> <-> object, keys written in byte order; Value <->
// any value with member order and number text kept; RawMessage <-> any value
// held as its text.
//
// Reading: null leaves a plain field unchanged and empties an
// optional, list or map; a repeated key is read again over the earlier one
// (records and maps merge, lists are replaced); keys match fields ignoring
// case (Unicode simple folding) unless ReadOptions says otherwise; the error
// reported is the first one in document order.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zk::base::json {

// ---------------------------------------------------------------------------
// Errors

// Malformed JSON text. Message() names the fault, e.g. "invalid character
// '}' after top-level value" or "unexpected end of JSON input"; Offset is the
// number of bytes read when the fault was found (the offending byte
// included).
class SyntaxError : public ErrorImpl {
 public:
  SyntaxError(std::string msg, int64_t offset) : Msg(std::move(msg)), Offset(offset) {}
  std::string Message() const override { return Msg; }
  std::string Msg;
  int64_t Offset;
};

// A value of the wrong JSON kind (or a number that does not fit) for its
// destination. Message(): "json: cannot unmarshal <Value> into field <Field>
// of type <Type>" ("into value of type <Type>" when Field is empty).
class TypeError : public ErrorImpl {
 public:
  std::string Message() const override;
  std::string Value;   // what was found: "string", "number", "number 1.5", "object", "array", "bool"
  std::string Kind;    // the kind alone: "string", "number", "object", "array", "bool"
  std::string Type;    // the expected type: "int", "string", "[]string", "config.StageDef", ...
  std::string Field;   // dotted path of record fields from the top ("stages.gates.kind"); may be empty
  int64_t Offset = 0;  // just after a scalar, just after the opening bracket of a container
};

// A key that matches no field of a record, under ReadOptions::DisallowUnknownFields.
// Message(): json: unknown field "<Key>".
class UnknownFieldError : public ErrorImpl {
 public:
  std::string Message() const override;
  std::string Key;     // as written in the document
  int64_t Offset = 0;  // start of the key
};

// A key repeated in one object, under ReadOptions::RefuseDuplicateKeys.
// Message(): json: duplicate key "<Key>".
class DuplicateKeyError : public ErrorImpl {
 public:
  std::string Message() const override;
  std::string Key;     // the repeat, as written
  int64_t Offset = 0;  // start of the repeated key
};

// A value the encoder cannot write. Message(): "json: unsupported value: NaN".
class UnsupportedValueError : public ErrorImpl {
 public:
  explicit UnsupportedValueError(std::string s) : Str(std::move(s)) {}
  std::string Message() const override { return "json: unsupported value: " + Str; }
  std::string Str;
};

// The input holds no further value (only blanks were left): "EOF".
const Error& ErrEOF();
// The input ends inside a value (Decoder and token reading): "unexpected EOF".
const Error& ErrUnexpectedEOF();

// ---------------------------------------------------------------------------
// Value tree

enum class Kind { Null, Bool, Number, String, Array, Object };

// "null", "bool", "number", "string", "array", "object".
std::string_view KindName(Kind k);

struct Member;

// One JSON value as read (or built), remembering where it stood in the text.
struct Value {
  json::Kind Kind = json::Kind::Null;
  bool Boolean = false;
  std::string Text;             // String: the decoded text; Number: the number as written
  std::vector<Value> Items;     // Array elements
  std::vector<Member> Members;  // Object members in document order, repeats kept
  int64_t Offset = 0;           // byte offset of the value's first byte
  int64_t End = 0;              // byte offset just after the value

  bool IsNull() const { return Kind == json::Kind::Null; }

  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value String(std::string s);
  // text must be a valid JSON number; it is kept as written.
  static Value Number(std::string text);
  static Value Int(int64_t i);
  static Value Array();
  static Value Object();

  // The last member with exactly this key (the one a reader takes), or nullptr.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Sets the last member with this key, or appends a new member.
  Value& Set(std::string key, Value v);
  Value& Append(Value v);
};

struct Member {
  std::string Key;        // decoded
  int64_t KeyOffset = 0;  // offset of the key's opening quote
  json::Value Value;
};

// A JSON value held as its text (as written when read; compacted when written
// out). Empty text writes as null.
struct RawMessage {
  std::string Text;
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

// Parses a whole document: one value with only blanks around it. Errors are
// SyntaxError ("unexpected end of JSON input" at the
// end of input, "invalid character 'x' after top-level value" for more).
Result<Value> Parse(std::string_view text);
bool Valid(std::string_view text);
// Valid text with its blanks removed, or with each element on its own line
// (prefix before every line after the first, indent once per level);
// SyntaxError otherwise.
Result<std::string> Compact(std::string_view text);
Result<std::string> Indent(std::string_view text, std::string_view prefix, std::string_view indent);

// ---------------------------------------------------------------------------
// Reading options and context

struct ReadOptions {
  // Refuse a key that matches no field of a record (UnknownFieldError).
  bool DisallowUnknownFields = false;
  // Match keys to field names exactly instead of ignoring case.
  bool MatchCase = false;
  // Refuse an object (record or map) that repeats a key, compared as fields
  // are matched (DuplicateKeyError); otherwise the later one is read over.
  bool RefuseDuplicateKeys = false;

  // Configuration documents: unknown keys refused, case ignored, later repeat wins.
  static ReadOptions Strict() { return ReadOptions{.DisallowUnknownFields = true}; }
  // Wire records: unknown keys ignored, case ignored.
  static ReadOptions Lenient() { return ReadOptions{}; }
};

// State of one typed read: the options and the path of record fields.
class ReadContext {
 public:
  // source: the text the values were parsed from, when there is one (raw
  // values are then taken as written).
  explicit ReadContext(ReadOptions options = {}, std::string_view source = {}) : options_(options), source_(source) {}
  const ReadOptions& options() const { return options_; }
  std::string_view source() const { return source_; }
  // The dotted field path ("stages.gates.kind").
  std::string FieldPath() const;
  void PushField(std::string_view name) { path_.emplace_back(name); }
  void PopField() { path_.pop_back(); }
  // A TypeError for v read as the named type, at the current field path.
  Error Mismatch(const Value& v, std::string_view type_name, bool with_number_text = false) const;

 private:
  ReadOptions options_;
  std::string_view source_;
  std::vector<std::string> path_;
};

// Field flags for writing (ignored when reading). OmitEmpty leaves out a
// false, zero, "", an empty list or map, and an optional holding nothing or
// an empty list or map; OmitAbsent leaves out only an optional holding
// nothing, so a shape that says "not given" apart from "given empty" keeps
// its empty list or map.
enum FieldFlags : unsigned { NoFlags = 0, OmitEmpty = 1, OmitAbsent = 2 };

// What a field's key held in the object (the last occurrence).
enum class Presence { Absent, Null, Present };

class ObjectReader;
class ObjectWriter;
class Writer;

namespace detail {
template <class T>
Result<> Read(const Value& v, T& out, ReadContext& ctx);
template <class T>
void Write(Writer& w, const T& v);
template <class T>
bool IsEmpty(const T& v);
template <class T>
bool IsAbsent(const T& v);
template <class T>
std::string TypeName();
}  // namespace detail

// Reads the members of one object into a record's fields. Errors are kept and
// the first in document order is reported when the record is done.
class ObjectReader {
 public:
  ObjectReader(const Value& object, ReadContext& ctx);

  // Reads every member whose key matches name into out, in document order.
  template <class T>
  Presence Field(std::string_view name, T& out, unsigned flags = NoFlags) {
    (void)flags;
    Presence presence = Presence::Absent;
    for (size_t i = 0; i < object_.Members.size(); ++i) {
      const Member& m = object_.Members[i];
      if (!Matches(m.Key, name)) continue;
      claimed_[i] = true;
      presence = m.Value.IsNull() ? Presence::Null : Presence::Present;
      ctx_.PushField(name);
      Result<> r = detail::Read(m.Value, out, ctx_);
      ctx_.PopField();
      if (!r) Keep(i, std::move(r.error()));
    }
    return presence;
  }
  // Without reading: what the last occurrence of the key held.
  Presence Has(std::string_view name) const;

  const Value& object() const { return object_; }
  ReadContext& context() { return ctx_; }

  // The first error in document order: a field's, an unknown key's (under
  // DisallowUnknownFields) or a repeated key's (under RefuseDuplicateKeys).
  Result<> Finish();

 private:
  bool Matches(std::string_view key, std::string_view name) const;
  void Keep(size_t member, Error e);

  const Value& object_;
  ReadContext& ctx_;
  std::vector<bool> claimed_;
  size_t error_at_ = SIZE_MAX;
  Error error_;
};

// ---------------------------------------------------------------------------
// Decoder: a text read one value (or one token) at a time.

struct Token {
  enum class Type { Delim, String, Number, Bool, Null };
  Type Kind = Type::Null;
  char Delim = 0;    // '[', ']', '{', '}'
  std::string Text;  // String: decoded text (keys too); Number: as written
  bool Boolean = false;
  int64_t Offset = 0;  // where the token starts
};

class Decoder {
 public:
  explicit Decoder(std::string_view text, ReadOptions options = {});

  // The next value; ErrEOF when only blanks are left, ErrUnexpectedEOF when
  // the text ends inside it, SyntaxError when it is malformed (nothing is
  // consumed on failure).
  Result<Value> Next();
  // The next value read into out under the decoder's options.
  template <class T>
  Result<> Decode(T& out) {
    Result<Value> v = Next();
    if (!v) return Fail(v.error());
    ReadContext ctx(options_, text_);
    return detail::Read(*v, out, ctx);
  }
  // Offset just after the last value or token read.
  int64_t InputOffset() const { return pos_; }

  // The next token: a delimiter ([ ] { }), a string, number, bool or null;
  // ':' and ',' are consumed silently (and checked for their place);
  // ErrEOF at the end of the text.
  Result<Token> NextToken();
  // The token NextToken would return, without consuming it.
  Result<Token> PeekToken();
  // Whether the current array or object has another element.
  bool More();

  const ReadOptions& options() const { return options_; }

 private:
  enum class TokenState {
    TopValue,
    ArrayStart,
    ArrayValue,
    ArrayComma,
    ObjectStart,
    ObjectKey,
    ObjectColon,
    ObjectValue,
    ObjectComma
  };
  Result<Value> ReadValue();
  bool ValueAllowed() const;
  void ValueEnd();
  Result<> PrepareForDecode();
  Result<Token> TokenError(char c) const;
  int Peek();  // next non-blank byte (blanks consumed), -1 at the end

  std::string text_;
  ReadOptions options_;
  int64_t pos_ = 0;
  TokenState state_ = TokenState::TopValue;
  std::vector<TokenState> stack_;
};

// One whole document (Parse rules: syntax errors first, then typed reading).
template <class T>
Result<> Unmarshal(std::string_view text, T& out, ReadOptions options = {}) {
  Result<Value> v = Parse(text);
  if (!v) return Fail(v.error());
  ReadContext ctx(options, text);
  return detail::Read(*v, out, ctx);
}

// A value already parsed, read into out.
template <class T>
Result<> ReadValue(const Value& v, T& out, ReadOptions options = {}) {
  ReadContext ctx(options);
  return detail::Read(v, out, ctx);
}

// ---------------------------------------------------------------------------
// Encoding

// Compact JSON text built token by token; the first failure is kept.
class Writer {
 public:
  void Null();
  void Bool(bool b);
  void Int(int64_t i);
  void Uint(uint64_t u);
  void Double(double d);  // FormatNumber's text; NaN/Inf fail with UnsupportedValueError
  void Float(float f);    // FormatNumber's form with the float's shortest digits
  void String(std::string_view s);
  // Number text as written (must be a valid number).
  void NumberText(std::string_view text);
  // A JSON value given as text, compacted; invalid text fails.
  void Raw(std::string_view text);
  void WriteValue(const Value& v);
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  // On (the default), <, > and & are written as \u003c, \u003e and
  // \u0026; off writes them as themselves, in strings and in raw values
  // alike.
  void SetEscapeHTML(bool on) { escape_html_ = on; }

  void SetError(Error e) {
    if (!err_) err_ = std::move(e);
  }
  const Error& error() const { return err_; }
  std::string& buffer() { return out_; }
  Result<std::string> Take();

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
  bool escape_html_ = true;
  Error err_;
};

// Writes a record's fields in the order they are given.
class ObjectWriter {
 public:
  explicit ObjectWriter(Writer& w) : w_(w) {}
  template <class T>
  ObjectWriter& Field(std::string_view name, const T& v, unsigned flags = NoFlags) {
    if ((flags & OmitEmpty) && detail::IsEmpty(v)) return *this;
    if ((flags & OmitAbsent) && detail::IsAbsent(v)) return *this;
    w_.Key(name);
    detail::Write(w_, v);
    return *this;
  }
  Writer& writer() { return w_; }

 private:
  Writer& w_;
};

// Compact text of v, <, > and & escaped.
template <class T>
Result<std::string> Marshal(const T& v) {
  Writer w;
  detail::Write(w, v);
  return w.Take();
}

// Marshal's text with each element on its own line, prefix starting every
// line after the first, indent repeated per level.
template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  Result<std::string> s = Marshal(v);
  if (!s) return s;
  return Indent(*s, prefix, indent);
}

// Compact text and a line feed, as a stream of values is written.
template <class T>
Result<std::string> EncodeLine(const T& v) {
  Result<std::string> s = Marshal(v);
  if (s) s->push_back('\n');
  return s;
}

// An object built member by member in the given order:
//   MarshalObject([&](json::ObjectWriter& o) { o.Field("id", id).Field("tags", tags); })
template <class F>
Result<std::string> MarshalObject(F&& fill) {
  Writer w;
  w.BeginObject();
  ObjectWriter o(w);
  fill(o);
  w.EndObject();
  return w.Take();
}

// The keys a record declares in its JSONFields, in declaration order, flags
// ignored. Checks of a document's key set take them from here so that they
// cannot drift from the shape the codec reads and writes.
template <class T>
std::vector<std::string> FieldNames();

// A double's JSON text: shortest round-trip digits, plain notation unless the
// magnitude is below 1e-6 or at least 1e21 ("1e-7", "1e+21").
std::string FormatNumber(double d);

}  // namespace zk::base::json

#include "base/json_detail.h"
