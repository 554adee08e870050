# Cross-compiling the Windows 32-bit (i686) module with Debian's MinGW-w64
# compilers; its tests run under 32-bit Wine (wine32:i386).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(RC_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
