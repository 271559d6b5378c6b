// JSON syntax: the scanner, whole-document parsing into a value tree, and
// the compact and indented forms of valid text.
#include <charconv>

#include "base/format.h"
#include "base/json.h"
#include "base/json_internal.h"
#include "base/text.h"

namespace zk::base::json {
namespace internal {
namespace {
// Deeper documents are refused rather than risking the stack; no real
// document nests this deep.
constexpr size_t kMaxDepth = 10000;
}  // namespace

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The two quote characters are spelled out first because Quote escapes for double-quoted text. For
// other bytes its outer quotes are stripped and single ones put on. The byte is taken as the code
// point of the same number, so 0xE9 goes to Quote as U+00E9.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string q = Quote(EncodeRune(c));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

void Scanner::Reset() {
  state_ = State::BeginValue;
  stack_.clear();
  end_top_ = false;
  failed_ = false;
  msg_.clear();
}

Error Scanner::error() const { return MakeError<SyntaxError>(msg_, offset_); }

// Makes the failure sticky: in Failed, Run answers Error to whatever comes next. offset_ is the
// caller's count, so a caller that wants offsets adds the byte to bytes before Step; in {x the x
// is then reported at 2.
Scanner::Op Scanner::Fault(unsigned char c, std::string_view context) {
  state_ = State::Failed;
  failed_ = true;
  msg_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
  offset_ = bytes;
  return Error;
}

// A number has no closing byte of its own, so a blank is fed to finish it: 12 ends here, while [1
// takes the blank and is still open, which gives the end-of-input text. If the blank itself is
// refused, as after tr, that fault's text is kept.
Scanner::Op Scanner::Eof() {
  if (failed_) return Error;
  if (end_top_) return End;
  Step(' ');
  if (end_top_) return End;
  if (!failed_) {
    failed_ = true;
    msg_ = "unexpected end of JSON input";
    offset_ = bytes;
  }
  return Error;
}

// Callers set state_ before this, so that Fault can overwrite it with Failed. The 10000th open
// container is accepted and the next one refused.
Scanner::Op Scanner::Push(unsigned char c, Parse p, Op success) {
  stack_.push_back(p);
  if (stack_.size() <= kMaxDepth) return success;
  return Fault(c, "exceeded max depth");
}

// Closing the outermost container sets end_top_ at its own last byte. Strings, literals and
// numbers learn it one byte later, in EndValue.
void Scanner::Pop() {
  stack_.pop_back();
  if (stack_.empty()) {
    state_ = State::EndTop;
    end_top_ = true;
  } else {
    state_ = State::EndValue;
  }
}

Scanner::Op Scanner::Step(unsigned char c) { return Run(state_, c); }

Scanner::Op Scanner::BeginValue(unsigned char c) {
  if (IsSpace(c)) return SkipSpace;
  switch (c) {
    case '{':
      // This state allows a closing brace, while the one set after a comma does not: {} passes and
      // {"a":1,} fails.
      state_ = State::BeginStringOrEmpty;
      return Push(c, Parse::ObjectKey, BeginObject);
    case '[':
      state_ = State::BeginValueOrEmpty;
      return Push(c, Parse::ArrayValue, BeginArray);
    case '"':
      state_ = State::InString;
      return BeginLiteral;
    case '-':
      state_ = State::Neg;
      return BeginLiteral;
    case '0':
      // Zero takes no further digits, unlike One, so in 01 the 1 lands in EndValue and is refused.
      state_ = State::Zero;
      return BeginLiteral;
    case 't':
      state_ = State::T;
      return BeginLiteral;
    case 'f':
      state_ = State::F;
      return BeginLiteral;
    case 'n':
      state_ = State::N;
      return BeginLiteral;
  }
  if (c >= '1' && c <= '9') {
    state_ = State::One;
    return BeginLiteral;
  }
  return Fault(c, "looking for beginning of value");
}

// The result is End even for a bad byte. Fault has by then stored the message with this byte's
// offset, and the next Step or Eof returns Error.
Scanner::Op Scanner::EndTop(unsigned char c) {
  // Complain about a non-blank byte on the next call.
  if (!IsSpace(c)) Fault(c, "after top-level value");
  return End;
}

// Handles the byte after a value, and for a number that byte is also what ended it: in [1,2] the
// comma arrives from One by way of Zero. The top of stack_ decides what may follow.
Scanner::Op Scanner::EndValue(unsigned char c) {
  if (stack_.empty()) {
    state_ = State::EndTop;
    end_top_ = true;
    return EndTop(c);
  }
  if (IsSpace(c)) {
    state_ = State::EndValue;
    return SkipSpace;
  }
  switch (stack_.back()) {
    case Parse::ObjectKey:
      if (c == ':') {
        // The same entry turns from key to value and back at the comma, so stack_ grows with
        // nesting and not with the number of members.
        stack_.back() = Parse::ObjectValue;
        state_ = State::BeginValue;
        return ObjectKey;
      }
      return Fault(c, "after object key");
    case Parse::ObjectValue:
      if (c == ',') {
        stack_.back() = Parse::ObjectKey;
        state_ = State::BeginString;
        return ObjectValue;
      }
      if (c == '}') {
        Pop();
        return EndObject;
      }
      return Fault(c, "after object key:value pair");
    case Parse::ArrayValue:
      if (c == ',') {
        state_ = State::BeginValue;
        return ArrayValue;
      }
      if (c == ']') {
        Pop();
        return EndArray;
      }
      return Fault(c, "after array element");
  }
  return Fault(c, "");
}

// Takes one letter of true, false or null. The last letter leads to EndValue, so the literal
// counts as ended only when another byte, or the blank from Eof, arrives.
Scanner::Op Scanner::Literal(unsigned char c, unsigned char want, State next, std::string_view context) {
  if (c == want) {
    state_ = next;
    return Continue;
  }
  return Fault(c, context);
}

namespace {
bool IsHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
}  // namespace

// The state is a parameter so that one state can hand its byte to another's rules without touching
// state_: One passes a non-digit to Zero, and E passes the first digit of an unsigned exponent to
// ESign.
Scanner::Op Scanner::Run(State s, unsigned char c) {
  switch (s) {
    case State::BeginValueOrEmpty:
      if (IsSpace(c)) return SkipSpace;
      if (c == ']') return EndValue(c);
      return BeginValue(c);
    case State::BeginValue:
      return BeginValue(c);
    case State::BeginStringOrEmpty:
      if (IsSpace(c)) return SkipSpace;
      if (c == '}') {
        // EndValue accepts a closing brace only under ObjectValue, and right after the opening
        // brace the entry is still ObjectKey, so it is switched first.
        stack_.back() = Parse::ObjectValue;
        return EndValue(c);
      }
      return Run(State::BeginString, c);
    case State::BeginString:
      if (IsSpace(c)) return SkipSpace;
      if (c == '"') {
        state_ = State::InString;
        return BeginLiteral;
      }
      return Fault(c, "looking for beginning of object key string");
    case State::EndValue:
      return EndValue(c);
    case State::EndTop:
      return EndTop(c);
    case State::InString:
      if (c == '"') {
        state_ = State::EndValue;
        return Continue;
      }
      if (c == '\\') {
        state_ = State::InStringEsc;
        return Continue;
      }
      // Bytes from 0x80 up pass unchecked here; Unquote replaces the ones that are not valid
      // UTF-8.
      if (c < 0x20) return Fault(c, "in string literal");
      return Continue;
    case State::InStringEsc:
      switch (c) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"':
          state_ = State::InString;
          return Continue;
        case 'u':
          state_ = State::InStringEscU;
          return Continue;
      }
      return Fault(c, "in string escape code");
    case State::InStringEscU:
    case State::InStringEscU1:
    case State::InStringEscU12:
    case State::InStringEscU123:
      if (IsHex(c)) {
        state_ = s == State::InStringEscU     ? State::InStringEscU1
                 : s == State::InStringEscU1  ? State::InStringEscU12
                 : s == State::InStringEscU12 ? State::InStringEscU123
                                              : State::InString;
        return Continue;
      }
      return Fault(c, "in \\u hexadecimal character escape");
    case State::Neg:
      if (c == '0') {
        state_ = State::Zero;
        return Continue;
      }
      if (c >= '1' && c <= '9') {
        state_ = State::One;
        return Continue;
      }
      return Fault(c, "in numeric literal");
    case State::One:
      if (IsDigit(c)) return Continue;
      return Run(State::Zero, c);
    case State::Zero:
      if (c == '.') {
        state_ = State::Dot;
        return Continue;
      }
      if (c == 'e' || c == 'E') {
        state_ = State::E;
        return Continue;
      }
      return EndValue(c);
    case State::Dot:
      if (IsDigit(c)) {
        state_ = State::Dot0;
        return Continue;
      }
      return Fault(c, "after decimal point in numeric literal");
    case State::Dot0:
      if (IsDigit(c)) return Continue;
      if (c == 'e' || c == 'E') {
        state_ = State::E;
        return Continue;
      }
      return EndValue(c);
    case State::E:
      if (c == '+' || c == '-') {
        state_ = State::ESign;
        return Continue;
      }
      return Run(State::ESign, c);
    case State::ESign:
      if (IsDigit(c)) {
        state_ = State::E0;
        return Continue;
      }
      return Fault(c, "in exponent of numeric literal");
    case State::E0:
      if (IsDigit(c)) return Continue;
      return EndValue(c);
    case State::T:
      return Literal(c, 'r', State::Tr, "in literal true (expecting 'r')");
    case State::Tr:
      return Literal(c, 'u', State::Tru, "in literal true (expecting 'u')");
    case State::Tru:
      return Literal(c, 'e', State::EndValue, "in literal true (expecting 'e')");
    case State::F:
      return Literal(c, 'a', State::Fa, "in literal false (expecting 'a')");
    case State::Fa:
      return Literal(c, 'l', State::Fal, "in literal false (expecting 'l')");
    case State::Fal:
      return Literal(c, 's', State::Fals, "in literal false (expecting 's')");
    case State::Fals:
      return Literal(c, 'e', State::EndValue, "in literal false (expecting 'e')");
    case State::N:
      return Literal(c, 'u', State::Nu, "in literal null (expecting 'u')");
    case State::Nu:
      return Literal(c, 'l', State::Nul, "in literal null (expecting 'l')");
    case State::Nul:
      return Literal(c, 'l', State::EndValue, "in literal null (expecting 'l')");
    case State::Failed:
      return Error;
  }
  return Error;
}

namespace {

int Hex4(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int r = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    char c = s[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    r = r * 16 + d;
  }
  return r;
}

// Decodes the string literal at text[pos] (its opening quote):
// invalid UTF-8 and unpaired surrogates become U+FFFD.
std::string Unquote(std::string_view text, size_t& pos) {
  std::string out;
  size_t i = pos + 1;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      ++i;
      break;
    }
    if (c == '\\') {
      char e = text[i + 1];
      switch (e) {
        case 'b':
          out += '\b';
          i += 2;
          continue;
        case 'f':
          out += '\f';
          i += 2;
          continue;
        case 'n':
          out += '\n';
          i += 2;
          continue;
        case 'r':
          out += '\r';
          i += 2;
          continue;
        case 't':
          out += '\t';
          i += 2;
          continue;
        case 'u': {
          char32_t r = static_cast<char32_t>(Hex4(text, i));
          i += 6;
          if (r >= 0xD800 && r < 0xE000) {
            int r2 = Hex4(text, i);
            if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
              i += 6;
              AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00));
              continue;
            }
            r = kRuneError;
          }
          AppendRune(out, r);
          continue;
        }
        default:  // \\ \/ \"
          out += e;
          i += 2;
          continue;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(text.substr(i));
    // The size tells an undecodable byte from a U+FFFD really present in the text, which takes
    // three bytes and is copied.
    if (d.Rune == kRuneError && d.Size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(text.substr(i, d.Size));
    }
    i += d.Size;
  }
  pos = i;
  return out;
}

void SkipBlanks(std::string_view text, size_t& pos) {
  while (pos < text.size() && IsSpace(static_cast<unsigned char>(text[pos]))) ++pos;
}

}  // namespace

// Descends recursively without bounds or syntax checks, which is why Parse runs CheckValid first;
// the scanner's depth limit then bounds this recursion too. Offset is the first byte of the value
// and End is one past its last.
Value Build(std::string_view text, size_t& pos) {
  SkipBlanks(text, pos);
  Value v;
  v.Offset = static_cast<int64_t>(pos);
  char c = text[pos];
  switch (c) {
    case '{': {
      v.Kind = Kind::Object;
      ++pos;
      SkipBlanks(text, pos);
      if (text[pos] == '}') {
        ++pos;
        break;
      }
      for (;;) {
        SkipBlanks(text, pos);
        Member m;
        m.KeyOffset = static_cast<int64_t>(pos);
        m.Key = Unquote(text, pos);
        SkipBlanks(text, pos);
        ++pos;  // ':'
        m.Value = Build(text, pos);
        // Repeated keys are all kept, in document order; choosing between them is left to lookups
        // such as Find.
        v.Members.push_back(std::move(m));
        SkipBlanks(text, pos);
        if (text[pos++] == '}') break;
      }
      break;
    }
    case '[': {
      v.Kind = Kind::Array;
      ++pos;
      SkipBlanks(text, pos);
      if (text[pos] == ']') {
        ++pos;
        break;
      }
      for (;;) {
        v.Items.push_back(Build(text, pos));
        SkipBlanks(text, pos);
        if (text[pos++] == ']') break;
      }
      break;
    }
    case '"':
      v.Kind = Kind::String;
      v.Text = Unquote(text, pos);
      break;
    case 't':
      v.Kind = Kind::Bool;
      v.Boolean = true;
      pos += 4;
      break;
    case 'f':
      v.Kind = Kind::Bool;
      pos += 5;
      break;
    case 'n':
      pos += 4;
      break;
    default: {
      v.Kind = Kind::Number;
      size_t start = pos;
      while (pos < text.size()) {
        char d = text[pos];
        if ((d >= '0' && d <= '9') || d == '-' || d == '+' || d == '.' || d == 'e' || d == 'E') {
          ++pos;
        } else {
          break;
        }
      }
      // The number stays as written and is not converted, so 1.50 keeps its last zero when the
      // value is written out again.
      v.Text = std::string(text.substr(start, pos - start));
    }
  }
  v.End = static_cast<int64_t>(pos);
  return v;
}

// Appends to out in runs: start is the first source byte not yet copied, and a run is flushed when
// a byte must be dropped or rewritten.
void CompactInto(std::string& out, std::string_view src, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  Scanner scan;
  size_t start = 0;
  for (size_t i = 0; i < src.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    if (escape_html && (c == '<' || c == '>' || c == '&')) {
      out.append(src.substr(start, i - start));
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      start = i + 1;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9, so masking the lowest bit matches both, and the
    // low nibble gives the last digit, 8 or 9. Setting start to i + 3 leaves out the two remaining
    // bytes, which are still stepped.
    if (escape_html && c == 0xE2 && i + 2 < src.size() && static_cast<unsigned char>(src[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(src[i + 2]) & ~1u) == 0xA8) {
      out.append(src.substr(start, i - start));
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(src[i + 2]) & 0xF];
      start = i + 3;
    }
    Scanner::Op op = scan.Step(c);
    // Takes in SkipSpace, End and Error by their place in Op. End covers blanks after the
    // top-level value, which are dropped as well.
    if (op >= Scanner::SkipSpace) {
      if (op == Scanner::Error) break;
      if (start < i) out.append(src.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < src.size()) out.append(src.substr(start));
}

}  // namespace internal

using internal::Scanner;

namespace {

// The whole text must be one value, with only blanks around it.
Result<> CheckValid(std::string_view text) {
  Scanner scan;
  for (unsigned char c : text) {
    ++scan.bytes;
    if (scan.Step(c) == Scanner::Error) return Fail(scan.error());
  }
  // Catches truncated text, and a fault that EndTop stored on the last byte, as in 1 x.
  if (scan.Eof() == Scanner::Error) return Fail(scan.error());
  return {};
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  if (Result<> r = CheckValid(text); !r) return Fail(r.error());
  size_t pos = 0;
  return internal::Build(text, pos);
}

bool Valid(std::string_view text) { return CheckValid(text).has_value(); }

Result<std::string> Compact(std::string_view text) {
  if (Result<> r = CheckValid(text); !r) return Fail(r.error());
  std::string out;
  internal::CompactInto(out, text, false);
  return out;
}

Result<std::string> Indent(std::string_view text, std::string_view prefix, std::string_view indent) {
  if (Result<> r = CheckValid(text); !r) return Fail(r.error());
  std::string out;
  auto newline = [&](int depth) {
    out += '\n';
    out += prefix;
    for (int i = 0; i < depth; ++i) out += indent;
  };
  Scanner scan;
  bool need_indent = false;
  int depth = 0;
  for (unsigned char c : text) {
    Scanner::Op op = scan.Step(c);
    // Blanks before and inside the value are dropped, but those after it come back as End and are
    // copied by the default case.
    if (op == Scanner::SkipSpace) continue;
    if (op == Scanner::Error) break;
    // The first element of a container triggers the delayed line break: {"a":[]} breaks after the
    // opening brace, prints [] whole, then breaks again before the closing brace.
    if (need_indent && op != Scanner::EndObject && op != Scanner::EndArray) {
      need_indent = false;
      ++depth;
      newline(depth);
    }
    // Must come before the switch: a comma or brace inside a string is Continue, and would
    // otherwise be laid out as punctuation.
    if (op == Scanner::Continue) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        // Delayed so that empty containers stay {} and [].
        need_indent = true;
        out += static_cast<char>(c);
        break;
      case ',':
        out += ',';
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline(depth);
        }
        out += static_cast<char>(c);
        break;
      default:
        out += static_cast<char>(c);
    }
  }
  return out;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "?";
}

Value Value::Bool(bool b) {
  Value v;
  v.Kind = Kind::Bool;
  v.Boolean = b;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.Kind = Kind::String;
  v.Text = std::move(s);
  return v;
}

Value Value::Number(std::string text) {
  Value v;
  v.Kind = Kind::Number;
  v.Text = std::move(text);
  return v;
}

Value Value::Int(int64_t i) { return Number(std::to_string(i)); }

Value Value::Array() {
  Value v;
  v.Kind = Kind::Array;
  return v;
}

Value Value::Object() {
  Value v;
  v.Kind = Kind::Object;
  return v;
}

// Searches backwards so that the last of repeated keys wins. The comparison is exact, while
// ObjectReader ignores case unless MatchCase is set. A missing key gives nullptr.
const Value* Value::Find(std::string_view key) const {
  for (auto it = Members.rbegin(); it != Members.rend(); ++it) {
    if (it->Key == key) return &it->Value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) { return const_cast<Value*>(static_cast<const Value*>(this)->Find(key)); }

// A null turns into an object here. An existing key keeps its place and gets the new value; a new
// one goes last with KeyOffset 0, having no source position. The returned reference lasts until
// Members next reallocates.
Value& Value::Set(std::string key, Value v) {
  if (Kind == Kind::Null) Kind = Kind::Object;
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  Members.push_back(Member{std::move(key), 0, std::move(v)});
  return Members.back().Value;
}

// Turns a null into an array, as Set does into an object. A later Append may move the items and
// invalidate the returned reference.
Value& Value::Append(Value v) {
  if (Kind == Kind::Null) Kind = Kind::Array;
  Items.push_back(std::move(v));
  return Items.back();
}

}  // namespace zk::base::json
