# The program's layers, each its own static library, linked in one direction only:
#
#   tarvo_base <- tarvo_http <- tarvo_region <- tarvo_upload <- tarvo_launcher
#   (tarvo_platform beneath all)
#
# A layer's sources include headers as "<folder>/<name>.h". No layer sees the source root: each
# one publishes an include folder of its own that holds just one entry, a link named like the
# layer's folder that points at it. A layer therefore sees its own headers and those of the layers
# it links, and an include of a higher layer's header fails to compile ("No such file or
# directory"); a call into a higher layer without its header fails to link, since the lower
# library does not link the higher one.
#
# What stands beside the layers is published the same way, so that it sees only what it links too:
# the stand-ins' folders (standins/storage, standins/host) and the tests' helpers (tests/support).
# A test program therefore sees the layers of the libraries it links, the helpers and stand-ins it
# links, and nothing else of the tree: a base/ test that includes an http/ header fails to compile.

# tarvo_layer_include_dir(<target> <folder> <PUBLIC|PRIVATE|INTERFACE>): publishes <folder> (a path
# below the source root, such as "http" or "tests/support") to the target, and with PUBLIC or
# INTERFACE to whatever links it: its headers are then included as "<folder>/<name>.h".
function(tarvo_layer_include_dir target folder scope)
  # The source root is found from this file, not from PROJECT_SOURCE_DIR: tests/windows adds the
  # tree to a project of its own and calls this function from there.
  get_filename_component(_source "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.." ABSOLUTE)
  set(_root "${CMAKE_BINARY_DIR}/layer-include/${folder}")
  get_filename_component(_parent "${_root}/${folder}" DIRECTORY)
  file(MAKE_DIRECTORY "${_parent}")
  if(NOT EXISTS "${_root}/${folder}")
    file(CREATE_LINK "${_source}/${folder}" "${_root}/${folder}" SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} "${_root}")
endfunction()

# tarvo_add_layer(<folder> DEPENDS <libraries...>): the library tarvo_<folder> from every *.cpp
# of the folder (a new file joins on the next configure), above the libraries named.
function(tarvo_add_layer folder)
  cmake_parse_arguments(_layer "" "" "DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${folder}/*.cpp")
  add_library(tarvo_${folder} STATIC ${_sources})
  tarvo_layer_include_dir(tarvo_${folder} ${folder} PUBLIC)
  target_link_libraries(tarvo_${folder} PUBLIC ${_layer_DEPENDS} PRIVATE ${_layer_PRIVATE_DEPENDS} tarvo_warnings)
endfunction()
