# A TLS server of the tests' own, for streams that end while TCP stays open.
target_link_libraries(${target} PRIVATE OpenSSL::SSL)
