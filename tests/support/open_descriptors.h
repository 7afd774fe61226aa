// The descriptors of this process, as a test sees them under /proc/self/fd: whether a file is
// still open here, and a way to make the reads on one fail.
#pragma once

#include <string>

// A descriptor of this process that is open on path, or -1.
int DescriptorOpenOn(const std::string& path);
// Whether any descriptor of this process is open on path.
bool IsOpenHere(const std::string& path);
// Puts a write-only descriptor in place of fd: the number stays taken, and every later read on
// it fails with EBADF, which the Windows layer reports as ERROR_INVALID_HANDLE (6).
bool BreakReadsOn(int fd);
