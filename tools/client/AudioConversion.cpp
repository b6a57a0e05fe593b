/*
 * Builds the upload items for a list of audio files, passing on those whose suffix the server
 * takes and running sox on the rest. The first conversion makes the temporary folder, later ones
 * share it, and the destructor deletes it with its files. The object must therefore stay alive
 * until the converted files have been read.
 */
#include "AudioConversion.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

#include "ClientError.h"

extern char** environ;

namespace vel::client {

namespace {

std::string lowerSuffix(const std::string& path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a folder name, so "old.music/track" has no suffix.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string suffix = path.substr(dot + 1);
  for (char& c : suffix) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return suffix;
}

// Runs `words` and waits; the exit status, or -1 when it could not start.
int runProgram(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Keeps the child from reading input typed at the client's terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  int status = 0;
  // A signal handler can break the wait early; without the retry, status would be read before the
  // child has ended.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal must not look successful: signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

AudioConversion::~AudioConversion() {
  if (folder_.empty()) return;
  if (DIR* dir = opendir(folder_.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') unlink((folder_ + "/" + entry->d_name).c_str());
    }
    closedir(dir);
  }
  // rmdir removes only an empty folder, so the files have to go first.
  rmdir(folder_.c_str());
}

// Judges by the suffix alone, in upper or lower case; the contents are not looked at.
std::string AudioConversion::directType(const std::string& path, bool serverDecodesMp3) {
  std::string suffix = lowerSuffix(path);
  if (suffix == "wav" || suffix == "ogg") return suffix;
  if (suffix == "mp3" && serverDecodesMp3) return suffix;
  return "";
}

std::vector<UploadItem> AudioConversion::tracks(
    const std::vector<std::string>& files, bool serverDecodesMp3,
    const std::function<void(const std::string&)>& onConvert) {
  std::vector<UploadItem> items;
  for (size_t i = 0; i < files.size(); i++) {
    std::string type = directType(files[i], serverDecodesMp3);
    if (!type.empty()) {
      items.push_back(trackItem(files[i], type));
      continue;
    }
    trackItem(files[i], "wav");  // the file must exist before sox is asked
    if (onConvert) onConvert(files[i]);
    // The position in the list keeps output names distinct, even when a file is listed twice. The
    // item then gets the user's file name in place of the temporary one.
    UploadItem item = trackItem(convert(files[i], i + 1), "wav");
    item.name = files[i];
    items.push_back(item);
  }
  return items;
}

std::string AudioConversion::convert(const std::string& file, size_t number) {
  if (folder_.empty()) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                          "/velclient-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer that ends
    // in NUL.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
      throw ClientError(kExitFailed, std::string("cannot make a temporary folder: ") +
                                         strerror(errno));
    }
    // Set only after success, so a failed attempt leaves the destructor nothing to remove.
    folder_ = name.data();
  }
  std::string output = folder_ + "/track" + std::to_string(number) + ".wav";
  int status = runProgram({"sox", "--no-show-progress", file, "-t", "wav", "-r", "44100", "-b",
                           "16", "-e", "signed-integer", "-c", "2", output});
  if (status != 0) {
    throw ClientError(kExitFailed, "cannot convert " + file + " to WAV with sox" +
                                       (status < 0 ? std::string(" (sox not found)")
                                                   : " (exit status " + std::to_string(status) + ")"));
  }
  return output;
}

}  // namespace vel::client
