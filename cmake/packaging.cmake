# The Debian package (make package): CPack's DEB generator over the install
# rules below, so the package holds exactly what is installed, and
# dpkg-shlibdeps derives the library dependencies from the binaries as linked.

# The package needs only its two programs built, not every test and benchmark.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

install(TARGETS corvane-collector corvane-streamgen RUNTIME DESTINATION bin)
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
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
  DESTINATION share/doc/corvane-collector/examples)

# A Debian version must begin with a digit: a release build sets
# CORVANE_VERSION (make package does), a development build packages as the
# project's version.
if(CORVANE_VERSION MATCHES "^[0-9]")
  set(CPACK_PACKAGE_VERSION "${CORVANE_VERSION}")
else()
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane-collector)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "corvane developers <corvane@localhost>")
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
