// CommandLine: the client's command line read into one record, from a
// table of options (name, whether it takes a value, the commands that
// accept it). Usage errors throw ClientError with kExitUsage and a text
// that names the option or argument. Plain data; one thread.
#pragma once

#include <string>
#include <vector>

#include "Media.h"
#include "ProgressDisplay.h"

namespace vel::client {

constexpr int kDefaultPort = 12411;

struct ClientOptions {
  std::string host = "localhost";
  int port = kDefaultPort;
  std::string user;
  std::string password;
  bool passwordGiven = false;
  Verbosity verbosity = Verbosity::kNormal;
  bool byteNames = false;  // --byte-names: the server has useUTF8 off
  bool noFleet = false;    // --no-fleet: a host list's first station only
  bool json = false;       // status --json

  std::string command;
  std::vector<std::string> arguments;

  // Burn options (each command takes the ones that apply to it).
  bool multi = false;
  int copies = 1;
  int speed = 0;  // 0: the server's default
  bool joliet = false, rockRidge = false, hfs = false;
  std::string volumeId;
  std::string bootImage;
  bool verify = false;
  bool dummy = false;
  bool blankToc = false;
  bool dao = false;
  Medium medium = Medium::kCD;
  std::string mediumOption;  // the option that chose the medium ("" for the CD default)
  bool overburn = false;     // --overburn: no size check, the server may write past the end
  std::string receipt;
  std::string session;
};

// Reads argv (argv[0] is the program); the server comes from
// VELCLIENT_HOST and VELCLIENT_PORT unless -H and -P name it. Throws
// ClientError(kExitUsage); --help, COMMAND --help and --version throw
// ClientError(kExitSuccess) with the text to print.
ClientOptions parseCommandLine(int argc, char** argv);

// The usage text printed with usage errors and for --help.
extern const char* const kUsageText;
// "Velclient 2.5.2" and a line end, for --version.
extern const char* const kVersionText;

}  // namespace vel::client
