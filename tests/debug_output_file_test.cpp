// Our Linux layer's debug output file: which paths it writes to and which it refuses, so that a
// line never lands where another user could read it or planted something.
#include "platform/posix/debug_output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

// Opens path and, when it opened, writes a line and closes it again; the refusal's reason or "".
std::string Open(const std::string& path) {
  const char* why = "not set";
  const int fd = Tarvo_DebugOutput_OpenFile(path.c_str(), &why);
  if (fd < 0) {
    EXPECT_NE(why, nullptr);
    return why != nullptr ? why : "";
  }
  EXPECT_EQ(why, nullptr);
  EXPECT_EQ(write(fd, "line\n", 5), 5);
  close(fd);
  return "";
}

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

TEST(DebugOutputFile, AMissingFileIsMadeForThisUserAlone) {
  TempDir dir;
  const std::string path = dir.Path("debug.log");
  EXPECT_EQ(Open(path), "");
  EXPECT_EQ(ModeOf(path) & 07777, 0600u);
  EXPECT_EQ(Open(path), "");  // an existing private file is appended to
  EXPECT_EQ(ReadWholeFile(path), "line\nline\n");
}

TEST(DebugOutputFile, WhatAnotherCouldReadOrPlantIsRefused) {
  TempDir dir;
  const std::string target = dir.WriteFile("target.log", "");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);

  const std::string symbolic = dir.Path("link.log");
  ASSERT_EQ(symlink(target.c_str(), symbolic.c_str()), 0);
  EXPECT_EQ(Open(symbolic), "a symbolic link");
  const std::string dangling = dir.Path("dangling.log");
  ASSERT_EQ(symlink(dir.Path("made-through-the-link").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(Open(dangling), "a symbolic link");
  EXPECT_EQ(ModeOf(dir.Path("made-through-the-link")), 0u) << "a file was made through the link";

  const std::string readable = dir.WriteFile("readable.log", "");
  ASSERT_EQ(chmod(readable.c_str(), 0644), 0);
  EXPECT_EQ(Open(readable), "group or others may read or write it");

  const std::string hardLink = dir.Path("second-name.log");
  ASSERT_EQ(link(target.c_str(), hardLink.c_str()), 0);
  EXPECT_EQ(Open(hardLink), "has more than one name");
  ASSERT_EQ(unlink(hardLink.c_str()), 0);

  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Open(fifo), "can not be opened");  // no reader: the open does not wait for one

  EXPECT_EQ(Open(dir.path), "can not be opened");  // a folder
  EXPECT_EQ(Open(dir.Path("missing-folder/debug.log")), "can not be opened");
  EXPECT_EQ(ReadWholeFile(target), "") << "a refused path was written to";
}

TEST(DebugOutputFile, AFileOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TempDir dir;
  const std::string path = dir.WriteFile("theirs.log", "");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Open(path), "belongs to another user");
}

TEST(DebugOutputFile, AFifoWithAReaderIsNoRegularFile) {
  TempDir dir;
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(Open(fifo), "not a regular file");
  close(reader);
}

}  // namespace
