# The upgrade steps take their settings objects from the controller beside
# the executable; tests read the files back with the controller's store.
target_link_libraries(${target} PRIVATE rc_controller_impl)
add_dependencies(${target} IScreenController)
