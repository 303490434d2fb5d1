# The release page the release check asks (a URL ending in "/releases/latest"). Empty, the
# default for tests and CI, turns the check off so that nothing reaches outside the machine.
set(VEXONET_RELEASE_URL "" CACHE STRING "Release page URL of the release check (empty: off)")
set_property(SOURCE ${CMAKE_SOURCE_DIR}/app/update.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "VEXONET_RELEASE_URL=\"${VEXONET_RELEASE_URL}\"")
set_property(SOURCE ${CMAKE_SOURCE_DIR}/app/update_url.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "VEXONET_RELEASE_URL=\"${VEXONET_RELEASE_URL}\"")
# The tray's indicator (libayatana-appindicator3 on its own GTK thread).
pkg_check_modules(VEXO_TRAY REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
target_link_libraries(${VEXO_LIB} PUBLIC PkgConfig::VEXO_TRAY)
# The built-in seed host list (comma-separated host names; empty by default).
set(VEXONET_SEED_HOSTS "" CACHE STRING "Built-in seed host list of the application")
set_property(SOURCE ${CMAKE_SOURCE_DIR}/app/shell.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "VEXONET_SEED_HOSTS=\"${VEXONET_SEED_HOSTS}\"")
target_compile_definitions(${VEXO_LIB} PRIVATE VEXONET_DEV_DIR="${VEXONET_DEV_DIR}")
# The tray icon sits beside the executable, where platform_resource_path looks.
configure_file(${CMAKE_SOURCE_DIR}/packaging/vexonet-tray.png ${CMAKE_BINARY_DIR}/vexonet-tray.png COPYONLY)
# The version, set once by project(): the user agents, the launch log and the release check.
foreach(src update.cpp engine.cpp shell.cpp)
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/app/${src} APPEND PROPERTY
    COMPILE_DEFINITIONS "VEXONET_VERSION=\"${PROJECT_VERSION}\"")
endforeach()
