/*
 * Turns the text of one Go file into its package name, imports and comments. parseGoSource runs a
 * goParser, which has its goScanner check the encoding of the whole text and then pulls one token
 * at a time, keeping the current one in tok_. Comments do not reach the parser as tokens: the
 * scanner appends them to the list in file_ while it looks for the next token. The flag semi_
 * carries over from token to token whether a line end counts as a semicolon, so tokens have to be
 * read strictly in order. The first failure travels up through the base::Result values and ends
 * the parse.
 */
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "land/gosource_internal.h"

namespace zk::land {

namespace {

// Semi covers both a written ';' and one that a line end stands for. Imag is a number of either
// form with an 'i' after it.
enum class goTok { End, Semi, Ident, Keyword, Int, Float, Imag, Char, String, Op };

struct goToken {
  goTok kind = goTok::End;
  std::string text;  // as written; "\n" for a semicolon the line end put there
  // Byte offset from the start of the text, a leading byte order mark included. Errors get their
  // line and column from it.
  std::size_t offset = 0;
};

constexpr std::array<std::string_view, 25> kKeywords = {
    "break", "case",   "chan",   "const",  "continue", "default", "defer",     "else", "fallthrough",
    "for",   "func",   "go",     "goto",   "if",       "import",  "interface", "map",  "package",
    "range", "return", "select", "struct", "switch",   "type",    "var"};

// Longest first within each leading character, so the first match wins.
constexpr std::array<std::string_view, 48> kOperators = {
    "<<=", ">>=", "&^=", "...", "&&", "||", "<-", "++", "--", "==", "!=", "<=", ">=", ":=", "+=", "-=",
    "*=",  "/=",  "%=",  "&=",  "|=", "^=", "<<", ">>", "&^", "+",  "-",  "*",  "/",  "%",  "&",  "|",
    "^",   "<",   ">",   "=",   "!",  "~",  "(",  ")",  "[",  "]",  "{",  "}",  ",",  ";",  ".",  ":"};

bool isKeyword(std::string_view s) { return std::find(kKeywords.begin(), kKeywords.end(), s) != kKeywords.end(); }

bool isDecimal(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDecimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Folds case by setting one bit. Digits already have that bit and stay as they are; other
// characters may change, so the result is fit only for comparing with known letters.
char lower(char c) { return static_cast<char>(c | 0x20); }
int digitVal(char c) {
  if (isDecimal(c)) return c - '0';
  if (lower(c) >= 'a' && lower(c) <= 'f') return lower(c) - 'a' + 10;
  // 16 is no digit in either base that escape() uses, so its single test d >= base also refuses
  // characters that are not digits at all.
  return 16;
}

std::string litName(char prefix) {
  switch (prefix) {
    case 'x':
      return "hexadecimal literal";
    case 'o':
    // number() uses '0' for a leading zero with no letter after it, and 0 for no prefix, which
    // ends up as decimal below.
    case '0':
      return "octal literal";
    case 'b':
      return "binary literal";
  }
  return "decimal literal";
}

// The index of the first '_' that does not sit between two digits, or -1.
int64_t invalidSep(std::string_view x) {
  char x1 = ' ';
  // The class of the character before: '0' for a digit, '_' for a separator, '.' for anything
  // else. Starting at '.' makes a leading '_' invalid.
  char d = '.';
  std::size_t i = 0;
  if (x.size() >= 2 && x[0] == '0') {
    x1 = lower(x[1]);
    if (x1 == 'x' || x1 == 'o' || x1 == 'b') {
      // The prefix counts as a digit, so 0x_1F is accepted.
      d = '0';
      i = 2;
    }
  }
  for (; i < x.size(); ++i) {
    char p = d;
    d = x[i];
    if (d == '_') {
      // In "1__0" the first '_' follows a digit and passes; the second follows '_', so the result
      // is 2.
      if (p != '0') return static_cast<int64_t>(i);
    } else if (isDecimal(d) || (x1 == 'x' && isHex(d))) {
      d = '0';
    } else {
      // A separator before a non-digit is found one step late, hence the minus one: "1_.5" gives
      // 1.
      if (p == '_') return static_cast<int64_t>(i) - 1;
      d = '.';
    }
  }
  if (d == '_') return static_cast<int64_t>(x.size()) - 1;
  return -1;
}

class goScanner {
 public:
  // src_ is only a view, so the source text must outlive the scanner; the file name is copied.
  goScanner(std::string_view filename, std::string_view src) : filename_(filename), src_(src) {
    if (src_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  // Every byte of the file must be text the language allows before any
  // token is read.
  base::Result<> checkEncoding() const {
    std::string_view rest = src_;
    std::size_t off = 0;
    while (!rest.empty()) {
      base::DecodedRune d = base::DecodeRune(rest);
      if (d.Rune == 0) return fail(off, "illegal character NUL");
      // The size tells a bad byte from a U+FFFD that the file spells out in three bytes, which is
      // allowed.
      if (d.Rune == base::kRuneError && d.Size == 1) return fail(off, "illegal UTF-8 encoding");
      // Only offset 0 may hold the mark, and the constructor has already moved pos_ past it there.
      if (d.Rune == 0xFEFF && off > 0) return fail(off, "illegal byte order mark");
      rest.remove_prefix(d.Size);
      off += d.Size;
    }
    return {};
  }

  base::Result<goToken> next(std::vector<goComment>& comments) {
    for (;;) {
      // A line feed is plain blank space only while semi_ is off; otherwise the loop stops at it
      // and it becomes a token below.
      while (pos_ < src_.size() &&
             (src_[pos_] == ' ' || src_[pos_] == '\t' || src_[pos_] == '\r' || (src_[pos_] == '\n' && !semi_))) {
        ++pos_;
      }
      if (pos_ >= src_.size()) {
        // A last statement without a line feed still gets its semicolon. That clears semi_, so the
        // next call returns End.
        if (semi_) return semicolon(pos_, "\n");
        return goToken{goTok::End, "EOF", pos_};
      }
      const char c = src_[pos_];
      // The token keeps the offset of the line feed itself, while pos_ moves past it.
      if (c == '\n') return semicolon(pos_++, "\n");
      if (c == '/' && pos_ + 1 < src_.size() && (src_[pos_ + 1] == '/' || src_[pos_ + 1] == '*')) {
        const bool line_comment = src_[pos_ + 1] == '/';
        std::size_t end;
        if (line_comment) {
          // The line feed is left unread, outside the comment's text.
          end = src_.find('\n', pos_);
          if (end == std::string_view::npos) end = src_.size();
        } else {
          end = src_.find("*/", pos_ + 2);
          if (end == std::string_view::npos) return fail(pos_, "comment not terminated");
          end += 2;
        }
        const bool spans_line = line_comment || src_.substr(pos_, end - pos_).find('\n') != std::string_view::npos;
        // The line the comment ends counts as a line end for the token
        // before it.
        if (semi_ && spans_line) return semicolon(pos_, "\n");
        std::string text;
        for (char ch : src_.substr(pos_, end - pos_)) {
          if (ch != '\r') text.push_back(ch);
        }
        comments.push_back({std::move(text), lineOf(pos_)});
        pos_ = end;
        continue;
      }
      return token();
    }
  }

  std::unexpected<base::Error> fail(std::size_t off, std::string_view what) const {
    return base::Fail(base::Errorf("%s:%d:%d: %s", filename_, lineOf(off), columnOf(off), what));
  }

  int64_t lineOf(std::size_t off) const {
    // Counts the line feeds before the line's start rather than before off, so that the end of the
    // text gets the same line as in columnOf.
    return 1 + std::count(src_.begin(), src_.begin() + static_cast<std::ptrdiff_t>(lineStart(off)), '\n');
  }

 private:
  // Where the line holding off begins. The end of a file that ends with a
  // line feed still belongs to its last line, as the toolchain counts it.
  std::size_t lineStart(std::size_t off) const {
    std::size_t end = off;
    if (end == src_.size() && end > 0 && src_[end - 1] == '\n') --end;
    // Without this, end - 1 would wrap around and rfind would search the whole text.
    if (end == 0) return 0;
    std::size_t nl = src_.rfind('\n', end - 1);
    return nl == std::string_view::npos ? 0 : nl + 1;
  }
  // Columns count bytes, not characters, from 1.
  int64_t columnOf(std::size_t off) const { return static_cast<int64_t>(off - lineStart(off)) + 1; }

  base::Result<goToken> semicolon(std::size_t off, std::string text) {
    // Cleared so that one line end gives one semicolon and blank lines after it give none. Moving
    // pos_ is left to the caller.
    semi_ = false;
    return goToken{goTok::Semi, std::move(text), off};
  }

  // checkEncoding has refused NUL bytes by the time tokens are read, so '\0' here can only mean
  // the end of the text.
  char at(std::size_t i) const { return i < src_.size() ? src_[i] : '\0'; }

  // Needs pos_ on a character that is not blank and does not open a comment; next() sees to that.
  // Each successful branch sets semi_ afresh for the token it returns.
  base::Result<goToken> token() {
    const std::size_t start = pos_;
    const char c = src_[pos_];
    base::DecodedRune r = base::DecodeRune(src_.substr(pos_));
    if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (r.Size > 1 && base::IsLetter(r.Rune))) {
      while (pos_ < src_.size()) {
        base::DecodedRune d = base::DecodeRune(src_.substr(pos_));
        const char ch = src_[pos_];
        const bool ok = ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || isDecimal(ch) ||
                        (d.Size > 1 && (base::IsLetter(d.Rune) || base::IsDigit(d.Rune)));
        if (!ok) break;
        pos_ += d.Size;
      }
      std::string word(src_.substr(start, pos_ - start));
      if (isKeyword(word)) {
        // These four keywords can end a statement, so a line end after "return" is a semicolon
        // while one after "func" is not.
        semi_ = word == "break" || word == "continue" || word == "fallthrough" || word == "return";
        return goToken{goTok::Keyword, std::move(word), start};
      }
      semi_ = true;
      return goToken{goTok::Ident, std::move(word), start};
    }
    // Tested before the operators, or ".5" would split into '.' and 5. A "..." has no digit after
    // its first dot and goes on to the table.
    if (isDecimal(c) || (c == '.' && isDecimal(at(pos_ + 1)))) return number();
    if (c == '"') return quoted();
    if (c == '\'') return rune();
    if (c == '`') {
      // Raw strings have no escapes and may run over lines; the line feeds inside are part of the
      // token and end no statement.
      std::size_t end = src_.find('`', pos_ + 1);
      if (end == std::string_view::npos) return fail(start, "raw string literal not terminated");
      pos_ = end + 1;
      semi_ = true;
      return goToken{goTok::String, std::string(src_.substr(start, pos_ - start)), start};
    }
    for (std::string_view op : kOperators) {
      if (src_.substr(pos_).starts_with(op)) {
        pos_ += op.size();
        // Closing brackets, "++" and "--" can end a statement; after the other operators the line
        // goes on.
        semi_ = op == ")" || op == "]" || op == "}" || op == "++" || op == "--";
        if (op == ";") return goToken{goTok::Semi, ";", start};
        return goToken{goTok::Op, std::string(op), start};
      }
    }
    return fail(start, base::Sprintf("illegal character %#U", base::Rune{r.Rune}));
  }

  // Digits of base (or '_'); the first digit too large for base is noted.
  int digits(int base, std::optional<std::size_t>& invalid) {
    // Two flags: bit 1 says a digit was seen, bit 2 says a '_' was seen.
    int digsep = 0;
    for (;;) {
      const char ch = at(pos_);
      if (ch == '_') {
        digsep |= 2;
      } else if (base <= 10 ? isDecimal(ch) : isHex(ch)) {
        digsep |= 1;
        // In octal and binary, 8 and 9 are still read, and only the place is kept. Whether they
        // are wrong depends on what follows: 08 is an error, 09.5 is not.
        if (base <= 10 && ch - '0' >= base && !invalid) invalid = pos_;
      } else {
        return digsep;
      }
      ++pos_;
    }
  }

  base::Result<goToken> number() {
    const std::size_t start = pos_;
    goTok tok = goTok::Int;
    // The local name does not get in the way of base::Sprintf below, since a name before "::" is
    // looked up only among namespaces and types.
    int base = 10;
    char prefix = 0;
    int digsep = 0;
    std::optional<std::size_t> invalid;
    if (at(pos_) != '.') {
      if (at(pos_) == '0') {
        ++pos_;
        switch (lower(at(pos_))) {
          case 'x':
            ++pos_, base = 16, prefix = 'x';
            break;
          case 'o':
            ++pos_, base = 8, prefix = 'o';
            break;
          case 'b':
            ++pos_, base = 2, prefix = 'b';
            break;
          default:
            // The zero already read is itself a digit, so digsep starts at 1 and a lone "0" does
            // not fail as having no digits.
            base = 8, prefix = '0', digsep = 1;
        }
      }
      digsep |= digits(base, invalid);
    }
    if (at(pos_) == '.') {
      tok = goTok::Float;
      if (prefix == 'o' || prefix == 'b') return fail(pos_, "invalid radix point in " + litName(prefix));
      ++pos_;
      // A number that starts with '.' gets its first digits here, with base still 10.
      digsep |= digits(base, invalid);
    }
    // Catches "0x" and also "0x_", where only the separator bit is set.
    if ((digsep & 1) == 0) return fail(pos_, litName(prefix) + " has no digits");
    const char e = lower(at(pos_));
    if (e == 'e' || e == 'p') {
      // In hexadecimal 'e' is a digit and digits() has taken it, so what fails here is an octal or
      // binary prefix, as in 0b1e3.
      if (e == 'e' && prefix != 0 && prefix != '0') {
        return fail(pos_, base::Sprintf("%q exponent requires decimal mantissa", at(pos_)));
      }
      if (e == 'p' && prefix != 'x') {
        return fail(pos_, base::Sprintf("%q exponent requires hexadecimal mantissa", at(pos_)));
      }
      ++pos_;
      tok = goTok::Float;
      if (at(pos_) == '+' || at(pos_) == '-') ++pos_;
      // Decimal digits all fit base 10, so nothing is ever noted here.
      std::optional<std::size_t> unused;
      const int ds = digits(10, unused);
      digsep |= ds;
      if ((ds & 1) == 0) return fail(pos_, "exponent has no digits");
    } else if (prefix == 'x' && tok == goTok::Float) {
      return fail(pos_, "hexadecimal mantissa requires a 'p' exponent");
    }
    if (at(pos_) == 'i') {
      tok = goTok::Imag;
      ++pos_;
    }
    std::string lit(src_.substr(start, pos_ - start));
    // Checked only once the kind is settled: a fraction, exponent or 'i' after a plain leading
    // zero makes the digits decimal, so 09.5 and 09i pass.
    if (tok == goTok::Int && invalid) {
      return fail(*invalid, base::Sprintf("invalid digit %q in %s", src_[*invalid], litName(prefix)));
    }
    // digits() notes only that a '_' occurred; its place is judged on the whole literal, prefix
    // and exponent included.
    if (digsep & 2) {
      if (int64_t i = invalidSep(lit); i >= 0) {
        return fail(start + static_cast<std::size_t>(i), "'_' must separate successive digits");
      }
    }
    semi_ = true;
    return goToken{tok, std::move(lit), start};
  }

  // After the backslash.
  base::Result<> escape(char quote) {
    // Errors about the escape as a whole point at the character after the backslash.
    const std::size_t start = pos_;
    int n = 0;
    uint32_t base = 0, max = 0;
    const char c = at(pos_);
    if (pos_ >= src_.size()) return fail(start, "escape sequence not terminated");
    switch (c) {
      case 'a':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case 'v':
      case '\\':
        ++pos_;
        return {};
      case 'x':
        ++pos_, n = 2, base = 16, max = 255;
        break;
      case 'u':
        ++pos_, n = 4, base = 16, max = base::kMaxRune;
        break;
      case 'U':
        ++pos_, n = 8, base = 16, max = base::kMaxRune;
        break;
      default:
        // Only the enclosing quote may be escaped: \' is unknown in a string, and \" in a rune.
        if (c == quote) {
          ++pos_;
          return {};
        }
        if (c >= '0' && c <= '7') {
          // pos_ stays put, because this first character is one of the three octal digits.
          n = 3, base = 8, max = 255;
          break;
        }
        return fail(start, "unknown escape sequence");
    }
    uint32_t x = 0;
    for (; n > 0; --n) {
      if (pos_ >= src_.size()) return fail(pos_, "escape sequence not terminated");
      // Exactly n digits are required. A closing quote or line feed that comes too early has the
      // value 16 and is reported as an illegal character.
      const uint32_t d = static_cast<uint32_t>(digitVal(src_[pos_]));
      if (d >= base) {
        base::DecodedRune r = base::DecodeRune(src_.substr(pos_));
        return fail(pos_, base::Sprintf("illegal character %#U in escape sequence", base::Rune{r.Rune}));
      }
      // Cannot overflow: the longest form, eight hexadecimal digits, just fills 32 bits.
      x = x * base + d;
      ++pos_;
    }
    if (x > max || (x >= 0xD800 && x < 0xE000)) {
      return fail(start, "escape sequence is invalid Unicode code point");
    }
    return {};
  }

  base::Result<goToken> quoted() {
    const std::size_t start = pos_++;
    for (;;) {
      // The error points at the opening quote, not at the line end where the search gave up.
      if (pos_ >= src_.size() || src_[pos_] == '\n') return fail(start, "string literal not terminated");
      const char ch = src_[pos_++];
      if (ch == '"') break;
      if (ch == '\\') {
        // Reading the escape as a unit keeps an escaped quote from closing the string.
        if (auto ok = escape('"'); !ok) return base::Fail(ok.error());
      }
    }
    semi_ = true;
    return goToken{goTok::String, std::string(src_.substr(start, pos_ - start)), start};
  }

  base::Result<goToken> rune() {
    const std::size_t start = pos_++;
    // Counts characters and escapes, not bytes. Reading on to the closing quote first lets '' (0)
    // and 'ab' (2) share one error.
    int n = 0;
    for (;;) {
      if (pos_ >= src_.size() || src_[pos_] == '\n') return fail(start, "rune literal not terminated");
      const char ch = src_[pos_];
      if (ch == '\'') {
        ++pos_;
        break;
      }
      ++n;
      if (ch == '\\') {
        ++pos_;
        if (auto ok = escape('\''); !ok) return base::Fail(ok.error());
      } else {
        pos_ += base::DecodeRune(src_.substr(pos_)).Size;
      }
    }
    if (n != 1) return fail(start, "illegal rune literal");
    semi_ = true;
    return goToken{goTok::Char, std::string(src_.substr(start, pos_ - start)), start};
  }

  std::string filename_;
  std::string_view src_;
  std::size_t pos_ = 0;
  bool semi_ = false;  // a line end here ends a statement
};

// Names a token for "found ..." messages: keywords and operators go in quotes, while identifiers
// and literals stand as written.
std::string describe(const goToken& t) {
  switch (t.kind) {
    case goTok::End:
      return "'EOF'";
    case goTok::Semi:
      return t.text == "\n" ? "newline" : "';'";
    case goTok::Ident:
    case goTok::Int:
    case goTok::Float:
    case goTok::Imag:
    case goTok::Char:
    case goTok::String:
      return t.text;
    case goTok::Keyword:
    case goTok::Op:
      return "'" + t.text + "'";
  }
  return t.text;
}

bool is(const goToken& t, goTok kind, std::string_view text) { return t.kind == kind && t.text == text; }

// What the toolchain takes as an import path: printable, no blanks, none of
// the characters shells and URLs give meaning to.
bool validImportPath(std::string_view path) {
  if (path.empty()) return false;
  constexpr std::string_view kIllegal = "!\"#$%&'()*,:;<=>?[\\]^{|}`";
  while (!path.empty()) {
    base::DecodedRune d = base::DecodeRune(path);
    if (!base::IsGraphic(d.Rune) || base::IsSpace(d.Rune) || d.Rune == base::kRuneError) return false;
    // The range test comes first because the cast drops high bits: U+0121 would turn into '!' and
    // be refused.
    if (d.Rune < 0x80 && kIllegal.find(static_cast<char>(d.Rune)) != std::string_view::npos) return false;
    path.remove_prefix(d.Size);
  }
  return true;
}

class goParser {
 public:
  goParser(std::string_view filename, std::string_view src) : scanner_(filename, src) {}

  // Each step leaves tok_ on the first token it did not use. The result is moved out at the end,
  // so a parser serves for one call.
  base::Result<goSourceFile> parse() {
    if (auto ok = scanner_.checkEncoding(); !ok) return base::Fail(ok.error());
    if (auto ok = advance(); !ok) return base::Fail(ok.error());
    if (!is(tok_, goTok::Keyword, "package")) return expected("'package'");
    if (auto ok = advance(); !ok) return base::Fail(ok.error());
    if (tok_.kind != goTok::Ident) return expected("'IDENT'");
    file_.Package = tok_.text;
    if (auto ok = advance(); !ok) return base::Fail(ok.error());
    if (auto ok = semicolon(); !ok) return base::Fail(ok.error());
    while (is(tok_, goTok::Keyword, "import")) {
      if (auto ok = advance(); !ok) return base::Fail(ok.error());
      if (is(tok_, goTok::Op, "(")) {
        if (auto ok = advance(); !ok) return base::Fail(ok.error());
        while (!is(tok_, goTok::Op, ")") && tok_.kind != goTok::End) {
          if (auto ok = importSpec(); !ok) return base::Fail(ok.error());
          // The last spec may go without a semicolon before ")", as in ("os").
          if (tok_.kind == goTok::Semi) {
            if (auto ok = advance(); !ok) return base::Fail(ok.error());
          } else if (!is(tok_, goTok::Op, ")")) {
            return expected("';'");
          }
        }
        // The loop stops only at ")" or at the end of the text, so this is an unclosed group.
        if (!is(tok_, goTok::Op, ")")) return expected("')'");
        if (auto ok = advance(); !ok) return base::Fail(ok.error());
      } else {
        if (auto ok = importSpec(); !ok) return base::Fail(ok.error());
      }
      if (auto ok = semicolon(); !ok) return base::Fail(ok.error());
    }
    if (auto ok = declarations(); !ok) return base::Fail(ok.error());
    return std::move(file_);
  }

 private:
  base::Result<> advance() {
    // Comments passed on the way to the token land in file_ here, which keeps them in source
    // order.
    auto t = scanner_.next(file_.Comments);
    if (!t) return base::Fail(t.error());
    tok_ = std::move(*t);
    return {};
  }

  std::unexpected<base::Error> expected(std::string_view what) const {
    return scanner_.fail(tok_.offset, base::Sprintf("expected %s, found %s", what, describe(tok_)));
  }

  base::Result<> semicolon() {
    if (tok_.kind == goTok::Semi) return advance();
    // The end of the text closes a clause as well, and stays in tok_ for the caller to see.
    if (tok_.kind == goTok::End) return {};
    return expected("';'");
  }

  base::Result<> importSpec() {
    // Taken before the optional name, so a spec that puts "." on one line and its path on the next
    // is recorded at the line of the dot.
    const std::size_t start = tok_.offset;
    // The name, "_" included, is read past and not kept.
    if (tok_.kind == goTok::Ident || is(tok_, goTok::Op, ".")) {
      if (auto ok = advance(); !ok) return ok;
    }
    if (tok_.kind != goTok::String) return expected("'STRING'");
    auto path = base::Unquote(tok_.text);
    if (path && !validImportPath(*path)) {
      return scanner_.fail(tok_.offset, "invalid import path: " + tok_.text);
    }
    // A path that does not unquote names no package the scan looks for.
    if (path) file_.Imports.push_back({*path, scanner_.lineOf(start)});
    return advance();
  }

  // Each declaration opens with its keyword and runs to the semicolon at
  // its own bracket depth; every bracket closes with its own kind.
  base::Result<> declarations() {
    while (tok_.kind != goTok::End) {
      // With "import" not in this list, an import after the first declaration is an error and
      // cannot slip by unrecorded.
      if (!(is(tok_, goTok::Keyword, "func") || is(tok_, goTok::Keyword, "var") || is(tok_, goTok::Keyword, "const") ||
            is(tok_, goTok::Keyword, "type"))) {
        return expected("declaration");
      }
      // The brackets still open, innermost last.
      std::vector<char> open;
      for (;;) {
        if (auto ok = advance(); !ok) return ok;
        if (tok_.kind == goTok::End) {
          if (!open.empty()) return expected(base::Sprintf("'%c'", closing(open.back())));
          break;
        }
        if (tok_.kind == goTok::Semi && open.empty()) {
          if (auto ok = advance(); !ok) return ok;
          break;
        }
        // Semicolons inside brackets are skipped here too, so a function body of many lines
        // remains one declaration.
        if (tok_.kind != goTok::Op) continue;
        const std::string& t = tok_.text;
        if (t == "(" || t == "[" || t == "{") {
          open.push_back(t[0]);
        } else if (t == ")" || t == "]" || t == "}") {
          // In "f([)]" the ")" meets an open "[", so the error asks for "]".
          if (open.empty() || closing(open.back()) != t[0]) {
            return expected(open.empty() ? "declaration" : base::Sprintf("'%c'", closing(open.back())));
          }
          open.pop_back();
        }
      }
    }
    return {};
  }

  static char closing(char open) { return open == '(' ? ')' : open == '[' ? ']' : '}'; }

  goScanner scanner_;
  goToken tok_;
  goSourceFile file_;
};

}  // namespace

base::Result<goSourceFile> parseGoSource(std::string_view filename, std::string_view src) {
  // The parser views src only during this call; the strings in the result are its own.
  return goParser(filename, src).parse();
}

}  // namespace zk::land
