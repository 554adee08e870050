# The peers of the XML parse benchmark: pugixml (library) and RapidXML
# (header only), used here and nowhere else.
find_package(pugixml QUIET)
if(TARGET pugixml::pugixml)
  target_link_libraries(${target} PRIVATE pugixml::pugixml)
elseif(TARGET pugixml)
  target_link_libraries(${target} PRIVATE pugixml)
else()
  target_link_libraries(${target} PRIVATE pugixml)
endif()
target_include_directories(${target} SYSTEM PRIVATE /usr/include/rapidxml)
