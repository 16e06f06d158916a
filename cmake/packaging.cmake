# The Debian package (make package): CPack's DEB generator over the install
# rules below, so the package holds exactly what is installed, and
# dpkg-shlibdeps derives the library dependencies from the binaries as linked.

# The package needs only its two programs built, not every test and benchmark.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

# A Debian version must begin with a digit: a release build sets
# CORVANE_VERSION (make package does), a development build packages as the
# project's version.
if(CORVANE_VERSION MATCHES "^[0-9]")
  set(CPACK_PACKAGE_VERSION "${CORVANE_VERSION}")
else()
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
endif()

# Who answers for the package: its Maintainer field, the copyright file's
# contact. A site or a release that ships it sets its own
# (make package PACKAGE_MAINTAINER="Name <address>"); the default is a
# placeholder on a domain reserved for examples.
set(CORVANE_PACKAGE_MAINTAINER "corvane maintainers <corvane-maintainers@example.org>"
  CACHE STRING "Maintainer of the Debian package: Name <address>")
if(NOT CORVANE_PACKAGE_MAINTAINER MATCHES "^[^<>@]*[^<>@ ] <[^<>@ ]+@[^<>@ ]+\\.[^<>@ .]+>$")
  message(FATAL_ERROR "CORVANE_PACKAGE_MAINTAINER is \"${CORVANE_PACKAGE_MAINTAINER}\"; "
    "it must read \"Name <user@host.domain>\"")
endif()

# The changelog says what each version of the package brought; a package
# whose version has no entry there would ship a history that stops short of
# it. Its latest entry's date also dates the manual pages, so a rebuild of the
# same version gives the same pages.
set(CORVANE_CHANGELOG ${PROJECT_SOURCE_DIR}/deploy/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CORVANE_CHANGELOG})
file(STRINGS ${CORVANE_CHANGELOG} changelog_head LIMIT_COUNT 1)
string(REGEX MATCH "^corvane-collector \\(([^)]+)\\)" _ "${changelog_head}")
if(NOT CMAKE_MATCH_1 STREQUAL CPACK_PACKAGE_VERSION)
  message(FATAL_ERROR "The package's version is ${CPACK_PACKAGE_VERSION} but the latest entry of "
    "deploy/debian/changelog is for \"${CMAKE_MATCH_1}\": add an entry for ${CPACK_PACKAGE_VERSION} "
    "(dch -v ${CPACK_PACKAGE_VERSION}) before building it.")
endif()
file(STRINGS ${CORVANE_CHANGELOG} changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT changelog_trailer MATCHES ">  [A-Z][a-z][a-z], ([0-9]+ [A-Z][a-z][a-z] [0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "deploy/debian/changelog: the latest entry has no trailer line "
    "\" -- Name <address>  Day, DD Mon YYYY HH:MM:SS +ZZZZ\"")
endif()
set(CORVANE_PACKAGE_DATE "${CMAKE_MATCH_1}")

# What Debian policy asks of a package's documentation beside the programs:
# a machine-readable copyright file, the changelog and the manual pages,
# both compressed with gzip -9n (no name or time stamp, so that a rebuild
# is identical). The pages are written in Markdown (deploy/man/) and
# turned into roff by pandoc.
find_program(CORVANE_PANDOC pandoc REQUIRED)
find_program(CORVANE_GZIP gzip REQUIRED)
set(CORVANE_PACKAGE_DOCS ${CMAKE_BINARY_DIR}/package-docs)
configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/copyright.in ${CORVANE_PACKAGE_DOCS}/copyright @ONLY)
set(package_docs ${CORVANE_PACKAGE_DOCS}/changelog.gz)
add_custom_command(OUTPUT ${CORVANE_PACKAGE_DOCS}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CORVANE_CHANGELOG} ${CORVANE_PACKAGE_DOCS}/changelog
  COMMAND ${CORVANE_GZIP} -9nf ${CORVANE_PACKAGE_DOCS}/changelog
  DEPENDS ${CORVANE_CHANGELOG}
  COMMENT "Compressing the package's changelog" VERBATIM)
foreach(page corvane-collector.8 corvane-streamgen.1)
  add_custom_command(OUTPUT ${CORVANE_PACKAGE_DOCS}/${page}.gz
    COMMAND ${CORVANE_PANDOC} --standalone --from markdown --to man
      --metadata "footer=corvane-collector ${CPACK_PACKAGE_VERSION}"
      --metadata "date=${CORVANE_PACKAGE_DATE}"
      --output ${CORVANE_PACKAGE_DOCS}/${page} ${PROJECT_SOURCE_DIR}/deploy/man/${page}.md
    COMMAND ${CORVANE_GZIP} -9nf ${CORVANE_PACKAGE_DOCS}/${page}
    DEPENDS ${PROJECT_SOURCE_DIR}/deploy/man/${page}.md
    COMMENT "Writing the manual page ${page}" VERBATIM)
  list(APPEND package_docs ${CORVANE_PACKAGE_DOCS}/${page}.gz)
endforeach()
# Part of every build, so that cpack can run on any build directory.
add_custom_target(corvane-package-docs ALL DEPENDS ${package_docs})

install(TARGETS corvane-collector corvane-streamgen RUNTIME DESTINATION bin)
# A stripped install (cpack strips, CPACK_STRIP_FILES) also drops the
# compilers' version strings in .comment, as Debian's dh_strip does: the
# plain strip that CMake runs keeps them.
install(CODE "set(corvane_objcopy \"${CMAKE_OBJCOPY}\")")
install(CODE [[
  if(CMAKE_INSTALL_DO_STRIP AND corvane_objcopy)
    foreach(exe corvane-collector corvane-streamgen)
      execute_process(COMMAND "${corvane_objcopy}" --remove-section=.comment
        "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/${exe}" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()
]])
install(FILES ${PROJECT_SOURCE_DIR}/deploy/corvane-collector.service
  DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/config.yaml
  DESTINATION /etc/xrootd-monitoring-corvane)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/logrotate/corvane-collector
  DESTINATION /etc/logrotate.d)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/prometheus/corvane-alerts.yml
  DESTINATION share/corvane-collector/prometheus)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/grafana/corvane-collector.json
  DESTINATION share/corvane-collector/grafana)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/configuration.md
  ${PROJECT_SOURCE_DIR}/docs/metrics.md ${PROJECT_SOURCE_DIR}/docs/records.md
  DESTINATION share/doc/corvane-collector)
# Beside records.md, which links them as schema/.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/schema/
  DESTINATION share/doc/corvane-collector/schema)
install(FILES ${CORVANE_PACKAGE_DOCS}/copyright ${CORVANE_PACKAGE_DOCS}/changelog.gz
  DESTINATION share/doc/corvane-collector)
install(FILES ${CORVANE_PACKAGE_DOCS}/corvane-collector.8.gz DESTINATION share/man/man8)
install(FILES ${CORVANE_PACKAGE_DOCS}/corvane-streamgen.1.gz DESTINATION share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/lintian-overrides
  DESTINATION share/lintian/overrides RENAME corvane-collector)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
  DESTINATION share/doc/corvane-collector/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane-collector)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "${CORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "collector for the XRootD monitoring stream")
# CPack puts the summary first and indents these lines as the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"corvane-collector receives the binary UDP monitoring packets of XRootD data
servers, correlates every file close with the open, user, dictionary and
server information sent before, and writes one JSON record per file access
to a JSON-lines file and/or a durable queue drained by a message-bus
publisher. It serves Prometheus metrics; alert rules and a Grafana dashboard
are in /usr/share/corvane-collector/. corvane-streamgen generates synthetic
monitoring streams for load tests.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst makes the service user with adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles
  ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
  ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
  ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
