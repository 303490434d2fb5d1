# Platform services: Secret Service (libsecret, GIO for D-Bus) and libcurl for HTTPS.
pkg_check_modules(VEXO_PLATFORM REQUIRED IMPORTED_TARGET libsecret-1 gio-2.0 libcurl)
target_link_libraries(${VEXO_LIB} PUBLIC PkgConfig::VEXO_PLATFORM)
# The version, set once by project(), in the HTTPS user agent.
set_property(SOURCE ${CMAKE_SOURCE_DIR}/platform/platform_http.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "VEXONET_VERSION=\"${PROJECT_VERSION}\"")
