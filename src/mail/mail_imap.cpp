// IMAP responses and mail headers as the reading side meets them.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "base/format.h"
#include "base/text.h"
#include "mail/mail_internal.h"
#include "mail/mailenv_internal.h"

namespace zk::mail {

using base::Fail;

namespace {

// The n of a line ending in a literal's announcement "{n}" or "{n+}".
std::optional<size_t> literalSize(std::string_view line) {
  if (!line.ends_with('}')) return std::nullopt;
  size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // In "BODY[TEXT] {12}" the brace is at 11 and the size is 15, so 15 - 11 - 2 = 2 characters
  // remain, "12"; the 2 taken off stands for the braces.
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (digits.ends_with('+')) digits.remove_suffix(1);
  size_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // All of the digits must be used up, so "{}", "{1x}" and a number too large for size_t announce
  // no literal.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// A value of a FETCH response: an atom, a string (quoted or literal), NIL
// or a parenthesised list.
struct imapValue {
  // text serves atoms and strings, items serves lists. NIL leaves both empty, so only kind tells
  // it from an empty string.
  enum Kind { Atom, String, Nil, List } kind = Atom;
  std::string text;
  std::vector<imapValue> items;
};

// A cursor over one response, where i_ moves past whatever was taken. s_ is a view, so the
// response must outlive the parser. A failed Take or TakeWord may have skipped spaces but consumes
// nothing else.
class imapParser {
 public:
  explicit imapParser(std::string_view s) : s_(s) {}

  bool Done() const { return i_ >= s_.size(); }
  void SkipSpaces() {
    while (i_ < s_.size() && s_[i_] == ' ') ++i_;
  }
  bool Take(char c) {
    SkipSpaces();
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }
  bool TakeWord(std::string_view w) {
    SkipSpaces();
    if (!base::EqualFold(s_.substr(i_, w.size()), w)) return false;
    i_ += w.size();
    return true;
  }
  // An item name such as UID or BODY[HEADER.FIELDS (X)]<0>.
  std::string Name() {
    SkipSpaces();
    size_t start = i_;
    int depth = 0;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '[') ++depth;
      if (c == ']') --depth;
      // Within brackets, blanks and parentheses belong to the name, so "BODY[HEADER.FIELDS
      // (X)]<0>" comes back in one piece; outside them they end it.
      if (depth == 0 && (c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n')) break;
      ++i_;
    }
    return std::string(s_.substr(start, i_ - start));
  }
  // The first character decides the form. Nothing is returned for input that ends too early or has
  // no value at this point, and the cursor may then have moved, so callers give up rather than try
  // again.
  std::optional<imapValue> Value() {
    SkipSpaces();
    if (i_ >= s_.size()) return std::nullopt;
    char c = s_[i_];
    if (c == '(') {
      ++i_;
      imapValue list{imapValue::List, "", {}};
      while (!Take(')')) {
        auto v = Value();
        // Also ends the loop when the closing parenthesis is missing, since Value finds nothing at
        // the end of the input.
        if (!v) return std::nullopt;
        list.items.push_back(std::move(*v));
      }
      return list;
    }
    if (c == '"') {
      std::string out;
      for (++i_; i_ < s_.size(); ++i_) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // string.
        if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
          out += s_[++i_];
        } else if (s_[i_] == '"') {
          ++i_;
          return imapValue{imapValue::String, std::move(out), {}};
        } else {
          out += s_[i_];
        }
      }
      return std::nullopt;
    }
    if (c == '{') {
      size_t close = s_.find("}\r\n", i_);
      if (close == std::string_view::npos) return std::nullopt;
      auto n = literalSize(s_.substr(i_, close + 1 - i_));
      // The content starts three characters after the "}" search position, past "}" and CRLF. For
      // "{5}\r\nhello" at 0, close is 2, the content runs from 5 to 10, and i_ ends at 10. A
      // literal longer than the input is refused.
      if (!n || close + 3 + *n > s_.size()) return std::nullopt;
      i_ = close + 3 + *n;
      return imapValue{imapValue::String, std::string(s_.substr(close + 3, *n)), {}};
    }
    std::string atom = Name();
    // A stray ")" or line end gives an empty name; refusing it keeps callers from looping without
    // progress.
    if (atom.empty()) return std::nullopt;
    // Only an unquoted NIL gets here; "NIL" in quotes was returned above as a string.
    if (base::EqualFold(atom, "NIL")) return imapValue{imapValue::Nil, "", {}};
    return imapValue{imapValue::Atom, std::move(atom), {}};
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// The whole text must be a decimal number that fits: "7" passes, while "", "7x" and " 7" do not.
std::optional<int64_t> number(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The blank-separated words of an IMAP response line.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\r' || s[i] == '\n')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\r' && s[i] != '\n') ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Changes only a to z, whatever the locale, and leaves other bytes alone.
std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Whether s starts with "* " and then word (case aside); the rest after it.
std::optional<std::string_view> untagged(std::string_view s, std::string_view word) {
  if (!s.starts_with("* ")) return std::nullopt;
  s.remove_prefix(2);
  if (s.size() < word.size() || !base::EqualFold(s.substr(0, word.size()), word)) return std::nullopt;
  s.remove_prefix(word.size());
  // The word must end here, so "* SEARCHED" is not taken for SEARCH.
  if (!s.empty() && s[0] != ' ' && s[0] != '\r') return std::nullopt;
  return s;
}

}  // namespace

// Responses are cut at line ends, but a line end inside a literal is content. For "* 1 FETCH
// (BODY[TEXT] {5}\r\nhello)\r\n" the first line end is at 25, so scanned_ jumps to 25 + 2 + 5 =
// 32; the next one, at 33, closes the response of 35 bytes.
base::Result<> imapResponseReader::Feed(std::string_view bytes,
                                        const std::function<base::Result<>(std::string_view)>& on_response) {
  buf_.append(bytes);
  for (;;) {
    size_t eol = buf_.find("\r\n", scanned_);
    if (eol == std::string::npos) return {};
    if (auto n = literalSize(std::string_view(buf_).substr(scanned_, eol - scanned_))) {
      // scanned_ stays at the announcing line, so the next call reads the size again and checks
      // once more whether enough has arrived.
      if (eol + 2 + *n > buf_.size()) return {};  // the literal is still coming
      scanned_ = eol + 2 + *n;
      continue;
    }
    std::string response = buf_.substr(0, eol + 2);
    // Removed before the callback runs, so a response whose callback fails is not handed on again;
    // later ones stay in the buffer.
    buf_.erase(0, eol + 2);
    scanned_ = 0;
    if (auto r = on_response(response); !r) return r;
  }
}

// "* SEARCH" without numbers gives an empty list, meaning no matches, while another response or a
// field that is not a number gives nothing.
std::optional<std::vector<int64_t>> parseSearch(std::string_view response) {
  auto rest = untagged(response, "SEARCH");
  if (!rest) return std::nullopt;
  std::vector<int64_t> out;
  for (const std::string& field : words(*rest)) {
    auto n = number(field);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

std::optional<std::vector<std::string>> parseCapability(std::string_view response) {
  auto rest = untagged(response, "CAPABILITY");
  if (!rest) return std::nullopt;
  std::vector<std::string> out;
  // Upper case lets callers compare names directly, whatever case the server used.
  for (const std::string& field : words(*rest)) out.push_back(asciiUpper(field));
  return out;
}

std::optional<int64_t> parseInternalDate(std::string_view s) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string text = base::TrimSpace(s);
  // dd-Mon-yyyy hh:mm:ss +zzzz, the day possibly a blank and one digit.
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, zone = 0;
  char mon[4] = {}, sign = 0;
  // All eight fields must convert. The sign is read apart from the zone digits because "-0030"
  // read as one number would be -30, and "-0000" would lose its sign.
  if (std::sscanf(text.c_str(), "%d-%3s-%d %d:%d:%d %c%4d", &day, mon, &year, &hour, &minute, &second, &sign, &zone) !=
          8 ||
      (sign != '+' && sign != '-')) {
    return std::nullopt;
  }
  int month = -1;
  for (int m = 0; m < 12; ++m) {
    if (base::EqualFold(mon, kMonths[m])) month = m;
  }
  if (month < 0) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // The zone is hhmm, not a count of minutes: 530 becomes 5 * 3600 + 30 * 60 = 19800 seconds.
  int64_t offset = (zone / 100) * 3600 + (zone % 100) * 60;
  // timegm reads the fields as UTC whatever the process's time zone, and the offset is then taken
  // off. For "17-Jul-1996 02:44:25 -0700" the offset is 25200 and is added, giving 09:44:25 UTC,
  // or 837596665.
  return static_cast<int64_t>(timegm(&tm)) - (sign == '-' ? -offset : offset);
}

// An empty optional means some other response, which a caller can pass over; an error means a
// FETCH response that cannot be read.
base::Result<std::optional<fetchedMail>> parseFetch(std::string_view response) {
  if (!response.starts_with("* ")) return std::optional<fetchedMail>();
  imapParser p(response.substr(2));
  std::string seq = p.Name();
  // Other numbered responses such as "* 3 EXISTS" leave here.
  if (!number(seq) || !p.TakeWord("FETCH")) return std::optional<fetchedMail>();
  auto malformed = [&] { return Fail(base::Errorf("malformed FETCH response %.80q", response)); };
  if (!p.Take('(')) return malformed();
  fetchedMail m;
  while (!p.Take(')')) {
    std::string name = asciiUpper(p.Name());
    if (name.empty()) return malformed();
    // The value is read before the name is looked at, so an item that is not wanted is still
    // consumed and the next name is found in its place.
    auto v = p.Value();
    if (!v) return malformed();
    if (name == "UID" && v->kind == imapValue::Atom) {
      m.UID = number(v->text).value_or(0);
    } else if (name == "FLAGS" && v->kind == imapValue::List) {
      for (const auto& f : v->items) m.Flags.push_back(f.text);
    } else if (name == "INTERNALDATE" && v->kind == imapValue::String) {
      m.InternalDate = parseInternalDate(v->text);
    } else if (name == "BODY[HEADER]" && v->kind != imapValue::List) {
      // NIL sets an empty text here, which is not the same as an item the server never sent.
      m.Header = v->text;
    } else if (name == "BODY[TEXT]" && v->kind != imapValue::List) {
      m.Text = v->text;
    }
  }
  return std::optional<fetchedMail>(std::move(m));
}

// Reads up to the first blank line or the end of the section. One bad line rejects the whole
// header, so a caller never works with half of it.
std::optional<mailHeader> parseMailHeader(std::string_view section) {
  mailHeader h;
  std::string key, value;
  bool open = false;
  auto flush = [&] {
    // A field is stored only when the next one begins or the header ends, because continuation
    // lines may still add to it. The multimap keeps repeated fields.
    if (open) h.emplace(key, base::TrimSpace(value));
    open = false;
  };
  while (!section.empty()) {
    size_t eol = section.find('\n');
    std::string_view line = section.substr(0, eol);
    // A last line without a line end is still read; the section is then empty and the loop stops.
    section = eol == std::string_view::npos ? std::string_view() : section.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;  // the end of the header
    if (line[0] == ' ' || line[0] == '\t') {
      if (!open) return std::nullopt;  // a continuation of nothing
      // A folded field is joined with one blank: "Subject: a" followed by " b" becomes "a b" once
      // trimmed.
      value += " ";
      value += base::TrimSpace(line);
      continue;
    }
    flush();
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    // A name is printable ASCII without blanks, so "Subject : x" is refused.
    if (!std::ranges::all_of(name, [](char c) { return c > ' ' && c <= '~'; })) return std::nullopt;
    // Lower case here matches the lower-casing in headerGet; changing one without the other would
    // make lookups fail.
    key = base::ToLower(name);
    value = std::string(line.substr(colon + 1));
    open = true;
  }
  // The last field has no successor to store it.
  flush();
  return h;
}

// A missing field and an empty one both give "".
std::string headerGet(const mailHeader& h, std::string_view name) {
  auto it = h.find(base::ToLower(name));
  return it == h.end() ? "" : it->second;
}

std::optional<std::string> idFromMessageID(std::string_view message_id) {
  std::string v = base::TrimSpace(message_id);
  if (v.size() < 2 || v.front() != '<' || v.back() != '>') return std::nullopt;
  std::string inner = v.substr(1, v.size() - 2);
  std::string id = inner.substr(0, inner.find('@'));
  if (!isMessageID(id)) return std::nullopt;
  return id;
}

namespace {

// The bare address of a From value: "a@b", "Name <a@b>" or "<a@b>".
std::string fromAddress(std::string_view from) {
  std::string v = base::TrimSpace(from);
  if (v.ends_with('>')) {
    size_t open = v.rfind('<');
    if (open == std::string::npos) return "";
    std::string addr = v.substr(open + 1, v.size() - open - 2);
    std::string name = base::TrimSpace(std::string_view(v).substr(0, open));
    // An unquoted name with one of these characters suggests a list or a second address, as in
    // "x@y <a@b>", and gives no address. In quotes they are plain text, so "Doe, J" in quotes is
    // accepted.
    if (name.find_first_of("<>@,;") != std::string::npos && !(name.starts_with('"') && name.ends_with('"'))) return "";
    return isBareAddress(addr) ? addr : "";
  }
  return isBareAddress(v) ? v : "";
}

}  // namespace

// Returns nothing unless the header was fetched, can be parsed and carries an identifier of the
// right form; other fields may be missing and then stay empty.
std::optional<wire::Message> toStoreMessage(const fetchedMail& m, bool archived) {
  if (!m.Header) return std::nullopt;
  auto h = parseMailHeader(*m.Header);
  if (!h) return std::nullopt;
  auto id = idFromMessageID(headerGet(*h, "Message-ID"));
  if (!id) return std::nullopt;
  wire::Message out;
  out.ID = *id;
  out.Recipient = headerGet(*h, "To");
  out.Sender = headerGet(*h, "X-Zelto-Sender");
  // The sender's own header goes first; the From address is only a fallback.
  if (out.Sender.empty()) out.Sender = fromAddress(headerGet(*h, "From"));
  out.Project = headerGet(*h, "X-Zelto-Project");
  out.Kind = headerGet(*h, "X-Zelto-Kind");
  std::string body;
  std::string_view text = m.Text ? std::string_view(*m.Text) : std::string_view();
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops the CR of each CRLF and keeps a lone CR. Trailing line ends go afterwards, so
    // "a\r\nb\r\n" becomes "a\nb".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    body += text[i];
  }
  while (body.ends_with('\n')) body.pop_back();
  out.Body = std::move(body);
  out.TS = m.InternalDate.value_or(0);
  // The folder a mail was found in is its acknowledged state, so the caller has to say which one
  // it was.
  out.Acked = archived;
  // The flag carries no time of its own, so a seen mail takes its arrival time as ReadAt, and 0
  // stands for unread.
  out.ReadAt = std::ranges::find(m.Flags, "\\Seen") != m.Flags.end() ? out.TS : 0;
  return out;
}

}  // namespace zk::mail
