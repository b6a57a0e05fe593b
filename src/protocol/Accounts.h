// Accounts reads and rewrites the accounts file (config.accountsFile): one
// account per line, "ID:encrypted password:address". One object exists,
// created by the service setup and handed to the command sessions in
// their services record (ConnectionServices). Its mutex serialises every
// operation on the file inside the process, so a rewrite never interleaves
// with an append; getByID and rewrite run under the mutex their callers
// hold and never take it themselves. Other programs are not locked out.
//
// Passwords are stored only in their encrypted form: the DES crypt of the
// clear text with the fixed salt "Qz", without the two salt characters.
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

  // The 11-character encrypted form of `clear`. Returns a new heap String
  // (not temporary) that the caller deletes. Throws Exception* "cannot
  // encrypt the password" when the crypt library refuses.
  static String* encrypt(const char* clear);

  // Appends an account. Throws "ID already in use.", "Cannot open %s.",
  // "Cannot write to the accounts file.".
  void add(const char* id, const char* password, const char* address);
  // Throws "Unknown user." or "Invalid password." unless `password` (the
  // encrypted form) is the stored one; "Cannot open %s." when unreadable.
  void check(const char* id, const char* password);
  // Replaces the account's password, keeping its address and position.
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
