# The package's library folder is the multiarch one this build targets.
target_compile_definitions(${TEST_TARGET} PRIVATE VEXONET_MULTIARCH="${CMAKE_LIBRARY_ARCHITECTURE}")
