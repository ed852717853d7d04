# Install rules and the Debian package (scripts/package builds it: cpack -G DEB in the build tree).
#
#   /usr/bin/tcp-server-driver
#   /etc/tcp-server-driver/config.yaml              conffile; 0640 root:tcp-server-driver (postinst)
#   /lib/systemd/system/tcp-server-driver.service   runs it as the system user tcp-server-driver
#   /usr/share/doc/tcp-server-driver/               README.md, copyright, changelog.gz
#   /usr/share/man/man1/tcp-server-driver.1.gz
#
# The unit names /usr/bin and /etc/tcp-server-driver/, so the package installs under /usr whatever
# CMAKE_INSTALL_PREFIX says; the settings and the unit always go to their absolute places.
set(TSD_PACKAGE_NAME tcp-server-driver)
# Installing (and so packaging) needs the program only, not every test and benchmark:
# scripts/package builds the program first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(TSD_PACKAGE_MAINTAINER "tcp-server-driver maintainers <tcp-server-driver@example.com>"
    CACHE STRING "Maintainer field of the Debian package")

# Symbols resolved at start and the relocation tables read-only afterwards: the usual hardening of
# a Debian program, at a link flag's cost.
target_link_options(tcp-server-driver PRIVATE -Wl,-z,relro,-z,now)
install(TARGETS tcp-server-driver RUNTIME DESTINATION bin COMPONENT driver)
install(FILES etc/config.yaml DESTINATION /etc/${TSD_PACKAGE_NAME} COMPONENT driver)
install(FILES deploy/systemd/${TSD_PACKAGE_NAME}.service DESTINATION /lib/systemd/system
        COMPONENT driver)

# Debian wants the changelog compressed with gzip -9n (no name, no time stamp).
string(TIMESTAMP TSD_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(deploy/debian/changelog.in ${TSD_GENERATED_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${TSD_GENERATED_DIR}/debian/changelog
                OUTPUT_FILE ${TSD_GENERATED_DIR}/debian/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES README.md deploy/debian/copyright ${TSD_GENERATED_DIR}/debian/changelog.gz
        DESTINATION share/doc/${TSD_PACKAGE_NAME} COMPONENT driver)
configure_file(deploy/debian/tcp-server-driver.1 ${TSD_GENERATED_DIR}/debian/tcp-server-driver.1
               @ONLY)
execute_process(COMMAND gzip -9nc ${TSD_GENERATED_DIR}/debian/tcp-server-driver.1
                OUTPUT_FILE ${TSD_GENERATED_DIR}/debian/tcp-server-driver.1.gz
                COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${TSD_GENERATED_DIR}/debian/tcp-server-driver.1.gz DESTINATION share/man/man1
        COMPONENT driver)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TSD_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TSD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TCP-server driver of the IoT platform")
set(CPACK_PACKAGE_DESCRIPTION
    "Field devices (meters, data loggers, gateways) connect to the driver over
plain TCP. User JavaScript handler scripts, run in isolated JavaScriptCore
runtimes, cut each connection's bytes into packets and turn them into data
points, which the driver publishes to the platform's broker (MQTT, Kafka or
RabbitMQ). The platform's driver manager starts, configures and commands it
over gRPC.
.
The package installs the program, its settings file and a systemd unit that
runs it as a system user of its own.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};driver;/")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries from dpkg-shlibdeps; the maintainer scripts need adduser (the systemd helpers are
# essential).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/deploy/debian/conffiles ${CMAKE_SOURCE_DIR}/deploy/debian/postinst
    ${CMAKE_SOURCE_DIR}/deploy/debian/prerm ${CMAKE_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
