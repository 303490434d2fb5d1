# Platform services: Secret Service (libsecret, GIO for D-Bus), libcurl for HTTPS, and GTK 3
# for the folder chooser (and the thread every GTK call of the process runs on).
pkg_check_modules(VEXO_PLATFORM REQUIRED IMPORTED_TARGET libsecret-1 gio-2.0 libcurl gtk+-3.0)
target_link_libraries(${VEXO_LIB} PUBLIC PkgConfig::VEXO_PLATFORM)
# The version, set once by project(), in the HTTPS user agent.
set_property(SOURCE ${CMAKE_SOURCE_DIR}/platform/platform_http.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "VEXONET_VERSION=\"${PROJECT_VERSION}\"")
