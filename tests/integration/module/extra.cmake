# A stand-alone host that the tests copy into folders of their own, to show
# where the module looks for its controller.
add_executable(rc_module_probe ${CMAKE_CURRENT_LIST_DIR}/probe/probe_main.cpp)
rc_target_defaults(rc_module_probe)
target_link_libraries(rc_module_probe PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(${target} rc_module_probe IScreenController)

# A host that exits while a web transfer runs.
add_executable(rc_exit_probe ${CMAKE_CURRENT_LIST_DIR}/probe/exit_probe_main.cpp)
rc_target_defaults(rc_exit_probe)
target_link_libraries(rc_exit_probe PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(${target} rc_exit_probe)
