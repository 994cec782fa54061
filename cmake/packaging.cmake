# The Debian package: `cpack -G DEB` in the build folder. Its dependencies come from
# dpkg-shlibdeps (package dpkg-dev), from the libraries the programs really link.
set(CPACK_PACKAGE_NAME rs485test)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(RS485_MAINTAINER "rs485test maintainers <maintainers@users.noreply.c-seed-2686e3fe.example>"
    CACHE STRING "The package's maintainer, as Name <address>")
# The date of this version's changelog entry (RFC 5322), fixed so that two builds
# of one version make the same package.
set(RS485_RELEASE_DATE "Fri, 25 Dec 2026 00:00:00 +0000"
    CACHE STRING "The date of the package's changelog entry")
set(CPACK_PACKAGE_VENDOR "rs485test maintainers")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RS485_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The long description; CPack puts the summary line before it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
Every PC on an RS-485 bus runs the same station program, rs485test: address 0
is the master, which sends the operator's commands; the others are remotes,
which answer the lines addressed to them. The station drives a 16550 UART
register by register. On Linux each COM port is a software 16550 on a virtual
RS-485 bus shared by the user's stations on one machine (rs485bus monitors,
lists and serves these buses), or sits in front of a real serial port or a
serial server through gensio, or drives the machine's own UART by port I/O.")
if(TARGET rs485_dos)
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "

Also in the package: RS485.COM, the same station for a real-mode PC under DOS.")
endif()
set(CPACK_STRIP_FILES ON)

# Debian's policy: a copyright file and a changelog.gz beside the README. gzip -n
# leaves out the time stamp, so the package is the same from build to build.
set(debian_dir ${CMAKE_CURRENT_BINARY_DIR}/debian)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${debian_dir}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${debian_dir}/changelog @ONLY)
add_custom_command(OUTPUT ${debian_dir}/changelog.gz
                   COMMAND sh -c "gzip -9nc < \"$0\" > \"$1\"" ${debian_dir}/changelog
                           ${debian_dir}/changelog.gz
                   DEPENDS ${debian_dir}/changelog VERBATIM)
add_custom_target(rs485_debian_doc ALL DEPENDS ${debian_dir}/changelog.gz)
install(FILES ${debian_dir}/copyright ${debian_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(CPack)

# Wireshark runs the programs in its extcap folder by name: rs485bus-extcap there,
# a link to rs485bus, makes the user's buses capture interfaces of its own.
set(RS485_MULTIARCH "${CMAKE_LIBRARY_ARCHITECTURE}")
if(NOT RS485_MULTIARCH)
  execute_process(COMMAND dpkg-architecture -qDEB_HOST_MULTIARCH OUTPUT_VARIABLE RS485_MULTIARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(RS485_MULTIARCH)
  set(extcap_dir ${CMAKE_INSTALL_LIBDIR}/wireshark/extcap)
  if(NOT CMAKE_INSTALL_LIBDIR MATCHES "${RS485_MULTIARCH}")
    set(extcap_dir lib/${RS485_MULTIARCH}/wireshark/extcap)
  endif()
  # Relative, as Debian wants: it holds wherever the package is unpacked.
  file(RELATIVE_PATH extcap_target /prefix/${extcap_dir} /prefix/${CMAKE_INSTALL_BINDIR}/rs485bus)
  file(CREATE_LINK ${extcap_target} ${CMAKE_CURRENT_BINARY_DIR}/rs485bus-extcap SYMBOLIC)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/rs485bus-extcap DESTINATION ${extcap_dir})
endif()
