add_dependencies(${target} IScreenController)
