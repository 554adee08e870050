# The relay tool's own helpers, tested without the tool.
target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/relay/progress.cpp)
target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/relay)
