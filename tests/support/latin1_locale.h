// A Latin-1 (ISO-8859-1) locale for tests of the ANSI code page on Linux. `./run` installs one
// (en_US.ISO-8859-1, compiled with localedef from Debian's locales package). When `locale -a`
// lists none, one is compiled into a private folder that lives as long as the process, and
// LOCPATH points there (setlocale and the C library of child processes read it); glibc then
// leaks a few bytes per process that loads it, which the sanitizer run reports.
#pragma once

#if !defined(_WIN32)

#include <string>

struct Latin1Locale {
  std::string name;     // for setlocale and LC_ALL; empty when none could be had
  std::string locPath;  // the private folder (also in this process's LOCPATH), or empty
  std::string error;    // why there is none
};

// Made once per process; later calls give the same answer.
const Latin1Locale& GetLatin1Locale();

#endif
