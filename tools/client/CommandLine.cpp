/*
 * Turns argv and the environment into one ClientOptions, or throws a ClientError whose status
 * tells a usage error from a request for help. The environment is read first so that -H and -P
 * overwrite it, then the global options up to the first word without a dash, then the command with
 * its own options and arguments in any order. Two tables drive the second half: kOptions says
 * which commands take an option and how it is stored, kCommands gives argument counts and help
 * texts. checkCommand runs after them because its rules combine options with arguments.
 */
#include "CommandLine.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "ClientError.h"

namespace vel::client {

// Appended to the message by usageError and thrown alone for --help. The tables below are not
// derived from it, so a new option or command has to be added here by hand as well.
const char* const kUsageText =
    "usage: Velclient [-H HOST[,HOST...]] [-P PORT] [--no-fleet] [-u USER [-p PASSWORD]] [-q|-v]\n"
    "                 COMMAND [OPTIONS] [ARGUMENTS]\n"
    "commands:\n"
    "  burn [--multi] [--copies N] [--speed N] [--joliet] [--rock-ridge] [--hfs]\n"
    "       [--volid ID] [--boot FILE] [--verify] [--dummy] [--blank-toc]\n"
    "       [--medium MEDIUM | --dvd | --dvd+r] [--overburn] [--session NAME] [--receipt FILE] PATH...\n"
    "  audio [--dao] [--copies N] [--speed N] [--verify] [--dummy] [--receipt FILE] FILE...\n"
    "  iso [--medium MEDIUM | --dvd] [--overburn] [--copies N] [--speed N] [--verify] [--dummy]\n"
    "      [--receipt FILE] FILE\n"
    "  copy [--copies N] [--speed N] [--verify] [--dummy] [--receipt FILE]\n"
    "  blank [--medium MEDIUM | --dvd] [fast|all|session]\n"
    "  upload --session NAME PATH...\n"
    "  status [--json] | sessions | projects | account-new NAME EMAIL | password NEW\n"
    "MEDIUM: cd, dvd+rw, dvd+r, dvd-r, dvd-rw, bd-r or bd-re (--dvd is dvd+rw, --dvd+r dvd+r).\n"
    "Velclient COMMAND --help tells more of one command; --version the version.\n"
    "The server: -H and -P, else VELCLIENT_HOST and VELCLIENT_PORT, else localhost 12411.\n"
    "HOST may be a list of stations HOST[:PORT],...: burn, audio, iso, copy and blank go to\n"
    "the one that can write soonest (--no-fleet: the first).\n"
    "The password may also come from VELCLIENT_PASSWORD or a prompt.\n"
    "Exit status: 0 success, 1 refused or failed, 2 usage error, 3 cannot connect,\n"
    "130 interrupted (Ctrl-C).\n";

const char* const kVersionText = "Velclient " VEL_CLIENT_VERSION "\n";

namespace {

// Marked noreturn since callers go on as if the check had passed: parseCommandLine, for one,
// dereferences row right after the null test.
[[noreturn]] void usageError(const std::string& text) {
  throw ClientError(kExitUsage, text + "\n" + kUsageText);
}

// Accepts a whole decimal number from low to high, both included. strtol leaves end at the first
// character it cannot use, so "12x" stops at "x" and is refused. An empty value is tested
// separately, because there end already points at the terminator.
int numberOf(const std::string& option, const std::string& value, int low, int high) {
  char* end = nullptr;
  // strtol sets errno only on failure, so an older error has to be cleared first; a value too
  // large for long then shows up as ERANGE.
  errno = 0;
  long n = strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0 || n < low || n > high) {
    usageError(option + " needs a number from " + std::to_string(low) + " to " +
               std::to_string(high) + ", not \"" + value + "\"");
  }
  return static_cast<int>(n);
}

// One medium a burn: a second medium option is a usage error, not the
// last one winning. `option` is how the user chose it ("--dvd", "--medium
// bd-r").
void chooseMedium(ClientOptions& o, const std::string& option, Medium medium) {
  // mediumOption doubles as the mark that a medium was chosen, so "--dvd --dvd" is refused as
  // well, and so is "--medium cd --dvd", although cd is the default.
  if (!o.mediumOption.empty()) usageError(o.mediumOption + " and " + option + ": choose one medium");
  o.mediumOption = option;
  o.medium = medium;
}

// --medium NAME, by the media table.
void chooseNamedMedium(ClientOptions& o, const std::string& name) {
  const MediumRow* row = mediumNamed(name);
  if (row == nullptr) usageError("--medium takes " + mediumNames() + ", not \"" + name + "\"");
  chooseMedium(o, "--medium " + name, row->medium);
}

using Setter = std::function<void(ClientOptions&, const std::string&)>;

// One option that follows the command. set runs only after parseCommandLine has checked the
// command and fetched the value; it receives an empty string when takesValue is false.
struct OptionRow {
  const char* name;
  bool takesValue;
  const char* commands;  // blank-separated commands that accept it; "*" all
  Setter set;
};

// Names must be unique and start with two dashes, since parseCommandLine looks up only such words
// here. The setters run in command-line order, so a repeated --copies keeps its last value, unlike
// a repeated medium. The lower bound 1 of --speed leaves 0 to mean that no speed was given.
const OptionRow kOptions[] = {
    {"--multi", false, "burn", [](ClientOptions& o, const std::string&) { o.multi = true; }},
    {"--copies", true, "burn audio iso copy",
     [](ClientOptions& o, const std::string& v) { o.copies = numberOf("--copies", v, 1, 99); }},
    {"--speed", true, "burn audio iso copy blank",
     [](ClientOptions& o, const std::string& v) { o.speed = numberOf("--speed", v, 1, 50); }},
    {"--joliet", false, "burn", [](ClientOptions& o, const std::string&) { o.joliet = true; }},
    {"--rock-ridge", false, "burn", [](ClientOptions& o, const std::string&) { o.rockRidge = true; }},
    {"--hfs", false, "burn", [](ClientOptions& o, const std::string&) { o.hfs = true; }},
    {"--volid", true, "burn", [](ClientOptions& o, const std::string& v) { o.volumeId = v; }},
    {"--boot", true, "burn", [](ClientOptions& o, const std::string& v) { o.bootImage = v; }},
    {"--verify", false, "burn audio iso copy", [](ClientOptions& o, const std::string&) { o.verify = true; }},
    {"--dummy", false, "burn audio iso copy blank",
     [](ClientOptions& o, const std::string&) { o.dummy = true; }},
    {"--blank-toc", false, "burn audio iso copy",
     [](ClientOptions& o, const std::string&) { o.blankToc = true; }},
    {"--dao", false, "audio", [](ClientOptions& o, const std::string&) { o.dao = true; }},
    {"--medium", true, "burn iso blank",
     [](ClientOptions& o, const std::string& v) { chooseNamedMedium(o, v); }},
    {"--dvd", false, "burn iso blank",
     [](ClientOptions& o, const std::string&) { chooseMedium(o, "--dvd", Medium::kDVDPlusRW); }},
    {"--dvd+r", false, "burn",
     [](ClientOptions& o, const std::string&) { chooseMedium(o, "--dvd+r", Medium::kDVDPlusR); }},
    {"--overburn", false, "burn iso", [](ClientOptions& o, const std::string&) { o.overburn = true; }},
    {"--receipt", true, "burn audio iso copy", [](ClientOptions& o, const std::string& v) { o.receipt = v; }},
    {"--json", false, "status", [](ClientOptions& o, const std::string&) { o.json = true; }},
    {"--session", true, "burn upload", [](ClientOptions& o, const std::string& v) { o.session = v; }},
};

// Blanks around both the list and the name make it match whole words only: "iso" is found in "
// burn iso ", while "is" is not.
bool accepts(const OptionRow& row, const std::string& command) {
  std::string list = std::string(" ") + row.commands + " ";
  return list.find(" " + command + " ") != std::string::npos;
}

struct CommandRow {
  const char* name;
  int minArguments, maxArguments;  // -1: no upper limit
  const char* help;                // Velclient COMMAND --help
};

// burn has a minimum of 0 because --session alone can supply the files; checkCommand asks for a
// PATH when neither is there.
const CommandRow kCommands[] = {
    {"burn", 0, -1,
     "usage: Velclient burn [OPTIONS] PATH...\n"
     "Writes a data disc of the files and folders named. Each PATH appears under its own\n"
     "name at the root of the disc (a folder PATH ending in \"/\" puts its contents there);\n"
     "two PATHs of the same name are refused. The size is checked before the upload\n"
     "against the medium: a CD of 80 minutes, or with --dvd / --dvd+r a single-layer DVD.\n"
     "  --multi          leave the disc open for another session\n"
     "  --copies N       N discs        --speed N    write at N x\n"
     "  --joliet --rock-ridge --hfs   file system extensions (default Joliet and Rock Ridge)\n"
     "  --volid ID       volume label   --boot FILE  El Torito boot image (a file of the disc)\n"
     "  --verify         read the disc back and compare\n"
     "  --dummy          a simulation: the laser stays off, nothing is written\n"
     "  --blank-toc      blank a CD-RW first\n"
     "  --dvd | --dvd+r  a DVD+RW or DVD+R instead of a CD\n"
     "  --overburn       no size check; the writer may try to write past the end\n"
     "  --session NAME   burn (and keep) the named session of -u USER\n"
     "  --receipt FILE   keep names, sizes, SHA-256, options and answers\n"},
    {"audio", 1, -1,
     "usage: Velclient audio [--dao] [--copies N] [--speed N] [--verify] [--dummy] [--receipt FILE] FILE...\n"
     "Writes an audio CD, one track per FILE (WAV, MP3 and Ogg sent as they are, other\n"
     "formats sox reads converted first). --dao writes disc-at-once.\n"},
    {"iso", 1, 1,
     "usage: Velclient iso [--dvd] [--overburn] [--copies N] [--speed N] [--verify] [--dummy] [--receipt "
     "FILE] FILE\n"
     "Writes the ISO image FILE as it is (its size checked against the medium first).\n"},
    {"copy", 0, 0,
     "usage: Velclient copy [--copies N] [--speed N] [--verify] [--dummy] [--receipt FILE]\n"
     "Copies the master CD in the server's reader onto blanks: a master already in the\n"
     "reader is used, otherwise the server asks for it and waits.\n"},
    {"blank", 0, 1,
     "usage: Velclient blank [--dvd] [--speed N] [--dummy] [fast|all|session]\n"
     "Blanks the CD-RW in the writer (fast by default); --dvd a DVD+RW (fast or all).\n"
     "A medium that is not rewritable is refused.\n"},
    {"upload", 1, -1,
     "usage: Velclient -u USER upload --session NAME PATH...\n"
     "Stores the files in the named session on the server; burn --session NAME writes it.\n"},
    {"status", 0, 0,
     "usage: Velclient status [--json]\nThe server's writers, readers and queue; --json: its /status.json as it "
     "sent it.\n"},
    {"sessions", 0, 0, "usage: Velclient -u USER sessions\nThe sessions kept for the user.\n"},
    {"projects", 0, 0, "usage: Velclient -u USER projects\nThe projects kept for the user.\n"},
    {"account-new", 2, 2,
     "usage: Velclient account-new NAME EMAIL\nAsks for an account; the password comes by mail.\n"},
    {"password", 1, 1, "usage: Velclient -u USER password NEW\nChanges the user's password.\n"},
};

const CommandRow* commandRow(const std::string& name) {
  for (const CommandRow& row : kCommands) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

// The server from the environment; -H and -P come after and win.
void readEnvironment(ClientOptions& o) {
  const char* host = getenv("VELCLIENT_HOST");
  if (host != nullptr && host[0] != '\0') o.host = host;
  const char* port = getenv("VELCLIENT_PORT");
  if (port != nullptr && port[0] != '\0') o.port = numberOf("VELCLIENT_PORT", port, 1, 65535);
}

// Global options before the command; returns the index of the command.
int readGlobalOptions(int argc, char** argv, ClientOptions& o) {
  int i = 1;
  // Stops at the first word without a leading dash, so "-q burn" reads -q here, while in "burn -q"
  // the -q comes later and parseCommandLine keeps it as an argument.
  for (; i < argc && argv[i][0] == '-'; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(a + " needs a value");
      // Moves i onto the value; the loop's own i++ then steps past it. The value is taken as it
      // is, even with a leading dash.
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
    } else if (a == "-q" || a == "-v") {
      Verbosity wanted = a == "-q" ? Verbosity::kQuiet : Verbosity::kVerbose;
      if (o.verbosity != Verbosity::kNormal && o.verbosity != wanted) usageError("-q and -v: choose one");
      o.verbosity = wanted;
    } else if (a == "--no-fleet") {
      o.noFleet = true;
    } else if (a == "--byte-names") {
      o.byteNames = true;
    } else if (a == "-h" || a == "--help") {
      // Help and version text travel as an exception with a success status, which ends parsing at
      // once, before later words are checked.
      throw ClientError(kExitSuccess, kUsageText);
    } else if (a == "--version") {
      throw ClientError(kExitSuccess, kVersionText);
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
    // A maximum of -1 skips the upper test: audio with 1 and -1 takes one file or more, iso with 1
    // and 1 exactly one.
    if (n < row.minArguments || (row.maxArguments >= 0 && n > row.maxArguments)) {
      usageError("wrong number of arguments for " + o.command);
    }
    if (o.command == "burn" && n == 0 && o.session.empty()) usageError("burn needs a PATH");
    if (o.command == "upload" && o.session.empty()) usageError("upload needs --session NAME");
    if (o.command == "blank" && n == 1 && o.arguments[0] != "fast" && o.arguments[0] != "all" &&
        o.arguments[0] != "session") {
      usageError("blank takes fast, all or session, not \"" + o.arguments[0] + "\"");
    }
    // mediumOption is filled here, since medium leaves kCD only through chooseMedium; "blank --dvd
    // session" gives "blank --dvd takes fast or all".
    if (o.command == "blank" && o.medium != Medium::kCD && n == 1 && o.arguments[0] == "session") {
      usageError("blank " + o.mediumOption + " takes fast or all");
    }
    return;
  }
  usageError("unknown command \"" + o.command + "\"");
}

}  // namespace

ClientOptions parseCommandLine(int argc, char** argv) {
  ClientOptions o;
  readEnvironment(o);
  int i = readGlobalOptions(argc, argv, o);
  if (i >= argc) usageError("no command given");
  o.command = argv[i++];
  const CommandRow* command = commandRow(o.command);
  // Looks for help ahead of the options, so "burn --bogus --help" prints the help instead of an
  // error. The search ends at "--", after which "--help" is an argument.
  for (int j = i; command != nullptr && j < argc && strcmp(argv[j], "--") != 0; j++) {
    if (strcmp(argv[j], "--help") == 0 || strcmp(argv[j], "-h") == 0) {
      throw ClientError(kExitSuccess, command->help);
    }
  }
  bool optionsEnded = false;
  for (; i < argc; i++) {
    std::string a = argv[i];
    // Only words with two dashes are options here: "-" and "-x.wav" become arguments, and after
    // "--" everything does.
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
      // The whole word is compared, so "--copies=2" is unknown; the value has to be the next word.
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
  // Waits for the whole line, since --session or --dvd may come after the arguments they are
  // checked with.
  checkCommand(o);
  // The environment password counts only with -u and without -p. A variable set to an empty string
  // still marks the password as given, so passwordFor does not prompt and logIn refuses the empty
  // one.
  if (!o.passwordGiven && !o.user.empty() && getenv("VELCLIENT_PASSWORD") != nullptr) {
    o.password = getenv("VELCLIENT_PASSWORD");
    o.passwordGiven = true;
  }
  return o;
}

}  // namespace vel::client
