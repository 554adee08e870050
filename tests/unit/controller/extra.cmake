target_link_libraries(${target} PRIVATE rc_controller_impl)
add_dependencies(${target} IScreenController)
