# One helper per kind of target, so that every library, test and fuzzer of the project is declared the
# same way.
include(GNUInstallDirs)
include(GenerateExportHeader)

# zorix_add_library(<name> SHARED|INTERFACE [EXPORT_HEADER <path> EXPORT_MACRO <macro>] [SOURCES <src>...]
#                   [PUBLIC <library>...] [PRIVATE <library>...] [TESTS <test source>...])
#
# Declares the installed library zorix::<name>: target and file name "zorix" + <Name> (libzorixKiln.so
# for kiln), the package's export name <name>, the project's VERSION and SOVERSION, the headers of the
# folder's include/ and, for a shared library, the export header generated at include/<path>, whose
# <macro> marks what the library exports; everything else is hidden. TESTS become the GoogleTest
# executable <name>Test.
function(zorix_add_library name kind)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "EXPORT_HEADER;EXPORT_MACRO" "SOURCES;PUBLIC;PRIVATE;TESTS")
  string(SUBSTRING ${name} 0 1 first)
  string(TOUPPER ${first} first)
  string(SUBSTRING ${name} 1 -1 rest)
  set(target zorix${first}${rest})

  add_library(${target} ${kind} ${arg_SOURCES})
  add_library(zorix::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  if(kind STREQUAL "INTERFACE")
    target_compile_features(${target} INTERFACE cxx_std_20)
    target_include_directories(${target} INTERFACE
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  else()
    set(generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
    generate_export_header(${target}
      EXPORT_MACRO_NAME ${arg_EXPORT_MACRO}
      EXPORT_FILE_NAME ${generated}/${arg_EXPORT_HEADER})
    set_target_properties(${target} PROPERTIES
      OUTPUT_NAME ${target}
      VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR})
    target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
      $<BUILD_INTERFACE:${generated}>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_compile_features(${target} PUBLIC cxx_std_20)
    # The project's libraries lie side by side, so each finds the others it needs next to itself.
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(DIRECTORY ${generated}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  endif()

  if(kind STREQUAL "INTERFACE")
    target_link_libraries(${target} INTERFACE ${arg_PUBLIC})
  else()
    target_link_libraries(${target} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})
  endif()
  if(arg_TESTS AND ZORIX_BUILD_TESTS)
    zorix_add_gtest(${name}Test ${arg_TESTS} LIBRARIES zorix::${name})
  endif()

  install(TARGETS ${target} EXPORT ZorixTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endfunction()

# zorix_install_program(<target>)
#
# Installs a program into the prefix's bin folder with a RUNPATH to the prefix's library folder relative
# to itself, so that it runs wherever the prefix lies, without LD_LIBRARY_PATH or ldconfig.
function(zorix_install_program target)
  file(RELATIVE_PATH toLibraries /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${toLibraries}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# The top folder a target or test belongs to (platform, tools, componentFramework, ...): the label
# with which a build runs one part of the suite (ctest -L).
function(zorix_folder_label out)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" folder "${folder}")
  set(${out} ${folder} PARENT_SCOPE)
endfunction()

# zorix_add_gtest(<target> <source>... [LIBRARIES <library>...])
#
# A GoogleTest executable registered with ctest, linked with the test support and the given libraries,
# its tests labelled with their top folder.
function(zorix_add_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBRARIES")
  add_executable(${target} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} zorix::testSupport GTest::gtest GTest::gtest_main
    GTest::gmock)
  zorix_folder_label(label)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label})
endfunction()

# zorix_add_python_test(<name> <script> [ARGS <argument>...])
#
# A test written in Python, run by the system's interpreter (which has astropy and the other readers)
# and labelled with its top folder.
function(zorix_add_python_test name script)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "ARGS")
  add_test(NAME ${name} COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/${script} ${arg_ARGS})
  zorix_folder_label(label)
  set_tests_properties(${name} PROPERTIES LABELS ${label})
endfunction()

# zorix_add_fuzzer(<target> <source> [LIBRARIES <library>...])
#
# A libFuzzer entry point, built with the "fuzzers" target.
function(zorix_add_fuzzer target source)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "LIBRARIES")
  add_executable(${target} ${source})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES})
  add_dependencies(fuzzers ${target})
endfunction()
