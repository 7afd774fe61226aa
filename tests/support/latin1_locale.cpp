/*
 * Finds or makes the Latin-1 locale that the tests run under. The installed locales are searched
 * first, and localedef is run when none fits. The outcome, good or bad, is kept in a function's
 * static, so the search and the change to the environment happen once.
 */
#include "tests/support/latin1_locale.h"

#if !defined(_WIN32)

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tests/support/temp_dir.h"

namespace {

// The first installed locale whose code set is ISO-8859-1, or "".
std::string FindInstalled() {
  FILE* list = popen("locale -a 2>/dev/null", "r");
  if (list == nullptr) return "";
  std::string found;
  char line[256];
  while (found.empty() && std::fgets(line, sizeof line, list) != nullptr) {
    std::string name(line);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    // The code set is what follows the ".", before any "@modifier": iso88591 or ISO-8859-1.
    const std::size_t dot = name.find('.');
    // "en_US.ISO-8859-1" gives "ISO-8859-1" and then "iso88591", which fits.
    // "de_DE.ISO-8859-15@euro" gives "iso885915", which does not, because the whole name is
    // compared.
    std::string codeSet = dot == std::string::npos ? "" : name.substr(dot + 1);
    codeSet = codeSet.substr(0, codeSet.find('@'));
    std::string normal;
    for (char ch : codeSet) {
      if (ch != '-' && ch != '_') normal += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    if (normal == "iso88591") found = name;
  }
  pclose(list);
  return found;
}

Latin1Locale Make() {
  Latin1Locale locale;
  locale.name = FindInstalled();
  if (!locale.name.empty()) return locale;
  // Static, since the compiled locale has to stay on disk after this function returns.
  static std::unique_ptr<TempDir> folder = std::make_unique<TempDir>();  // removed at exit
  const std::string name = "en_US.ISO-8859-1";
  const std::string command = "localedef -i en_US -f ISO-8859-1 '" + folder->Path(name) + "' >'" +
                              folder->Path("localedef.log") + "' 2>&1";
  if (std::system(command.c_str()) != 0) {
    locale.error = "localedef could not make " + name + " (is Debian's locales package installed?)";
    return locale;
  }
  // Set after localedef has succeeded, so a failure leaves the environment as it was.
  setenv("LOCPATH", folder->path.c_str(), 1);
  locale.name = name;
  locale.locPath = folder->path;
  return locale;
}

}  // namespace

const Latin1Locale& GetLatin1Locale() {
  static const Latin1Locale locale = Make();
  return locale;
}

#endif
