# Helpers shared by the folders' CMakeLists: one place decides how our code is
# warned, which libraries a test links and where sources are collected from.

function(rc_target_defaults target)
  target_compile_options(${target} PRIVATE ${RC_WARNINGS})
  target_include_directories(${target} PRIVATE
    ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
endfunction()

# A folder of sources becomes one executable; an optional extra.cmake beside
# them adds libraries or properties (it sees ${target}).
function(rc_folder_executable target dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  # A file that opens with "// Linux only: <why>" is left out of the Windows
  # build (tests of the Linux stand-ins for Windows facilities, and the like).
  if(WIN32)
    foreach(src ${srcs})
      file(STRINGS ${src} first LIMIT_COUNT 1)
      if(first MATCHES "^// Linux only:")
        list(REMOVE_ITEM srcs ${src})
      endif()
    endforeach()
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${target} ${srcs})
  rc_target_defaults(${target})
  if(EXISTS ${dir}/extra.cmake)
    include(${dir}/extra.cmake)
  endif()
endfunction()
