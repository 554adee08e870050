# The benchmark serves its file with the tests' nginx fixture.
target_link_libraries(${target} PRIVATE rc_test_support)
