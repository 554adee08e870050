# The wire format shared with relay serve --soak, and a plain TLS client.
target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/relay)
target_link_libraries(${target} PRIVATE OpenSSL::SSL)
