/*
 * Runs real proxy servers (Squid, Dante, stunnel) for tests, each configured by files written into
 * a folder of its own. Start picks a port, writes the configuration, spawns the server and polls
 * the port until it accepts; its steps return an empty string on success and the reason otherwise.
 * Log and WaitForLog then read what the server wrote. Separately, a running test can be started
 * again as a child whose /etc/hosts maps chosen names to 127.0.0.1.
 */
#if !defined(_WIN32)

#include "tests/support/real_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/loopback_port.h"

extern char** environ;

namespace {

constexpr const char* kSquid = "/usr/sbin/squid";
constexpr const char* kDante = "/usr/sbin/danted";
constexpr const char* kStunnel = "/usr/bin/stunnel4";
constexpr const char* kBasicHelper = "/usr/lib/squid/basic_ncsa_auth";
constexpr int kStartMs = 30000;
// Set to 1 by RunTestWhereTheClientResolves for its child and read there by
// ClientResolvesTestNames.
constexpr const char* kClientResolves = "TARVO_TEST_CLIENT_RESOLVES";
constexpr int kChildTestMs = 240000;

bool Accepts(int port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // A completed connect is proof enough that the server listens. The connection is closed without
  // sending anything, and the server may log it.
  const bool connected = ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(sock);
  return connected;
}

std::string HostsFile(const std::vector<std::string>& names) {
  std::string text = "127.0.0.1 localhost\n";
  for (const std::string& name : names) text += "127.0.0.1 " + name + "\n";
  return text;
}

const char* ProgramPath(RealProxy::Kind kind) {
  switch (kind) {
    case RealProxy::Kind::Squid:
      return kSquid;
    case RealProxy::Kind::Dante:
      return kDante;
    case RealProxy::Kind::Stunnel:
      return kStunnel;
  }
  return kSquid;
}

}  // namespace

std::string RealProxy::Program(Kind kind) {
  const char* path = ProgramPath(kind);
  // Empty when the program is missing or not executable, which Start turns into its "is not
  // installed" message.
  return ::access(path, X_OK) == 0 ? path : "";
}

RealProxy::RealProxy(Kind kind, Options options) : kind_(kind), options_(std::move(options)) {}

RealProxy::~RealProxy() {
  // A server that failed to start or was already reaped has pid_ at -1. Going on would then turn
  // -pid_ into 1, the pid of another process.
  if (pid_ <= 0) return;
  // The server and the processes it made share its process group.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  // Reaps the server itself. This runs before the members are destroyed, so the server is gone
  // before its folder member is.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string RealProxy::Start() {
  if (Program(kind_).empty()) return std::string(ProgramPath(kind_)) + " is not installed";
  // The port is free but not reserved: it was released again so that the server can bind it. It
  // has to be known before the configuration is written below.
  port_ = UnusedLoopbackPort();
  const std::string error = kind_ == Kind::Squid   ? StartSquid()
                            : kind_ == Kind::Dante ? StartDante()
                                                   : StartStunnel();
  if (!error.empty()) return error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
  while (!Accepts(port_)) {
    int status = 0;
    // Notices a server that gave up, for instance over its configuration, without waiting out the
    // 30 seconds. This call also reaps it, so pid_ must be forgotten.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Failure("the server ended before it listened");
    }
    // The server is left running here; the destructor ends it.
    if (std::chrono::steady_clock::now() >= deadline) return Failure("the server did not listen in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

std::string RealProxy::StartSquid() {
  const std::string& d = dir_.path;
  // The log format "carried" records the method, the URL, the status and the Proxy-Authorization
  // header as the client sent it, so a test can check what really passed through. Query strings
  // are kept for the same reason. Names are looked up in the folder's hosts file.
  std::string conf = "http_port 127.0.0.1:" + std::to_string(port_) +
                     "\n"
                     "pid_filename " +
                     d +
                     "/squid.pid\n"
                     "cache_log " +
                     d +
                     "/cache.log\n"
                     "logformat carried %rm %ru %>Hs %{Proxy-Authorization}>h\n"
                     "strip_query_terms off\n"
                     "access_log stdio:" +
                     d +
                     "/access.log carried\n"
                     "coredump_dir " +
                     d +
                     "\n"
                     "hosts_file " +
                     d +
                     "/hosts\n"
                     "dns_nameservers 127.0.0.1\n"
                     "cache deny all\n"
                     "cache_mem 8 MB\n"
                     "shutdown_lifetime 0 seconds\n"
                     "via off\n"
                     "forwarded_for delete\n";
  // Squid takes the first http_access line that matches, so the allow lines must come before the
  // final "deny all". With basicAuth the allow line also demands a proxy user, whom the helper
  // checks against the passwords file.
  if (options_.basicAuth) {
    dir_.WriteFile("passwords", "");
    conf += std::string("auth_param basic program ") + kBasicHelper + " " + d + "/passwords\n" +
            "auth_param basic children 1\n"
            "auth_param basic realm corp\n"
            "acl users proxy_auth REQUIRED\n"
            "http_access allow localhost users\n";
  } else {
    conf += "http_access allow localhost\n";
  }
  conf += "http_access deny all\n";
  if (::geteuid() == 0) {
    // Squid gives up root for its user; that user writes the logs into the folder.
    const passwd* user = ::getpwnam("proxy");
    if (user == nullptr) return "the user proxy, which Squid runs as, does not exist";
    conf += "cache_effective_user proxy\n";
    // Both logs are created beforehand so that they can be handed over with the folder; the empty
    // name in the list below stands for the folder itself.
    dir_.WriteFile("access.log", "");
    dir_.WriteFile("cache.log", "");
    for (const char* name : {"", "/access.log", "/cache.log"}) {
      if (::chown((d + name).c_str(), user->pw_uid, user->pw_gid) != 0)
        return "can't give the folder to proxy";
    }
  }
  dir_.WriteFile("hosts", HostsFile(options_.names));
  dir_.WriteFile("squid.conf", conf);
  // With -N Squid stays in the foreground as the spawned process, so that pid_ is the server that
  // Start watches and the destructor kills.
  return Spawn({kSquid, "-N", "-f", d + "/squid.conf"});
}

std::string RealProxy::StartDante() {
  const std::string& d = dir_.path;
  // Dante resolves the names the clients send with the system's resolver: it runs in a mount
  // namespace of its own, where the test's hosts file is bound over /etc/hosts. A normal user gets
  // that namespace within a user namespace of its own, where it is root.
  dir_.WriteFile("hosts", HostsFile(options_.names));
  dir_.WriteFile("danted.conf", "logoutput: " + d +
                                    "/danted.log\n"
                                    "internal: 127.0.0.1 port = " +
                                    std::to_string(port_) +
                                    "\n"
                                    "external: 127.0.0.1\n"
                                    "clientmethod: none\n"
                                    "socksmethod: none\n"
                                    "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect error }\n"
                                    "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect error }\n");
  // The bind mount is seen in the new namespace alone, so the machine's own /etc/hosts stays as it
  // is.
  std::vector<std::string> argv = {"unshare", "--mount"};
  if (::geteuid() != 0) argv.push_back("--map-root-user");
  // The word after the script becomes $0, so $1 is the hosts file, $2 Dante's path, $3 its
  // configuration and $4 its pid file. Passing them as arguments spares quoting them in the
  // script. exec keeps the pid, and a failed mount ends the shell, which Start reports as a server
  // that ended early.
  argv.insert(argv.end(),
              {"/bin/sh", "-c", "mount --bind \"$1\" /etc/hosts && exec \"$2\" -f \"$3\" -p \"$4\" -N 1",
               "sh", d + "/hosts", kDante, d + "/danted.conf", d + "/danted.pid"});
  return Spawn(argv);
}

std::string RealProxy::StartStunnel() {
  // In the foreground, without a pid file, logging to its output (the test's output.txt).
  dir_.WriteFile("stunnel.conf",
                 "foreground = yes\n"
                 "pid =\n"
                 "debug = info\n"
                 "[front]\n"
                 "accept = 127.0.0.1:" +
                     std::to_string(port_) +
                     "\n"
                     "connect = 127.0.0.1:" +
                     std::to_string(options_.forwardPort) +
                     "\n"
                     "cert = " +
                     options_.certFile +
                     "\n"
                     "key = " +
                     options_.keyFile + "\n");
  return Spawn({kStunnel, dir_.Path("stunnel.conf")});
}

std::string RealProxy::Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers stay good because argv outlives the spawn call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string output = dir_.Path("output.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // Standard error shares the open file with standard output, and so its write position too;
  // opening the file a second time would let the two overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A process group of its own, so that the server's helpers and children go with it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // 0 makes the child's own pid the group's number, which is what lets the destructor reach the
  // whole group with -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  const int result = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    // Tells the destructor that there is nothing to kill.
    pid_ = -1;
    return argv[0] + " could not be started";
  }
  return "";
}

std::string RealProxy::Failure(const std::string& what) const {
  // Which of these files exist depends on the kind of server. ReadWholeFile gives an empty string
  // for one that can't be read, so all three can simply be joined.
  std::string tail = ReadWholeFile(dir_.Path("output.txt")) + ReadWholeFile(dir_.Path("cache.log")) +
                     ReadWholeFile(dir_.Path("danted.log"));
  // Keeps the last 2000 bytes, where the reason for a failed start is most likely to be.
  if (tail.size() > 2000) tail = tail.substr(tail.size() - 2000);
  return what + " (port " + std::to_string(port_) + "):\n" + tail;
}

std::string RealProxy::Log() const {
  if (kind_ == Kind::Dante) return ReadWholeFile(dir_.Path("danted.log"));
  if (kind_ == Kind::Stunnel) return ReadWholeFile(dir_.Path("output.txt"));
  // Less the line of the start's check, a connection closed before any request.
  std::string log;
  for (const std::string& line : ReadLines(dir_.Path("access.log"))) {
    // rfind with position 0 tests the start of the line and nothing further on. The "-" stands
    // where the request's method would be.
    if (line.rfind("- error:transaction-end-before-headers", 0) != 0) log += line + "\n";
  }
  return log;
}

bool RealProxy::WaitForLog(const std::string& text, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Reads the whole log afresh on each round, at most 20 ms apart plus the reading time. The log
  // is searched once even with a timeout of 0. Text found may come from an earlier request, so it
  // should be unique to the one awaited.
  while (Log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool ClientResolvesTestNames() {
  const char* value = std::getenv(kClientResolves);
  return value != nullptr && std::string(value) == "1";
}

std::string RunTestWhereTheClientResolves(const std::vector<std::string>& names) {
  // Gives the suite and the name of the running test, so this has to be called from within a test
  // body or its fixture.
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return "no test is running";
  char self[4096];
  // One byte is held back for the NUL, which readlink does not write itself.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "can't find this test program";
  self[length] = '\0';
  TempDir dir;
  const std::string hosts = dir.WriteFile("hosts", HostsFile(names));
  std::vector<std::string> argv = {"/usr/bin/unshare", "--mount"};
  if (::geteuid() != 0) argv.push_back("--map-root-user");
  // For the test Works in the suite Proxy this is "--gtest_filter=Proxy.Works", so the child runs
  // that test and no other.
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  // $1 is the hosts file; after the shift, "$@" holds this program and the filter. Each step
  // replaces the process before it through exec, so the child's pid ends up being the test's own,
  // and killing it ends the test.
  argv.insert(argv.end(), {"/bin/sh", "-c", "mount --bind \"$1\" /etc/hosts && shift && exec \"$@\"", "sh",
                           hosts, self, filter});
  ChildProcess child;
  const std::string output = dir.Path("output.txt");
  // The variable makes ClientResolvesTestNames() true in the child, which lets the test tell there
  // that it need not start itself again.
  if (!child.Start(argv, {std::string(kClientResolves) + "=1"}, output, output))
    return "unshare could not be started";
  // Gives -1 when the four minutes run out. The child is then killed as this function returns,
  // before the folder goes, because child was declared after dir.
  const int code = child.Wait(kChildTestMs);
  const std::string text = ReadWholeFile(output);
  // The child ran the one test, and it passed (a filter that matched nothing would pass too).
  if (code == 0 && text.find("[  PASSED  ] 1 test.") != std::string::npos) return "";
  return "the test in a namespace of its own ended with " + std::to_string(code) + ":\n" + text;
}

#endif
