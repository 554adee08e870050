# The wire format shared with relay serve --soak, and a plain TLS client.
target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/relay)
target_link_libraries(${target} PRIVATE OpenSSL::SSL)

# The soak host: loads librelaycomms.so at run time, as a game client does,
# and receives numbered messages from `relay serve --soak` while the server
# cuts the connection. `./run soak` runs the full million; ctest a brief run.
add_executable(soak_host ${CMAKE_CURRENT_LIST_DIR}/host/soak_host.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/module_loader.cpp ${PROJECT_SOURCE_DIR}/tests/support/resident_memory.cpp)
rc_target_defaults(soak_host)
target_include_directories(soak_host PRIVATE ${PROJECT_SOURCE_DIR}/tools/relay ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(soak_host PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
add_dependencies(soak_host relaycomms relay)

# 20,000 messages with a cut every 1,500 on average, in well under a minute.
# Seed 1 draws about twenty cuts, every kind among them, handshake cuts (a
# failed connect the host must retry) included. Resident memory is not flat
# here: every document's nodes live in a 64 kB block, and the XML block
# caches (2 MB a thread, 4 MB shared) fill in bursts while the queues fill
# after a cut, up to 3 MB above the warm-up figure over eight seeds. The
# bound leaves room for that on a loaded machine; a leak per message (20,000
# of them) still goes far past it, and the full soak (`./run soak`) is the
# finer check.
add_test(NAME soak_brief
  COMMAND soak_host --messages 20000 --cut-every 1500 --seed 1 --warmup 8000 --rss-bound-mb 8)
set_tests_properties(soak_brief PROPERTIES LABELS "integration:soak" TIMEOUT 180)
