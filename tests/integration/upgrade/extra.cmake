# The steps take their settings objects from the controller beside the
# executable; the rig reads what they wrote with the controller's store.
target_link_libraries(${target} PRIVATE rc_controller_impl)
add_dependencies(${target} IScreenController)
