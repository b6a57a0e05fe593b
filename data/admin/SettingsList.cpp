// Prints the settings section of the Velserver(8) manual page: the
// default configuration file exactly as the server writes it at its first
// start (from its own tables), as groff: one subsection per commented
// section heading, one entry per setting with its built-in value
// ("(not set)" for the settings the file lists commented out; texts of
// the table of plain settings as the table gives them). Run at
// build time: SettingsList SCRATCH-FILE > settings.man.
#include <fstream>
#include <iostream>
#include <string>

#include "config/Config.h"
#include "config/PlainSetting.h"

namespace {

// A groff text line that starts with "." or "'" would be a request.
std::string text(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out.empty() || out[0] == '.' || out[0] == '\'' ? "\\&" + out : out;
}

void entry(const std::string& line, bool set) {
  size_t equals = line.find('=');
  if (equals == std::string::npos) return;
  std::string name = line.substr(0, equals);
  std::string value = line.substr(equals + 1);
  // The file holds the value in force, which for user and group depends
  // on the machine (the names of number 0 where cdwriter does not exist):
  // the page gives the table's built-in text.
  const vel::PlainSetting* row = vel::PlainSetting::find(name.c_str());
  if (row != nullptr && row->text != nullptr && row->defaultText != nullptr) value = row->defaultText;
  std::cout << ".TP\n.B " << text(name) << "\n";
  if (!set) {
    std::cout << "(not set; for example " << text(value) << ")\n";
  } else if (value.empty()) {
    std::cout << "(empty)\n";
  } else {
    std::cout << text(value) << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  vel::Config::setText(vel::config.configFile, argv[1]);
  try {
    vel::config.writeDefaultConfigFile();
  } catch (vel::Exception* error) {
    std::cerr << error->getMessage().c_str() << "\n";
    return 1;
  }
  std::ifstream file(argv[1]);
  std::string line;
  while (std::getline(file, line)) {
    if (line.size() > 3 && line[0] == '#' && line[1] == ' ' && isdigit(static_cast<unsigned char>(line[2]))) {
      size_t dot = line.find(". ");
      std::cout << ".SS " << text(dot != std::string::npos ? line.substr(dot + 2) : line.substr(2)) << "\n";
    } else if (line.size() > 1 && line[0] == '#' && line[1] != ' ') {
      entry(line.substr(1), false);
    } else if (!line.empty() && line[0] != '#') {
      entry(line, true);
    }
  }
  return 0;
}
