#include "CommandLine.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "ClientError.h"

namespace vel::client {

const char* const kUsageText =
    "usage: Velclient [-H HOST[,HOST...]] [-P PORT] [--no-fleet] [-u USER [-p PASSWORD]] [-q|-v]\n"
    "                 COMMAND [OPTIONS] [ARGUMENTS]\n"
    "commands:\n"
    "  burn [--multi] [--copies N] [--speed N] [--joliet] [--rock-ridge] [--hfs]\n"
    "       [--volid ID] [--boot FILE] [--verify] [--dummy] [--blank-toc]\n"
    "       [--dvd | --dvd+r] [--session NAME] [--receipt FILE] PATH...\n"
    "  audio [--dao] [--copies N] [--speed N] [--verify] [--dummy] [--receipt FILE] FILE...\n"
    "  iso [--dvd] [--copies N] [--speed N] [--verify] [--dummy] [--receipt FILE] FILE\n"
    "  copy [--copies N] [--speed N] [--verify] [--dummy] [--receipt FILE]\n"
    "  blank [fast|all|session]\n"
    "  upload --session NAME PATH...\n"
    "  status [--json] | sessions | projects | account-new NAME EMAIL | password NEW\n"
    "The password may also come from VELCLIENT_PASSWORD or a prompt.\n"
    "HOST may be a list of stations HOST[:PORT],... (also VELCLIENT_HOST): burn, audio, iso,\n"
    "copy and blank go to the one that can write soonest.\n"
    "Exit status: 0 success, 1 refused or failed, 2 usage error, 3 cannot connect.\n";

namespace {

[[noreturn]] void usageError(const std::string& text) {
  throw ClientError(kExitUsage, text + "\n" + kUsageText);
}

int numberOf(const std::string& option, const std::string& value, int low, int high) {
  char* end = nullptr;
  errno = 0;
  long n = strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0 || n < low || n > high) {
    usageError(option + " needs a number from " + std::to_string(low) + " to " +
               std::to_string(high) + ", not \"" + value + "\"");
  }
  return static_cast<int>(n);
}

using Setter = std::function<void(ClientOptions&, const std::string&)>;

struct OptionRow {
  const char* name;
  bool takesValue;
  const char* commands;  // blank-separated commands that accept it; "*" all
  Setter set;
};

const OptionRow kOptions[] = {
    {"--multi", false, "burn", [](ClientOptions& o, const std::string&) { o.multi = true; }},
    {"--copies", true, "burn audio iso copy",
     [](ClientOptions& o, const std::string& v) { o.copies = numberOf("--copies", v, 1, 99); }},
    {"--speed", true, "burn audio iso copy blank",
     [](ClientOptions& o, const std::string& v) { o.speed = numberOf("--speed", v, 1, 50); }},
    {"--joliet", false, "burn", [](ClientOptions& o, const std::string&) { o.joliet = true; }},
    {"--rock-ridge", false, "burn",
     [](ClientOptions& o, const std::string&) { o.rockRidge = true; }},
    {"--hfs", false, "burn", [](ClientOptions& o, const std::string&) { o.hfs = true; }},
    {"--volid", true, "burn", [](ClientOptions& o, const std::string& v) { o.volumeId = v; }},
    {"--boot", true, "burn", [](ClientOptions& o, const std::string& v) { o.bootImage = v; }},
    {"--verify", false, "burn audio iso copy",
     [](ClientOptions& o, const std::string&) { o.verify = true; }},
    {"--dummy", false, "burn audio iso copy blank",
     [](ClientOptions& o, const std::string&) { o.dummy = true; }},
    {"--blank-toc", false, "burn audio iso copy",
     [](ClientOptions& o, const std::string&) { o.blankToc = true; }},
    {"--dao", false, "audio", [](ClientOptions& o, const std::string&) { o.dao = true; }},
    {"--dvd", false, "burn iso",
     [](ClientOptions& o, const std::string&) { o.medium = Medium::kDVDPlusRW; }},
    {"--dvd+r", false, "burn",
     [](ClientOptions& o, const std::string&) { o.medium = Medium::kDVDPlusR; }},
    {"--receipt", true, "burn audio iso copy",
     [](ClientOptions& o, const std::string& v) { o.receipt = v; }},
    {"--json", false, "status", [](ClientOptions& o, const std::string&) { o.json = true; }},
    {"--session", true, "burn upload",
     [](ClientOptions& o, const std::string& v) { o.session = v; }},
};

bool accepts(const OptionRow& row, const std::string& command) {
  std::string list = std::string(" ") + row.commands + " ";
  return list.find(" " + command + " ") != std::string::npos;
}

struct CommandRow {
  const char* name;
  int minArguments, maxArguments;  // -1: no upper limit
};

const CommandRow kCommands[] = {
    {"burn", 0, -1},   {"audio", 1, -1},    {"iso", 1, 1},      {"copy", 0, 0},
    {"blank", 0, 1},   {"upload", 1, -1},   {"status", 0, 0},   {"sessions", 0, 0},
    {"projects", 0, 0}, {"account-new", 2, 2}, {"password", 1, 1},
};

// Global options before the command; returns the index of the command.
int readGlobalOptions(int argc, char** argv, ClientOptions& o) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(a + " needs a value");
      return argv[++i];
    };
    if (a == "-H") {
      o.host = value();
    } else if (a == "-P") {
      o.port = numberOf("-P", value(), 1, 65535);
    } else if (a == "-u") {
      o.user = value();
    } else if (a == "-p") {
      o.password = value();
      o.passwordGiven = true;
    } else if (a == "-q") {
      o.verbosity = Verbosity::kQuiet;
    } else if (a == "-v") {
      o.verbosity = Verbosity::kVerbose;
    } else if (a == "--no-fleet") {
      o.noFleet = true;
    } else if (a == "--byte-names") {
      o.byteNames = true;
    } else if (a == "-h" || a == "--help") {
      throw ClientError(kExitSuccess, kUsageText);
    } else {
      usageError("unknown option " + a);
    }
  }
  return i;
}

void checkCommand(const ClientOptions& o) {
  for (const CommandRow& row : kCommands) {
    if (o.command != row.name) continue;
    int n = static_cast<int>(o.arguments.size());
    if (n < row.minArguments || (row.maxArguments >= 0 && n > row.maxArguments)) {
      usageError("wrong number of arguments for " + o.command);
    }
    if (o.command == "burn" && n == 0 && o.session.empty()) usageError("burn needs a PATH");
    if (o.command == "upload" && o.session.empty()) usageError("upload needs --session NAME");
    if (o.command == "blank" && n == 1 && o.arguments[0] != "fast" && o.arguments[0] != "all" &&
        o.arguments[0] != "session") {
      usageError("blank takes fast, all or session, not \"" + o.arguments[0] + "\"");
    }
    return;
  }
  usageError("unknown command \"" + o.command + "\"");
}

}  // namespace

ClientOptions parseCommandLine(int argc, char** argv) {
  ClientOptions o;
  const char* hosts = getenv("VELCLIENT_HOST");
  if (hosts != nullptr && hosts[0] != '\0') o.host = hosts;
  int i = readGlobalOptions(argc, argv, o);
  if (i >= argc) usageError("no command given");
  o.command = argv[i++];
  bool optionsEnded = false;
  for (; i < argc; i++) {
    std::string a = argv[i];
    if (optionsEnded || a.size() < 2 || a[0] != '-' || a[1] != '-') {
      o.arguments.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    const OptionRow* row = nullptr;
    for (const OptionRow& r : kOptions) {
      if (a == r.name) row = &r;
    }
    if (row == nullptr) usageError("unknown option " + a);
    if (!accepts(*row, o.command)) usageError(a + " does not apply to " + o.command);
    std::string value;
    if (row->takesValue) {
      if (i + 1 >= argc) usageError(a + " needs a value");
      value = argv[++i];
    }
    row->set(o, value);
  }
  checkCommand(o);
  if (!o.passwordGiven && !o.user.empty() && getenv("VELCLIENT_PASSWORD") != nullptr) {
    o.password = getenv("VELCLIENT_PASSWORD");
    o.passwordGiven = true;
  }
  return o;
}

}  // namespace vel::client
