# Runs at install time after install-unit.cmake (whose paths it uses):
# installs the sample configuration as the configuration file the unit
# names. An existing file is the operator's and stays; the sample then goes
# beside it as tavrik.conf.sample.

set(conf_dest "$ENV{DESTDIR}${TAVRIK_SYSCONFDIR}/tavrik.conf")
if(EXISTS "${conf_dest}")
  file(READ "${conf_dest}" installed_text)
  file(READ "${TAVRIK_SAMPLE_CONF}" sample_text)
  if(installed_text STREQUAL sample_text)
    message(STATUS "Up-to-date: ${conf_dest}")
  else()
    message(STATUS "Keeping the existing ${conf_dest}; the sample goes to tavrik.conf.sample")
    file(INSTALL DESTINATION "${TAVRIK_SYSCONFDIR}" TYPE FILE
         FILES "${TAVRIK_SAMPLE_CONF}" RENAME tavrik.conf.sample
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
  endif()
else()
  # Not readable by everyone: the file is where database and camera
  # passwords go.
  file(INSTALL DESTINATION "${TAVRIK_SYSCONFDIR}" TYPE FILE FILES "${TAVRIK_SAMPLE_CONF}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()
