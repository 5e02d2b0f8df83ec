# The installed package: a component finds the library with find_package(ZorixRtcComponent) and links
# zorix::rtcComponent, the same names as in this tree.
include(CMakePackageConfigHelpers)

set(packageDirectory ${CMAKE_INSTALL_LIBDIR}/cmake/ZorixRtcComponent)
install(EXPORT ZorixTargets NAMESPACE zorix:: DESTINATION ${packageDirectory} FILE ZorixRtcComponentTargets.cmake)
configure_package_config_file(cmake/ZorixRtcComponentConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ZorixRtcComponentConfig.cmake INSTALL_DESTINATION ${packageDirectory})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ZorixRtcComponentConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ZorixRtcComponentConfig.cmake
              ${PROJECT_BINARY_DIR}/ZorixRtcComponentConfigVersion.cmake
        DESTINATION ${packageDirectory})
