# The toolkit layer: Dear ImGui 1.86 (its archive holds the GLFW and OpenGL3 back ends),
# stb_truetype for glyphs above U+FFFF, GLFW 3.3 and OpenGL.
pkg_check_modules(VEXO_UI_KIT REQUIRED IMPORTED_TARGET imgui stb glfw3)
find_package(OpenGL REQUIRED)
target_link_libraries(${VEXO_LIB} PUBLIC PkgConfig::VEXO_UI_KIT OpenGL::GL ${CMAKE_DL_LIBS})
# Developer fallback for the font files when they are not among the installed resources.
target_compile_definitions(${VEXO_LIB} PRIVATE VEXONET_DEV_DIR="${VEXONET_DEV_DIR}")
# The sites screens reach the engines through weak references (ui/sites_io.cpp), so frame
# tests that fake the model and op queue do not pull them in; the application pulls them in
# by these (mangled) names, one per object file.
set(VEXO_SITES_ENGINES _Z11model_fee_kv _Z8ops_sendPKhli _Z18engine_name_lookupPKcPhPi
    _Z18wallet_read_publicP13wallet_record _Z14signer_backendv _Z11dnsnet_zonePKcP9zone_view
    _Z12dirscan_kickv _Z22webproxy_origin_ensurePKciPhPi _Z20platform_reveal_filePKc)
foreach(sym IN LISTS VEXO_SITES_ENGINES)
  target_link_options(${VEXO_LIB} INTERFACE
    "$<$<STREQUAL:$<TARGET_PROPERTY:NAME>,vexonet>:-Wl,--undefined=${sym}>")
endforeach()
