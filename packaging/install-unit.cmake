# Runs at install time (from packaging/CMakeLists.txt): writes the systemd
# unit for the prefix being installed to and installs it.

# GNUInstallDirs' rule for the configuration directory: /etc for the /usr
# prefix, <prefix>/etc otherwise.
function(tavrik_install_path rel kind out)
  if(IS_ABSOLUTE "${rel}")
    set(path "${rel}")
  elseif(kind STREQUAL "SYSCONFDIR" AND CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
    set(path "/${rel}")
  else()
    set(path "${CMAKE_INSTALL_PREFIX}/${rel}")
  endif()
  string(REGEX REPLACE "//+" "/" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

tavrik_install_path("${TAVRIK_REL_BINDIR}" BINDIR TAVRIK_BINDIR)
tavrik_install_path("${TAVRIK_REL_SYSCONFDIR}" SYSCONFDIR TAVRIK_SYSCONFDIR)
tavrik_install_path("${TAVRIK_UNIT_DIR}" UNITDIR unit_dir)

# One work folder per destination, so that installs to several places at
# once do not write each other's unit.
string(MD5 dest_id "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(work "${TAVRIK_UNIT_WORK}/${dest_id}")
configure_file("${TAVRIK_UNIT_IN}" "${work}/tavrik.service" @ONLY)
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${work}/tavrik.service")
