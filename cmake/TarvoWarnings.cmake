# Warning and sanitizer settings shared by every target of the project.
add_library(tarvo_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(tarvo_warnings INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
                                                  -Wcast-align -Wnull-dereference -Wformat=2)
  if(TARVO_WERROR)
    target_compile_options(tarvo_warnings INTERFACE -Werror)
  endif()
endif()

if(TARVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
