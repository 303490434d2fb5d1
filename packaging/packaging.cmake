# System integration pieces: our NSS hosts module, the privileged helper and its polkit
# action. They go to fixed system paths whatever the install prefix: pkexec runs only the
# helper's fixed root-owned path, and glibc loads NSS modules from the system library folder.

# The module is loaded into every program that looks up a host, so it is plain C with no
# sanitizer runtime and no library beyond libc.
add_library(nss_vexo SHARED ${CMAKE_SOURCE_DIR}/packaging/nss/nss_vexo.c)
set_target_properties(nss_vexo PROPERTIES
  OUTPUT_NAME nss_vexo
  SOVERSION 2
  NO_SONAME OFF
  C_VISIBILITY_PRESET default
  COMPILE_OPTIONS "-Wall;-Wextra;-O2"
  LINK_OPTIONS "-Wl,-z,defs"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/nss)
# Only the versioned file (libnss_vexo.so.2) is what glibc opens.
set_target_properties(nss_vexo PROPERTIES VERSION 2)

if(CMAKE_LIBRARY_ARCHITECTURE)
  set(VEXONET_NSS_DIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(VEXONET_NSS_DIR /usr/lib)
endif()
install(FILES $<TARGET_FILE_DIR:nss_vexo>/libnss_vexo.so.2 DESTINATION ${VEXONET_NSS_DIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/install-helper.sh
  DESTINATION /usr/libexec/vexonet
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/com.vexonet.install-helper.policy
  DESTINATION /usr/share/polkit-1/actions)
