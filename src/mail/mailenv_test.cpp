/*
 * Checks the mail.env loader against real files and the bare address test against a table. The
 * fixture writes a file with a chosen mode and returns its path, which goes to the file loader;
 * two tests use the public loader instead, to cover finding the directory. Accepted files are
 * compared field by field, and the table of refusals by full message, with a further search for
 * fragments of the values. The remaining tests cover the longest line, a missing file or
 * directory, and symbolic links.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "mail/env_test.h"
#include "mail/mailenv_internal.h"

namespace zk::mail {
namespace {

namespace fs = std::filesystem;

// Equals 0600, the one mode the loader accepts.
constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;
// Contains "=" and "#" so that a parser splitting at a later "=" or cutting off a comment would
// alter it. The part "Hunter2" is what the refusal test searches messages for.
const std::string kPassword = "pw-Hunter2=#x";

std::string valid(const std::string& extra = "") {
  return "MAIL_ADDRESS=ops@example.net\nMAIL_PASS=" + kPassword +
         "\nMAIL_SMTP=smtp.example.net:587\nMAIL_IMAP=imap.example.net:993\n" + extra;
}

class MailEnvTest : public testing::EnvTest {
 protected:
  // Uses the same path for every call, so a later file takes the place of an earlier one within a
  // test.
  std::string Env(const std::string& content, fs::perms mode = kOwnerOnly) {
    return Write("cfg/mail.env", content, mode);
  }
};

TEST_F(MailEnvTest, Accepted) {
  struct Case {
    std::string name, content;
    MailConfig want;
    // clang-format off
  } cases[] = {
      {"plain", valid(),
       {"ops@example.net", "ops@example.net", kPassword, "smtp.example.net:587", "imap.example.net:993"}},
      {"blanks, comments, CRLF, inner spaces and = kept",
       "\r\n  # a comment\r\n\t MAIL_ADDRESS =  ops@example.net \r\nMAIL_USER = the ops user\r\n"
       "MAIL_PASS= a=b=c # not a comment\r\n    #MAIL_PASS=nope\nMAIL_SMTP=[::1]:25\nMAIL_IMAP=127.0.0.1:143",
       {"ops@example.net", "the ops user", "a=b=c # not a comment", "[::1]:25", "127.0.0.1:143"}},
      {"empty user is the address", valid("MAIL_USER=\n"),
       {"ops@example.net", "ops@example.net", kPassword, "smtp.example.net:587", "imap.example.net:993"}},
      {"domain literal",
       "MAIL_ADDRESS=o.p+s@[10.0.0.1]\nMAIL_PASS=x\nMAIL_SMTP=h:1\nMAIL_IMAP=h:2",
       {"o.p+s@[10.0.0.1]", "o.p+s@[10.0.0.1]", "x", "h:1", "h:2"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = loadMailConfigFile(Env(c.content));
    // Ends the test on a refusal, as the lines below read through got.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Address, c.want.Address) << c.name;
    EXPECT_EQ(got->User, c.want.User) << c.name;
    EXPECT_EQ(got->Password, c.want.Password) << c.name;
    EXPECT_EQ(got->SMTPAddr, c.want.SMTPAddr) << c.name;
    EXPECT_EQ(got->IMAPAddr, c.want.IMAPAddr) << c.name;
  }
  // Domain() is derived from Address and not stored, so it is checked apart from the table's
  // fields.
  EXPECT_EQ(loadMailConfigFile(Env(valid()))->Domain(), "example.net");
}

// Covers the refusals in the order the loader can meet them: the mode, single lines, required
// keys, then the form of the values. The last two rows return to the reader: 65536 characters
// exceed the line limit, while the 60000 in the other row stay under it, so that one is refused as
// a duplicate, although it has no final newline.
TEST_F(MailEnvTest, RefusedWithoutShowingAnyValue) {
  struct Case {
    std::string content;
    std::string text;  // after "mail.env refused: <path>"
    // Defaults to the accepted mode, so only the rows about permissions need to name one.
    fs::perms mode = kOwnerOnly;
    // clang-format off
  } cases[] = {
      {valid(), " has mode 0644; it holds a password and must be 0600",
       kOwnerOnly | fs::perms::group_read | fs::perms::others_read},
      {valid(), " has mode 0640; it holds a password and must be 0600", kOwnerOnly | fs::perms::group_read},
      {valid(), " has mode 0400; it holds a password and must be 0600", fs::perms::owner_read},
      {valid(), " has mode 0700; it holds a password and must be 0600", fs::perms::owner_all},
      {"# x\n\nHunter2 example.net\n", ":3: expected KEY=value"},
      {"export MAIL_ADDRESS=ops@example.net\n",
       ":1: unknown key (accepted: MAIL_ADDRESS, MAIL_USER, MAIL_PASS, MAIL_SMTP, MAIL_IMAP)"},
      {"mail_pass=" + kPassword + "\n",
       ":1: unknown key (accepted: MAIL_ADDRESS, MAIL_USER, MAIL_PASS, MAIL_SMTP, MAIL_IMAP)"},
      {"MAIL_USER=\n#\nMAIL_USER=" + kPassword + "\n", ":3: key MAIL_USER is set twice"},
      {"MAIL_PASS=" + kPassword + "\nMAIL_SMTP=h:1\nMAIL_IMAP=h:2\n", ": required key MAIL_ADDRESS is missing or empty"},
      {"MAIL_ADDRESS=ops@example.net\nMAIL_PASS=\nMAIL_SMTP=h:1\nMAIL_IMAP=h:2\n",
       ": required key MAIL_PASS is missing or empty"},
      {"MAIL_ADDRESS=ops@example.net\nMAIL_PASS=" + kPassword + "\nMAIL_SMTP=h:1\n",
       ": required key MAIL_IMAP is missing or empty"},
      {"MAIL_ADDRESS=Ops <ops@example.net>\nMAIL_PASS=" + kPassword + "\nMAIL_SMTP=h:1\nMAIL_IMAP=h:2\n",
       ": key MAIL_ADDRESS is not a bare address (user@domain)"},
      {"MAIL_ADDRESS=ops@\nMAIL_PASS=" + kPassword + "\nMAIL_SMTP=h:1\nMAIL_IMAP=h:2\n",
       ": key MAIL_ADDRESS is not a bare address (user@domain)"},
      {"MAIL_ADDRESS=ops@example.net\nMAIL_PASS=" + kPassword + "\nMAIL_SMTP=smtp.example.net\nMAIL_IMAP=h:2\n",
       ": key MAIL_SMTP must be host:port"},
      {"MAIL_ADDRESS=ops@example.net\nMAIL_PASS=" + kPassword + "\nMAIL_SMTP=h:1\nMAIL_IMAP=::1:993\n",
       ": key MAIL_IMAP must be host:port"},
      {"MAIL_ADDRESS=ops@example.net\nMAIL_PASS=" + kPassword + "\nMAIL_SMTP=h:1\nMAIL_IMAP=[]:993\n",
       ": key MAIL_IMAP must be host:port"},
      // Lines before the overlong one are read first.
      {"MAIL_PASS=" + kPassword + "\n" + std::string(64 * 1024, 'x') + "\n", ": bufio.Scanner: token too long"},
      {"MAIL_PASS=" + kPassword + "\nMAIL_PASS=" + std::string(60000, 'x'), ":2: key MAIL_PASS is set twice"},
  };
  // clang-format on
  for (const auto& c : cases) {
    const std::string path = Env(c.content, c.mode);
    auto got = loadMailConfigFile(path);
    ASSERT_FALSE(got.has_value()) << c.text;
    // Callers recognise a refusal by this sentinel and not by its text.
    EXPECT_TRUE(base::Is(got.error(), errMailEnvRefused()));
    const std::string msg = got.error().Message();
    EXPECT_EQ(msg, "mail.env refused: " + path + c.text);
    // The two fragments stand for the password and for the address and server names in the rows
    // above. The path is part of the message too, so it must not contain either of them.
    EXPECT_EQ(msg.find("Hunter2"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("example.net"), std::string::npos) << msg;
  }
}

TEST_F(MailEnvTest, LineLengthLimit) {
  // 65535 bytes, CR included, is the longest line taken.
  const std::string longest = "MAIL_USER=" + std::string(64 * 1024 - 1 - 11, 'u') + "\r\n";
  auto got = loadMailConfigFile(Env(valid(longest)));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->User.size(), 64 * 1024 - 1 - 11u);
  // The prefix has no newline, so it joins the long line and makes it 11 bytes longer, 65546 in
  // all. It is therefore one overlong line and not a key set twice.
  got = loadMailConfigFile(Env(valid("MAIL_USER=u" + longest)));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("token too long"), std::string::npos);
}

TEST_F(MailEnvTest, MissingFileIsBothRefusedAndNotExist) {
  // Points the public loader at the directory Env writes to, where no mail.env exists yet.
  setenv("ZELTO_CONFIG_DIR", (home_ + "/cfg").c_str(), 1);
  auto got = LoadMailConfig();
  ASSERT_FALSE(got.has_value());
  // One error must answer to both sentinels: the general refusal and the missing file.
  EXPECT_TRUE(base::Is(got.error(), errMailEnvRefused()));
  EXPECT_TRUE(base::Is(got.error(), base::ErrNotExist()));
  EXPECT_EQ(got.error().Message(), "mail.env refused: " + home_ +
                                       "/cfg/mail.env does not exist — no mail credentials are configured here, and "
                                       "falling back to another source is refused: file does not exist");

  // The same call succeeds once the file is there, which shows that the earlier failure was not
  // remembered.
  Env(valid());
  got = LoadMailConfig();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Address, "ops@example.net");
}

TEST_F(MailEnvTest, NoDirectoryToLookIn) {
  // With HOME empty and no ZELTO_CONFIG_DIR there is no directory to try, so the message can name
  // only mail.env and not a full path.
  setenv("HOME", "", 1);
  auto got = LoadMailConfig();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), errMailEnvRefused()));
  EXPECT_EQ(got.error().Message(),
            "mail.env refused: cannot locate mail.env: cannot determine a config directory (no ZELTO_CONFIG_DIR and "
            "no home dir)");
}

// The mode is the opened file's: a link's own mode (0777) plays no part.
TEST_F(MailEnvTest, ModeIsTheOpenedFiles) {
  // Read permission for others adds 04 to 0600, hence the 0604 expected below.
  const std::string open_file = Write("real/open.env", valid(), kOwnerOnly | fs::perms::others_read);
  const std::string private_file = Write("real/private.env", valid(), kOwnerOnly);
  const std::string link = home_ + "/mail.env";

  // The refusal names the link, the path that was passed in, but reports the mode of the file
  // behind it.
  fs::create_symlink(open_file, link);
  auto got = loadMailConfigFile(link);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "mail.env refused: " + link + " has mode 0604; it holds a password and must be 0600");

  // create_symlink fails if the name already exists, so the old link has to go first.
  fs::remove(link);
  fs::create_symlink(private_file, link);
  got = loadMailConfigFile(link);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
}

// Beyond plain addresses, the accepted rows show that a domain needs no dot, that letters outside
// ASCII pass, and that a bracketed domain must hold a real IPv4 or IPv6 address. The refused rows
// cover display names, angle brackets, comments, quoting, an empty side of the "@", misplaced
// dots, spaces, a second "@" and a byte that is not valid UTF-8.
TEST(BareAddressTest, Table) {
  struct Case {
    std::string in;
    bool bare;
    // clang-format off
  } cases[] = {
      {"ops@example.net", true},
      {"a.b-c+d@sub.example.net", true},
      {"ops@localhost", true},
      {"jörg@exämple.de", true},
      {"ops@[127.0.0.1]", true},
      {"ops@[::1]", true},
      {"ops@[not-an-ip]", false},
      {"Ops <ops@example.net>", false},
      {"<ops@example.net>", false},
      {"ops@example.net (ops)", false},
      {"\"ops\"@example.net", false},
      {"ops", false},
      {"ops@", false},
      {"@example.net", false},
      {".ops@example.net", false},
      {"o..ps@example.net", false},
      {"ops@example..net", false},
      {"ops@example.net.", false},
      {"o ps@example.net", false},
      {"ops@exa@mple.net", false},
      {"a@b, c@d", false},
      {"ops@\xff.net", false},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(isBareAddress(c.in), c.bare) << c.in;
}

}  // namespace
}  // namespace zk::mail
