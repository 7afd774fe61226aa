// Where this user's windows live, and which directories the window layer trusts.
//
// A window is a Unix-domain stream socket in a per-user directory:
//
//   $XDG_RUNTIME_DIR/tarvo-windows/w-<hash>.sock     when XDG_RUNTIME_DIR names a folder
//   <tmp>/tarvo-windows-<uid>/w-<hash>.sock          otherwise, <tmp> being $TMPDIR or /tmp
//
// where <hash> is FNV-1a 64 of the class and the title. The directory must be ours and of mode
// 0700, else nothing in it is trusted. In the shared temporary folder anyone may take the name
// <tmp>/tarvo-windows-<uid> first; a host that finds it is not ours then registers in a private
// directory beside it, <tmp>/tarvo-windows-<uid>.XXXXXX (made by mkdtemp, or one of ours found
// there), and FindWindowA looks in every such directory that is ours and of mode 0700. Only this
// user can own one, so the scheme lets nobody else in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/posix/window_socket.h"

// Where this user's windows live.
struct WindowPlace {
  char primary[WindowSocket_PathMax];  // the usual directory
  char base[WindowSocket_PathMax];     // the shared temporary folder that holds it; "" under XDG_RUNTIME_DIR
  char prefix[32];                     // "tarvo-windows-<uid>.": how the private directories beside it begin
};

inline constexpr std::size_t WindowDirectory_MkdtempSuffix = 6;  // the XXXXXX of a private directory's name

// Finds this user's place; false with ERROR_INVALID_PARAMETER when its paths would be too long.
bool WindowDirectory_FindPlace(WindowPlace* place);
// FNV-1a 64 of the class and the title, the <hash> of a window's socket name.
std::uint64_t WindowDirectory_HashNames(const char* className, const char* title);
// Is dir a real directory (not a link) owned by us with no access for anyone else? When it is
// not, says why in problem (when given) and sets the last error.
bool WindowDirectory_IsPrivate(const char* dir, char* problem = nullptr, std::size_t problemSize = 0);
// The socket path of the window hash in dir; false with ERROR_INVALID_PARAMETER when too long.
bool WindowDirectory_SocketPathIn(const char* dir, std::uint64_t hash, char (&path)[WindowSocket_PathMax]);
// Looks through the private directories beside the usual one (only those that are ours and of
// mode 0700). With findLive, finds the first that holds a live socket for hash and gives that
// socket's path; else gives the first such directory.
bool WindowDirectory_SearchPrivate(const WindowPlace& place, bool findLive, std::uint64_t hash,
                                   char (&out)[WindowSocket_PathMax]);
// Picks the directory a new window registers in: the usual one when it is a private directory of
// ours (it is made when missing); else, beside it in the shared temporary folder, a private one of
// ours, found or made. Says why the usual one was passed over in what HostWindow_DirectoryProblem
// gives, which it first empties.
bool WindowDirectory_Choose(const WindowPlace& place, char (&dir)[WindowSocket_PathMax]);
// Empties what HostWindow_DirectoryProblem gives, for a HostWindow_Create that starts.
void WindowDirectory_ClearProblem();
