# The soak wire format of relay serve, for the flood test.
target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/relay)
