# Reproducible Windows builds: one commit gives the same tarvo-upload.exe byte for byte, whatever
# folder it is built in and whenever.
#
# - The PE header's timestamp is SOURCE_DATE_EPOCH (from the environment), else the time of the
#   checked-out commit, else 0; the linker and objcopy read it from their environment.
# - Compiler output names no folder of the build: the source, build and library folders are
#   mapped to short relative names in file names, debug information and __FILE__.
# - Static libraries are written without dates, owners or modes (deterministic archives).
if(NOT WIN32 OR TARVO_CROSS_OBJECTS_ONLY)
  return()
endif()

set(TARVO_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(TARVO_SOURCE_DATE_EPOCH STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${CMAKE_CURRENT_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE TARVO_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET RESULT_VARIABLE _git_result)
    if(NOT _git_result EQUAL 0)
      set(TARVO_SOURCE_DATE_EPOCH "")
    endif()
  endif()
endif()
if(NOT TARVO_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(WARNING "neither SOURCE_DATE_EPOCH nor a commit time: the PE timestamp is 0")
  set(TARVO_SOURCE_DATE_EPOCH 0)
endif()
# Put before a link or objcopy command so that it stamps the build's time, not the clock's.
set(TARVO_SOURCE_DATE_ENV "${CMAKE_COMMAND}" -E env "SOURCE_DATE_EPOCH=${TARVO_SOURCE_DATE_EPOCH}")

# GCC tries the last map first, so the build folder (often inside the source folder) comes last.
set(_maps "${PROJECT_SOURCE_DIR}=src")
if(TARVO_WINDOWS_DEPS)
  get_filename_component(_deps "${TARVO_WINDOWS_DEPS}" ABSOLUTE)
  list(APPEND _maps "${_deps}=deps")
endif()
list(APPEND _maps "${CMAKE_BINARY_DIR}=build")
foreach(_map IN LISTS _maps)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${_map}>")
endforeach()

foreach(_lang C CXX)
  set(CMAKE_${_lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()
