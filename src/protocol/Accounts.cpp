#include "protocol/Accounts.h"

#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Handles.h"
#include "core/Log.h"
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
  // A fresh salt of the library's preferred method for every password.
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting) == nullptr) {
    throw new Exception("cannot encrypt the password");
  }
  // crypt_r keeps its state in the caller's area, so connections may log
  // in at the same time.
  std::unique_ptr<crypt_data> area(new crypt_data());
  const char* result = crypt_r(clear, setting, area.get());
  if (result == nullptr || result[0] != '$' || strchr(result, ':') != nullptr) {
    throw new Exception("cannot encrypt the password");
  }
  return new String(result);
}

bool Accounts::isLegacy(const char* stored) { return stored[0] != '$'; }

bool Accounts::matches(const char* clear, const char* stored) {
  // Entries of the old form: the DES crypt with the salt "Qz", stored
  // without the salt (11 characters), or a whole 13-character DES crypt.
  std::string setting = strlen(stored) == 11 && isLegacy(stored) ? std::string("Qz") + stored : stored;
  std::unique_ptr<crypt_data> area(new crypt_data());
  const char* result = crypt_r(clear, setting.c_str(), area.get());
  if (result == nullptr || result[0] == '*' || strlen(result) != setting.size()) return false;
  // Every byte is compared, so the time says nothing of where they differ.
  unsigned char difference = 0;
  for (size_t i = 0; i < setting.size(); i++) {
    difference |= static_cast<unsigned char>(result[i] ^ setting[i]);
  }
  return difference == 0;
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
  checkFreeLocked(safeId);
  int descriptor = open(config.accountsFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  File file(descriptor >= 0 ? fdopen(descriptor, "a") : nullptr);
  if (!file) {
    if (descriptor >= 0) close(descriptor);
    throw new Exception("Cannot write to the accounts file.");
  }
  // The file holds passwords: whoever made it, it is the server's alone.
  fchmod(descriptor, 0600);
  fprintf(file.get(), "%s:%s:%s\n", safeId.c_str(), safePassword.c_str(), safeAddress.c_str());
  if (fclose(file.release()) != 0) throw new Exception("Cannot write to the accounts file.");
}

void Accounts::checkFree(const char* id) {
  std::string safeId = withoutColons(id);
  Hold hold(&lock_);
  checkFreeLocked(safeId);
}

void Accounts::checkFreeLocked(const std::string& id) {
  if (lookUp(id).password[0] != '\0') throw new Exception("ID already in use.");
  File existing(fopen(config.accountsFile, "r"));
  if (existing && spoolFormTaken(existing.get(), id)) throw new Exception("ID already in use.");
}

bool Accounts::check(const char* id, const char* password) {
  std::string safeId = withoutColons(id);
  Stored stored;
  {
    Hold hold(&lock_);
    stored = lookUp(safeId);
  }
  // The crypt runs outside the lock: a strong method takes a while, and
  // other logins need not wait for it.
  if (stored.password[0] == '\0') throw new Exception("Unknown user.");
  if (!matches(password, stored.password)) throw new Exception("Invalid password.");
  if (!isLegacy(stored.password)) return false;
  // The old form lets the first eight characters alone in: the entry is
  // stored in the new form now that the whole password is known.
  try {
    std::unique_ptr<String> renewed(encrypt(password));
    std::string line = safeId + ":" + renewed->c_str() + ":" + stored.address + "\n";
    Hold hold(&lock_);
    // Changed meanwhile (a password change): the newer entry stays.
    if (strcmp(lookUp(safeId).password, stored.password) != 0) return false;
    rewrite(safeId.c_str(), line.c_str());
  } catch (Exception* thrown) {
    // The login stands; the entry stays as it was until the next one.
    std::unique_ptr<Exception> error(thrown);
    logger.log(1, String::empty + "the password of " + safeId.c_str() +
                      " stays in the old form: " + error->getMessage());
    return false;
  }
  return true;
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
  int descriptor = open(newPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  File out(descriptor >= 0 ? fdopen(descriptor, "w") : nullptr);
  if (!out) {
    if (descriptor >= 0) close(descriptor);
    throw new Exception("Cannot create %s.", config.accountsFile);
  }
  // A stale copy may have had another mode: the file holds passwords.
  fchmod(descriptor, 0600);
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
  bool written = fflush(out.get()) == 0 && fsync(descriptor) == 0;
  if (fclose(out.release()) != 0 || !written || rename(newPath.c_str(), config.accountsFile) != 0) {
    unlink(newPath.c_str());
    throw new Exception("Cannot create %s.", config.accountsFile);
  }
}

}  // namespace vel
