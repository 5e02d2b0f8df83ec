# Every outside package the project builds with, found once here so that each folder only links targets.
find_package(Threads REQUIRED)
find_package(Boost REQUIRED COMPONENTS thread chrono)
find_package(CLI11 CONFIG REQUIRED)
find_package(fmt REQUIRED)
find_package(log4cplus REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(cppzmq REQUIRED)
find_package(pugixml REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(URIPARSER REQUIRED IMPORTED_TARGET liburiparser)

if(ZORIX_BUILD_TOOLS OR ZORIX_BUILD_BENCHMARKS)
  pkg_check_modules(CFITSIO REQUIRED IMPORTED_TARGET cfitsio)
  pkg_check_modules(CCFITS REQUIRED IMPORTED_TARGET CCfits cfitsio)
  pkg_check_modules(PCAP REQUIRED IMPORTED_TARGET libpcap)
  # Compressed captures.
  pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
endif()

if(ZORIX_BUILD_TESTS OR ZORIX_BUILD_BENCHMARKS)
  find_package(GTest REQUIRED)
endif()
if(ZORIX_BUILD_TESTS)
  include(GoogleTest)
  # Readers the tests hand their documents to when they are installed.
  find_program(PLANTUML_EXECUTABLE plantuml)
  find_program(SMCAT_EXECUTABLE smcat PATHS ${PROJECT_SOURCE_DIR}/scripts/npm/node_modules/.bin NO_DEFAULT_PATH)
  # The service registry the discovery tests start.
  find_program(ETCD_EXECUTABLE etcd)
  find_program(ETCDCTL_EXECUTABLE etcdctl)
endif()

if(ZORIX_BUILD_PYTHON)
  # The Python module is built for Debian's interpreter, the one the tests and the readers run on.
  set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The interpreter the Python module zorix is built for")
  find_package(Python 3.9 REQUIRED COMPONENTS Interpreter Development.Module)
  set(PYBIND11_FINDPYTHON ON)
  find_package(pybind11 2.6 CONFIG REQUIRED)
endif()
