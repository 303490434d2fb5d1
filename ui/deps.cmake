# The window kit: Dear ImGui 1.86 (its archive holds the GLFW and OpenGL3 back ends),
# stb_truetype for glyphs above U+FFFF, GLFW 3.3 and OpenGL.
pkg_check_modules(VEXO_UI_KIT REQUIRED IMPORTED_TARGET imgui stb glfw3)
find_package(OpenGL REQUIRED)
target_link_libraries(${VEXO_LIB} PUBLIC PkgConfig::VEXO_UI_KIT OpenGL::GL ${CMAKE_DL_LIBS})
# Developer fallback for the font files when they are not among the installed resources.
target_compile_definitions(${VEXO_LIB} PRIVATE VEXONET_DEV_DIR="${VEXONET_DEV_DIR}")
