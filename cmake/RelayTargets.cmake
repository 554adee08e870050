# Helpers shared by the folders' CMakeLists: one place decides how our code is
# warned, which libraries a test links and where sources are collected from.

# The module's own headers come only from the layers a target links (see
# rc_layer); the public headers are open to all.
function(rc_target_defaults target)
  target_compile_options(${target} PRIVATE ${RC_WARNINGS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
endfunction()

# The platform implementation for the target OS: platform/posix or
# platform/win32 (and any shared platform/*.cpp). The headers stay in
# platform/.
if(WIN32)
  set(RC_PLATFORM_OS win32)
else()
  set(RC_PLATFORM_OS posix)
endif()
file(GLOB RC_PLATFORM_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/platform/*.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/${RC_PLATFORM_OS}/*.cpp)
# The cabinet writer serves relay pack alone: the module only reads cabinets,
# and on Linux the writer would bring libgcab and GLib into it. It is the
# library rc_cabinet_writer instead (src/CMakeLists.txt).
set(RC_CABINET_WRITER_SOURCE ${PROJECT_SOURCE_DIR}/src/platform/${RC_PLATFORM_OS}/cabinet_writer.cpp)
list(REMOVE_ITEM RC_PLATFORM_SOURCES ${RC_CABINET_WRITER_SOURCE})

# rc_layer(name [DIRS folder...] [DEPS layer...]): the static library rc_<name>
# from the sources of its folders of src/ (the layer's own name unless DIRS
# says otherwise; platform/ takes RC_PLATFORM_SOURCES), linking rc_<dep>
# for each DEPS. Its include directory ${CMAKE_BINARY_DIR}/layers/<name>
# links the layer's folders and those of every layer under it, and is
# handed on to whatever links the layer.
function(rc_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DIRS;DEPS")
  if(NOT arg_DIRS)
    set(arg_DIRS ${name})
  endif()
  set(srcs)
  foreach(dir ${arg_DIRS})
    if(dir STREQUAL "platform")
      list(APPEND srcs ${RC_PLATFORM_SOURCES})
    else()
      file(GLOB dir_srcs CONFIGURE_DEPENDS
        ${PROJECT_SOURCE_DIR}/src/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/src/${dir}/*.c)
      # Facilities with one implementation per system, named after what they
      # are built on: cabinets (libmspack, FDI), digests (OpenSSL, BCrypt).
      if(WIN32)
        list(FILTER dir_srcs EXCLUDE REGEX "_(mspack|openssl)\\.cpp$")
      else()
        list(FILTER dir_srcs EXCLUDE REGEX "_(fdi|bcrypt)\\.cpp$")
      endif()
      list(APPEND srcs ${dir_srcs})
    endif()
  endforeach()

  set(visible ${arg_DIRS})
  foreach(dep ${arg_DEPS})
    if(NOT TARGET rc_${dep})
      message(FATAL_ERROR "layer ${name} depends on ${dep}, which is not a layer below it")
    endif()
    get_property(dep_dirs GLOBAL PROPERTY RC_LAYER_DIRS_${dep})
    list(APPEND visible ${dep_dirs})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  set_property(GLOBAL PROPERTY RC_LAYER_DIRS_${name} ${visible})

  set(include_dir ${CMAKE_BINARY_DIR}/layers/${name})
  file(REMOVE_RECURSE ${include_dir})
  file(MAKE_DIRECTORY ${include_dir})
  foreach(dir ${visible})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${dir} ${include_dir}/${dir} SYMBOLIC)
  endforeach()

  add_library(rc_${name} STATIC ${srcs})
  rc_target_defaults(rc_${name})
  target_include_directories(rc_${name} PUBLIC ${include_dir} ${PROJECT_SOURCE_DIR}/include)
  set_target_properties(rc_${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  foreach(dep ${arg_DEPS})
    target_link_libraries(rc_${name} PUBLIC rc_${dep})
  endforeach()
  # In the fuzz tree every layer carries coverage instrumentation, so the
  # fuzzers are guided by the module's own code and not only by their
  # harness.
  if(RC_FUZZ)
    target_compile_options(rc_${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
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

# rc_link_layers(target key table...): links target to the layers that the
# table (pairs of a key and its layers, comma-separated, or "none") gives for
# key; a key not in the table links the module layer, that is all of the
# code.
function(rc_link_layers target key)
  set(table ${ARGN})
  set(layers module)
  list(LENGTH table n)
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE 0 ${last} 2)
      list(GET table ${i} k)
      if(k STREQUAL key)
        math(EXPR v "${i} + 1")
        list(GET table ${v} layers)
        break()
      endif()
    endforeach()
  endif()
  if(layers STREQUAL "none")
    return()
  endif()
  string(REPLACE "," ";" layers "${layers}")
  foreach(layer ${layers})
    target_link_libraries(${target} PRIVATE rc_${layer})
  endforeach()
endfunction()
