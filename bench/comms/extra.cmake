# The benchmark starts `relay serve` with the tests' helper and loads the
# module through its exports like a host.
target_link_libraries(${target} PRIVATE rc_test_support)
# The transport figure comes from the packet socket in-process.
add_dependencies(${target} Zelcomms)
target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/integration/comms)
add_dependencies(${target} relaycomms relay)
