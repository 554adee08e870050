# The peers of the XML parse benchmark: pugixml (a library with a CMake
# package) and RapidXML (header only). They are linked here and nowhere else;
# without pugixml's package the benchmark (built only on request) fails to
# link, the rest of the build is unaffected.
find_package(pugixml QUIET)
if(TARGET pugixml::pugixml)
  target_link_libraries(${target} PRIVATE pugixml::pugixml)
else()
  target_link_libraries(${target} PRIVATE pugixml)
endif()
target_include_directories(${target} SYSTEM PRIVATE /usr/include/rapidxml)
