target_link_libraries(${target} PRIVATE rc_controller_impl)
