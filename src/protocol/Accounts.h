// Accounts reads and rewrites the accounts file (config.accountsFile): one
// account per line, "ID:encrypted password:address". One object exists,
// created by the service setup and handed to the command sessions in
// their services record (ConnectionServices). Its mutex serialises every
// operation on the file inside the process, so a rewrite never interleaves
// with an append; getByID and rewrite run under the mutex their callers
// hold and never take it themselves. A login's crypt runs outside it. Other programs are not locked out.
//
// Passwords are stored only in their encrypted form: the crypt of the
// clear text with the library's preferred method ("$y$..." or "$6$..."),
// a salt of its own for each. Entries of the old form (the DES crypt with
// the salt "Qz", stored without it: 11 characters) are still accepted and
// are stored in the new form at their next successful login. The file is
// always mode 0600; a rewrite goes to accounts.new beside it, renamed over
// it, so the directory that holds it must be the server user's.
#pragma once

#include <pthread.h>

#include <string>

namespace vel {

class String;

class Accounts {
 public:
  Accounts();
  ~Accounts();
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // The encrypted form of `clear` with a fresh salt. Returns a new heap
  // String (not temporary) that the caller deletes. Throws Exception*
  // "cannot encrypt the password" when the crypt library refuses.
  static String* encrypt(const char* clear);
  // True when `clear` is the password of the stored form `stored` (either
  // form).
  static bool matches(const char* clear, const char* stored);

  // Appends an account (the file is created, mode 0600, when missing).
  // Throws "ID already in use.", "Cannot write to the accounts file.".
  void add(const char* id, const char* password, const char* address);
  // Throws "ID already in use." when add would refuse `id` now.
  void checkFree(const char* id);
  // Throws "Unknown user." or "Invalid password." unless `password` (the
  // clear text) is the account's; "Cannot open %s." when unreadable. An
  // entry of the old form is rewritten in the new one: true then (a
  // rewrite that fails is logged and the login stands).
  bool check(const char* id, const char* password);
  // Replaces the account's password (an encrypted form), keeping its
  // address and position.
  void change(const char* id, const char* password);
  // Drops the account's line(s).
  void remove(const char* id);

 private:
  class Hold;
  // One account's stored fields, both empty when it is absent.
  struct Stored {
    char password[1024];
    char address[1024];
  };

  // getByID for an id already freed of colons, under the mutex the caller
  // holds. Throws what getByID throws.
  Stored lookUp(const std::string& id);
  // checkFree under the mutex the caller holds.
  void checkFreeLocked(const std::string& id);
  // True for a stored form of the old kind.
  static bool isLegacy(const char* stored);

  // Looks `id` up (exact, case-sensitive); both outputs empty when it is
  // absent. `size` is the size of both buffers, at least 20. Throws
  // "Accounts::getByID: size = %d." or "Cannot open %s.".
  void getByID(const char* id, char* password, char* address, int size);
  // Copies the file to path + ".new", putting `newLine` in place of the
  // lines of `id` (an empty `newLine` drops them), and renames it over the
  // file. Throws "Cannot open %s." or "Cannot create %s.".
  void rewrite(const char* id, const char* newLine);

  pthread_mutex_t lock_;
};

}  // namespace vel
