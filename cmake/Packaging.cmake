# Install layout and the Debian package (`make package`).
#
# The program finds its data files in the folder of its executable, so the executables and
# data/ go together into lib/tarnserver/ and bin/ holds symbolic links to them: the program
# resolves the link to its real place when it looks for its files.
include(GNUInstallDirs)

# Debian keeps packaged programs' folders directly under /usr/lib, whatever the architecture.
set(TARN_PROGRAM_DIR lib/tarnserver)
set(TARN_STAGE_DIR ${CMAKE_BINARY_DIR}/packaging)

set(TARN_PROGRAMS tarnserver)
if(TARGET tarn-headsim)
    list(APPEND TARN_PROGRAMS tarn-headsim)
endif()
install(TARGETS ${TARN_PROGRAMS} RUNTIME DESTINATION ${TARN_PROGRAM_DIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/data/ DESTINATION ${TARN_PROGRAM_DIR})

file(MAKE_DIRECTORY ${TARN_STAGE_DIR}/bin ${TARN_STAGE_DIR}/man)
foreach(program ${TARN_PROGRAMS})
    file(CREATE_LINK ../${TARN_PROGRAM_DIR}/${program} ${TARN_STAGE_DIR}/bin/${program} SYMBOLIC)
    install(FILES ${TARN_STAGE_DIR}/bin/${program} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

# Manual pages go in compressed, as Debian's man expects them.
set(TARN_MAN_PAGES)
foreach(page tarnserver.1 tarn-headsim.1)
    set(compressed ${TARN_STAGE_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${compressed}
        COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/man/${page} > ${compressed}
        DEPENDS ${CMAKE_SOURCE_DIR}/man/${page} VERBATIM)
    list(APPEND TARN_MAN_PAGES ${compressed})
endforeach()
add_custom_target(tarn-man ALL DEPENDS ${TARN_MAN_PAGES})
install(FILES ${TARN_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${CMAKE_SOURCE_DIR}/packaging/systemd/system/tarnserver.service
        DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/systemd/user/tarnserver.service
        DESTINATION lib/systemd/user)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tarnserver.sysusers
        DESTINATION lib/sysusers.d RENAME tarnserver.conf)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnserver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quorvane)
set(CPACK_PACKAGE_CONTACT "Tarn Server developers <tarnserver@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "server between quadrupole mass-spectrometer heads and client applications")
set(CPACK_PACKAGE_DESCRIPTION
    "Tarn Server serves any number of mass-spectrometer heads (serial, TCP bridge, hal> adapter or virtual) to client applications over TCP, one port and one command queue per instrument. The package holds tarnserver, the software head tarn-headsim, their manual pages and systemd units.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The runtime libraries (Qt 6, zlib, libcurl) come in by their package names.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
