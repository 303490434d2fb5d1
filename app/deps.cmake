# Each folder of the application shell may bring its own link needs in <folder>/deps.cmake
# (sees the library as VEXO_LIB).
file(GLOB _app_deps CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/*/deps.cmake)
foreach(_d IN LISTS _app_deps)
  include(${_d})
endforeach()
# The subsystem libraries call each other in a cycle; the facade reaches from the app
# through the indexer into the name-state machine, which needs more than two passes of the
# cycle on the link line.
set_property(TARGET ${VEXO_LIB} PROPERTY LINK_INTERFACE_MULTIPLICITY 4)
