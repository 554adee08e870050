# What both MinGW-w64 toolchain files share; each sets CMAKE_SYSTEM_PROCESSOR
# and RC_MINGW_TRIPLE before it includes this file. The posix thread model
# is required: the win32 one has no std::thread or std::mutex. Executables
# run under Wine, so ctest and gtest discovery work as they do natively.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${RC_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RC_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${RC_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${RC_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes (and winpthreads) go into every binary, so nothing
# from MinGW has to be shipped beside the DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
