// ConfigPage writes the settings of a Config out from one table of lines
// (the seven sections), in two forms: the HTML of the configuration page
// (config.html and the page template's "<!-- config -->" form), which
// shows the registered items in force, and the text of the configuration
// file, which keeps the values the file gave them.
//
// It takes no lock: Config's page and default-file operations use it
// while no reload can replace the texts it reads (under the reload lock,
// or while the file is read). A short-lived object; the Config outlives it.
#pragma once

namespace vel {

class Config;
class Object;
class String;

class ConfigPage {
 public:
  explicit ConfigPage(Config& config) : config_(config) {}

  // Appends the seven sections to `page`: the HTML form when `html`,
  // else the file form.
  void appendSettings(String& page, bool html) const;

 private:
  // The value of registered item `name` that the form shows.
  const Object& shown(const char* name, bool html) const;

  Config& config_;
};

}  // namespace vel
