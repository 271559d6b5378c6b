// The printf engine: the verbs, flags and error texts format.h lists, over
// Arg values.
#include "base/format.h"

#include <cmath>

#include "base/strconv_internal.h"
#include "base/text.h"

namespace zk::base {

using namespace strconv_internal;

// An Error that tests false becomes a Nil argument, so it prints as <nil> and %w does not collect
// it.
Arg::Arg(const Error& e) : kind_(Kind::Error), type_("error"), err_(e) {
  if (!e) {
    kind_ = Kind::Nil;
    type_ = "<nil>";
  }
}

namespace {

// Index 16 holds the letter of the hexadecimal prefix, so one table yields both the digits and a
// matching 0x or 0X.
constexpr const char* kLowerDigits = "0123456789abcdefx";
constexpr const char* kUpperDigits = "0123456789ABCDEFX";

struct spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // For %v the '#' and '+' flags are moved here from sharp and plus, so that the formatting
  // helpers do not apply their usual meaning.
  bool plusV = false, sharpV = false;
  // Tells a width or precision that was given from one that was not, since %.0d and %d treat zero
  // differently.
  bool widPresent = false, precPresent = false;
  int wid = 0, prec = 0;
};

class printer {
 public:
  explicit printer(bool wrap_errors) : wrap_errs_(wrap_errors) {}

  std::string buf;
  std::vector<Error> wrapped;

  void doPrintf(std::string_view format, const std::vector<Arg>& a);

 private:
  bool wrap_errs_;
  bool erroring_ = false;  // inside a bad-verb text: print raw values
  spec f_;

  // Zeros appear only in front of the text: the '-' flag and a negative '*' width both clear zero,
  // so padding on the right is blanks.
  void writePadding(int n) {
    if (n <= 0) return;
    buf.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
  }
  // Width counts code points, not bytes, so a two-byte letter fills one column. Callers that have
  // already placed their own zeros clear f_.zero around this call.
  void pad(std::string_view b) {
    if (!f_.widPresent || f_.wid == 0) {
      buf += b;
      return;
    }
    int width = f_.wid - static_cast<int>(RuneCount(b));
    if (!f_.minus) {
      writePadding(width);
      buf += b;
    } else {
      buf += b;
      writePadding(width);
    }
  }
  // Precision counts code points and the cut falls between them: with a precision of 2, "héllo"
  // gives "hé", which is three bytes.
  std::string_view truncate(std::string_view s) const {
    if (f_.precPresent) {
      int n = f_.prec;
      for (size_t i = 0, sz = 0; i < s.size(); i += sz) {
        if (--n < 0) return s.substr(0, i);
        sz = DecodeRune(s.substr(i)).Size;
      }
    }
    return s;
  }

  void fmtS(std::string_view s) { pad(truncate(s)); }
  void fmtQ(std::string_view s) {
    // The cut comes before quoting, so precision limits the source text and not the quotes or
    // escapes: %.2q of "abc" prints "ab" in its quotes.
    s = truncate(s);
    if (f_.sharp && CanBackquote(s)) {
      pad("`" + std::string(s) + "`");
    } else {
      std::string q;
      AppendQuoted(q, s, '"', f_.plus);
      pad(q);
    }
  }
  void fmtSx(std::string_view s, const char* digits);
  void fmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  void fmtC(uint64_t c) {
    // A negative integer arrives here as a huge unsigned value, so this one comparison replaces it
    // as well as anything past the last code point.
    char32_t r = c > 0x10FFFF ? kRuneError : static_cast<char32_t>(c);
    std::string s;
    AppendRune(s, r);
    pad(s);
  }
  void fmtQc(uint64_t c) {
    char32_t r = c > 0x10FFFF ? kRuneError : static_cast<char32_t>(c);
    // With '#' a printable character is written as it is; the single quote is left out because it
    // would need an escape.
    if (f_.sharp && strconv_internal::IsPrint(r) && r != '\'') {
      std::string s = "'";
      AppendRune(s, r);
      pad(s + "'");
    } else {
      pad(QuoteRune(r, f_.plus));
    }
  }
  void fmtUnicode(uint64_t u);
  void fmtFloat(double v, int size, char verb, int prec);

  void printInteger(uint64_t v, bool is_signed, char32_t verb);
  void printFloat(double v, int size, char32_t verb);
  void printString(std::string_view s, char32_t verb);
  void printBytes(const std::vector<Arg>& list, char32_t verb);
  void badVerb(char32_t verb, const Arg* arg);
  void printArg(const Arg& arg, char32_t verb);

  // The steps of one verb of doPrintf, each reading on from format[i].
  bool readFlags(std::string_view format, size_t& i, const std::vector<Arg>& a, size_t& arg_num);
  void readWidth(std::string_view format, size_t& i, const std::vector<Arg>& a, size_t& arg_num);
  void readPrecision(std::string_view format, size_t& i, const std::vector<Arg>& a, size_t& arg_num);
  void printVerb(char32_t verb, const std::vector<Arg>& a, size_t& arg_num);
  void printExtra(const std::vector<Arg>& a, size_t arg_num);
};

void printer::fmtSx(std::string_view s, const char* digits) {
  int length = static_cast<int>(s.size());
  // Precision counts bytes here, unlike in truncate, because each byte becomes two digits.
  if (f_.precPresent && f_.prec < length) length = f_.prec;
  // The exact output width is worked out first so that padding can go straight into buf. For "hi",
  // %x takes 4 columns, %#x 6 (0x6869), "% x" 5 (68 69) and "% #x" 9 (0x68 0x69).
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    // Empty input prints padding only, with no 0x prefix.
    if (f_.widPresent) writePadding(f_.wid);
    return;
  }
  if (f_.widPresent && f_.wid > width && !f_.minus) writePadding(f_.wid - width);
  if (f_.sharp) {
    buf += '0';
    buf += digits[16];
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf += ' ';
      if (f_.sharp) {
        buf += '0';
        buf += digits[16];
      }
    }
    unsigned char c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    buf += digits[c >> 4];
    buf += digits[c & 0xF];
  }
  if (f_.widPresent && f_.wid > width && f_.minus) writePadding(f_.wid - width);
}

void printer::fmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
  bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Unsigned negation is well defined even for the smallest int64_t, whose magnitude 2^63 does not
  // fit in the signed type.
  if (negative) u = 0 - u;
  int prec = 0;
  if (f_.precPresent) {
    prec = f_.prec;
    // An explicit precision of 0 prints the value 0 as no digits at all, only blanks to fill the
    // width.
    if (prec == 0 && u == 0) {
      bool old = f_.zero;
      f_.zero = false;
      writePadding(f_.wid);
      f_.zero = old;
      return;
    }
  } else if (f_.zero && f_.widPresent) {
    // Zero padding is turned into a minimum digit count so that the sign stays in front. For %05d
    // of -42 the count is 5, less 1 for the sign, giving -0042.
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;
  }
  std::string rev;  // digits and prefixes, last character first
  // Runs at least once, so that 0 still yields a digit.
  do {
    rev += digits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  while (static_cast<int>(rev.size()) < prec) rev += '0';
  if (f_.sharp) {
    switch (base) {
      case 2:
        rev += "b0";
        break;
      case 8:
        // A number that already starts with 0 gets no second one: %#o prints 8 as 010 but 0 as 0.
        if (rev.back() != '0') rev += '0';
        break;
      case 16:
        rev += digits[16];
        rev += '0';
        break;
      default:
        break;
    }
  }
  // Prefix and sign are appended in reverse, after the digits and before the final flip: "o0"
  // becomes 0o, and the sign added last ends up first.
  if (verb == 'O') rev += "o0";
  if (negative) {
    rev += '-';
  } else if (f_.plus) {
    rev += '+';
  } else if (f_.space) {
    rev += ' ';
  }
  bool old = f_.zero;
  // The zeros wanted are already among the digits, so what is left of the width is blanks: %08.3d
  // of 7 gives five blanks and 007.
  f_.zero = false;
  pad(std::string(rev.rbegin(), rev.rend()));
  f_.zero = old;
}

void printer::fmtUnicode(uint64_t u) {
  // The loop below shifts u down to zero, and the quoted character after it needs the full value.
  const uint64_t orig = u;
  // At least four digits, so 0x41 prints as U+0041, and %#U adds the character itself: U+0041 'A'.
  int prec = 4;
  if (f_.precPresent && f_.prec > 4) prec = f_.prec;
  std::string hex;
  do {
    hex.insert(hex.begin(), kUpperDigits[u & 0xF]);
    u >>= 4;
  } while (u != 0);
  while (static_cast<int>(hex.size()) < prec) hex.insert(hex.begin(), '0');
  std::string out = "U+" + hex;
  if (f_.sharp && orig <= 0x10FFFF && strconv_internal::IsPrint(static_cast<char32_t>(orig))) {
    out += " '";
    AppendRune(out, static_cast<char32_t>(orig));
    out += "'";
  }
  bool old = f_.zero;
  f_.zero = false;
  pad(out);
  f_.zero = old;
}

void printer::fmtFloat(double v, int size, char verb, int prec) {
  // A precision in the format replaces the caller's default, which is -1 for v, g and G and 6 for
  // the other float verbs.
  if (f_.precPresent) prec = f_.prec;
  std::string num = FormatFloatBits(v, verb, prec, size);
  // From here on num starts with a sign, so num[1] is the first character of the number proper. A
  // '+' nobody asked for is dropped at the end.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinity and NaN are padded with blanks even under the 0 flag. NaN loses the added '+' unless
  // a sign flag was given, while infinity keeps it.
  if (num[1] == 'I' || num[1] == 'N') {
    bool old = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    pad(num);
    f_.zero = old;
    return;
  }
  if (f_.plus || num[0] != '+') {
    // Zeros go between the sign and the digits: %08.2f of -3.14159 writes '-', then three zeros,
    // then 3.14, making -0003.14.
    if (f_.zero && f_.widPresent && f_.wid > static_cast<int>(num.size())) {
      buf += num[0];
      writePadding(f_.wid - static_cast<int>(num.size()));
      buf.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  // No sign is shown, so pad can put zeros or blanks directly in front of the digits.
  pad(std::string_view(num).substr(1));
}

// Accepts the same verbs as isIntegerVerb, which printArg asks first. A verb added only there
// would reach the default case and print nothing; printFloat and printString are paired with their
// predicates in the same way.
void printer::printInteger(uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd':
      fmtInteger(v, 10, is_signed, verb, kLowerDigits);
      break;
    case 'b':
      fmtInteger(v, 2, is_signed, verb, kLowerDigits);
      break;
    case 'o':
    case 'O':
      fmtInteger(v, 8, is_signed, verb, kLowerDigits);
      break;
    case 'x':
      fmtInteger(v, 16, is_signed, verb, kLowerDigits);
      break;
    case 'X':
      fmtInteger(v, 16, is_signed, verb, kUpperDigits);
      break;
    case 'c':
      fmtC(v);
      break;
    case 'q':
      fmtQc(v);
      break;
    case 'U':
      fmtUnicode(v);
      break;
    default:
      break;
  }
}

void printer::printFloat(double v, int size, char32_t verb) {
  switch (verb) {
    case 'v':
      fmtFloat(v, size, 'g', -1);
      break;
    case 'g':
    case 'G':
      fmtFloat(v, size, static_cast<char>(verb), -1);
      break;
    case 'f':
    case 'e':
    case 'E':
      fmtFloat(v, size, static_cast<char>(verb), 6);
      break;
    case 'F':
      fmtFloat(v, size, 'f', 6);
      break;
    default:
      break;
  }
}

void printer::printString(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharpV) {
        // Quotes the string for %#v. Since sharp was cleared for v, fmtQ uses double quotes here
        // and not back quotes.
        fmtQ(s);
      } else {
        fmtS(s);
      }
      break;
    case 's':
      fmtS(s);
      break;
    case 'x':
      fmtSx(s, kLowerDigits);
      break;
    case 'X':
      fmtSx(s, kUpperDigits);
      break;
    case 'q':
      fmtQ(s);
      break;
    default:
      break;
  }
}

bool isIntegerVerb(char32_t v) {
  switch (v) {
    case 'v':
    case 'd':
    case 'b':
    case 'o':
    case 'O':
    case 'x':
    case 'X':
    case 'c':
    case 'q':
    case 'U':
      return true;
    default:
      return false;
  }
}

bool isFloatVerb(char32_t v) {
  switch (v) {
    case 'v':
    case 'g':
    case 'G':
    case 'f':
    case 'F':
    case 'e':
    case 'E':
      return true;
    default:
      return false;
  }
}

bool isStringVerb(char32_t v) { return v == 'v' || v == 's' || v == 'x' || v == 'X' || v == 'q'; }

void printer::badVerb(char32_t verb, const Arg* arg) {
  buf += "%!";
  AppendRune(buf, verb);
  buf += '(';
  if (arg && arg->kind() != Arg::Kind::Nil) {
    buf += arg->type();
    buf += '=';
    // Makes a duration show its integer value, so a bad verb on one second prints 1000000000. Each
    // kind accepts 'v', so the nested printArg cannot come back to badVerb.
    erroring_ = true;
    printArg(*arg, 'v');
    erroring_ = false;
  } else {
    buf += "<nil>";
  }
  buf += ')';
}

void printer::printArg(const Arg& arg, char32_t verb) {
  // Handled before the kinds are told apart, so %T works on nil, lists and maps alike.
  if (verb == 'T') {
    fmtS(arg.type());
    return;
  }
  switch (arg.kind()) {
    case Arg::Kind::Nil:
      if (verb == 'v') {
        pad("<nil>");
      } else {
        badVerb(verb, nullptr);
      }
      return;
    case Arg::Kind::Bool:
      if (verb == 't' || verb == 'v') {
        pad(arg.boolean() ? "true" : "false");
      } else {
        badVerb(verb, &arg);
      }
      return;
    case Arg::Kind::Int:
    case Arg::Kind::Rune:
    case Arg::Kind::Uint: {
      if (!isIntegerVerb(verb)) return badVerb(verb, &arg);
      if (arg.kind() == Arg::Kind::Uint) return printInteger(arg.uinteger(), false, verb);
      // Runes go through int32_t so that they are widened with their sign, like the other signed
      // integers.
      int64_t v = arg.kind() == Arg::Kind::Rune ? static_cast<int32_t>(arg.rune()) : arg.integer();
      return printInteger(static_cast<uint64_t>(v), true, verb);
    }
    case Arg::Kind::Float:
      if (!isFloatVerb(verb)) return badVerb(verb, &arg);
      // The type name selects the bit size, so a float32 is formatted as a 32-bit value and not
      // with the digits of its widening to double.
      return printFloat(arg.floating(), arg.type() == "float32" ? 32 : 64, verb);
    case Arg::Kind::String:
      // A duration is an integer with a text form: the text verbs print the
      // text, the integer verbs its nanoseconds.
      if (arg.is_duration() && (erroring_ || !isStringVerb(verb))) {
        if (!isIntegerVerb(verb)) return badVerb(verb, &arg);
        return printInteger(static_cast<uint64_t>(arg.integer()), true, verb);
      }
      if (!isStringVerb(verb)) return badVerb(verb, &arg);
      return printString(arg.text(), verb);
    case Arg::Kind::Error:
      if (verb == 'w') {
        // Only the wrapping printer collects the error. With either printer %w then prints the
        // message as %v does.
        if (wrap_errs_) wrapped.push_back(arg.error());
        verb = 'v';
      }
      if (!isStringVerb(verb)) return badVerb(verb, &arg);
      return printString(arg.error().Message(), verb);
    case Arg::Kind::List: {
      if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        // A byte list under a text verb prints as one string, so the bytes 104 and 105 give hi
        // with %s; %d and %v still print [104 105].
        if (!arg.list().empty() && arg.type() == "[]uint8") return printBytes(arg.list(), verb);
      }
      buf += '[';
      bool first = true;
      for (const Arg& item : arg.list()) {
        if (!first) buf += ' ';
        first = false;
        // The flags and width in f_ apply to each element and not to the list: %3d of 1 and 2
        // gives [  1   2].
        printArg(item, verb);
      }
      buf += ']';
      return;
    }
    case Arg::Kind::Map: {
      buf += "map[";
      const auto& items = arg.list();
      // Keys and values alternate in one flat list, so the index moves by two; the bound keeps
      // items[i + 1] inside it.
      for (size_t i = 0; i + 1 < items.size(); i += 2) {
        if (i) buf += ' ';
        printArg(items[i], verb);
        buf += ':';
        printArg(items[i + 1], verb);
      }
      buf += ']';
      return;
    }
  }
}

void printer::printBytes(const std::vector<Arg>& list, char32_t verb) {
  std::string bytes;
  for (const Arg& b : list) bytes += static_cast<char>(b.uinteger());
  printString(bytes, verb);
}

// Reads a decimal number at format[i]; past a million it fails, so that a
// huge width or precision is a bad verb rather than a huge allocation.
bool parseNum(std::string_view format, size_t& i, int& num) {
  num = 0;
  bool present = false;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // Tested before the multiplication, so num stays at or below 10000009 and cannot overflow. In
    // %12345678d the eighth digit is left unread and is then taken as the verb.
    if (num > 1000000) return false;  // too large
    num = num * 10 + (format[i] - '0');
    present = true;
    ++i;
  }
  return present;
}

bool intFromArg(const std::vector<Arg>& a, size_t& arg_num, int& num) {
  bool ok = false;
  num = 0;
  if (arg_num < a.size()) {
    const Arg& x = a[arg_num];
    // Only plain integers within a million either way are accepted; a rune or a float fails.
    if (x.kind() == Arg::Kind::Int && x.integer() >= -1000000 && x.integer() <= 1000000) {
      num = static_cast<int>(x.integer());
      ok = true;
    } else if (x.kind() == Arg::Kind::Uint && x.uinteger() <= 1000000) {
      num = static_cast<int>(x.uinteger());
      ok = true;
    }
    // The argument is used up even when it does not fit, so the verb that follows reads the next
    // one and not the rejected width.
    ++arg_num;
  }
  return ok;
}

// The flags after a '%'. A lower-case verb right after them is printed at
// once (true), the common case with no width or precision.
bool printer::readFlags(std::string_view format, size_t& i, const std::vector<Arg>& a, size_t& arg_num) {
  const size_t end = format.size();
  for (; i < end; ++i) {
    char c = format[i];
    if (c == '#') {
      f_.sharp = true;
    } else if (c == '0') {
      // A '0' after '-' has no effect, and '-' below cancels an earlier '0', so the order of the
      // two does not matter.
      f_.zero = !f_.minus;
    } else if (c == '+') {
      f_.plus = true;
    } else if (c == '-') {
      f_.minus = true;
      f_.zero = false;
    } else if (c == ' ') {
      f_.space = true;
    } else {
      // Without an argument left, the slower path has to run, because printVerb writes the MISSING
      // text.
      if (c >= 'a' && c <= 'z' && arg_num < a.size()) {
        if (c == 'v') {
          // Keeps %+v of 5 from printing +5 and lets %#v quote strings. printVerb repeats these
          // steps for a v that follows a width or precision.
          f_.sharpV = f_.sharp;
          f_.sharp = false;
          f_.plusV = f_.plus;
          f_.plus = false;
        }
        printArg(a[arg_num], static_cast<char32_t>(c));
        ++arg_num;
        ++i;
        return true;
      }
      break;
    }
  }
  return false;
}

// A width given in the format or, with '*', by the next argument; a
// negative one pads on the right.
void printer::readWidth(std::string_view format, size_t& i, const std::vector<Arg>& a, size_t& arg_num) {
  if (i < format.size() && format[i] == '*') {
    ++i;
    f_.widPresent = intFromArg(a, arg_num, f_.wid);
    if (!f_.widPresent) buf += "%!(BADWIDTH)";
    // A width of -5 from '*' acts like the flag '-' with width 5. Zero padding is dropped, since
    // zeros after a number would change its value.
    if (f_.wid < 0) {
      f_.wid = -f_.wid;
      f_.minus = true;
      f_.zero = false;
    }
  } else {
    f_.widPresent = parseNum(format, i, f_.wid);
  }
}

// A precision after '.', given in the format or, with '*', by the next
// argument; a '.' alone is a precision of 0.
void printer::readPrecision(std::string_view format, size_t& i, const std::vector<Arg>& a, size_t& arg_num) {
  const size_t end = format.size();
  if (!(i + 1 < end && format[i] == '.')) return;
  ++i;
  if (i < end && format[i] == '*') {
    ++i;
    f_.precPresent = intFromArg(a, arg_num, f_.prec);
    // A negative precision counts as none given and is reported as BADPREC, though the verb still
    // prints its argument.
    if (f_.prec < 0) {
      f_.prec = 0;
      f_.precPresent = false;
    }
    if (!f_.precPresent) buf += "%!(BADPREC)";
  } else {
    f_.precPresent = parseNum(format, i, f_.prec);
    // No digits after the '.' means precision 0, which must be marked as present or the verb would
    // use its default.
    if (!f_.precPresent) {
      f_.prec = 0;
      f_.precPresent = true;
    }
  }
}

void printer::printVerb(char32_t verb, const std::vector<Arg>& a, size_t& arg_num) {
  // Takes no argument and ignores flags and width, so %5% prints a single percent sign.
  if (verb == '%') {
    buf += '%';
  } else if (arg_num >= a.size()) {
    buf += "%!";
    AppendRune(buf, verb);
    buf += "(MISSING)";
  } else {
    if (verb == 'v') {
      f_.sharpV = f_.sharp;
      f_.sharp = false;
      f_.plusV = f_.plus;
      f_.plus = false;
    }
    printArg(a[arg_num], verb);
    ++arg_num;
  }
}

// Arguments no verb took: "%!(EXTRA type=value, ...)".
void printer::printExtra(const std::vector<Arg>& a, size_t arg_num) {
  // The flags of the last verb would otherwise still apply and pad or quote the leftovers.
  f_ = spec{};
  buf += "%!(EXTRA ";
  for (size_t k = arg_num; k < a.size(); ++k) {
    if (k > arg_num) buf += ", ";
    if (a[k].kind() == Arg::Kind::Nil) {
      buf += "<nil>";
    } else {
      buf += a[k].type();
      buf += '=';
      printArg(a[k], 'v');
    }
  }
  buf += ')';
}

void printer::doPrintf(std::string_view format, const std::vector<Arg>& a) {
  size_t end = format.size();
  size_t arg_num = 0;
  for (size_t i = 0; i < end;) {
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) buf.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // skip '%'
    // Each verb starts from clean flags; without this a width given to one verb would carry over
    // to the next.
    f_ = spec{};
    // True means the verb has been printed and i is past it, so the scan goes on with plain text.
    if (readFlags(format, i, a, arg_num)) continue;
    readWidth(format, i, a, arg_num);
    readPrecision(format, i, a, arg_num);
    // Leaves the loop but not the function, so unused arguments are still reported after NOVERB.
    if (i >= end) {
      buf += "%!(NOVERB)";
      break;
    }
    // The verb is decoded as a whole code point, so that a non-ASCII one is skipped entirely and
    // shown intact in the bad-verb text.
    auto [verb, size] = DecodeRune(format.substr(i));
    i += size;
    printVerb(verb, a, arg_num);
  }
  if (arg_num < a.size()) printExtra(a, arg_num);
}

}  // namespace

std::string SprintfArgs(std::string_view format, const std::vector<Arg>& args) {
  printer p(false);
  p.doPrintf(format, args);
  // A member of a local object is not moved on return by itself; the explicit move avoids copying
  // the text.
  return std::move(p.buf);
}

Error ErrorfArgs(std::string_view format, const std::vector<Arg>& args) {
  // Wrapping is on here, so errors given to %w are gathered in argument order and handed over with
  // the finished message.
  printer p(true);
  p.doPrintf(format, args);
  return WrapWithMessage(std::move(p.buf), std::move(p.wrapped));
}

}  // namespace zk::base
