# Installation and the packages: cpack makes a Debian package on Linux and a
# .tar.gz of the installed tree elsewhere (the macOS release archive, with
# both architectures in each program, is made by scripts/macos-build.sh).
# Included at the end of the top-level CMakeLists.txt, once every program
# target exists.
include(GNUInstallDirs)

# The relay execs quillmont-mcp from the directory of its own resolved path,
# so the two are installed by one rule into one directory.
install(TARGETS quillmont-relay quillmont-mcp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The stand-in app is a development tool, not a user command: it goes off the
# command search path, into the package's own directory under libexec, where
# a plain `quillmont-standin` typed by mistake cannot start a fake app. It is
# in the package all the same, so that an installed relay can be tried
# without the app.
install(TARGETS quillmont-standin RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quillmont-relay)

# Manual pages, compressed as Debian packages carry them; man reads both. Each
# page's footer carries the project's version: the sources say
# "@PROJECT_VERSION@" there (and must hold no other @word@).
find_program(QUILLMONT_GZIP gzip)
set(man_pages)
foreach(page quillmont-relay.1 quillmont-mcp.1 quillmont-standin.1)
  set(page_text ${PROJECT_BINARY_DIR}/man-text/${page})
  configure_file(${PROJECT_SOURCE_DIR}/docs/${page} ${page_text} @ONLY)
  if(QUILLMONT_GZIP)
    set(page_file ${PROJECT_BINARY_DIR}/man/${page}.gz)
    # -n leaves the name and time out of the header: the same page gives the
    # same bytes in every build.
    add_custom_command(OUTPUT ${page_file}
      COMMAND ${CMAKE_COMMAND} -E copy ${page_text} ${PROJECT_BINARY_DIR}/man/${page}
      COMMAND ${QUILLMONT_GZIP} -9nf ${PROJECT_BINARY_DIR}/man/${page}
      DEPENDS ${page_text}
      VERBATIM)
  else()
    set(page_file ${page_text})
  endif()
  list(APPEND man_pages ${page_file})
endforeach()
add_custom_target(man-pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The copyright file that Debian wants in every package, in its
# machine-readable form, made from LICENSE; installed by cmake --install too.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" license_holder "${license_text}")
set(license_holder ${CMAKE_MATCH_1})
string(FIND "${license_text}" "Permission is hereby granted" terms_start)
string(SUBSTRING "${license_text}" ${terms_start} -1 license_terms)
string(STRIP "${license_terms}" license_terms)
# Continuation lines start with a space; an empty line is written " .".
string(REPLACE "\n\n" "\n.\n" license_terms "${license_terms}")
string(REPLACE "\n" "\n " license_terms "${license_terms}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: quillmont-relay

Files: *
Copyright: @license_holder@
License: Expat
 @license_terms@
" @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The maintainer named in the package; set it to a real contact, "Name <mail>",
# when building a package for others.
set(QUILLMONT_PACKAGE_MAINTAINER "quillmont-relay maintainers" CACHE STRING
    "Maintainer field of the Debian package")

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_PACKAGE_NAME quillmont-relay)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUILLMONT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MCP stdio relay to the Quillmont desktop app")
set(CPACK_PACKAGE_DESCRIPTION
    "quillmont-relay is the command that an MCP host starts to reach the Quillmont
desktop app: it carries the host's stdio session to the app's local socket and
keeps the session usable while the app restarts, answering the calls it cannot
carry and replaying the session when the app is back. When the app is not
running, or does not come back in time, quillmont-mcp answers in its place.

The package also holds quillmont-standin, a stand-in for the app for trying and
testing the relay, in /usr/libexec/quillmont-relay.")
# Stripped as Debian ships programs, with the build machine's strip; a Mach-O
# program is left as linked (stripping breaks the signature of an arm64
# program, and the strip tools of the two formats take different flags).
if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
  set(CPACK_STRIP_FILES ON)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
