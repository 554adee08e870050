# The stream library's peer test as one ctest entry: run.sh --run starts
# tls_peer.py on loopback and runs the test (under Wine for an .exe).
# tests/CMakeLists.txt includes it, once the Zelcomms target and GTest exist.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  add_executable(zelcomms_peer_test ${PROJECT_SOURCE_DIR}/lib/zelcomms/test/peer_test.cpp)
  target_link_libraries(zelcomms_peer_test PRIVATE Zelcomms GTest::gtest_main)
  if(WIN32)
    target_compile_definitions(zelcomms_peer_test PRIVATE _WIN32_WINNT=0x0601)
  endif()
  add_test(NAME ZelcommsPeer
           COMMAND ${PROJECT_SOURCE_DIR}/lib/zelcomms/test/run.sh --run $<TARGET_FILE:zelcomms_peer_test>)
  set_tests_properties(ZelcommsPeer PROPERTIES LABELS "integration:net" TIMEOUT 300)
endif()
