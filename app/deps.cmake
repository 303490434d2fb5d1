# The release page the release check asks (a URL ending in "/releases/latest"). Empty, the
# default for tests and CI, turns the check off so that nothing reaches outside the machine.
set(VEXONET_RELEASE_URL "" CACHE STRING "Release page URL of the release check (empty: off)")
set_property(SOURCE ${CMAKE_SOURCE_DIR}/app/update.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "VEXONET_RELEASE_URL=\"${VEXONET_RELEASE_URL}\"")
