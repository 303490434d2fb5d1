# The journey test drives the shipped program under private X servers, in network
# namespaces, and reads its windows through Xlib; it binds no port outside its namespaces.
find_package(X11 REQUIRED)
target_link_libraries(${TEST_TARGET} PRIVATE X11::X11)
list(APPEND TEST_PROPERTIES TIMEOUT 2400)
