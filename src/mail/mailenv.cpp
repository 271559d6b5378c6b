/*
 * Finds mail.env, checks that only its owner has access, and turns its KEY=value lines into a mail
 * account or a refusal. The public loader locates the directory and hands the path to the file
 * loader, which opens the file, checks its mode, reads the lines into a map and then validates
 * that map, stopping at the first failure. Refusals name the path, line number or known key
 * concerned, but not a value from the file. Nothing is kept between calls. The address check is
 * also usable on its own.
 */
#include "mail/mailenv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/url.h"
#include "mail/configdir_internal.h"
#include "mail/mailenv_internal.h"

namespace zk::mail {

using base::Errorf;
using base::Fail;

ZK_FIXED_ERROR(errMailEnvRefused, "mail.env refused")

namespace {

// The longest line the reader takes, its CR included.
constexpr size_t kMaxLine = 64 * 1024 - 1;

// Characters outside ASCII are accepted, so "jörg" passes, and the early return leaves only values
// below 0x80 for the cast to char. The dot is absent because isDotAtom has its own rules for it.
bool isAtext(char32_t r) {
  if (r >= 0x80) return true;
  if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(r)) != std::string_view::npos;
}

// The gap from 91 to 93 leaves out "[", "\" and "]", so a literal cannot contain further brackets.
bool isDtext(char32_t r) { return (r >= 33 && r <= 90) || (r >= 94 && r <= 126) || r >= 0x80; }

// Dots may only stand between other characters: "a.b" passes, while ".a", "a." and "a..b" do not.
bool isDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  while (!s.empty()) {
    auto d = base::DecodeRune(s);
    // A malformed byte decodes to 0xFFFD with size 1. The size matters, as a genuine U+FFFD takes
    // three bytes in UTF-8 and is accepted.
    if (d.Rune == 0xFFFD && d.Size == 1) return false;
    if (d.Rune != '.' && !isAtext(d.Rune)) return false;
    s.remove_prefix(d.Size);
  }
  return true;
}

// "[dtext]" naming an IP address.
bool isDomainLiteral(std::string_view s) {
  // At least two characters, so that a lone bracket is not taken for both ends.
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  // inet_pton needs a NUL-terminated string, hence the copy. The loop below also refuses a NUL
  // byte inside, which would otherwise cut the text short for inet_pton.
  std::string inner(s.substr(1, s.size() - 2));
  for (std::string_view rest = inner; !rest.empty();) {
    auto d = base::DecodeRune(rest);
    if ((d.Rune == 0xFFFD && d.Size == 1) || !isDtext(d.Rune)) return false;
    rest.remove_prefix(d.Size);
  }
  // Sixteen bytes hold an IPv6 address, the larger of the two forms.
  unsigned char buf[16];
  return inet_pton(AF_INET, inner.c_str(), buf) == 1 || inet_pton(AF_INET6, inner.c_str(), buf) == 1;
}

// Both halves must be non-empty, so "[]:993" is refused for its host. Whether the port is a number
// is not checked here.
bool isHostPort(std::string_view s) {
  auto hp = base::SplitHostPort(s);
  return hp && !hp->Host.empty() && !hp->Port.empty();
}

}  // namespace

std::string MailConfig::Domain() const {
  size_t at = Address.find('@');
  return at == std::string::npos ? "" : Address.substr(at + 1);
}

bool isBareAddress(std::string_view s) {
  size_t at = s.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view domain = s.substr(at + 1);
  return isDotAtom(s.substr(0, at)) && (isDotAtom(domain) || isDomainLiteral(domain));
}

namespace {

// The file holds a password, so only its owner may read it.
base::Error checkMailFileMode(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Errorf("%w: %s: %v", errMailEnvRefused(), path, base::MakePathError("stat", path, errno));
  }
  const unsigned perm = st.st_mode & 0777;
  // Compared for equality, so stricter modes such as 0400 are refused as well as wider ones.
  if (perm != 0600) {
    return Errorf("%w: %s has mode %04o; it holds a password and must be 0600", errMailEnvRefused(), path, perm);
  }
  return {};
}

// Its KEY=value lines, each key known and set once; blank and # lines are
// skipped, and a line over kMaxLine refuses the file.
base::Result<std::map<std::string, std::string, std::less<>>> readMailValues(int fd, const std::string& path) {
  // The transparent std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> values;
  std::string pending;  // the part of a line read so far
  int line_no = 0;
  base::Error read_err;
  // Returns a refusal for the line, or nothing.
  auto take_line = [&](std::string_view raw) -> base::Error {
    // Counted before anything is skipped, so the number in an error matches the line in an editor.
    ++line_no;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') return {};
    // Only the first "=" separates, and a "#" after it is ordinary text: "MAIL_PASS= a=b=c # x"
    // gives the value "a=b=c # x".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return Errorf("%w: %s:%d: expected KEY=value", errMailEnvRefused(), path, line_no);
    const std::string key = base::TrimSpace(std::string_view(line).substr(0, eq));
    if (std::find(mailEnvKeys.begin(), mailEnvKeys.end(), key) == mailEnvKeys.end()) {
      // The unknown key is not quoted, because a mistyped line could have part of the password
      // there.
      return Errorf("%w: %s:%d: unknown key (accepted: MAIL_ADDRESS, MAIL_USER, MAIL_PASS, MAIL_SMTP, MAIL_IMAP)",
                    errMailEnvRefused(), path, line_no);
    }
    // Presence counts, not content: a second MAIL_USER is refused even if the first was empty.
    if (values.contains(key)) {
      return Errorf("%w: %s:%d: key %s is set twice", errMailEnvRefused(), path, line_no, key);
    }
    values[key] = base::TrimSpace(std::string_view(line).substr(eq + 1));
    return {};
  };
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      read_err = base::MakePathError("read", path, errno);
      break;
    }
    if (n == 0) {
      // The last line may lack its newline. When the file ends with one, pending is empty and no
      // extra line is counted.
      if (!pending.empty()) {
        if (base::Error e = take_line(pending)) return Fail(e);
      }
      break;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    bool too_long = false;
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      pending.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      // The length includes a CR but not the newline, and is tested before take_line, so an
      // overlong line is never parsed.
      if (pending.size() > kMaxLine) {
        too_long = true;
        break;
      }
      if (base::Error e = take_line(pending)) return Fail(e);
      pending.clear();
    }
    if (!too_long) {
      // Keeps the unfinished rest for the next read. Checking its length already here stops a file
      // without newlines from growing pending without limit.
      pending.append(chunk);
      too_long = pending.size() > kMaxLine;
    }
    if (too_long) {
      read_err = base::NewError("bufio.Scanner: token too long");
      break;
    }
  }
  if (read_err) return Fail(Errorf("%w: %s: %v", errMailEnvRefused(), path, read_err));
  return values;
}

// The configuration the values give: the required keys set, a bare
// address, host:port servers; the user defaults to the address.
base::Result<MailConfig> mailConfigOf(std::map<std::string, std::string, std::less<>> values, const std::string& path) {
  // MAIL_USER is missing from this list because it has a default.
  for (std::string_view key : {"MAIL_ADDRESS", "MAIL_PASS", "MAIL_SMTP", "MAIL_IMAP"}) {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty()) {
      return Fail(Errorf("%w: %s: required key %s is missing or empty", errMailEnvRefused(), path, key));
    }
  }
  // Indexing with [] inserts an empty string for an absent MAIL_USER, which the default further
  // down then replaces.
  MailConfig cfg{.Address = values["MAIL_ADDRESS"],
                 .User = values["MAIL_USER"],
                 .Password = values["MAIL_PASS"],
                 .SMTPAddr = values["MAIL_SMTP"],
                 .IMAPAddr = values["MAIL_IMAP"]};
  if (!isBareAddress(cfg.Address) || cfg.Domain().empty()) {
    return Fail(Errorf("%w: %s: key MAIL_ADDRESS is not a bare address (user@domain)", errMailEnvRefused(), path));
  }
  for (auto [key, value] : {std::pair<std::string_view, const std::string&>{"MAIL_SMTP", cfg.SMTPAddr},
                            std::pair<std::string_view, const std::string&>{"MAIL_IMAP", cfg.IMAPAddr}}) {
    if (!isHostPort(value)) {
      return Fail(Errorf("%w: %s: key %s must be host:port", errMailEnvRefused(), path, key));
    }
  }
  if (cfg.User.empty()) cfg.User = cfg.Address;
  return cfg;
}

}  // namespace

base::Result<MailConfig> loadMailConfigFile(const std::string& path) {
  // The mode is read from the opened file, so the file checked is the file
  // read even when the path is swapped in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since building the error below may itself change errno.
    const int err = errno;
    // A missing file also wraps ErrNotExist, so callers can tell it from other refusals; other
    // open failures wrap only the refusal.
    if (err == ENOENT) {
      return Fail(Errorf(
          "%w: %s does not exist — no mail credentials are configured here, and falling back to another source is "
          "refused: %w",
          errMailEnvRefused(), path, base::ErrNotExist()));
    }
    return Fail(Errorf("%w: %s: %v", errMailEnvRefused(), path, base::MakePathError("open", path, err)));
  }
  // Closes the descriptor on every return from here on, refusals included.
  const base::ScopeGuard closer([fd] { ::close(fd); });
  // Comes before the first read, so a file with the wrong mode is refused without its contents
  // being looked at.
  if (base::Error refused = checkMailFileMode(fd, path)) return Fail(refused);

  auto values = readMailValues(fd, path);
  if (!values) return Fail(values.error());

  return mailConfigOf(std::move(*values), path);
}

base::Result<MailConfig> LoadMailConfig() {
  auto dir = ConfigDir();
  if (!dir) return Fail(Errorf("%w: cannot locate %s: %v", errMailEnvRefused(), "mail.env", dir.error()));
  return loadMailConfigFile(base::JoinPath({*dir, "mail.env"}));
}

}  // namespace zk::mail
