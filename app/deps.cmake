# Each folder of the application shell may bring its own link needs in <folder>/deps.cmake
# (sees the library as VEXO_LIB).
file(GLOB _app_deps CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/*/deps.cmake)
foreach(_d IN LISTS _app_deps)
  include(${_d})
endforeach()
# The release page the release check asks (a URL ending in "/releases/latest"). Empty, the
# default for tests and CI, turns the check off so that nothing reaches outside the machine.
set(VEXONET_RELEASE_URL "" CACHE STRING "Release page URL of the release check (empty: off)")
set_property(SOURCE ${CMAKE_SOURCE_DIR}/app/update.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "VEXONET_RELEASE_URL=\"${VEXONET_RELEASE_URL}\"")
# The subsystem libraries call each other in a cycle; the facade reaches from the app
# through the indexer into the name-state machine, which needs more than two passes of the
# cycle on the link line.
set_property(TARGET ${VEXO_LIB} PROPERTY LINK_INTERFACE_MULTIPLICITY 4)
set_property(SOURCE ${CMAKE_SOURCE_DIR}/app/update_url.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "VEXONET_RELEASE_URL=\"${VEXONET_RELEASE_URL}\"")
