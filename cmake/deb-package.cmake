# What an installation holds besides the three programs (the manual pages, the documentation), and
# the Debian package built from it with CPack: `scripts/package` builds it, `scripts/check-package`
# checks it. The maintainer scripts and Debian's own files live in cmake/deb/.
include(GNUInstallDirs)

set(KVSPL_PACKAGE_NAME kvspl)
set(KVSPL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KVSPL_PACKAGE_NAME})

# Debian wants manual pages and the changelog compressed with gzip -9n (no name, no time stamp:
# the same page always gives the same bytes).
find_program(KVSPL_GZIP gzip REQUIRED)
set(compressed)
function(kvspl_compress source output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${KVSPL_GZIP} -9nc ${source} > ${output}
    DEPENDS ${source}
    VERBATIM)
endfunction()
foreach(page kvsplTU.8 kvspl.1 kvspl-cups-backend.8)
  set(output ${PROJECT_BINARY_DIR}/man/${page}.gz)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
  kvspl_compress(${PROJECT_SOURCE_DIR}/docs/man/${page} ${output})
  list(APPEND compressed ${output})
  string(REGEX MATCH "[0-9]$" section ${page})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
set(changelog ${PROJECT_BINARY_DIR}/man/changelog.gz)
kvspl_compress(${PROJECT_SOURCE_DIR}/cmake/deb/changelog ${changelog})
add_custom_target(kvspl_compressed_docs ALL DEPENDS ${compressed} ${changelog})

install(FILES README.md DESTINATION ${KVSPL_DOC_DIR})
install(DIRECTORY docs/ DESTINATION ${KVSPL_DOC_DIR}/docs FILES_MATCHING PATTERN "*.md"
        PATTERN man EXCLUDE)

# Only the package carries Debian's own files.
install(FILES ${changelog} cmake/deb/copyright DESTINATION ${KVSPL_DOC_DIR} COMPONENT deb
        EXCLUDE_FROM_ALL)
install(FILES cmake/deb/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME ${KVSPL_PACKAGE_NAME} COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KVSPL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The backend's directory is CUPS's, an absolute path: installing into a staging DESTDIR keeps it
# there and out of the build machine's /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
# One package of both components: the installation and Debian's own files.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified deb)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "kvsplTU maintainers <maintainers@kalvera.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kalvera print spool agent, with a CUPS backend")
set(CPACK_PACKAGE_DESCRIPTION
    "kvsplTU watches a spool directory into which a printer driver drops print jobs\n\
(a job ticket and the print data) and delivers each job: raw TCP to port 9100\n\
while the data is still being written, to a USB printer, or to the maker's\n\
cloud print service. kvspl, its companion, writes and shows tickets, seals\n\
cloud users' sign-ins and shows the settings.\n\
\n\
The CUPS backend kvspl plays the driver's part on Linux, so every program that\n\
prints through CUPS reaches the agent; it runs the agent as the unprivileged\n\
user lp.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups-daemon, cups-client")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/postinst
                                       ${PROJECT_SOURCE_DIR}/cmake/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
