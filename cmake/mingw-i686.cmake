# Toolchain for 32-bit Windows with Debian's mingw-w64 cross compiler.
#
# The posix flavour of the compiler: the program itself is single-threaded, but GoogleTest needs
# std::mutex and std::condition_variable, which the win32 flavour's C++ library lacks, and the
# program and its tests must be built by one compiler. Programs link the compiler's runtime
# (libgcc, libstdc++ and winpthreads) statically, so an executable imports system DLLs only.
#
# TARVO_WINDOWS_DEPS names the prefix that windows-tools/build-deps.sh fills with libcurl,
# cJSON and GoogleTest for this target; find_package looks there (and in the compiler's own root).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

if(NOT TARVO_WINDOWS_DEPS AND DEFINED ENV{TARVO_WINDOWS_DEPS})
  set(TARVO_WINDOWS_DEPS "$ENV{TARVO_WINDOWS_DEPS}")
endif()
# try_compile projects read this file again; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVO_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
if(TARVO_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${TARVO_WINDOWS_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
