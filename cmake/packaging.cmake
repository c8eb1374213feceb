# Debian packages of the module, made by `cpack -G DEB` from a build
# configured with CMAKE_INSTALL_PREFIX=/usr (scripts/package-check.sh):
#   libcusdll1      the "runtime" component: libcusdll.so.1
#   libcusdll-dev   the "development" component: headers, the libcusdll.so
#                   link, the CMake package, the pkg-config files and the
#                   receiver library
#   cusdll-tools    the "tools" component: cusdll-host, its data, its manual
set(CUSDLL_DEB_RELEASE 1)
set(CUSDLL_DEB_VERSION ${PROJECT_VERSION}-${CUSDLL_DEB_RELEASE})
set(CUSDLL_DEB_DIR ${PROJECT_SOURCE_DIR}/cmake/deb)

# The package version and the changelog's latest entry must agree: a version
# bump without an entry stops here instead of shipping a stale changelog.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CUSDLL_DEB_DIR}/changelog)
file(STRINGS ${CUSDLL_DEB_DIR}/changelog CUSDLL_DEB_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT CUSDLL_DEB_CHANGELOG_TOP MATCHES "^cusdll \\(([^)]*)\\)" OR NOT CMAKE_MATCH_1 STREQUAL CUSDLL_DEB_VERSION)
  message(FATAL_ERROR "cmake/deb/changelog: the latest entry is not for version ${CUSDLL_DEB_VERSION}")
endif()

set(CUSDLL_DEB_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${CUSDLL_DEB_CHANGELOG_GZ}
  COMMAND sh -c "gzip -9n -c \"$1\" >\"$2\"" sh ${CUSDLL_DEB_DIR}/changelog ${CUSDLL_DEB_CHANGELOG_GZ}
  DEPENDS ${CUSDLL_DEB_DIR}/changelog VERBATIM)
add_custom_target(cusdll-deb-changelog ALL DEPENDS ${CUSDLL_DEB_CHANGELOG_GZ})

# Each package carries its own copyright file and changelog.
set(CUSDLL_DEB_COMPONENTS runtime development tools)
set(CUSDLL_DEB_PACKAGES libcusdll1 libcusdll-dev cusdll-tools)
foreach(component package IN ZIP_LISTS CUSDLL_DEB_COMPONENTS CUSDLL_DEB_PACKAGES)
  install(FILES ${CUSDLL_DEB_DIR}/copyright ${CUSDLL_DEB_CHANGELOG_GZ}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cusdll)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The address must be a routable domain for lintian; the changelog's
# trailer names the same maintainer.
set(CUSDLL_DEB_MAINTAINER "cusdll dev <dev@cusdll.example>" CACHE STRING "Maintainer of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${CUSDLL_DEB_MAINTAINER}")
# No package-wide summary: CPack would put it in front of each package's own
# description.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${CUSDLL_DEB_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CUSDLL_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE cusdll)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libcusdll1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "device-adaptation module for in-car navigation hosts
The module a navigation host loads to reach the head unit's devices: the GPS
receiver's serial feed, voice prompts and the speech channel, voice start and
end notifications to a head-unit window, and route message parsing.")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CUSDLL_DEB_DIR}/triggers)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libcusdll-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libcusdll1 (= ${CUSDLL_DEB_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "device-adaptation module for in-car navigation hosts - development files
The header, the CMake package (cusdll::cusdll, cusdll::receiver) and the
pkg-config files (cusdll, cusdll-receiver) for building a host against
libcusdll, and the static receiver library for head-unit programs that take
the module's voice notifications.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME cusdll-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# cusdll-host loads the library with dlopen, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libcusdll1 (= ${CUSDLL_DEB_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "device-adaptation module for in-car navigation hosts - reference host
cusdll-host drives libcusdll from the command line: the GPS
feed, prompts, speech, route messages and the window notifications, with a
demo on recorded GPS logs and sample prompts.")

include(CPack)
