# What the Windows build needs from outside the tree. Debian has no MinGW
# builds of OpenSSL, libcurl, libmspack or GoogleTest: the module uses
# Windows' own SChannel, WinInet, cabinet.dll and BCrypt instead, and the
# tests build GoogleTest from the sources of Debian's googletest package.

set(RC_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows tests")
if(NOT EXISTS ${RC_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${RC_GOOGLETEST_SOURCE} (Debian package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${RC_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# GoogleTest's own build names its targets GTest::gtest, GTest::gmock, ...
# as find_package(GTest) does on Linux.

# The Windows libraries the platform layer calls.
set(RC_WINDOWS_LIBS version)
