# A TLS server of the tests' own, for streams that end while TCP stays open
# (OpenSSL, which has no MinGW build here: that case is Linux's).
if(TARGET OpenSSL::SSL)
  target_link_libraries(${target} PRIVATE OpenSSL::SSL)
endif()
