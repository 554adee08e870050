# `cmake --install` lays out what a host project needs: the headers, the module
# with the stream library beside it, the controller in control/ beside the
# libraries (the module looks there when the host's own folder has no
# control/), the relay tool, a CMake package and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/relaycomms
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(TARGETS relaycomms EXPORT relaycommsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
target_include_directories(relaycomms INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

if(TARGET Zelcomms)
  install(TARGETS Zelcomms LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
if(TARGET IScreenController)
  # Exported too (relaycomms::IScreenController), so a host's build can copy
  # it into control/ beside its own executable.
  install(TARGETS IScreenController EXPORT relaycommsTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/control)
endif()
install(TARGETS relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT relaycommsTargets NAMESPACE relaycomms::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/relaycomms)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/relaycommsConfig.cmake.in
  ${CMAKE_BINARY_DIR}/relaycommsConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/relaycomms)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/relaycommsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/relaycommsConfig.cmake
  ${CMAKE_BINARY_DIR}/relaycommsConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/relaycomms)

# The pkg-config file finds the prefix from its own place (${pcfiledir}), so
# an install moved or made with `cmake --install --prefix` stays right.
file(RELATIVE_PATH RC_PC_TO_PREFIX
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" RC_PC_TO_PREFIX "${RC_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/relaycomms.pc.in
  ${CMAKE_BINARY_DIR}/relaycomms.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/relaycomms.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
