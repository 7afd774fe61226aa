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

# tarvo_layer_include_dir(<target> <folder> <PUBLIC|INTERFACE>): publishes <folder> to the target
# and to whatever links it.
function(tarvo_layer_include_dir target folder scope)
  set(_root "${CMAKE_BINARY_DIR}/layer-include/${folder}")
  file(MAKE_DIRECTORY "${_root}")
  if(NOT EXISTS "${_root}/${folder}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${_root}/${folder}" SYMBOLIC)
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
