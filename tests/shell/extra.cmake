# The process tests start the whole application, which binds the gateway's fixed ports (as
# root in a network namespace of the test's own).
list(APPEND TEST_PROPERTIES RESOURCE_LOCK gateway_ports)
find_package(X11 REQUIRED)
target_link_libraries(${TEST_TARGET} PRIVATE X11::X11)
