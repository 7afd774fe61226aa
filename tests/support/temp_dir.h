// A private temporary directory for one test, removed with everything in it at the end.
#pragma once

#include <string>

struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes bytes to a file below the directory and returns its full path.
  std::string WriteFile(const std::string& name, const std::string& bytes) const;
  std::string Path(const std::string& name) const { return path + "/" + name; }

  std::string path;
};
