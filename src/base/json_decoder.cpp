// Reading a text one value or one token at a time.
#include "base/json.h"
#include "base/json_internal.h"

namespace zk::base::json {

using internal::Scanner;

// Splits one text into whole JSON values or single tokens, with pos_ marking how far it has got.
// ReadValue runs a Scanner to find where a value stops and then has that stretch built into a
// Value. The token methods add a state machine on top: state_ says what may come next, and stack_
// holds the state of each enclosing container. Next and NextToken share these fields, so a caller
// can open an array with NextToken, read elements with Next while More is true, and close it with
// NextToken.
ZK_FIXED_ERROR(ErrEOF, "EOF")
ZK_FIXED_ERROR(ErrUnexpectedEOF, "unexpected EOF")

Decoder::Decoder(std::string_view text, ReadOptions options) : text_(text), options_(options) {}

// Finds the end of the next value; nothing is consumed on failure.
Result<Value> Decoder::ReadValue() {
  Scanner scan;
  // Counting starts at pos_, not zero, so positions the scanner reports refer to the whole text
  // rather than to this value.
  scan.bytes = pos_;
  size_t i = static_cast<size_t>(pos_);
  size_t end = std::string::npos;
  for (; i < text_.size(); ++i) {
    ++scan.bytes;
    Scanner::Op op = scan.Step(static_cast<unsigned char>(text_[i]));
    if (op == Scanner::End) {
      // The value ended before this byte.
      end = i;
      break;
    }
    if (op == Scanner::EndObject || op == Scanner::EndArray) {
      // A closing bracket may end the outermost value or just a nested one. Feeding a space tells
      // them apart: in "[[1],2]" the first ']' does not give End, the last one does. This lets a
      // container finish without looking at the byte after it.
      if (scan.Step(' ') == Scanner::End) {
        end = i + 1;
        break;
      }
    }
    if (op == Scanner::Error) return Fail(scan.error());
  }
  if (end == std::string::npos) {
    // A number has no closing byte, so "12" at the end of the text is only known to be complete
    // once a space follows it.
    if (scan.Step(' ') == Scanner::End) {
      end = text_.size();
    } else {
      // Nothing but whitespace left means a clean end, ErrEOF. Any other byte, as in "[1,", means
      // a value was begun and cut short.
      for (size_t k = static_cast<size_t>(pos_); k < text_.size(); ++k) {
        if (!internal::IsSpace(static_cast<unsigned char>(text_[k]))) return Fail(ErrUnexpectedEOF());
      }
      return Fail(ErrEOF());
    }
  }
  size_t at = static_cast<size_t>(pos_);
  // Only up to the value's end: "01" is the number 0 followed by another value.
  Value v = internal::Build(text_.substr(0, end), at);
  pos_ = static_cast<int64_t>(end);
  return v;
}

// After an element the state is ArrayComma, which is not listed here: the comma has to be consumed
// before another value may start.
bool Decoder::ValueAllowed() const {
  switch (state_) {
    case TokenState::TopValue:
    case TokenState::ArrayStart:
    case TokenState::ArrayValue:
    case TokenState::ObjectValue:
      return true;
    default:
      return false;
  }
}

// A top-level value leaves the state alone, which is what lets several values follow each other in
// one text.
void Decoder::ValueEnd() {
  switch (state_) {
    case TokenState::ArrayStart:
    case TokenState::ArrayValue:
      state_ = TokenState::ArrayComma;
      break;
    case TokenState::ObjectValue:
      state_ = TokenState::ObjectComma;
      break;
    default:
      break;
  }
}

// Moves pos_ onto the byte it returns, so callers can consume it with ++pos_ and use pos_ as its
// offset. At the end of the text it gives -1 and leaves pos_ where it was.
int Decoder::Peek() {
  size_t i = static_cast<size_t>(pos_);
  while (i < text_.size() && internal::IsSpace(static_cast<unsigned char>(text_[i]))) ++i;
  if (i >= text_.size()) return -1;
  pos_ = static_cast<int64_t>(i);
  return static_cast<unsigned char>(text_[i]);
}

// Consumes the comma or colon that NextToken would otherwise skip, so that Next can be called
// directly inside a container. If the value after it then fails to read, the separator stays
// consumed and the state already expects a value.
Result<> Decoder::PrepareForDecode() {
  if (state_ == TokenState::ArrayComma) {
    int c = Peek();
    if (c < 0) return Fail(ErrEOF());
    if (c != ',') return Fail(MakeError<SyntaxError>("expected comma after array element", pos_));
    ++pos_;
    state_ = TokenState::ArrayValue;
  } else if (state_ == TokenState::ObjectColon) {
    int c = Peek();
    if (c < 0) return Fail(ErrEOF());
    if (c != ':') return Fail(MakeError<SyntaxError>("expected colon after object key", pos_));
    ++pos_;
    state_ = TokenState::ObjectValue;
  }
  return {};
}

Result<Value> Decoder::Next() {
  if (Result<> r = PrepareForDecode(); !r) return Fail(r.error());
  // Object keys are refused here, since ObjectStart, ObjectKey and ObjectComma are not value
  // states; keys come through NextToken.
  if (!ValueAllowed()) return Fail(MakeError<SyntaxError>("not at beginning of value", pos_));
  Result<Value> v = ReadValue();
  if (!v) return v;
  ValueEnd();
  return v;
}

Result<Token> Decoder::TokenError(char c) const {
  std::string_view context;
  switch (state_) {
    case TokenState::TopValue:
    case TokenState::ArrayStart:
    case TokenState::ArrayValue:
    case TokenState::ObjectValue:
      context = " looking for beginning of value";
      break;
    case TokenState::ArrayComma:
      context = " after array element";
      break;
    case TokenState::ObjectStart:  // the message names no context here
      break;
    case TokenState::ObjectKey:
      context = " looking for beginning of object key string";
      break;
    case TokenState::ObjectColon:
      context = " after object key";
      break;
    case TokenState::ObjectComma:
      context = " after object key:value pair";
      break;
  }
  return Fail(MakeError<SyntaxError>(
      "invalid character " + internal::QuoteChar(static_cast<unsigned char>(c)) + std::string(context), pos_));
}

Result<Token> Decoder::NextToken() {
  // Commas and colons only change the state and loop again, so {"a":1} yields four tokens: '{',
  // "a", 1 and '}'.
  for (;;) {
    int c = Peek();
    if (c < 0) return Fail(ErrEOF());
    Token t;
    t.Offset = pos_;
    switch (c) {
      case '[':
      case '{':
        if (!ValueAllowed()) return TokenError(static_cast<char>(c));
        ++pos_;
        // The saved state is the one before this container counted as a value. On closing it is
        // restored and ValueEnd advances it: in "[[1],2]" the inner ']' brings back ArrayStart,
        // which becomes ArrayComma.
        stack_.push_back(state_);
        state_ = c == '[' ? TokenState::ArrayStart : TokenState::ObjectStart;
        t.Kind = Token::Type::Delim;
        t.Delim = static_cast<char>(c);
        return t;
      case ']':
      case '}': {
        // After a comma the state is ArrayValue or ObjectKey, so a trailing comma as in "[1,]" is
        // rejected.
        bool ok = c == ']' ? (state_ == TokenState::ArrayStart || state_ == TokenState::ArrayComma)
                           : (state_ == TokenState::ObjectStart || state_ == TokenState::ObjectComma);
        if (!ok) return TokenError(static_cast<char>(c));
        ++pos_;
        state_ = stack_.back();
        stack_.pop_back();
        ValueEnd();
        t.Kind = Token::Type::Delim;
        t.Delim = static_cast<char>(c);
        return t;
      }
      case ':':
        if (state_ != TokenState::ObjectColon) return TokenError(':');
        ++pos_;
        state_ = TokenState::ObjectValue;
        continue;
      case ',':
        if (state_ == TokenState::ArrayComma) {
          ++pos_;
          state_ = TokenState::ArrayValue;
          continue;
        }
        if (state_ == TokenState::ObjectComma) {
          ++pos_;
          state_ = TokenState::ObjectKey;
          continue;
        }
        return TokenError(',');
      case '"':
        if (state_ == TokenState::ObjectStart || state_ == TokenState::ObjectKey) {
          // Read with ReadValue because Next would refuse a key in these states.
          Result<Value> key = ReadValue();
          if (!key) return Fail(key.error());
          state_ = TokenState::ObjectColon;
          t.Kind = Token::Type::String;
          t.Text = std::move(key->Text);
          return t;
        }
        [[fallthrough]];
      default: {
        if (!ValueAllowed()) return TokenError(static_cast<char>(c));
        Result<Value> v = Next();
        if (!v) return Fail(v.error());
        switch (v->Kind) {
          case Kind::String:
            t.Kind = Token::Type::String;
            break;
          case Kind::Number:
            t.Kind = Token::Type::Number;
            break;
          case Kind::Bool:
            t.Kind = Token::Type::Bool;
            t.Boolean = v->Boolean;
            break;
          // Arrays and objects were taken by the bracket cases above, so only null remains.
          default:
            t.Kind = Token::Type::Null;
        }
        t.Text = std::move(v->Text);
        return t;
      }
    }
  }
}

Result<Token> Decoder::PeekToken() {
  int64_t pos = pos_;
  TokenState state = state_;
  // The stack is copied because NextToken may push or pop. All three fields are put back on
  // failure too.
  std::vector<TokenState> stack = stack_;
  Result<Token> t = NextToken();
  pos_ = pos;
  state_ = state;
  stack_ = std::move(stack);
  return t;
}

// Also true in front of a comma, which the following Next or NextToken consumes.
bool Decoder::More() {
  int c = Peek();
  return c >= 0 && c != ']' && c != '}';
}

}  // namespace zk::base::json
