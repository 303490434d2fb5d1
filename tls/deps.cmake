# The version, set once by project(), in the footer of the gateway's error pages.
set_property(SOURCE ${CMAKE_SOURCE_DIR}/tls/errpage.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "VEXONET_VERSION=\"${PROJECT_VERSION}\"")
