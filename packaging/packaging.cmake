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
install(TARGETS nss_vexo LIBRARY DESTINATION ${VEXONET_NSS_DIR} NAMELINK_SKIP)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/install-helper.sh
  DESTINATION /usr/libexec/vexonet
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/com.vexonet.install-helper.policy
  DESTINATION /usr/share/polkit-1/actions)

# The programs and what they read or show, under the install prefix. The program looks for
# its fonts and tray icon in <prefix>/share/vexonet (beside <prefix>/bin).
include(GNUInstallDirs)
foreach(prog vexonet vexonet-indexer vexonet-selfcheck)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(FILES
  ${CMAKE_SOURCE_DIR}/fonts/Caveat-Regular.ttf
  ${CMAKE_SOURCE_DIR}/fonts/SpaceMono-Regular.ttf
  ${CMAKE_SOURCE_DIR}/fonts/SpaceMono-Bold.ttf
  ${CMAKE_SOURCE_DIR}/fonts/NotoEmoji-Regular.ttf
  ${CMAKE_SOURCE_DIR}/packaging/vexonet-tray.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/vexonet)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/desktop/com.vexonet.app.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The files that name the version and its day get both from project() and
# VEXONET_RELEASE_DATE; scripts/package.sh takes the changelog from the build folder.
execute_process(COMMAND date -u -R -d "${VEXONET_RELEASE_DATE} 20:00:00"
  OUTPUT_VARIABLE VEXONET_RELEASE_STAMP OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(VEXONET_PKG_OUT ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_SOURCE_DIR}/packaging/desktop/com.vexonet.app.metainfo.xml.in
  ${VEXONET_PKG_OUT}/com.vexonet.app.metainfo.xml @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${VEXONET_PKG_OUT}/changelog @ONLY)
foreach(page vexonet vexonet-indexer vexonet-selfcheck)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/man/${page}.1.in ${VEXONET_PKG_OUT}/man/${page}.1 @ONLY)
  install(FILES ${VEXONET_PKG_OUT}/man/${page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES ${VEXONET_PKG_OUT}/com.vexonet.app.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The application icon: one drawing, rendered to the bitmap sizes menus and stores ask for.
set(VEXONET_ICON_SVG ${CMAKE_SOURCE_DIR}/packaging/icons/com.vexonet.app.svg)
install(FILES ${VEXONET_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
find_program(VEXONET_RSVG rsvg-convert)
if(VEXONET_RSVG)
  set(icon_pngs)
  foreach(px 48 128)
    set(png ${CMAKE_BINARY_DIR}/icons/${px}/com.vexonet.app.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${px}
      COMMAND ${VEXONET_RSVG} -w ${px} -h ${px} -o ${png} ${VEXONET_ICON_SVG}
      DEPENDS ${VEXONET_ICON_SVG} VERBATIM)
    list(APPEND icon_pngs ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${px}x${px}/apps)
  endforeach()
  add_custom_target(vexonet_icons ALL DEPENDS ${icon_pngs})
else()
  message(STATUS "rsvg-convert not found: the 48 and 128 px icons are not built or installed")
endif()
