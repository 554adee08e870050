# cmake -DCOMPILER=... -DINCLUDES=dir;dir [-DSYSTEM=dir|dir] -DSOURCE=file
#   -DEXPECT=found|missing [-DHEADER=name] -P check_include.cmake
#
# Compiles SOURCE (syntax only) with exactly the include directories given. "found":
# it must succeed. "missing": it must fail, and the failure must be HEADER
# not being found (so an unrelated error cannot pass for the check). The
# compiler's own directories (SYSTEM) are left to the compiler.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" SYSTEM "${SYSTEM}")
set(args -std=c++20 -fsyntax-only)
foreach(dir ${INCLUDES})
  if(NOT dir IN_LIST SYSTEM)
    list(APPEND args -I${dir})
  endif()
endforeach()
execute_process(COMMAND ${COMPILER} ${args} ${SOURCE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(EXPECT STREQUAL "found")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "expected ${SOURCE} to compile, it did not:\n${out}")
  endif()
elseif(EXPECT STREQUAL "missing")
  if(rc EQUAL 0)
    message(FATAL_ERROR "expected ${HEADER} to be out of reach of ${SOURCE}, it compiled")
  endif()
  string(FIND "${out}" "${HEADER}" at_header)
  string(REGEX MATCH "No such file or directory|file not found" not_found "${out}")
  if(at_header EQUAL -1 OR NOT not_found)
    message(FATAL_ERROR "expected ${HEADER} not to be found; the compiler said:\n${out}")
  endif()
else()
  message(FATAL_ERROR "EXPECT must be found or missing")
endif()
