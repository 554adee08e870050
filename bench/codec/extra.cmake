# zlib is the yardstick the codec is measured against.
target_link_libraries(${target} PRIVATE ZLIB::ZLIB)
