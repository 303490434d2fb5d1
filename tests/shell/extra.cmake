# The process tests start the whole application, which binds the gateway's fixed ports (as
# root in a network namespace of the test's own).
list(APPEND TEST_PROPERTIES RESOURCE_LOCK gateway_ports)
find_package(X11 REQUIRED)
target_link_libraries(${TEST_TARGET} PRIVATE X11::X11)
# GCC 12 under the sanitizers warns falsely that std::regex's compiled states may be used
# uninitialized (GCC bug 105562); these checks match the application's lines with std::regex.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/test_shell_proc.cpp PROPERTIES COMPILE_OPTIONS -Wno-maybe-uninitialized)
endif()
