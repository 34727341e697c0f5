# Install rules and the Debian package.
#
# What is installed, and nothing else:
#   <prefix>/sbin/ostrel                        the daemon (cmake --install --strip, or stripped by CPack)
#   <prefix>/lib/ostrel/ostrel-tls.so           its TLS layer, loaded for TLS brokers (builds with TLS)
#   <prefix>/lib/systemd/system/ostrel.service  its systemd unit
#   <prefix>/share/man/man8/ostrel.8.gz         its manual page
#   /etc/default/ostrel                         the commented environment file read by the unit
#   <prefix>/share/doc/ostrel/copyright         the license (packaging/copyright, machine-readable)
#   <prefix>/share/doc/ostrel/changelog.Debian.gz  the package's history (packaging/changelog)
#   <prefix>/share/lintian/overrides/ostrel     what lintian is to accept, and why
#
# The package is built with the DEB generator, for the architecture of the build tree (amd64
# natively, arm64 with cmake/aarch64-linux-gnu.cmake, armhf with cmake/arm-linux-gnueabihf.cmake):
#   cmake --build <tree> --target package       -> <tree>/ostrel_<version>-<revision>_<arch>.deb
# Its maintainer scripts (packaging/postinst, prerm, postrm) enable and start the unit on the
# first installation, restart it on an upgrade, stop it on removal and drop its state on purge.

include(GNUInstallDirs)

set(OSTREL_SYSTEMD_UNITDIR "lib/systemd/system"
    CACHE STRING "Directory of the systemd unit, relative to the install prefix")
# The unit reads this path whatever the prefix, so the file goes there (under DESTDIR if set).
set(OSTREL_ENVIRONMENT_FILE_DIR "/etc/default")

set(OSTREL_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# The daemon, and in a build with TLS its TLS module, which it looks for in ../lib/ostrel/ from
# its own directory (platform/tls/loader.cpp).
install(TARGETS ostrel RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
if(OSTREL_TLS)
  install(TARGETS ostrel_tls_module LIBRARY DESTINATION lib/ostrel
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

# The unit names /usr/sbin/ostrel, where the package puts it; an install under another prefix
# gets its own path in ExecStart=. The prefix is the one of the install step, not of the
# configure step, so `cmake --install --prefix X` and CPack both get a unit that fits.
set(OSTREL_STAGED_UNIT ${PROJECT_BINARY_DIR}/packaging/ostrel.service)
install(CODE "
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_SBINDIR}\")
    set(_ostrel_exec \"${CMAKE_INSTALL_SBINDIR}/ostrel\")
  else()
    set(_ostrel_exec \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/ostrel\")
  endif()
  file(READ \"${OSTREL_PACKAGING_DIR}/ostrel.service\" _ostrel_unit)
  string(REPLACE \"ExecStart=/usr/sbin/ostrel\" \"ExecStart=\${_ostrel_exec}\" _ostrel_unit \"\${_ostrel_unit}\")
  file(WRITE \"${OSTREL_STAGED_UNIT}\" \"\${_ostrel_unit}\")
")
install(FILES ${OSTREL_STAGED_UNIT} DESTINATION ${OSTREL_SYSTEMD_UNITDIR})

# Files compressed as Debian ships them (gzip -9n: no name, no time stamp inside, so a rebuild
# gives the same bytes): <output> made from <source> by the target <target>, part of `all`.
find_program(OSTREL_GZIP gzip REQUIRED)
function(ostrel_gzipped target source output)
  get_filename_component(directory ${output} DIRECTORY)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${directory}
    COMMAND ${OSTREL_GZIP} -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

# The manual page.
set(OSTREL_MANPAGE_GZ ${PROJECT_BINARY_DIR}/doc/ostrel.8.gz)
ostrel_gzipped(ostrel_manpage ${PROJECT_SOURCE_DIR}/doc/ostrel.8 ${OSTREL_MANPAGE_GZ})
install(FILES ${OSTREL_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# The license, the package's history and lintian's overrides, where Debian keeps them. The
# package's version is the one of the top entry of packaging/changelog: this version of the
# project and a Debian revision (1.0.0-1; a rebuild of the same sources adds an entry 1.0.0-2).
file(STRINGS ${OSTREL_PACKAGING_DIR}/changelog OSTREL_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT OSTREL_CHANGELOG_TOP MATCHES "^ostrel \\(${PROJECT_VERSION}-([0-9][0-9A-Za-z.+~]*)\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${OSTREL_CHANGELOG_TOP}\", not with an "
          "entry for ostrel ${PROJECT_VERSION}-<revision>: add one")
endif()
set(OSTREL_PACKAGE_VERSION ${PROJECT_VERSION}-${CMAKE_MATCH_1})
set(OSTREL_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
ostrel_gzipped(ostrel_changelog ${OSTREL_PACKAGING_DIR}/changelog ${OSTREL_CHANGELOG_GZ})
install(FILES ${OSTREL_PACKAGING_DIR}/copyright ${OSTREL_CHANGELOG_GZ}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${OSTREL_PACKAGING_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ostrel)

# The environment file. It may hold proxy credentials, so only root reads it (systemd reads it
# before it drops to the service's user). An existing file is the administrator's: a repeated
# `cmake --install` keeps it; the package marks it as a conffile, so dpkg asks before replacing.
install(CODE "
  set(_ostrel_env \"\$ENV{DESTDIR}${OSTREL_ENVIRONMENT_FILE_DIR}/ostrel\")
  if(EXISTS \"\${_ostrel_env}\")
    message(STATUS \"Keeping: \${_ostrel_env}\")
  else()
    file(INSTALL DESTINATION \"${OSTREL_ENVIRONMENT_FILE_DIR}\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE
         RENAME ostrel FILES \"${OSTREL_PACKAGING_DIR}/ostrel.default\")
  endif()
")

# The Debian package.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(OSTREL_DEB_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^armv7" AND OSTREL_CROSS_TRIPLE STREQUAL "arm-linux-gnueabihf")
  set(OSTREL_DEB_ARCHITECTURE armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  set(OSTREL_DEB_ARCHITECTURE amd64)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE OSTREL_DEB_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles "${OSTREL_ENVIRONMENT_FILE_DIR}/ostrel\n")

# Who answers for the package: the Maintainer field. Debian's tools take the packager from
# DEBFULLNAME and DEBEMAIL; without them, the project's name at example.org, for a packager to
# replace with a real address (-DOSTREL_PACKAGE_MAINTAINER="Name <address>").
if("$ENV{DEBEMAIL}" MATCHES "<")
  set(OSTREL_DEFAULT_MAINTAINER "$ENV{DEBEMAIL}")  # already "Name <address>", as dch allows
elseif(NOT "$ENV{DEBEMAIL}" STREQUAL "" AND NOT "$ENV{DEBFULLNAME}" STREQUAL "")
  set(OSTREL_DEFAULT_MAINTAINER "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
elseif(NOT "$ENV{DEBEMAIL}" STREQUAL "")
  set(OSTREL_DEFAULT_MAINTAINER "ostrel developers <$ENV{DEBEMAIL}>")
else()
  set(OSTREL_DEFAULT_MAINTAINER "ostrel developers <ostrel@example.org>")
endif()
set(OSTREL_PACKAGE_MAINTAINER "${OSTREL_DEFAULT_MAINTAINER}"
    CACHE STRING "The package's Maintainer field: \"Name <address>\"")
if(NOT OSTREL_PACKAGE_MAINTAINER MATCHES "^[^<>]*[^ <>] <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "OSTREL_PACKAGE_MAINTAINER \"${OSTREL_PACKAGE_MAINTAINER}\" is not of the "
          "form \"Name <address>\"")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VERSION ${OSTREL_PACKAGE_VERSION})
# Install into the staging tree with DESTDIR and the prefix /usr, so that the install step sees
# the real prefix (it goes into the unit) and /etc/default lands in the package.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reports the host's IPv4 address to an MQTT broker")
if(NOT DEFINED CPACK_DEBIAN_PACKAGE_MAINTAINER)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OSTREL_PACKAGE_MAINTAINER}")
endif()
# The extended description; CPack puts the summary line in front and indents every line. It
# names no broker: the built-in list may be longer than a description line may be (lintian's
# extended-description-line-too-long), and `ostrel --version` shows it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "ostrel is a small unattended daemon that publishes the host's first
non-loopback IPv4 address once a minute as a retained message on the topic
host/<OSTREL_HOSTNAME>, optionally through a SOCKS5 proxy. It runs as a
sandboxed systemd service and logs to the journal.
.
The brokers, the MQTT user name and password and the TLS files are set on
each host in /etc/default/ostrel; the brokers this build has built in are
shown by ostrel --version.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${OSTREL_DEB_ARCHITECTURE})
# The C runtime the daemon needs (libstdc++ and libgcc are linked in; Debian 12's glibc 2.36),
# written out rather than read by dpkg-shlibdeps, which cannot see the foreign libraries of a
# cross build.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36)")
# TLS links Debian's OpenSSL 3, which carries its security updates and reads its trust store.
if(OSTREL_TLS)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libssl3 (>= 3.0.0)")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_FILE_NAME "ostrel_${OSTREL_PACKAGE_VERSION}_${OSTREL_DEB_ARCHITECTURE}")
# The maintainer scripts, mode 0755 (the other control files 0644) whatever the checkout's modes.
list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${OSTREL_PACKAGING_DIR}/postinst
     ${OSTREL_PACKAGING_DIR}/prerm ${OSTREL_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
