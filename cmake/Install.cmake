# What `cmake --install` puts in place: the program (and the cluster
# simulator when it is part of the build), the manual pages, the
# documentation, the sample configuration, log rotation and the systemd
# units. The files below the configuration directory are samples an
# administrator edits: an existing one is never replaced (the Debian package
# marks them as conffiles). Package.cmake builds the .deb from the same rules.

include(GNUInstallDirs)

install(TARGETS tessard RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET vek-sim)
  install(TARGETS vek-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Manual pages and the package changelog, compressed as Debian installs them.
# Their sources say @PROJECT_VERSION@ where the version goes: it is filled in
# from project(), the one place the version is defined.
set(tessard_gz_dir ${CMAKE_BINARY_DIR}/dist)
set(tessard_gz_files "")
foreach(src man/tessard.1 man/vorn.conf.5 dist/debian/changelog)
  get_filename_component(name ${src} NAME)
  configure_file(${PROJECT_SOURCE_DIR}/${src} ${tessard_gz_dir}/src/${name} @ONLY)
  add_custom_command(OUTPUT ${tessard_gz_dir}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${tessard_gz_dir}
    COMMAND sh -c "gzip -9nc \"$1\" >\"$2\"" gzip ${tessard_gz_dir}/src/${name} ${tessard_gz_dir}/${name}.gz
    DEPENDS ${tessard_gz_dir}/src/${name}
    VERBATIM)
  list(APPEND tessard_gz_files ${tessard_gz_dir}/${name}.gz)
endforeach()
add_custom_target(tessard_dist_files ALL DEPENDS ${tessard_gz_files})

install(FILES ${tessard_gz_dir}/tessard.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${tessard_gz_dir}/vorn.conf.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)

install(FILES README.md docs/operations.md db/schema.sql db/grants.sql dist/debian/copyright
              ${tessard_gz_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES dist/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tessard)
if(EXISTS ${PROJECT_SOURCE_DIR}/examples)
  install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()

# Configuration, log rotation and units depend on the prefix given at install
# time (cmake --install --prefix), so their places are settled then.
install(CODE "set(TESSARD_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
set(TESSARD_BINARY_DIR \"${CMAKE_BINARY_DIR}\")
set(TESSARD_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(TESSARD_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")")
install(SCRIPT cmake/InstallSystemFiles.cmake)
