# Release packages, made by CPack from an installed build (scripts/package.sh
# runs it on the build trees of the test legs):
#   Windows  morlune-<version>-win32.zip / -win64.zip: the host developer's
#            bundle, laid out for a Windows user (README.txt at the top)
#   Linux    Debian packages from a build configured for /usr (preset deb):
#            libmorlune1, libmorlune-dev and morlune-tools
set(CPACK_PACKAGE_NAME morlune)
set(CPACK_PACKAGE_VENDOR "The Morlune developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(MORLUNE_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(MORLUNE_BUNDLE_ARCH win32)
    set(MORLUNE_BUNDLE_IMPORT_ROWS [[
  lib\Morlune.lib          import library for Microsoft's linker (link,
                           lld-link); /SAFESEH hosts included
  lib\libmorlune.dll.a     import library for mingw (gcc ... -Llib -lmorlune)
  lib\Morlune.def          the plain export list: the names at their ordinals
  lib\Morlune-x86.def      the same list with the __stdcall decoration
                           (IPComm@24), for a host that makes its own import
                           library: lib /def:Morlune-x86.def /machine:x86
]])
  else()
    set(MORLUNE_BUNDLE_ARCH win64)
    set(MORLUNE_BUNDLE_IMPORT_ROWS [[
  lib\Morlune.lib          x64 import library for Microsoft's linker (link,
                           lld-link)
  lib\libmorlune.dll.a     x64 import library for mingw (gcc ... -Llib -lmorlune)
  lib\Morlune.def          the export list: the names at their ordinals, also
                           for a host that makes its own import library:
                           lib /def:Morlune.def /machine:x64
]])
  endif()
  # The README is one text; the paragraphs that differ per architecture are
  # files of their own, pasted in.
  file(READ ${MORLUNE_PACKAGING_DIR}/windows/${MORLUNE_BUNDLE_ARCH}.txt MORLUNE_BUNDLE_ARCH_TEXT)
  configure_file(${MORLUNE_PACKAGING_DIR}/windows/README.txt.in
    ${PROJECT_BINARY_DIR}/bundle/README.txt @ONLY NEWLINE_STYLE CRLF)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${MORLUNE_PACKAGING_DIR}/windows/README.txt.in
    ${MORLUNE_PACKAGING_DIR}/windows/${MORLUNE_BUNDLE_ARCH}.txt)
  install(FILES ${PROJECT_BINARY_DIR}/bundle/README.txt DESTINATION .)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION docs)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/ DESTINATION bindings
    PATTERN __pycache__ EXCLUDE)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME morlune-${PROJECT_VERSION}-${MORLUNE_BUNDLE_ARCH})
  # Unpacked into a folder of the user's choosing, the files lie at its top.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  include(CPack)
  return()
endif()

# Debian: one package per install component, each with the summary and
# description of its component. The version has no Debian revision: these
# are native packages of this source.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Stripped, as Debian asks. The zips keep the very files the Windows legs
# tested (the DLL's checks read its symbols).
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL library development tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A placeholder address under a reserved domain, until the packages have a
# maintainer of record.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Morlune developers <developers@morlune.invalid>")
set(CPACK_DEBIAN_PACKAGE_SOURCE morlune)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The client links the library of its own package set, which dpkg-shlibdeps
# cannot know yet: it finds the library in the build tree and leaves it out,
# and the dependency on libmorlune1 comes from the components.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libmorlune1)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# ldconfig runs through dpkg's trigger (CPack's own postinst calls it too).
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${MORLUNE_PACKAGING_DIR}/debian/triggers)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libmorlune-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME morlune-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)

include(CPack)
# The first line of a description is the package's summary; CPack indents
# the rest and marks the empty lines as Debian's control format asks.
cpack_add_component(library
  DESCRIPTION "Talk to field devices over TCP/IPv4 (shared library)
Morlune lets a host program read from and write to field devices over
TCP/IPv4: one-shot reads, writes and black-list downloads to port 8000,
and held connections over which the host exchanges its own frames.
Frames are short binary blocks closed by an 8-bit additive checksum.

This package contains the shared library.")
cpack_add_component(development DEPENDS library
  DESCRIPTION "Talk to field devices over TCP/IPv4 (development files)
Morlune lets a host program read from and write to field devices over
TCP/IPv4: one-shot reads, writes and black-list downloads to port 8000,
and held connections over which the host exchanges its own frames.

This package contains the header, the link to the shared library, the
CMake package (find_package(Morlune)), the pkg-config file and example
hosts in C and Python.")
cpack_add_component(tools DEPENDS library
  DESCRIPTION "Talk to field devices over TCP/IPv4 (client and emulator)
Morlune lets a host program read from and write to field devices over
TCP/IPv4.

This package contains morlune, a command-line client that runs each
library call from a shell, and morlune-sim, an emulator that plays field
devices on loopback addresses from a JSON scenario, so that a host can be
developed and rehearsed without a device.")

# Manual pages for the tools, made from their --help by help2man (which
# scripts/package.sh installs), in the packages' build only.
option(MORLUNE_MANPAGES "Make the tools' manual pages (help2man)" OFF)
if(MORLUNE_MANPAGES AND TARGET morlune_cli AND TARGET morlune-sim)
  find_program(MORLUNE_HELP2MAN help2man REQUIRED)
  set(man_targets morlune_cli morlune-sim)
  set(man_names morlune morlune-sim)
  set(man_summaries "run the Morlune library's calls from a shell"
                    "play field devices on loopback addresses")
  set(manpages "")
  foreach(target name summary IN ZIP_LISTS man_targets man_names man_summaries)
    set(page ${PROJECT_BINARY_DIR}/man/${name}.1)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${MORLUNE_HELP2MAN} --no-info --no-discard-stderr
              --version-string=${PROJECT_VERSION} --name=${summary}
              --output=${page} $<TARGET_FILE:${target}>
      COMMAND gzip -9nf ${page}
      DEPENDS ${target}
      VERBATIM)
    list(APPEND manpages ${page}.gz)
  endforeach()
  add_custom_target(morlune_manpages ALL DEPENDS ${manpages})
  install(FILES ${manpages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()

# Each package's copyright file and changelog, as Debian policy asks.
execute_process(COMMAND gzip -9n -c ${MORLUNE_PACKAGING_DIR}/debian/changelog
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MORLUNE_PACKAGING_DIR}/debian/changelog)
set(morlune_deb_packages libmorlune1 libmorlune-dev morlune-tools)
foreach(component package IN ZIP_LISTS CPACK_COMPONENTS_ALL morlune_deb_packages)
  install(FILES ${MORLUNE_PACKAGING_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
