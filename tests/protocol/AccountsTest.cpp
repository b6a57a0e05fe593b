// Accounts: the file operations in process, and login, newAccount and
// changePassword against the real server with a mail program double on
// PATH that records its arguments and input.
#include <crypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/String.h"
#include "protocol/Accounts.h"
#include "protocol/CommandClient.h"
#include "support/ErrorOf.h"

namespace vel::test {
namespace {

// Drives account handling at three levels: stored password forms alone, an Accounts object working
// on config.accountsFile, and commands sent over a socket to a started server. Entries are lines
// of ID, stored password and address, separated by colons. The in-process fixture writes the file
// anew before each test, while the socket fixture starts a server of its own with a recording mail
// script first on PATH. Tests mostly compare the whole file text, so a moved line, a lost comment
// or a changed address shows up as well as a wrong password field.
std::string encrypted(const char* clear) {
  // The caller owns the String that encrypt returns; its text is copied into the result before the
  // unique_ptr frees it.
  std::unique_ptr<String> text(Accounts::encrypt(clear));
  return text->c_str();
}

// Starts each test with a comment line and one entry. The filler password has eleven characters,
// the length of a DES crypt result once its two salt characters are cut off.
class AccountsFile : public ::testing::Test {
 protected:
  void SetUp() override { writeFile(config.accountsFile, "# kept\nzoe:zzzzzzzzzzz:zoe@x\n"); }
  // The result is ignored, so a test may have deleted the file itself.
  void TearDown() override { unlink(config.accountsFile); }
  Accounts accounts_;
};

// The stored form of the old kind: the DES crypt with the salt "Qz",
// without the salt.
std::string oldForm(const char* clear) { return std::string(crypt(clear, "Qz")).substr(2); }

TEST(AccountsEncryption, TheLibrarysStrongMethodWithASaltOfItsOwnAndEveryCharacterCounting) {
  std::string form = encrypted("secret");
  // Which of the two prefixes appears depends on the crypt library: $y$ is yescrypt, $6$ is
  // SHA-512.
  EXPECT_TRUE(form.rfind("$y$", 0) == 0 || form.rfind("$6$", 0) == 0) << form;
  // A colon inside the stored form would end the password field early and shift the address.
  EXPECT_EQ(form.find(':'), std::string::npos);
  EXPECT_NE(encrypted("secret"), form) << "one salt for all";
  EXPECT_TRUE(Accounts::matches("secret", form.c_str()));
  EXPECT_FALSE(Accounts::matches("secreT", form.c_str()));
  // Twenty characters. The checks below try the first eight alone and then a change in the last
  // one; a method that reads only eight would accept both.
  std::string long20 = "abcdefgh-twenty-char";
  std::string stored = encrypted(long20.c_str());
  EXPECT_TRUE(Accounts::matches(long20.c_str(), stored.c_str()));
  EXPECT_FALSE(Accounts::matches(long20.substr(0, 8).c_str(), stored.c_str()));
  EXPECT_FALSE(Accounts::matches("abcdefgh-twenty-chaX", stored.c_str()));
  // The old form is still understood, with its eight-character limit.
  EXPECT_TRUE(Accounts::matches("password123", oldForm("password123").c_str()));
  // DES crypt reads eight characters, so a difference in the eighth still counts.
  EXPECT_FALSE(Accounts::matches("passworX", oldForm("password123").c_str()));
  // No password produces "*", so nothing may match it, not even an empty one.
  EXPECT_FALSE(Accounts::matches("", "*"));
}

TEST_F(AccountsFile, AddCheckChangeAndRemove) {
  std::string bob = encrypted("bobs password");
  accounts_.add("bob", bob.c_str(), "bob@example.org:25");
  EXPECT_EQ(errorOf([&] { accounts_.add("bob", "other", "x"); }), "ID already in use.");
  EXPECT_EQ(errorOf([&] { accounts_.checkFree("bob"); }), "ID already in use.");
  EXPECT_EQ(errorOf([&] { accounts_.checkFree("carol"); }), "");
  EXPECT_EQ(readFile(config.accountsFile),
            "# kept\nzoe:zzzzzzzzzzz:zoe@x\nbob:" + bob + ":bob@example.org_25\n");
  // The return value is not the verdict on the password, since a wrong one throws. False says the
  // entry already had the new form and was not rewritten; an old entry gives true at its first
  // check.
  EXPECT_EQ(errorOf([&] { EXPECT_FALSE(accounts_.check("bob", "bobs password")); }), "");
  EXPECT_EQ(errorOf([&] { accounts_.check("bob", "wrong"); }), "Invalid password.");
  EXPECT_EQ(errorOf([&] { accounts_.check("Bob", "bobs password"); }), "Unknown user.");
  // The text of a comment line is no ID, even though the line stands in the file.
  EXPECT_EQ(errorOf([&] { accounts_.check("# kept", ""); }), "Unknown user.");

  // A change keeps the address, the position and every other line; the
  // file is the server's alone whatever its mode was.
  chmod(config.accountsFile, 0644);
  // zoe stands before bob, so an implementation that removed the entry and appended it again would
  // fail the comparison below.
  accounts_.change("zoe", "nnnnnnnnnnn");
  EXPECT_EQ(readFile(config.accountsFile),
            "# kept\nzoe:nnnnnnnnnnn:zoe@x\nbob:" + bob + ":bob@example.org_25\n");
  struct stat status;
  ASSERT_EQ(stat(config.accountsFile, &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_FALSE(fileExists(std::string(config.accountsFile) + ".new"));

  accounts_.remove("zoe");
  EXPECT_EQ(readFile(config.accountsFile), "# kept\nbob:" + bob + ":bob@example.org_25\n");
}

TEST_F(AccountsFile, AnOldEntryLogsInOnceAndIsStoredInTheNewForm) {
  writeFile(config.accountsFile, "old:" + oldForm("password123") + ":old@x\n");
  EXPECT_EQ(errorOf([&] { EXPECT_TRUE(accounts_.check("old", "password123")); }), "");
  std::string text = readFile(config.accountsFile);
  // rfind from position 0 is a prefix test. The '$' tells the forms apart, as a DES result
  // contains only letters, digits, '.' and '/'.
  ASSERT_EQ(text.rfind("old:$", 0), 0u) << text;
  // 4 is the length of "old:"; the field runs from there to the next colon.
  std::string stored = text.substr(4, text.find(':', 4) - 4);
  EXPECT_EQ(text, "old:" + stored + ":old@x\n");
  EXPECT_EQ(errorOf([&] { EXPECT_FALSE(accounts_.check("old", "password123")); }), "");
  // This and the next password share their first eight characters with the right one, so the old
  // form would have accepted them. Refusal shows that the new form was made from the whole
  // password.
  EXPECT_EQ(errorOf([&] { accounts_.check("old", "password999"); }), "Invalid password.");
  EXPECT_EQ(errorOf([&] { accounts_.check("old", "password"); }), "Invalid password.");
}

TEST_F(AccountsFile, AnAddLeavesTheFileMode0600) {
  chmod(config.accountsFile, 0666);
  accounts_.add("dora", "x", "d@x");
  struct stat status;
  ASSERT_EQ(stat(config.accountsFile, &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(AccountsFile, CommentsAndLinesWithoutThreeFieldsNameNoAccount) {
  // In order: a commented entry, a line with no address field, and a last line whose address is
  // empty and which has no newline. Each must fail as unknown, before its password is looked at.
  writeFile(config.accountsFile, "#hidden:ppppppppppp:h@x\nshort:ppppppppppp\neve:ppppppppppp:");
  for (const char* id : {"#hidden", "short", "eve"}) {
    EXPECT_EQ(errorOf([&] { accounts_.check(id, "ppppppppppp"); }), "Unknown user.") << id;
  }
}

TEST_F(AccountsFile, IDsThatWouldShareSpoolSessionsAreRefused) {
  accounts_.add("a-b", "pw", "x");
  // With "1" or "2" appended, the two IDs differ only in their 64th character and still clash. In
  // the same way "a_b" and "a/b" clash with "a-b".
  std::string long63(63, 'l');
  accounts_.add((long63 + "1").c_str(), "pw", "x");
  for (const std::string& clash : {std::string("a_b"), std::string("a/b"), long63 + "2"}) {
    EXPECT_EQ(errorOf([&] { accounts_.add(clash.c_str(), "pw", "y"); }), "ID already in use.") << clash;
  }
  // An underscore alone is no reason for refusal; only a clash with an existing ID is.
  accounts_.add("a_c", "pw", "x");
}

TEST_F(AccountsFile, MissingFileIsReported) {
  unlink(config.accountsFile);
  std::string expected = std::string("Cannot open ") + config.accountsFile + ".";
  EXPECT_EQ(errorOf([&] { accounts_.check("bob", "x"); }), expected);
  EXPECT_EQ(errorOf([&] { accounts_.add("bob", "x", "y"); }), expected);
  EXPECT_EQ(errorOf([&] { accounts_.remove("bob"); }), expected);
  // None of the failed calls, add included, may create the file.
  EXPECT_FALSE(fileExists(config.accountsFile));
}

// A server whose PATH starts with a directory holding the mail double.
class MailDouble {
 public:
  MailDouble() {
    std::string script = dir_ / "mail";
    // The script writes its arguments one per line, then its input, and exits with the number in
    // the status file. It finds the directory through MAIL_DOUBLE_DIR, which must therefore reach
    // it through the server's environment.
    writeFile(script,
              "#!/bin/sh\n"
              ": > \"$MAIL_DOUBLE_DIR/args\"\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$MAIL_DOUBLE_DIR/args\"; done\n"
              "cat > \"$MAIL_DOUBLE_DIR/stdin\"\n"
              "exit \"$(cat \"$MAIL_DOUBLE_DIR/status\")\"\n");
    chmod(script.c_str(), 0755);
    setStatus(0);
  }
  // The script reads this file at each run, so a test can change the outcome while the server is
  // running.
  void setStatus(int status) { writeFile(dir_ / "status", std::to_string(status) + "\n"); }
  // Each run empties the file first, so this shows the latest mail only. Before the first run
  // there is no such file.
  std::string args() const { return readFile(dir_ / "args"); }
  std::string input() const { return readFile(dir_ / "stdin"); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// A server laid out as the package lays it out: the accounts file in a
// directory of its own (mode 0700), the configuration directory not
// writable once the server runs (which binds only a server not run as
// root; either way, nothing may be written there).
class NewAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = getenv("PATH");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    std::string saved = path != nullptr ? path : "";
    serverPath_ = mail_.dir().path() + ":" + saved;
    setenv("PATH", serverPath_.c_str(), 1);
    setenv("MAIL_DOUBLE_DIR", mail_.dir().path().c_str(), 1);
    chmod(lib_.path().c_str(), 0700);
    writeFile(accountsPath(), "");
    server_ = std::make_unique<ProtocolServer>("logLevel = 5\naccountsDir = " + lib_.path() + "/\n");
    // The server has taken over the changed PATH by now. Restoring it keeps the double out of the
    // test process and stops later fixtures from stacking directories onto it.
    setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(server_->ready()) << server_->log();
    chmod((server_->dir() / "etc").c_str(), 0555);
  }
  void TearDown() override {
    // Without write permission on the directory, the files in it could not be deleted by an
    // ordinary user.
    if (server_) chmod((server_->dir() / "etc").c_str(), 0755);
  }
  std::string accountsPath() const { return lib_ / "accounts"; }
  std::string accountsText() const { return readFile(accountsPath()); }
  // The log without the paths it names (PATH, the build and source
  // trees): those lie wherever the checkout is and may hold any word.
  std::string logWithoutPaths() const {
    std::string log = server_->log();
    // The whole PATH goes first: if a shorter path inside it were cut out before, the full text
    // would no longer be found.
    for (const std::string& path : {serverPath_, std::string(VEL_BUILD_DIR), std::string(VEL_SOURCE_DIR)}) {
      // An empty path would be found at every position and erase nothing, so the loop would never
      // end without the check.
      for (size_t at = log.find(path); !path.empty() && at != std::string::npos; at = log.find(path, at)) {
        log.erase(at, path.size());
      }
    }
    return log;
  }
  // The stored form of `id`'s password, "" when there is no such line.
  std::string storedPassword(const std::string& id) const {
    std::string text = accountsText();
    // The ID must begin a line, at the start of the text or after a newline; otherwise "bob" would
    // also be found in "xbob:".
    size_t at = text.rfind(id + ":", 0) == 0 ? 0 : text.find("\n" + id + ":");
    if (at == std::string::npos) return "";
    // Example: in "bob:H:a" the first colon is at 3, so the field starts at 4 and ends before the
    // colon at 5, giving "H". After a newline match, at + 1 steps over the newline.
    size_t start = text.find(':', at + 1) + 1;
    return text.substr(start, text.find(':', start) - start);
  }

  std::string serverPath_;
  MailDouble mail_;
  TempDir lib_;
  // Declared last and so destroyed first, while the mail and accounts directories still exist.
  std::unique_ptr<ProtocolServer> server_;
};

// The password word of "User: bob, Password: <password>\n".
std::string mailedPassword(const std::string& mail) {
  const std::string head = "User: bob, Password: ";
  // Any other shape gives "", which then fails the caller's length check. Example: the head has 21
  // characters, so a mail of 25 leaves 25 - 21 - 1 = 3 for the password.
  if (mail.rfind(head, 0) != 0 || mail.empty() || mail.back() != '\n') return "";
  return mail.substr(head.size(), mail.size() - head.size() - 1);
}

TEST_F(NewAccount, MailsAPasswordThatLogsIn) {
  CommandClient client(server_->port());
  ASSERT_EQ(client.open().back(), "OK connected");
  EXPECT_EQ(client.command("newAccount bob bob@example.org"), Lines{"OK added"});
  // Three lines mean three arguments: the subject, though it holds a space, arrives as one.
  EXPECT_EQ(mail_.args(), "-s\nPellinor Account\nbob@example.org\n");
  std::string password = mailedPassword(mail_.input());
  ASSERT_GE(password.size(), 12u) << mail_.input();
  // Letters and digits, none that reads as another.
  EXPECT_EQ(password.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789"),
            std::string::npos)
      << password;
  std::string stored = storedPassword("bob");
  EXPECT_EQ(accountsText(), "bob:" + stored + ":bob@example.org\n");
  EXPECT_TRUE(Accounts::matches(password.c_str(), stored.c_str())) << stored;
  struct stat status;
  ASSERT_EQ(stat(accountsPath().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(client.command("newAccount bob other@example.org"), Lines{"ERR ID already in use."});

  EXPECT_EQ(client.command("changePassword fresh"), Lines{"ERR Not logged in."});
  EXPECT_EQ(client.command("setProtocol 3"), Lines{"OK "});
  EXPECT_EQ(client.command("login bob " + password), Lines{"OK LOGIN completed"});
  EXPECT_EQ(client.command("changePassword fresh"), Lines{"OK "});
  std::string changed = storedPassword("bob");
  EXPECT_EQ(accountsText(), "bob:" + changed + ":bob@example.org\n");
  EXPECT_TRUE(Accounts::matches("fresh", changed.c_str())) << changed;
  ASSERT_EQ(stat(accountsPath().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // The configuration directory is left as it was.
  EXPECT_EQ(readFile(server_->dir() / "etc/accounts"), "");
  EXPECT_FALSE(fileExists(server_->dir() / "etc/accounts.new"));
  // Stored forms count as secrets too, not only the clear passwords.
  for (const std::string& secret : {password, std::string("fresh"), stored, changed}) {
    EXPECT_EQ(logWithoutPaths().find(secret), std::string::npos) << secret;
  }
  // Proves that the command was logged, with its argument masked; without this, a log that
  // recorded no commands would pass the loop above.
  EXPECT_NE(logWithoutPaths().find("command: <changePassword ********>"), std::string::npos);

  // A second connection has no state from the first, so this login depends on what was saved.
  CommandClient again(server_->port());
  ASSERT_EQ(again.open().back(), "OK connected");
  EXPECT_EQ(again.command("setProtocol 3"), Lines{"OK "});
  EXPECT_EQ(again.command("login bob fresh"), Lines{"OK LOGIN completed"});
}

TEST_F(NewAccount, AFailedMailLeavesNoAccount) {
  // The reply never carries the password, so an account whose mail failed would be one nobody
  // could log in to.
  mail_.setStatus(1);
  CommandClient client(server_->port());
  ASSERT_EQ(client.open().back(), "OK connected");
  EXPECT_EQ(client.command("newAccount carol carol@example.org"),
            Lines{"ERR Sending an eMail to carol@example.org failed."});
  EXPECT_EQ(accountsText(), "");
  EXPECT_EQ(mail_.args(), "-s\nPellinor Account\ncarol@example.org\n");
  // The name is still free.
  mail_.setStatus(0);
  EXPECT_EQ(client.command("newAccount carol carol@example.org"), Lines{"OK added"});
  EXPECT_NE(storedPassword("carol"), "");
}

// Logins over the socket: the whole password counts, an entry of the old
// form is stored anew at its first login, nothing secret is logged, and
// each failure makes the peer's next attempt wait longer.
TEST_F(NewAccount, PasswordsAtLogin) {
  const std::string long20 = "Tw3nty-characters-pw";
  ASSERT_EQ(long20.size(), 20u);
  std::string stored = encrypted(long20.c_str());
  std::string old = oldForm("password123");
  // Written while the server runs, so the logins below also show that it reads entries added after
  // its start.
  writeFile(accountsPath(), "long:" + stored + ":l@x\nold:" + old + ":o@x\n");
  CommandClient client(server_->port());
  ASSERT_EQ(client.open().back(), "OK connected");
  ASSERT_EQ(client.command("setProtocol 3"), Lines{"OK "});
  EXPECT_EQ(client.command("login long " + long20), Lines{"OK LOGIN completed"});
  EXPECT_EQ(client.command("login old password123"), Lines{"OK LOGIN completed"});
  std::string renewed = storedPassword("old");
  EXPECT_EQ(renewed[0], '$') << accountsText();
  EXPECT_TRUE(Accounts::matches("password123", renewed.c_str()));
  EXPECT_EQ(accountsText(), "long:" + stored + ":l@x\nold:" + renewed + ":o@x\n");
  struct stat status;
  ASSERT_EQ(stat(accountsPath().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Wrong passwords: an eight-character prefix, the old form's look-alike.
  // Each failure makes the next attempt wait: 1 s, then 2 s.
  using Clock = std::chrono::steady_clock;
  // Each row's wait comes from the failures before it. The first has none; the second waits about
  // 1 s for the first failure; the third waits about 2 s although its password is right. Bounds
  // lie 100 ms below the nominal wait, and 0 sets no lower bound.
  const struct {
    std::string line;
    std::string reply;
    int waitAtLeastMs;
  } rows[] = {
      {"login long " + long20.substr(0, 8), "ERR Invalid password.", 0},
      {"login old password999", "ERR Invalid password.", 900},
      {"login long " + long20, "OK LOGIN completed", 1900},
      {"login old password123", "OK LOGIN completed", 0},
  };
  for (const auto& row : rows) {
    Clock::time_point before = Clock::now();
    EXPECT_EQ(client.command(row.line), Lines{row.reply}) << row.line;
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count();
    EXPECT_GE(ms, row.waitAtLeastMs) << row.line;
  }
  std::string log = logWithoutPaths();
  for (const std::string& secret : {long20, long20.substr(0, 8), std::string("password123"),
                                    std::string("password999"), stored, old, renewed}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(log.find("command: <login long ********>"), std::string::npos);
  // Extra words of a login line may be the rest of a password.
  EXPECT_EQ(client.command("login long two words"), Lines{"ERR error in command"});
  EXPECT_EQ(logWithoutPaths().find("two words"), std::string::npos);
  // Each word after the ID is masked separately, so the log still shows how many there were.
  EXPECT_NE(logWithoutPaths().find("command: <login long ******** ********>"), std::string::npos);
}

TEST_F(NewAccount, NamesAndAddressesThatAreRefused) {
  CommandClient client(server_->port());
  ASSERT_EQ(client.open().back(), "OK connected");
  ASSERT_EQ(client.command("setProtocol 4"), Lines{"OK "});
  // %0A is a newline, %20 a space and %23 a '#'. In the accounts file a newline would begin
  // another entry and a leading '#' would turn the entry into a comment. An address starting with
  // '-' could be read as an option by the mail program.
  const struct {
    const char* line;
    const char* reply;
  } rows[] = {
      {"newAccount log a@b", "ERR reserved user name"},
      {"newAccount sessions a@b", "ERR reserved user name"},
      {"newAccount bin a@b", "ERR reserved user name"},
      {"newAccount a.log.x a@b", "ERR reserved user name"},
      {"newAccount x.vlog a@b", "ERR reserved user name"},
      {"newAccount a-b a@b", "ERR invalid user name"},
      {"newAccount a..b a@b", "ERR invalid user name"},
      {"newAccount a/b a@b", "ERR invalid user name"},
      {"newAccount a:b a@b", "ERR invalid user name"},
      {"newAccount x%0Aroot a@b", "ERR invalid user name"},
      {"newAccount x%20y a@b", "ERR invalid user name"},
      {"newAccount #x a@b", "ERR invalid user name"},
      {"newAccount %23x a@b", "ERR invalid user name"},
      {"newAccount dave -fevil@b", "ERR invalid eMail address"},
      {"newAccount dave a%0A@b", "ERR invalid eMail address"},
      {"newAccount onlyone", "ERR error in command"},
  };
  for (const auto& row : rows) EXPECT_EQ(client.command(row.line), Lines{row.reply}) << row.line;
  EXPECT_EQ(accountsText(), "");
  // The script creates this file whenever it runs, so its absence means that no mail was started.
  EXPECT_FALSE(fileExists(mail_.dir() / "args")) << "no mail for refused names";

  // Shell characters in an address reach the program as one argument.
  std::string marker = mail_.dir() / "pwned";
  // %20 and %60 decode to a space and a backquote. If a shell read the address, one of the touch
  // commands would create the marker. "Log" is accepted although "log" is reserved, so case
  // matters there.
  EXPECT_EQ(client.command("newAccount Log x;touch%20" + marker + "%60touch%20" + marker + "%60"),
            Lines{"OK added"});
  EXPECT_EQ(mail_.args(),
            "-s\nPellinor Account\nx;touch " + marker + "`touch " + marker + "`\n");
  EXPECT_FALSE(fileExists(marker));
}

TEST_F(NewAccount, ALoginWithAColonActsAsTheAccountsOwnID) {
  writeFile(accountsPath(), "_x:" + encrypted("pw") + ":x@example.org\n");
  CommandClient client(server_->port());
  ASSERT_EQ(client.open().back(), "OK connected");
  ASSERT_EQ(client.command("setProtocol 3"), Lines{"OK "});
  EXPECT_EQ(client.command("login :x pw"), Lines{"OK LOGIN completed"});
  EXPECT_EQ(client.command("newSession s"), Lines{"OK "});
  // The session directory takes the stored ID, "_x", rather than the ":x" that was typed, so both
  // spellings lead to the same sessions.
  EXPECT_TRUE(fileExists(server_->dir() / "spool/_x-s/Velserver.info"));
  EXPECT_FALSE(fileExists(server_->dir() / "spool/:x-s"));
}

}  // namespace
}  // namespace vel::test
