// Encoding: string escapes and number texts, written token by token.
#include <charconv>
#include <cmath>

#include "base/json.h"
#include "base/json_internal.h"
#include "base/text.h"

namespace zk::base::json {
namespace internal {

// Builds JSON text by appending to one output string. Each value method first calls Separate,
// which uses first_ and after_key_ to decide whether a comma is due, and then appends its own
// text. Begin and End calls must pair up, because each pushes or pops one flag in first_. Errors
// do not stop the writing: null goes in place of the bad value, and Take returns the error instead
// of the text.
void AppendQuotedString(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Bytes from start to i need no escape and are not copied yet. They are appended in one go when
  // an escape or the end is reached: a"b copies a, writes the escaped quote, then copies b.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Printable ASCII goes through as it is (DEL included), but for
      // the HTML-unsafe three while escaping them.
      const bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && escape_html)) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\':
        case '"':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // The size tells a bad byte from a genuine U+FFFD in the text, which takes three bytes and is
    // copied as it is. Only one byte is skipped, so each bad byte gets its own replacement.
    if (d.Rune == kRuneError && d.Size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (d.Rune == 0x2028 || d.Rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out += kHex[d.Rune & 0xF];
      i += d.Size;
      start = i;
      continue;
    }
    i += d.Size;
  }
  out.append(s.substr(start));
  out += '"';
}

}  // namespace internal

namespace {

// Expects a finite f, which Double and Float check beforehand, because the plain layout depends on
// finding an exponent in the text.
template <class F>
std::string FormatFloatText(F f) {
  F a = std::abs(f);
  // Zero is kept out because it would pass the small-value test. At the upper bound, 1e20 is
  // written out in full and 1e21 keeps its exponent.
  bool exp = a != 0 && (a < F(1e-6) || a >= F(1e21));
  char buf[64];
  // Shortest digits first; plain notation is laid out from them, since
  // to_chars' fixed form prints large values' exact digits instead.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string s(buf, p);
  if (exp) {
    // e-07 -> e-7
    size_t n = s.size();
    // to_chars writes at least two exponent digits. Only negative exponents can have a leading
    // zero here, since positive ones in this branch start at 21.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  std::string sign;
  if (s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  size_t e = s.find('e');
  int exponent = std::stoi(s.substr(e + 1));
  std::string digits = s.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);  // the point
  std::string out;
  if (exponent >= 0) {
    // 150 arrives as 1.5e+02: digits "15" and exponent 2, so one zero is added. 12.5 arrives as
    // 1.25e+01 and takes the other branch, with the point after two digits.
    if (digits.size() <= static_cast<size_t>(exponent) + 1) {
      out = digits + std::string(exponent + 1 - digits.size(), '0');
    } else {
      out = digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
    }
  } else {
    // 0.00015 arrives as 1.5e-04, so three zeros go between the point and "15".
    out = "0." + std::string(-exponent - 1, '0') + digits;
  }
  return sign + out;
}

template <class F>
std::string SpecialName(F f) {
  // NaN must be tested first: it fails every comparison and would come out as "-Inf".
  if (std::isnan(f)) return "NaN";
  return f > 0 ? "+Inf" : "-Inf";
}

}  // namespace

std::string FormatNumber(double d) { return FormatFloatText(d); }

// A value right after a key takes no comma, as Key already handled it. Otherwise the innermost
// flag decides: the first item clears it, later ones add a comma. At top level first_ is empty and
// nothing is added.
void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::Null() {
  Separate();
  out_ += "null";
}

void Writer::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
}

void Writer::Int(int64_t i) {
  Separate();
  out_ += std::to_string(i);
}

void Writer::Uint(uint64_t u) {
  Separate();
  out_ += std::to_string(u);
}

void Writer::Double(double d) {
  Separate();
  if (!std::isfinite(d)) {
    SetError(MakeError<UnsupportedValueError>(SpecialName(d)));
    out_ += "null";
    return;
  }
  out_ += FormatFloatText(d);
}

void Writer::Float(float f) {
  Separate();
  if (!std::isfinite(f)) {
    SetError(MakeError<UnsupportedValueError>(SpecialName(f)));
    out_ += "null";
    return;
  }
  out_ += FormatFloatText(f);
}

void Writer::String(std::string_view s) {
  Separate();
  internal::AppendQuotedString(out_, s, escape_html_);
}

// Copied unchanged, so a parsed 1.50 keeps its digits; the caller must pass a valid JSON number.
void Writer::NumberText(std::string_view text) {
  Separate();
  out_ += text;
}

void Writer::Raw(std::string_view text) {
  Separate();
  if (!Valid(text)) {
    // Parsed only to obtain the error that explains why the text is invalid.
    Result<Value> v = Parse(text);
    SetError(Wrap("json: error calling MarshalJSON for type json.RawMessage", v.error()));
    out_ += "null";
    return;
  }
  internal::CompactInto(out_, text, escape_html_);
}

void Writer::WriteValue(const Value& v) {
  switch (v.Kind) {
    case Kind::Null:
      Null();
      break;
    case Kind::Bool:
      Bool(v.Boolean);
      break;
    case Kind::Number:
      NumberText(v.Text);
      break;
    case Kind::String:
      String(v.Text);
      break;
    case Kind::Array:
      BeginArray();
      for (const Value& item : v.Items) WriteValue(item);
      EndArray();
      break;
    case Kind::Object:
      BeginObject();
      for (const Member& m : v.Members) {
        Key(m.Key);
        WriteValue(m.Value);
      }
      EndObject();
      break;
  }
}

void Writer::BeginObject() {
  // Must run before the push, since the comma belongs to the enclosing container's flag, not the
  // new one.
  Separate();
  out_ += '{';
  first_.push_back(true);
}

void Writer::Key(std::string_view key) {
  Separate();
  internal::AppendQuotedString(out_, key, escape_html_);
  out_ += ':';
  after_key_ = true;
}

void Writer::EndObject() {
  out_ += '}';
  first_.pop_back();
}

void Writer::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
}

void Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
}

// The text is moved out, so it can be taken only once.
Result<std::string> Writer::Take() {
  if (err_) return Fail(err_);
  return std::move(out_);
}

}  // namespace zk::base::json
