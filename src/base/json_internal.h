// Pieces of the JSON codec shared between its source files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zk::base::json::internal {

// A byte-at-a-time JSON scanner: each Step returns what the byte means;
// an error carries the SyntaxError text and offset json.h states.
class Scanner {
 public:
  // The order matters: everything from SkipSpace on is not part of a value's text.
  enum Op {
    Continue,
    BeginLiteral,
    BeginObject,
    ObjectKey,
    ObjectValue,
    EndObject,
    BeginArray,
    ArrayValue,
    EndArray,
    SkipSpace,
    End,
    Error
  };

  Scanner() { Reset(); }
  void Reset();
  Op Step(unsigned char c);
  // What the end of input means here: End when a whole value was read.
  Op Eof();
  // Whether the top-level value ended (at or before the last byte).
  bool end_top() const { return end_top_; }
  bool failed() const { return failed_; }
  // The error of the failing step, as a SyntaxError value.
  base::Error error() const;

  // Bytes read so far; the caller counts them.
  int64_t bytes = 0;

 private:
  // clang-format off
  enum class State {
    BeginValueOrEmpty, BeginValue, BeginStringOrEmpty, BeginString, EndValue, EndTop,
    InString, InStringEsc, InStringEscU, InStringEscU1, InStringEscU12, InStringEscU123,
    Neg, One, Zero, Dot, Dot0, E, ESign, E0,
    T, Tr, Tru, F, Fa, Fal, Fals, N, Nu, Nul, Failed,
  };
  // clang-format on
  enum class Parse { ObjectKey, ObjectValue, ArrayValue };

  Op Run(State s, unsigned char c);
  Op BeginValue(unsigned char c);
  Op EndValue(unsigned char c);
  Op EndTop(unsigned char c);
  Op Push(unsigned char c, Parse p, Op success);
  void Pop();
  Op Fault(unsigned char c, std::string_view context);
  Op Literal(unsigned char c, unsigned char want, State next, std::string_view context);

  State state_ = State::BeginValue;
  std::vector<Parse> stack_;
  bool end_top_ = false;
  bool failed_ = false;
  std::string msg_;
  int64_t offset_ = 0;
};

bool IsSpace(unsigned char c);
// A byte as an error names it: 'x', '\x01', '\''.
std::string QuoteChar(unsigned char c);

// Builds the value starting at text[pos] (blanks skipped) from text that a
// Scanner accepted; pos ends just after the value.
Value Build(std::string_view text, size_t& pos);

// The text without its blanks; escape_html also rewrites < > & U+2028
// U+2029 as \u escapes.
// The text must be valid.
void CompactInto(std::string& out, std::string_view text, bool escape_html);
// s as a JSON string: \" \\ \n \r \t, other control bytes as \u00XX,
// invalid UTF-8 as \ufffd, U+2028 and U+2029 as \u escapes, and with
// escape_html < > & as \u003c \u003e \u0026.
void AppendQuotedString(std::string& out, std::string_view s, bool escape_html = true);

}  // namespace zk::base::json::internal
