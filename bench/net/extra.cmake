# The benchmark drives relay serve through the tests' helper.
target_link_libraries(${target} PRIVATE rc_test_support OpenSSL::SSL OpenSSL::Crypto)
add_dependencies(${target} relay Zelcomms)
