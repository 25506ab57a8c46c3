# The portable archive (SERVER_PORTABLE): the server, the client and grade with their manual pages,
# the students' guide as docs/protocol.md, a README, and the licences of what is linked into them.
# `bash scripts/package` installs it into a folder and packs it as
# build/package/hecheck-<version>-linux-x86_64.tar.xz.
install(FILES ${PROJECT_SOURCE_DIR}/docs/protocol.md DESTINATION docs)
configure_file(portable/README.in README @ONLY)
set(LINKED_LIBRARIES "OpenSSL, ICU (its data\n included) and the C and C++ libraries are linked into them, each with its own licence in licences/.")
configure_file(copyright.in copyright @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README DESTINATION .)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright DESTINATION ${package_docdir})
# The libraries linked in, each with the licence its Debian package gives.
foreach(library libc6 libstdc++6 libgcc-s1 libssl3 libicu[0-9]*)
  file(GLOB licence /usr/share/doc/${library}/copyright)
  if(NOT licence)
    message(FATAL_ERROR "no licence of ${library} in /usr/share/doc: the portable archive must carry it")
  endif()
  list(GET licence 0 licence)
  get_filename_component(folder ${licence} DIRECTORY)
  get_filename_component(package ${folder} NAME)
  install(FILES ${licence} DESTINATION ${package_docdir}/licences RENAME ${package})
endforeach()

add_custom_target(package_contents ALL DEPENDS ${compressed_files})
add_dependencies(package_contents ${installed_targets})
