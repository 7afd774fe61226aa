// The Linux window layer: FindWindowA, SendMessageA and PostMessageA against real host windows
// (on a thread, or in a forked process when the host has to die), peers of another user, stale
// registrations, hostile bytes on the socket and the per-user directory's checks.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/posix/host_window.h"
#include "platform/posix/window_wire.h"
#include "platform/win_api.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_host_window.h"

namespace {

// Tests the window layer from both ends: through the Windows calls, and with raw wire bytes
// written to a host's socket. Both fixtures give the layer a fresh TempDir to keep its sockets in
// and a class name from UniqueWindowClass. TestHostWindow serves where a test reads back what
// arrived; ForkHost serves where the host has to die. After refused input the tests often send an
// ordinary message, to show that the host still answers. Cases that give a directory or a process
// to kNobody need root.
constexpr uid_t kNobody = 65534;

// Sends raw bytes over a fresh connection to path. Returns -1 when the connection fails, 1 when
// a well-formed reply came back (its result in *result), 0 when the host closed without one.
int RawExchange(const char* path, const std::string& bytes, std::int64_t* result = nullptr) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and its last byte is held back, so the path stays terminated.
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  // MSG_NOSIGNAL keeps a host that has already hung up from ending the test with SIGPIPE. The
  // result is ignored because the reply, or its absence, is what counts.
  if (!bytes.empty()) (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // Tells the host that no more bytes will come. With half a header or a short record it could
  // otherwise wait for the rest while this side waits for a reply.
  shutdown(fd, SHUT_WR);
  WindowWireReply reply{};
  std::size_t got = 0;
  for (;;) {
    // A stream may deliver the reply in pieces, so each read goes on behind the bytes already
    // there.
    const ssize_t n = recv(fd, reinterpret_cast<char*>(&reply) + got, sizeof reply - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof reply) break;
  }
  close(fd);
  // A partial reply and a wrong magic count the same as a close without any reply.
  if (got != sizeof reply || reply.magic != WindowWire_ReplyMagic) return 0;
  if (result != nullptr) *result = reply.result;
  return 1;
}

// The length is only what the header claims: no data is appended here, so a caller can promise
// more bytes than it sends. The struct is copied as it lies in memory, which suits a socket whose
// two ends run on one machine.
std::string Header(std::uint32_t kind, std::uint32_t message, std::uint32_t dataLength,
                   std::uint32_t magic = WindowWire_Magic) {
  const WindowWireHeader header{magic, kind, message, dataLength, 0, 0, 0};
  return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

class WindowLayer : public ::testing::Test {
 protected:
  // Must stay ahead of runtime_: members are built in the order of their declaration and destroyed
  // in reverse, and runtime_ is made from this path.
  TempDir dir_;
  ScopedRuntimeDir runtime_{dir_.path};
  const std::string class_ = UniqueWindowClass("TestClass");
};

TEST_F(WindowLayer, FindSendAndPostReachTheHost) {
  TestHostWindow host;
  ASSERT_TRUE(host.Start(class_, "Title \xE9", -7));
  // The byte 0xE9 at the end is not valid UTF-8 by itself, so titles have to be matched as plain
  // bytes. The lookups below show that a mere beginning of the title does not match.
  const HWND window = FindWindowA(class_.c_str(), "Title \xE9");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(FindWindowA(class_.c_str(), "Title \xE9"), window);  // one handle per window
  EXPECT_EQ(FindWindowA(class_.c_str(), "Title"), nullptr);
  EXPECT_EQ(FindWindowA("Other", "Title \xE9"), nullptr);
  EXPECT_EQ(FindWindowA(nullptr, "Title \xE9"), nullptr);

  // A NUL in the middle, one at the end and the byte 0xFF show that cbData decides the length and
  // that the bytes arrive unchanged.
  const char bytes[] = {'a', '\0', 'b', '\xFF', ',', '\0'};
  COPYDATASTRUCT record{77, sizeof bytes, const_cast<char*>(bytes)};
  // The host's answer is negative, so its sign must survive the way back through the reply.
  EXPECT_EQ(SendMessageA(window, WM_COPYDATA, 3, reinterpret_cast<LPARAM>(&record)), -7);
  // A null pointer is fine for a record of 0 bytes; with a length of 4 it is refused, as
  // RefusesWhatCanNotTravel shows.
  COPYDATASTRUCT empty{0, 0, nullptr};
  EXPECT_EQ(SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&empty)), -7);
  EXPECT_EQ(SendMessageA(window, WM_USER + 5, 9, -3), -7);
  EXPECT_EQ(PostMessageA(window, WM_USER + 6, 1, -2), TRUE);
  // The post reports TRUE and not the host's -7, as it does not bring back an answer. Its message
  // may still be on the way, so the list is read only after four have arrived.
  ASSERT_TRUE(host.WaitForCount(4, 5000));

  const std::vector<ReceivedMessage> got = host.Messages();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].message, WM_COPYDATA);
  EXPECT_EQ(got[0].wParam, 3u);
  EXPECT_EQ(got[0].dwData, 77u);
  EXPECT_EQ(got[0].cbData, sizeof bytes);
  EXPECT_EQ(got[0].data, std::string(bytes, sizeof bytes));
  EXPECT_TRUE(got[0].sent);
  EXPECT_EQ(got[1].cbData, 0u);
  EXPECT_EQ(got[1].data, "");
  EXPECT_EQ(got[2].message, WM_USER + 5);
  EXPECT_EQ(got[2].wParam, 9u);
  EXPECT_EQ(got[2].lParam, -3);
  EXPECT_TRUE(got[2].sent);
  EXPECT_EQ(got[3].message, WM_USER + 6);
  EXPECT_EQ(got[3].lParam, -2);
  EXPECT_FALSE(got[3].sent);
}

TEST_F(WindowLayer, RefusesWhatCanNotTravel) {
  TestHostWindow host;
  ASSERT_TRUE(host.Start(class_, "T"));
  const HWND window = FindWindowA(class_.c_str(), "T");
  ASSERT_NE(window, nullptr);

  // One byte above the limit, so that the size alone is the reason for the refusal.
  std::string big(HostWindow_MaxCopyDataBytes + 1, 'x');
  COPYDATASTRUCT tooBig{0, static_cast<DWORD>(big.size()), big.data()};
  EXPECT_EQ(SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&tooBig)), 0);
  COPYDATASTRUCT noBytes{0, 4, nullptr};
  EXPECT_EQ(SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&noBytes)), 0);
  EXPECT_EQ(SendMessageA(window, WM_COPYDATA, 0, 0), 0);
  EXPECT_EQ(PostMessageA(window, WM_COPYDATA, 0, 0), FALSE);  // its record lives in our memory
  int unrelated = 0;
  // An address that FindWindowA did not return must be recognised as no window. The 0 tells the
  // two apart, since this host answers 1.
  EXPECT_EQ(SendMessageA(reinterpret_cast<HWND>(&unrelated), WM_USER, 0, 0), 0);
  EXPECT_EQ(PostMessageA(nullptr, WM_USER, 0, 0), FALSE);

  EXPECT_EQ(SendMessageA(window, WM_USER, 0, 0), 1);  // the window still works
  // Only the send just above is in the list, so none of the refused calls got through to the host.
  EXPECT_EQ(host.Messages().size(), 1u);
}

TEST_F(WindowLayer, ASecondLiveRegistrationIsRefusedAndAnEndedOneIsGone) {
  HostWindow* first = HostWindow_Create(class_.c_str(), "T");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(HostWindow_Create(class_.c_str(), "T"), nullptr);
  EXPECT_EQ(GetLastError(), HostWindow_ErrorAlreadyExists);
  // Nothing runs a message loop for first, so a window can be found from its creation on, before
  // it is able to answer.
  EXPECT_NE(FindWindowA(class_.c_str(), "T"), nullptr);

  // Copied while the window still exists, since it is needed after the window is destroyed.
  const std::string path = HostWindow_SocketPath(first);
  HostWindow_Destroy(first);
  struct stat info {};
  EXPECT_NE(lstat(path.c_str(), &info), 0) << "the registration was left behind";
  EXPECT_EQ(FindWindowA(class_.c_str(), "T"), nullptr);

  HostWindow* again = HostWindow_Create(class_.c_str(), "T");
  EXPECT_NE(again, nullptr);
  HostWindow_Destroy(again);
}

// Runs a host window in a child process; proc decides what the child does with a message.
// Returns the child's pid once its window can be found, or -1.
pid_t ForkHost(const std::string& className, HostWindowProc proc) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // The pipe carries a single byte from the child, R or F, which tells the parent whether the
    // window was made. It is sent before the loop starts, as a created window can already be
    // found.
    close(ready[0]);
    HostWindow* window = HostWindow_Create(className.c_str(), "T");
    const char state = window != nullptr ? 'R' : 'F';
    (void)!write(ready[1], &state, 1);
    if (window != nullptr) HostWindow_Run(window, proc, nullptr);
    // _exit skips the exit handlers and stream buffers that the child inherited from the test
    // process. Status 3 stands for a window that was not made or a loop that returned.
    _exit(3);
  }
  // The parent's copy of the write end has to go, or the read below would not see the end of the
  // pipe when the child dies without reporting.
  close(ready[1]);
  char state = 0;
  // False if fork failed, if the pipe ended without a byte, or if the child reported F.
  const bool ok = pid > 0 && read(ready[0], &state, 1) == 1 && state == 'R';
  close(ready[0]);
  // A child that started without a usable window is ended and reaped here, so a caller that gets
  // -1 has nothing to clean up.
  if (!ok && pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return ok ? pid : -1;
}

TEST_F(WindowLayer, ARegistrationLeftByAHostThatDiedIsNotFoundAndIsTakenOver) {
  const pid_t child = ForkHost(class_, [](void*, const HostWindowMessage*) -> LRESULT { return 1; });
  ASSERT_GT(child, 0);
  const HWND window = FindWindowA(class_.c_str(), "T");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(SendMessageA(window, WM_USER, 0, 0), 1);

  kill(child, SIGKILL);  // dies without removing its socket file
  // kill only sends the signal. Waiting for the child makes sure that its end of the socket is
  // closed before the lookups.
  waitpid(child, nullptr, 0);
  EXPECT_EQ(FindWindowA(class_.c_str(), "T"), nullptr);
  EXPECT_EQ(SendMessageA(window, WM_USER, 0, 0), 0);
  EXPECT_EQ(PostMessageA(window, WM_USER, 0, 0), FALSE);

  TestHostWindow successor;
  ASSERT_TRUE(successor.Start(class_, "T", 5));
  EXPECT_NE(FindWindowA(class_.c_str(), "T"), nullptr);
  // The old handle works again and reaches the successor, whose answer is 5 where the dead child
  // gave 1. A handle therefore goes by the window's registration and not by the process that made
  // it.
  EXPECT_EQ(SendMessageA(window, WM_USER, 0, 0), 5);
}

TEST_F(WindowLayer, AHostThatGoesAwayDuringASendGivesZero) {
  const pid_t child = ForkHost(class_, [](void*, const HostWindowMessage* message) -> LRESULT {
    _exit(message->message == WM_COPYDATA ? 0 : 4);  // gone before answering
  });
  ASSERT_GT(child, 0);
  const HWND window = FindWindowA(class_.c_str(), "T");
  ASSERT_NE(window, nullptr);
  char text[] = "k,10,5";
  COPYDATASTRUCT record{0, sizeof text, text};
  EXPECT_EQ(SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record)), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The child leaves with 0 only when it was handed WM_COPYDATA; 4 means another message and 3
  // that its loop returned. Status 0 thus shows that the record arrived and only the answer was
  // lost.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the host did not get the record";
}

TEST_F(WindowLayer, APeerOfAnotherUserIsRefusedBeforeItsMessageIsRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  TestHostWindow host;
  ASSERT_TRUE(host.Start(class_, "T", 9));
  const std::string path = HostWindow_SocketPath(host.Window());
  const std::string send = Header(WindowWire_KindSend, WM_USER + 2, 0);
  std::int64_t result = 0;
  ASSERT_EQ(RawExchange(path.c_str(), send, &result), 1);  // the same bytes from our own user work
  EXPECT_EQ(result, 9);

  // The child becomes nobody but keeps the right to pass the private directory, so that only the
  // host's own check stands between it and the window.
  const pid_t child = fork();
  if (child == 0) {
    __user_cap_header_struct capHeader{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    // These two capabilities let the child pass file permission checks. Both bits are below 32, so
    // the first of the two words that version 3 uses holds them.
    caps[0].effective = caps[0].permitted = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    // The order matters. Giving up uid 0 would clear the permitted capabilities, so keeping them
    // is requested first, and the groups are changed while the child still may. The change of uid
    // empties the effective set all the same, so capset raises the two capabilities again at the
    // end.
    if (prctl(PR_SET_KEEPCAPS, 1) != 0 || setgroups(0, nullptr) != 0 ||
        setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0 ||
        syscall(SYS_capset, &capHeader, caps) != 0) {
      _exit(10);
    }
    const int outcome = RawExchange(path.c_str(), send);
    // The exit status carries the outcome to the parent: 1 for a reply, 0 for a close without one,
    // 2 for no connection. The 10 above is a failed change of user.
    _exit(outcome == 1 ? 1 : outcome == 0 ? 0 : 2);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "this machine does not let a child switch to uid 65534";
  EXPECT_NE(WEXITSTATUS(status), 2) << "the other user could not even connect: the test proves nothing";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the host answered a peer of another user";

  EXPECT_EQ(SendMessageA(FindWindowA(class_.c_str(), "T"), WM_USER + 3, 0, 0), 9);
  const std::vector<ReceivedMessage> got = host.Messages();
  ASSERT_EQ(got.size(), 2u);  // our raw send and the last one; nothing from the other user
  EXPECT_EQ(got[1].message, WM_USER + 3);
}

TEST_F(WindowLayer, HostileBytesAreDroppedAndTheHostServesOn) {
  TestHostWindow host;
  ASSERT_TRUE(host.Start(class_, "T", 2));
  const std::string path = HostWindow_SocketPath(host.Window());
  // The length in a header is only a promise here: the oversized and the huge record bring no data
  // at all, and the one cut short announces 100 bytes and brings 10. The row with data on another
  // message breaks the rule that only WM_COPYDATA carries bytes.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"nothing", ""},
      {"garbage", std::string("\x01\x02\x03garbage", 10)},
      {"half a header", Header(WindowWire_KindSend, WM_USER, 0).substr(0, 20)},
      {"wrong magic", Header(WindowWire_KindSend, WM_USER, 0, 0x12345678u)},
      {"unknown kind", Header(9, WM_USER, 0)},
      {"posted copy data", Header(WindowWire_KindPost, WM_COPYDATA, 0)},
      {"data on another message", Header(WindowWire_KindSend, WM_USER, 5) + "12345"},
      {"oversized record", Header(WindowWire_KindSend, WM_COPYDATA, HostWindow_MaxCopyDataBytes + 1)},
      {"huge record", Header(WindowWire_KindSend, WM_COPYDATA, 0xFFFFFFFFu)},
      {"record cut short", Header(WindowWire_KindSend, WM_COPYDATA, 100) + "only ten b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 0 means connected and then closed without a reply. A host that died on the row before would
    // give -1, so each row also checks that it survived.
    EXPECT_EQ(RawExchange(path.c_str(), c.bytes), 0);
  }
  EXPECT_EQ(SendMessageA(FindWindowA(class_.c_str(), "T"), WM_USER, 0, 0), 2);
  EXPECT_EQ(host.Messages().size(), 1u);
}

TEST_F(WindowLayer, AWindowDirectoryThatIsNotPrivateIsNotTrusted) {
  const std::string windows = dir_.Path("tarvo-windows");
  const std::string elsewhere = dir_.Path("elsewhere");
  struct Setup {
    const char* name;
    bool (*make)(const std::string& windows, const std::string& elsewhere);
  };
  const Setup setups[] = {
      {"open to others",
       [](const std::string& w, const std::string&) {
         // The umask can take bits away from the mode given to mkdir, so chmod sets the open mode
         // for certain.
         return mkdir(w.c_str(), 0700) == 0 && chmod(w.c_str(), 0755) == 0;
       }},
      {"a symbolic link",
       [](const std::string& w, const std::string& e) {
         // The target is a private directory of our own, so the link itself is the only thing to
         // object to.
         return mkdir(e.c_str(), 0700) == 0 && symlink(e.c_str(), w.c_str()) == 0;
       }},
      {"a file",
       [](const std::string& w, const std::string&) {
         const int fd = creat(w.c_str(), 0600);
         return fd >= 0 && close(fd) == 0;
       }},
      {"owned by another user",
       [](const std::string& w, const std::string&) {
         // Mode 0700 leaves the owner as the only fault. The uid is tested first, so without root
         // nothing is created.
         return geteuid() == 0 && mkdir(w.c_str(), 0700) == 0 && chown(w.c_str(), kNobody, kNobody) == 0;
       }},
  };
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.name);
    const bool made = setup.make(windows, elsewhere);
    if (!made && std::string(setup.name) == "owned by another user" && geteuid() != 0)
      continue;  // needs root
    ASSERT_TRUE(made);
    EXPECT_EQ(HostWindow_Create(class_.c_str(), "T"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // rfind with position 0 asks whether the text begins with the path. The space behind it keeps
    // a longer directory name from matching.
    EXPECT_EQ(std::string(HostWindow_DirectoryProblem()).rfind(windows + " ", 0), 0u)
        << "the refusal does not name the directory: " << HostWindow_DirectoryProblem();
    EXPECT_EQ(FindWindowA(class_.c_str(), "T"), nullptr);
    // Removes the directory, the file or the link, but not the link's target, which is what the
    // rmdir is for. The next row needs both names free; where elsewhere was not made, rmdir just
    // fails.
    std::remove(windows.c_str());
    rmdir(elsewhere.c_str());
  }
}

// Without XDG_RUNTIME_DIR the windows live in the shared temporary folder, here the test's own
// (TMPDIR), where another user may take their directory's name first.
class SharedTemporaryFolder : public ::testing::Test {
 protected:
  // The entries of the folder whose names begin with prefix.
  std::vector<std::string> EntriesStartingWith(const std::string& prefix) {
    std::vector<std::string> names;
    DIR* folder = opendir(dir_.path.c_str());
    // An empty list is enough to report the failure, since the caller asserts that exactly one
    // entry was found.
    if (folder == nullptr) return names;
    while (const dirent* entry = readdir(folder)) {
      if (std::string(entry->d_name).rfind(prefix, 0) == 0) names.push_back(entry->d_name);
    }
    closedir(folder);
    return names;
  }

  // Declared first because temporary_ and usual_ are both built from it.
  TempDir dir_;
  ScopedVariable runtime_{"XDG_RUNTIME_DIR", nullptr};
  ScopedVariable temporary_{"TMPDIR", dir_.path.c_str()};
  const std::string class_ = UniqueWindowClass("TestClass");
  // The directory the layer tries first, with the effective uid in its name. A private replacement
  // has the same name followed by a dot and more characters.
  const std::string usual_ = dir_.Path("tarvo-windows-" + std::to_string(geteuid()));
};

TEST_F(SharedTemporaryFolder, TheUsualDirectoryServesWhenItIsOurs) {
  TestHostWindow host;
  ASSERT_TRUE(host.Start(class_, "T", 4));
  EXPECT_EQ(std::string(HostWindow_SocketPath(host.Window())).rfind(usual_ + "/w-", 0), 0u);
  // An empty text means that the usual directory was accepted and nothing had to be passed over.
  EXPECT_STREQ(HostWindow_DirectoryProblem(), "");
  EXPECT_EQ(SendMessageA(FindWindowA(class_.c_str(), "T"), WM_USER, 0, 0), 4);
}

TEST_F(SharedTemporaryFolder, ADirectoryNameTakenFirstIsPassedOverForAPrivateOne) {
  const std::string elsewhere = dir_.Path("elsewhere");
  struct Setup {
    const char* name;
    const char* problem;  // what the host says about the usual directory
    bool (*make)(const std::string& usual, const std::string& elsewhere);
  };
  const Setup setups[] = {
      {"owned by another user, open to all", "belongs to uid 65534",
       [](const std::string& u, const std::string&) {
         return mkdir(u.c_str(), 0700) == 0 && chown(u.c_str(), kNobody, kNobody) == 0 &&
                chmod(u.c_str(), 0777) == 0;
       }},
      {"owned by another user, private", "belongs to uid 65534",
       [](const std::string& u, const std::string&) {
         return mkdir(u.c_str(), 0700) == 0 && chown(u.c_str(), kNobody, kNobody) == 0;
       }},
      {"a symbolic link", "is a symbolic link",
       [](const std::string& u, const std::string& e) {
         return mkdir(e.c_str(), 0700) == 0 && symlink(e.c_str(), u.c_str()) == 0;
       }},
      {"a file", "is not a directory",
       [](const std::string& u, const std::string&) {
         const int fd = creat(u.c_str(), 0600);
         return fd >= 0 && close(fd) == 0;
       }},
      {"ours but open to others", "has mode 0755",
       [](const std::string& u, const std::string&) {
         return mkdir(u.c_str(), 0700) == 0 && chmod(u.c_str(), 0755) == 0;
       }},
  };
  // The final dot keeps the usual directory itself out of the matches.
  const std::string privatePrefix = "tarvo-windows-" + std::to_string(geteuid()) + ".";
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.name);
    const bool made = setup.make(usual_, elsewhere);
    if (!made && geteuid() != 0 && std::string(setup.name).find("another user") != std::string::npos)
      continue;  // needs root
    ASSERT_TRUE(made);

    TestHostWindow host;
    // A bad directory under XDG_RUNTIME_DIR makes creation fail; here the host must start all the
    // same, in another directory.
    ASSERT_TRUE(host.Start(class_, "T", 6));
    const std::string problem = HostWindow_DirectoryProblem();
    EXPECT_EQ(problem.rfind(usual_ + " ", 0), 0u) << problem;
    EXPECT_NE(problem.find(setup.problem), std::string::npos) << problem;
    const std::vector<std::string> privateDirs = EntriesStartingWith(privatePrefix);
    // The private directory is not removed between the rows, so later rows must find the one made
    // earlier. A second entry would mean that it was not recognised.
    ASSERT_EQ(privateDirs.size(), 1u) << "one private directory, made once and then reused";
    const std::string privateDir = dir_.Path(privateDirs[0]);
    EXPECT_NE(problem.find("using " + privateDir + " instead"), std::string::npos) << problem;
    EXPECT_EQ(std::string(HostWindow_SocketPath(host.Window())).rfind(privateDir + "/w-", 0), 0u);
    struct stat info {};
    ASSERT_EQ(lstat(privateDir.c_str(), &info), 0);
    // The mask 07777 includes the set-id and sticky bits, so the mode must be exactly 0700.
    EXPECT_TRUE(S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 07777) == 0700);

    // The lookup has to arrive at the private directory by itself, as it is given nothing but the
    // class and the title.
    const HWND window = FindWindowA(class_.c_str(), "T");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(SendMessageA(window, WM_USER, 0, 0), 6);
    EXPECT_EQ(HostWindow_Create(class_.c_str(), "T"), nullptr);  // still one window per name
    EXPECT_EQ(GetLastError(), HostWindow_ErrorAlreadyExists);
    // The next row registers the same class and title, which would be refused while this host
    // lives.
    host.Stop();
    EXPECT_EQ(FindWindowA(class_.c_str(), "T"), nullptr);

    std::remove(usual_.c_str());
    rmdir(elsewhere.c_str());
  }
}

TEST_F(SharedTemporaryFolder, ADirectoryOfAnotherUserNamedLikeAPrivateOneIsNeverUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make directories of another user";
  ASSERT_EQ(mkdir(usual_.c_str(), 0700), 0);
  ASSERT_EQ(chown(usual_.c_str(), kNobody, kNobody), 0);
  HostWindow* probe = HostWindow_Create(class_.c_str(), "T");  // learns the socket's file name
  ASSERT_NE(probe, nullptr);
  const std::string probePath = HostWindow_SocketPath(probe);
  // Keeps the leading slash, so that the name can be put directly behind any directory.
  const std::string socketName = probePath.substr(probePath.rfind('/'));
  HostWindow_Destroy(probe);
  // Removes the private directory made for the probe. From here until the host starts, the sockets
  // of the other user are the only ones a lookup could come upon.
  std::filesystem::remove_all(probePath.substr(0, probePath.rfind('/')));

  // The other user listens under the name our window would have, in the usual directory and in a
  // look-alike of a private one.
  const std::string lookalike = usual_ + ".AAAAAA";
  ASSERT_EQ(mkdir(lookalike.c_str(), 0700), 0);
  int traps[2] = {-1, -1};
  const std::string trapDirs[2] = {usual_, lookalike};
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, because the accept at the end is expected to find nothing and would otherwise
    // wait without end.
    traps[i] = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s%s", trapDirs[i].c_str(), socketName.c_str());
    EXPECT_EQ(bind(traps[i], reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The kernel completes a connection to a listening socket before accept is called, so even a
    // brief attempt stays in the queue and is seen at the end.
    EXPECT_EQ(listen(traps[i], 8), 0);
  }
  ASSERT_EQ(chown(lookalike.c_str(), kNobody, kNobody), 0);

  if (FindWindowA(class_.c_str(), "T") != nullptr) {  // a send to it would wait for ever
    for (const int trap : traps) close(trap);
    FAIL() << "the other user's socket was taken for our window";
  }
  {
    TestHostWindow host;
    ASSERT_TRUE(host.Start(class_, "T", 8));
    const std::string path = HostWindow_SocketPath(host.Window());
    // The path must begin with neither trap directory. The slash matters for usual_, since a
    // proper private directory begins with the same name and goes on with a dot.
    EXPECT_EQ(path.rfind(lookalike + "/", 0), std::string::npos) << path;
    EXPECT_EQ(path.rfind(usual_ + "/", 0), std::string::npos) << path;
    EXPECT_EQ(SendMessageA(FindWindowA(class_.c_str(), "T"), WM_USER, 0, 0), 8);
  }
  for (const int trap : traps) {
    // A negative result means an empty queue: neither the lookups nor the start of the host
    // connected to this socket.
    EXPECT_LT(accept(trap, nullptr, nullptr), 0) << "a connection reached the other user's socket";
    close(trap);
  }
}

}  // namespace
