#include "protocol/Accounts.h"

#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Handles.h"
#include "core/String.h"

namespace vel {

namespace {

// A copy of `text` in which every ":" has become "_", so that a value can
// never split a line into more fields.
std::string withoutColons(const char* text) {
  std::string copy(text);
  for (char& c : copy) {
    if (c == ':') c = '_';
  }
  return copy;
}

using File = FileHandle;

// One line of the file without its line end; false at the end of the file.
bool readLine(FILE* file, std::string& line) {
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t n = getline(&buffer, &capacity, file);
  if (n < 0) {
    free(buffer);
    return false;
  }
  line.assign(buffer, static_cast<size_t>(n));
  free(buffer);
  return true;
}

// The text up to the first ":" (the whole line when there is none).
std::string firstField(const std::string& line) {
  size_t colon = line.find(':');
  std::string field = line.substr(0, colon);
  if (!field.empty() && field.back() == '\n' && colon == std::string::npos) field.pop_back();
  return field;
}

// The form a user name takes in the names of spool session directories:
// "/" and "-" become "_" and at most 63 characters count.
std::string spoolForm(const std::string& id) {
  std::string form = id.substr(0, 63);
  for (char& c : form) {
    if (c == '/' || c == '-') c = '_';
  }
  return form;
}

// True when another account's ID gives the same spool form as `id`, so
// that both would share each other's sessions ("a-b" and "a_b").
bool spoolFormTaken(FILE* file, const std::string& id) {
  std::string wanted = spoolForm(id);
  std::string line;
  while (readLine(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::string other = firstField(line);
    if (other != id && !other.empty() && spoolForm(other) == wanted) return true;
  }
  return false;
}

}  // namespace

class Accounts::Hold {
 public:
  explicit Hold(pthread_mutex_t* lock) : lock_(lock) { pthread_mutex_lock(lock_); }
  ~Hold() { pthread_mutex_unlock(lock_); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  pthread_mutex_t* lock_;
};

Accounts::Accounts() { pthread_mutex_init(&lock_, nullptr); }

Accounts::~Accounts() { pthread_mutex_destroy(&lock_); }

String* Accounts::encrypt(const char* clear) {
  // crypt_r keeps its state in the caller's area, so connections may log
  // in at the same time.
  std::unique_ptr<crypt_data> area(new crypt_data());
  const char* result = crypt_r(clear, "Qz", area.get());
  if (result == nullptr || strlen(result) != 13) {
    throw new Exception("cannot encrypt the password");
  }
  return new String(result + 2);
}

void Accounts::getByID(const char* id, char* password, char* address, int size) {
  if (size < 20) throw new Exception("Accounts::getByID: size = %d.", size);
  password[0] = '\0';
  address[0] = '\0';
  File file(fopen(config.accountsFile, "r"));
  if (!file) throw new Exception("Cannot open %s.", config.accountsFile);
  std::string line;
  while (readLine(file.get(), line)) {
    // A comment never names an account.
    if (line[0] == '#') continue;
    // "%[^:]:%[^:]:%[^:\n]": three non-empty fields.
    size_t first = line.find(':');
    if (first == 0 || first == std::string::npos) continue;
    size_t second = line.find(':', first + 1);
    if (second == std::string::npos || second == first + 1) continue;
    size_t end = line.find_first_of(":\n", second + 1);
    if (end == second + 1 || second + 1 == line.size()) continue;
    if (line.compare(0, first, id) != 0 || strlen(id) != first) continue;
    std::string storedPassword = line.substr(first + 1, second - first - 1);
    std::string storedAddress = line.substr(second + 1, end == std::string::npos ? end : end - second - 1);
    snprintf(password, static_cast<size_t>(size), "%s", storedPassword.c_str());
    snprintf(address, static_cast<size_t>(size), "%s", storedAddress.c_str());
    return;
  }
}

Accounts::Stored Accounts::lookUp(const std::string& id) {
  Stored stored;
  getByID(id.c_str(), stored.password, stored.address, sizeof stored.password);
  return stored;
}

void Accounts::add(const char* id, const char* password, const char* address) {
  std::string safeId = withoutColons(id);
  std::string safePassword = withoutColons(password);
  std::string safeAddress = withoutColons(address);
  Hold hold(&lock_);
  if (lookUp(safeId).password[0] != '\0') throw new Exception("ID already in use.");
  {
    File existing(fopen(config.accountsFile, "r"));
    if (existing && spoolFormTaken(existing.get(), safeId)) throw new Exception("ID already in use.");
  }
  File file(fopen(config.accountsFile, "a"));
  if (!file) throw new Exception("Cannot write to the accounts file.");
  fprintf(file.get(), "%s:%s:%s\n", safeId.c_str(), safePassword.c_str(), safeAddress.c_str());
  if (fclose(file.release()) != 0) throw new Exception("Cannot write to the accounts file.");
}

void Accounts::check(const char* id, const char* password) {
  std::string safeId = withoutColons(id);
  std::string safePassword = withoutColons(password);
  Hold hold(&lock_);
  Stored stored = lookUp(safeId);
  if (stored.password[0] == '\0') throw new Exception("Unknown user.");
  if (safePassword != stored.password) throw new Exception("Invalid password.");
}

void Accounts::change(const char* id, const char* password) {
  std::string safeId = withoutColons(id);
  std::string safePassword = withoutColons(password);
  Hold hold(&lock_);
  std::string line = safeId + ":" + safePassword + ":" + lookUp(safeId).address + "\n";
  rewrite(safeId.c_str(), line.c_str());
}

void Accounts::remove(const char* id) {
  Hold hold(&lock_);
  rewrite(id, "");
}

void Accounts::rewrite(const char* id, const char* newLine) {
  std::string safeId = withoutColons(id);
  std::string newPath = std::string(config.accountsFile) + ".new";
  File in(fopen(config.accountsFile, "r"));
  if (!in) throw new Exception("Cannot open %s.", config.accountsFile);
  File out(fopen(newPath.c_str(), "w"));
  if (!out) {
    unlink(newPath.c_str());
    throw new Exception("Cannot create %s.", config.accountsFile);
  }
  // The copy keeps the mode of the file it replaces: it holds passwords.
  struct stat status;
  if (fstat(fileno(in.get()), &status) == 0) fchmod(fileno(out.get()), status.st_mode & 07777);
  std::string line;
  while (readLine(in.get(), line)) {
    bool ours = line[0] != '#' && firstField(line) == safeId;
    if (!ours) {
      fwrite(line.data(), 1, line.size(), out.get());
    } else if (newLine[0] != '\0') {
      fputs(newLine, out.get());
    }
  }
  in.reset();
  if (fclose(out.release()) != 0) {
    unlink(newPath.c_str());
    throw new Exception("Cannot create %s.", config.accountsFile);
  }
  rename(newPath.c_str(), config.accountsFile);
}

}  // namespace vel
