# The relay tool's own helpers, tested without the tool.
target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/relay/progress.cpp)
target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/relay)
# relay serve's certificate signing (OpenSSL, Linux only).
if(NOT WIN32)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/relay/cert_sign.cpp)
  target_link_libraries(${target} PRIVATE OpenSSL::Crypto)
endif()
