// Accounts: the file operations in process, and login, newAccount and
// changePassword against the real server with a mail program double on
// PATH that records its arguments and input.
#include <crypt.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The unique_ptr frees the String on return, after its text has been copied into the result.
std::string encrypted(const char* clear) {
  std::unique_ptr<String> text(Accounts::encrypt(clear));
  return text->c_str();
}

// Calls Accounts directly on the configured file. Each test starts with a comment and one account,
// so it can show that neighbouring lines survive. The unlink in TearDown does no harm when a test
// has already removed the file.
class AccountsFile : public ::testing::Test {
 protected:
  void SetUp() override { writeFile(config.accountsFile, "# kept\nzoe:zzzzzzzzzzz:zoe@x\n"); }
  void TearDown() override { unlink(config.accountsFile); }
  Accounts accounts_;
};

TEST(AccountsEncryption, IsTheDesCryptWithSaltQzWithoutTheSalt) {
  std::string form = encrypted("secret");
  // Traditional DES crypt gives 13 characters, two of salt and 11 of hash. Without the salt 11
  // remain, and putting "Qz" in front must give crypt's own result.
  ASSERT_EQ(form.size(), 11u);
  EXPECT_EQ("Qz" + form, crypt("secret", "Qz"));
  // This alphabet has no colon, so the form fits into a colon-separated line of the accounts file.
  EXPECT_EQ(form.find_first_not_of("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
            std::string::npos);
  // Only the first eight characters count.
  EXPECT_EQ(encrypted("abcdefgh"), encrypted("abcdefghIJK"));
  // The eighth character still counts.
  EXPECT_NE(encrypted("abcdefgh"), encrypted("abcdefgX"));
}

TEST_F(AccountsFile, AddCheckChangeAndRemove) {
  // The colon separates fields, so the one in the address is stored as an underscore:
  // example.org:25 becomes example.org_25.
  accounts_.add("bob", "pppppppppp1", "bob@example.org:25");
  EXPECT_EQ(errorOf([&] { accounts_.add("bob", "other", "x"); }), "ID already in use.");
  EXPECT_EQ(readFile(config.accountsFile),
            "# kept\nzoe:zzzzzzzzzzz:zoe@x\nbob:pppppppppp1:bob@example.org_25\n");
  // An empty text from errorOf means that nothing was thrown.
  EXPECT_EQ(errorOf([&] { accounts_.check("bob", "pppppppppp1"); }), "");
  EXPECT_EQ(errorOf([&] { accounts_.check("bob", "wrong"); }), "Invalid password.");
  // IDs are compared with regard to case.
  EXPECT_EQ(errorOf([&] { accounts_.check("Bob", "pppppppppp1"); }), "Unknown user.");
  EXPECT_EQ(errorOf([&] { accounts_.check("# kept", ""); }), "Unknown user.");

  // A change keeps the address, the position and every other line.
  chmod(config.accountsFile, 0640);
  accounts_.change("zoe", "nnnnnnnnnnn");
  EXPECT_EQ(readFile(config.accountsFile),
            "# kept\nzoe:nnnnnnnnnnn:zoe@x\nbob:pppppppppp1:bob@example.org_25\n");
  struct stat status;
  ASSERT_EQ(stat(config.accountsFile, &status), 0);
  // 0640 was set just before the change, so this shows that the rewritten file keeps its mode.
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  EXPECT_FALSE(fileExists(std::string(config.accountsFile) + ".new"));

  accounts_.remove("zoe");
  EXPECT_EQ(readFile(config.accountsFile), "# kept\nbob:pppppppppp1:bob@example.org_25\n");
}

TEST_F(AccountsFile, CommentsAndLinesWithoutThreeFieldsNameNoAccount) {
  // Each line carries the password that is tried below, so the refusal comes from the line not
  // counting as an account. For eve the third field is there but empty, and the file ends without
  // a line feed.
  writeFile(config.accountsFile, "#hidden:ppppppppppp:h@x\nshort:ppppppppppp\neve:ppppppppppp:");
  for (const char* id : {"#hidden", "short", "eve"}) {
    EXPECT_EQ(errorOf([&] { accounts_.check(id, "ppppppppppp"); }), "Unknown user.") << id;
  }
}

TEST_F(AccountsFile, IDsThatWouldShareSpoolSessionsAreRefused) {
  accounts_.add("a-b", "pw", "x");
  // The two long IDs differ only in their 64th character and still clash, so the first 63 decide.
  // Likewise '-', '_' and '/' count as the same character.
  std::string long63(63, 'l');
  accounts_.add((long63 + "1").c_str(), "pw", "x");
  for (const std::string& clash : {std::string("a_b"), std::string("a/b"), long63 + "2"}) {
    EXPECT_EQ(errorOf([&] { accounts_.add(clash.c_str(), "pw", "y"); }), "ID already in use.") << clash;
  }
  // A real difference is accepted: a_c clashes with neither a-b nor the long ID.
  accounts_.add("a_c", "pw", "x");
}

TEST_F(AccountsFile, MissingFileIsReported) {
  unlink(config.accountsFile);
  std::string expected = std::string("Cannot open ") + config.accountsFile + ".";
  EXPECT_EQ(errorOf([&] { accounts_.check("bob", "x"); }), expected);
  EXPECT_EQ(errorOf([&] { accounts_.add("bob", "x", "y"); }), expected);
  EXPECT_EQ(errorOf([&] { accounts_.remove("bob"); }), expected);
  // The failed add must not have created the file.
  EXPECT_FALSE(fileExists(config.accountsFile));
}

// A server whose PATH starts with a directory holding the mail double.
class MailDouble {
 public:
  // The script writes its arguments one per line, then its input, and exits with the number in the
  // status file. It reads that file on each run, so a test can change the outcome while the server
  // is running.
  MailDouble() {
    std::string script = dir_ / "mail";
    writeFile(script,
              "#!/bin/sh\n"
              ": > \"$MAIL_DOUBLE_DIR/args\"\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$MAIL_DOUBLE_DIR/args\"; done\n"
              "cat > \"$MAIL_DOUBLE_DIR/stdin\"\n"
              "exit \"$(cat \"$MAIL_DOUBLE_DIR/status\")\"\n");
    chmod(script.c_str(), 0755);
    setStatus(0);
  }
  void setStatus(int status) { writeFile(dir_ / "status", std::to_string(status) + "\n"); }
  std::string args() const { return readFile(dir_ / "args"); }
  std::string input() const { return readFile(dir_ / "stdin"); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// The server inherits the environment at its start, so PATH is changed just around that step and
// then restored for the test process. MAIL_DOUBLE_DIR tells the script where to record.
class NewAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = getenv("PATH");
    std::string saved = path != nullptr ? path : "";
    // The double's directory comes first, so it is found before an installed mail program.
    serverPath_ = mail_.dir().path() + ":" + saved;
    setenv("PATH", serverPath_.c_str(), 1);
    setenv("MAIL_DOUBLE_DIR", mail_.dir().path().c_str(), 1);
    server_ = std::make_unique<ProtocolServer>();
    setenv("PATH", saved.c_str(), 1);
    // Checked after PATH is restored, so a server that fails to start does not leave the changed
    // PATH to later tests.
    ASSERT_TRUE(server_->ready()) << server_->log();
  }
  std::string accountsText() const { return readFile(server_->dir() / "etc/accounts"); }
  // The log without the paths it names (PATH, the build and source
  // trees): those lie wherever the checkout is and may hold any word.
  std::string logWithoutPaths() const {
    std::string log = server_->log();
    // The whole PATH goes first: had a build path inside it been cut out earlier, it would no
    // longer match.
    for (const std::string& path : {serverPath_, std::string(VEL_BUILD_DIR), std::string(VEL_SOURCE_DIR)}) {
      // The search resumes at the same position because the erase moves the rest up. An empty path
      // would match there forever, hence the test for it.
      for (size_t at = log.find(path); !path.empty() && at != std::string::npos; at = log.find(path, at)) {
        log.erase(at, path.size());
      }
    }
    return log;
  }

  std::string serverPath_;
  MailDouble mail_;
  // Declared after mail_ and so destroyed before it: the double's directory outlives the server
  // that uses it.
  std::unique_ptr<ProtocolServer> server_;
};

TEST_F(NewAccount, MailsAPasswordThatLogsIn) {
  CommandClient client(server_->port());
  ASSERT_EQ(client.open().back(), "OK connected");
  EXPECT_EQ(client.command("newAccount bob bob@example.org"), Lines{"OK added"});
  EXPECT_EQ(mail_.args(), "-s\nPellinor Account\nbob@example.org\n");
  std::string input = mail_.input();
  // 21 characters of text, eight letters and a line feed make 30. The size is asserted first so
  // that the substr below stays in range.
  ASSERT_EQ(input.size(), std::string("User: bob, Password: ABCDEFGH\n").size()) << input;
  std::string password = input.substr(21, 8);
  EXPECT_EQ(input, "User: bob, Password: " + password + "\n");
  EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  EXPECT_EQ(accountsText(), "bob:" + encrypted(password.c_str()) + ":bob@example.org\n");
  EXPECT_EQ(client.command("newAccount bob other@example.org"), Lines{"ERR ID already in use."});

  // Creating an account does not log the connection in.
  EXPECT_EQ(client.command("changePassword fresh"), Lines{"ERR Not logged in."});
  EXPECT_EQ(client.command("setProtocol 3"), Lines{"OK "});
  EXPECT_EQ(client.command("login bob " + password), Lines{"OK LOGIN completed"});
  EXPECT_EQ(client.command("changePassword fresh"), Lines{"OK "});
  EXPECT_EQ(accountsText(), "bob:" + encrypted("fresh") + ":bob@example.org\n");
  EXPECT_EQ(logWithoutPaths().find(password), std::string::npos);
  EXPECT_EQ(logWithoutPaths().find("fresh"), std::string::npos);

  // A second connection has no login of its own, so it shows that the new password works for a
  // fresh client.
  CommandClient again(server_->port());
  ASSERT_EQ(again.open().back(), "OK connected");
  EXPECT_EQ(again.command("setProtocol 3"), Lines{"OK "});
  EXPECT_EQ(again.command("login bob fresh"), Lines{"OK LOGIN completed"});
}

TEST_F(NewAccount, AFailedMailRemovesTheAccountAgain) {
  mail_.setStatus(1);
  CommandClient client(server_->port());
  ASSERT_EQ(client.open().back(), "OK connected");
  EXPECT_EQ(client.command("newAccount carol carol@example.org"),
            Lines{"ERR Sending an eMail to carol@example.org failed."});
  EXPECT_EQ(accountsText(), "");
  // The recorded arguments show that the mail program did run, so the empty accounts file follows
  // from its status 1 and not from an earlier refusal.
  EXPECT_EQ(mail_.args(), "-s\nPellinor Account\ncarol@example.org\n");
}

TEST_F(NewAccount, NamesAndAddressesThatAreRefused) {
  CommandClient client(server_->port());
  ASSERT_EQ(client.open().back(), "OK connected");
  ASSERT_EQ(client.command("setProtocol 4"), Lines{"OK "});
  // Percent escapes carry characters that would otherwise end or split the command: %0A is a line
  // feed and %20 a blank. A line feed in an ID would start a second line in the accounts file, and
  // an address with a leading dash could be read as an option by the mail program.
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
  // The double creates this file on every run, so its absence proves that no mail was sent.
  EXPECT_FALSE(fileExists(mail_.dir() / "args")) << "no mail for refused names";

  // Shell characters in an address reach the program as one argument.
  std::string marker = mail_.dir() / "pwned";
  // "Log" is accepted although "log" is reserved, so that check regards case. %60 is a backquote,
  // and either touch would create the marker if a shell read the address.
  EXPECT_EQ(client.command("newAccount Log x;touch%20" + marker + "%60touch%20" + marker + "%60"),
            Lines{"OK added"});
  EXPECT_EQ(mail_.args(),
            "-s\nPellinor Account\nx;touch " + marker + "`touch " + marker + "`\n");
  EXPECT_FALSE(fileExists(marker));
}

TEST_F(NewAccount, ALoginWithAColonActsAsTheAccountsOwnID) {
  // An ID in the file cannot contain a colon, so the login as ":x" has to find "_x".
  writeFile(server_->dir() / "etc/accounts", "_x:" + encrypted("pw") + ":x@example.org\n");
  CommandClient client(server_->port());
  ASSERT_EQ(client.open().back(), "OK connected");
  ASSERT_EQ(client.command("setProtocol 3"), Lines{"OK "});
  EXPECT_EQ(client.command("login :x pw"), Lines{"OK LOGIN completed"});
  EXPECT_EQ(client.command("newSession s"), Lines{"OK "});
  // The session folder carries the ID from the file and not the spelling used at login.
  EXPECT_TRUE(fileExists(server_->dir() / "spool/_x-s/Velserver.info"));
  EXPECT_FALSE(fileExists(server_->dir() / "spool/:x-s"));
}

}  // namespace
}  // namespace vel::test
