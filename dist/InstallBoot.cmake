# Run by `cmake --install`: fills the boot files in with the paths of this
# install and installs them. Any failure stops the install with an error.

# A directory below the prefix, or an absolute one as given.
function(orvane_place out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

orvane_place(BINDIR "${ORVANE_BINDIR}")
orvane_place(LIBEXECDIR "${ORVANE_LIBEXEC_DIR}")
orvane_place(UNITDIR "${ORVANE_SYSTEMD_UNIT_DIR}")
orvane_place(DRACUTDIR "${ORVANE_DRACUT_MODULE_DIR}")
orvane_place(ITDIR "${ORVANE_INITRAMFS_TOOLS_DIR}")
# The configuration lives in /etc for the system prefix, as everywhere.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(SYSCONFDIR "/etc")
else()
  set(SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(VERSION "${ORVANE_VERSION}")

# orvane_boot_file(<source> <destination dir> FILE|PROGRAM [<name>])
function(orvane_boot_file src dest type)
  get_filename_component(name "${src}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  set(staged "${ORVANE_DIST_STAGE}/${dest}/${name}")
  configure_file("${ORVANE_DIST_SOURCE}/${src}" "${staged}" @ONLY)
  file(INSTALL DESTINATION "${dest}" TYPE ${type} FILES "${staged}")
endfunction()

orvane_boot_file(orvane-boot.in "${LIBEXECDIR}" PROGRAM)
file(GLOB units RELATIVE "${ORVANE_DIST_SOURCE}" "${ORVANE_DIST_SOURCE}/systemd/*.service.in")
foreach(unit ${units})
  orvane_boot_file("${unit}" "${UNITDIR}" FILE)
endforeach()
orvane_boot_file(dracut/module-setup.sh.in "${DRACUTDIR}/50orvane" PROGRAM)
orvane_boot_file(initramfs-tools/hooks/orvane.in "${ITDIR}/hooks" PROGRAM)
orvane_boot_file(initramfs-tools/scripts/local-bottom/orvane.in
  "${ITDIR}/scripts/local-bottom" PROGRAM)
# The configuration directory (the commands do not create it) with the one
# file of boot arguments.
orvane_boot_file(etc/orvane-ctl/boot.env "${SYSCONFDIR}/orvane-ctl" FILE)
# The suite's settings file with its defaults shown, so that a tool started
# on an installed system does not report it missing. The tools read it from
# /etc only; below another prefix it is a template to copy there.
file(INSTALL DESTINATION "${SYSCONFDIR}/orvane-ctl" TYPE FILE
  FILES "${ORVANE_DIST_SOURCE}/etc/orvane-ctl/orvane-ctl.conf")
