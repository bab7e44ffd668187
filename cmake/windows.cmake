# Morlune.dll: the core with the Winsock seam, the library entry, the export
# list (names at fixed ordinals, undecorated) and the version resource.
enable_language(RC)

# Programs and the DLL side by side, so that tests and examples find it.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# On x86 the exports are __stdcall, whose symbols carry the argument bytes
# (IPComm@24): the DLL is linked from the decorated list, and --kill-at strips
# the decoration from the exported names. A signature that drifts from the
# list's argument counts no longer links.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(morlune_link_def ${MORLUNE_DECORATED_DEF})
else()
  set(morlune_link_def ${MORLUNE_DEF})
endif()

add_library(morlune SHARED
  $<TARGET_OBJECTS:morlune_core>
  src/platform/win32.cpp
  src/module/dllmain.cpp
  ${morlune_link_def}
  src/module/version.rc)
target_include_directories(morlune PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)
target_include_directories(morlune PRIVATE src)
target_link_libraries(morlune PRIVATE wsock32)
# The import library the linker writes is the one mingw hosts link with.
set_target_properties(morlune PROPERTIES
  OUTPUT_NAME Morlune
  PREFIX ""
  ARCHIVE_OUTPUT_NAME morlune
  IMPORT_PREFIX lib
  IMPORT_SUFFIX .dll.a
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# No runtime DLL of the compiler's: a host process gets KERNEL32, WSOCK32 and
# msvcrt only.
target_link_options(morlune PRIVATE -static -Wl,--no-undefined)
add_custom_command(TARGET morlune POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${MORLUNE_DEF} ${MORLUNE_DECORATED_DEF}
          $<TARGET_FILE_DIR:morlune>
  VERBATIM)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  target_link_options(morlune PRIVATE -Wl,--kill-at)
  # The linker would write the stripped names into the import library too;
  # dlltool rebuilds it with the decorated symbols a 32-bit compiler looks for.
  add_custom_command(TARGET morlune POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} --kill-at --input-def ${MORLUNE_DECORATED_DEF}
            --dllname Morlune.dll --output-lib $<TARGET_LINKER_FILE:morlune>
    VERBATIM)
endif()

# Morlune.lib for Microsoft's linker, in the short import format its own
# librarian writes: dlltool's archive of small objects carries no safe
# exception handler table, and an x86 host linked with /SAFESEH refuses it.
# On x86 it is made from the decorated list, so that _IPComm@24 binds IPComm.
find_program(MORLUNE_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool REQUIRED)
set(MORLUNE_MSVC_IMPLIB ${CMAKE_BINARY_DIR}/bin/Morlune.lib)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(implib_machine i386 -k -d ${MORLUNE_DECORATED_DEF})
else()
  set(implib_machine i386:x86-64 -d ${MORLUNE_DEF})
endif()
add_custom_command(TARGET morlune POST_BUILD
  COMMAND ${MORLUNE_LLVM_DLLTOOL} -m ${implib_machine} -D Morlune.dll -l ${MORLUNE_MSVC_IMPLIB}
  BYPRODUCTS ${MORLUNE_MSVC_IMPLIB}
  VERBATIM)
install(FILES ${MORLUNE_MSVC_IMPLIB} DESTINATION lib)
# The decorated list serves x86 hosts only: x86_64 has no __stdcall decoration.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  install(FILES ${MORLUNE_DEF} ${MORLUNE_DECORATED_DEF} DESTINATION lib)
else()
  install(FILES ${MORLUNE_DEF} DESTINATION lib)
endif()
