# The Debian package: `cpack -G DEB` in a build directory (use a build
# without sanitizers). Everything Install.cmake installs, below /usr, with
# the configuration in /etc marked as conffiles and maintainer scripts that
# create the system user tessard. Library dependencies come from
# dpkg-shlibdeps; the MariaDB ODBC driver is loaded by the driver manager at
# run time, so it is named here.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessard)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The tessard developers")
# The package's maintainer field; a site building its own packages names
# itself here.
set(TESSARD_PACKAGE_CONTACT "tessard developers <tessard@example.org>" CACHE STRING "Maintainer of the Debian package")
set(CPACK_PACKAGE_CONTACT "${TESSARD_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "batch cluster collector for a monitoring database")
set(CPACK_PACKAGE_DESCRIPTION
    "tessard copies a batch cluster's guaranteed resource pools and service\n\
classes into the tables of a monitoring database. Each run handles one\n\
cluster and exits. A systemd timer per cluster repeats it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Install through DESTDIR, so the files placed outside the prefix (/etc,
# /lib/systemd) land in the package and never on the build machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "odbc-mariadb, adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "unixodbc, logrotate")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-client")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/dist/debian/conffiles
    ${PROJECT_SOURCE_DIR}/dist/debian/postinst
    ${PROJECT_SOURCE_DIR}/dist/debian/prerm
    ${PROJECT_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
