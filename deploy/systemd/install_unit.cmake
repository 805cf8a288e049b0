# Installs the systemd unit with the paths of the prefix it is installed under, which may be given
# only at install time (cmake --install build --prefix /opt/morvalen). Run from an install(CODE)
# that sets:
#   MORVALEN_UNIT_SOURCE  deploy/systemd/morvalen-gateway.service, written for the prefix /usr/local
#   MORVALEN_UNIT_WORK    a directory where the rewritten unit is written before installing it
#   MORVALEN_BINDIR, MORVALEN_DATADIR, MORVALEN_UNIT_DIR
#                         relative to the prefix, or absolute
foreach(dir BINDIR DATADIR UNIT_DIR)
  if(IS_ABSOLUTE "${MORVALEN_${dir}}")
    set(full_${dir} "${MORVALEN_${dir}}")
  else()
    set(full_${dir} "${CMAKE_INSTALL_PREFIX}/${MORVALEN_${dir}}")
  endif()
endforeach()
file(READ "${MORVALEN_UNIT_SOURCE}" unit)
string(REPLACE "/usr/local/bin/" "${full_BINDIR}/" unit "${unit}")
string(REPLACE "/usr/local/share/" "${full_DATADIR}/" unit "${unit}")
# A name of its own for each destination, so that installs of one build tree into several places
# can run side by side.
string(SHA1 destination "$ENV{DESTDIR}${full_UNIT_DIR}")
set(work "${MORVALEN_UNIT_WORK}/morvalen-gateway.service.${destination}")
file(WRITE "${work}" "${unit}")
file(INSTALL DESTINATION "${full_UNIT_DIR}" TYPE FILE RENAME morvalen-gateway.service
     FILES "${work}")
file(REMOVE "${work}")
