target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/relay/ini_text.cpp)
target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/relay)
