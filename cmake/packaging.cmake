# Installation and the packages: cpack makes a Debian package on Linux and a
# .tar.gz of the installed tree elsewhere (the macOS release archive, with
# both architectures in each program, is made by scripts/macos-build.sh).
# Included at the end of the top-level CMakeLists.txt, once every program
# target exists.
include(GNUInstallDirs)

# Before anything is installed: which of the directories the install puts
# files in it creates, recorded (deepest first) in install_dirs.txt beside
# install_manifest.txt, so that an uninstall can remove them again and leave
# every directory that was there before. The package's own two directories
# are always its own. A later install from the same build keeps what an
# earlier one recorded.
install(CODE "set(QUILLMONT_DIRS_FILE \"${PROJECT_BINARY_DIR}/install_dirs.txt\")
set(QUILLMONT_OWN_DIRS \"${CMAKE_INSTALL_LIBEXECDIR}/quillmont-relay;${CMAKE_INSTALL_DOCDIR}\")
set(QUILLMONT_USED_DIRS \"${CMAKE_INSTALL_BINDIR};${CMAKE_INSTALL_MANDIR}/man1\")")
install(CODE [[
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(created)
  if(EXISTS "${QUILLMONT_DIRS_FILE}")
    file(STRINGS "${QUILLMONT_DIRS_FILE}" created)
  endif()
  foreach(dir IN LISTS QUILLMONT_OWN_DIRS QUILLMONT_USED_DIRS)
    # (The install script runs without this project's policies: no IN_LIST.)
    list(FIND QUILLMONT_OWN_DIRS "${dir}" own_at)
    set(own FALSE)
    if(NOT own_at EQUAL -1)
      set(own TRUE)
    endif()
    # From the directory itself up to the prefix, each one that is not there yet.
    while(NOT dir STREQUAL "" AND NOT dir STREQUAL ".")
      if(own OR NOT IS_DIRECTORY "${root}/${dir}")
        list(APPEND created "${root}/${dir}")
      endif()
      set(own FALSE)
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES created)
  # A directory sorts after each one inside it.
  list(SORT created ORDER DESCENDING)
  list(JOIN created "\n" text)
  if(NOT text STREQUAL "")
    string(APPEND text "\n")
  endif()
  file(WRITE "${QUILLMONT_DIRS_FILE}" "${text}")
]])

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
# "@PROJECT_VERSION@" there, and "@QUILLMONT_BINDIR@" and
# "@QUILLMONT_LIBEXECDIR@" where they name an installed program's directory
# (and must hold no other @word@). The version is filled in at build time,
# the directories at install time, from the prefix the install is given.
find_program(QUILLMONT_GZIP gzip)
set(QUILLMONT_BINDIR "@QUILLMONT_BINDIR@")
set(QUILLMONT_LIBEXECDIR "@QUILLMONT_LIBEXECDIR@")
set(man_texts)
foreach(page quillmont-relay.1 quillmont-mcp.1 quillmont-standin.1)
  configure_file(${PROJECT_SOURCE_DIR}/docs/${page} ${PROJECT_BINARY_DIR}/man-text/${page} @ONLY)
  list(APPEND man_texts ${PROJECT_BINARY_DIR}/man-text/${page})
endforeach()
install(CODE "set(QUILLMONT_MAN_TEXTS \"${man_texts}\")
set(QUILLMONT_MAN_OUT \"${PROJECT_BINARY_DIR}/man\")
set(QUILLMONT_GZIP \"${QUILLMONT_GZIP}\")
set(QUILLMONT_REL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(QUILLMONT_REL_LIBEXECDIR \"${CMAKE_INSTALL_LIBEXECDIR}\")
set(QUILLMONT_REL_MANDIR \"${CMAKE_INSTALL_MANDIR}\")")
install(CODE [[
  # Paths as roff writes them: a hyphen is \-.
  string(REPLACE "-" "\\-" QUILLMONT_BINDIR "${CMAKE_INSTALL_PREFIX}/${QUILLMONT_REL_BINDIR}")
  string(REPLACE "-" "\\-" QUILLMONT_LIBEXECDIR "${CMAKE_INSTALL_PREFIX}/${QUILLMONT_REL_LIBEXECDIR}")
  set(pages)
  foreach(text IN LISTS QUILLMONT_MAN_TEXTS)
    get_filename_component(name "${text}" NAME)
    configure_file("${text}" "${QUILLMONT_MAN_OUT}/${name}" @ONLY)
    if(QUILLMONT_GZIP)
      # -n leaves the name and time out of the header: the same page gives
      # the same bytes in every install.
      execute_process(COMMAND "${QUILLMONT_GZIP}" -9nf "${QUILLMONT_MAN_OUT}/${name}" RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR "gzip ${QUILLMONT_MAN_OUT}/${name} failed")
      endif()
      list(APPEND pages "${QUILLMONT_MAN_OUT}/${name}.gz")
    else()
      list(APPEND pages "${QUILLMONT_MAN_OUT}/${name}")
    endif()
  endforeach()
  file(INSTALL ${pages} DESTINATION "${CMAKE_INSTALL_PREFIX}/${QUILLMONT_REL_MANDIR}/man1"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
]])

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
