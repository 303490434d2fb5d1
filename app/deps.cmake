# Each folder of the application shell may bring its own link needs in <folder>/deps.cmake
# (sees the library as VEXO_LIB).
file(GLOB _app_deps CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/*/deps.cmake)
foreach(_d IN LISTS _app_deps)
  include(${_d})
endforeach()
