# Install-time part of Install.cmake: configuration samples, log rotation and
# the systemd units, placed for the prefix of this installation.
#
# With the prefix /usr (the package) the configuration goes to /etc and the
# units to /lib/systemd/system, as Debian 12 has them; any other prefix keeps
# both below itself (<prefix>/etc, <prefix>/lib/systemd/system, which systemd
# also searches for /usr/local). tessard itself reads /etc/vorn.conf or a
# vorn.conf in its current directory, whatever the prefix.

cmake_policy(VERSION 3.25)

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(etc_dir "/etc")
  set(unit_dir "/lib/systemd/system")
else()
  set(etc_dir "${CMAKE_INSTALL_PREFIX}/${TESSARD_SYSCONFDIR}")
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
if(IS_ABSOLUTE "${TESSARD_BINDIR}")
  set(bin_dir "${TESSARD_BINDIR}")
else()
  set(bin_dir "${CMAKE_INSTALL_PREFIX}/${TESSARD_BINDIR}")
endif()

# A sample the administrator edits: installed only where there is no file
# yet. file(INSTALL) adds DESTDIR to the destination itself.
function(install_sample src dir name)
  set(perms ${ARGN})
  if(EXISTS "$ENV{DESTDIR}${dir}/${name}")
    message(STATUS "Keeping: $ENV{DESTDIR}${dir}/${name}")
    return()
  endif()
  file(INSTALL DESTINATION "${dir}" TYPE FILE PERMISSIONS ${perms}
       FILES "${TESSARD_SOURCE_DIR}/${src}" RENAME "${name}")
endfunction()

install_sample(dist/vorn.conf "${etc_dir}" vorn.conf OWNER_READ OWNER_WRITE)
install_sample(dist/vek.conf "${etc_dir}/tessard" vek.conf OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install_sample(dist/tessard.logrotate "${etc_dir}/logrotate.d" tessard OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The units name the installed program.
file(READ "${TESSARD_SOURCE_DIR}/dist/tessard@.service.in" unit)
string(REPLACE "@TESSARD_BINDIR@" "${bin_dir}" unit "${unit}")
set(generated "${TESSARD_BINARY_DIR}/dist/tessard@.service")
file(WRITE "${generated}" "${unit}")
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${generated}" "${TESSARD_SOURCE_DIR}/dist/tessard@.timer")
