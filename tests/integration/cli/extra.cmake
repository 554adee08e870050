# relay --version prints the project's version.
target_compile_definitions(${target} PRIVATE RC_TEST_VERSION="${PROJECT_VERSION}")
