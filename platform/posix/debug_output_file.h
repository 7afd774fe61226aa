// Where our OutputDebugStringW writes: the file that the environment variable TARVO_DEBUG_OUTPUT
// names, so a developer can watch the lines (tail -f) while standard error stays as it is. Without
// the variable nothing is written anywhere. The file must be one that only this user can read:
// the debug lines name hosts and outcomes, and a file that someone else prepared (a link planted
// in a shared folder, a file of theirs) is refused rather than written to.
#pragma once

inline constexpr const char* Tarvo_DebugOutput_Variable = "TARVO_DEBUG_OUTPUT";

// Opens path for appending, creating it with mode 0600 when it does not exist. Refuses (returns -1,
// and in *why, when given, a static text saying why) a path whose last part is a symbolic link,
// anything but a regular file, a file of another user, a file that group or others may read or
// write, and a file with more than one name (a hard link). The descriptor is close-on-exec.
int Tarvo_DebugOutput_OpenFile(const char* path, const char** why);
