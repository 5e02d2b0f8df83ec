# Warnings and sanitizers shared by every target of the project.
add_compile_options(-Wall -Wextra)

if(ZORIX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ZORIX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZORIX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZORIX_SANITIZE must be empty, address or thread, not '${ZORIX_SANITIZE}'")
endif()

if(ZORIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZORIX_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++-14)")
  endif()
  # Everything is instrumented for coverage; only the fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
