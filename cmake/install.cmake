# The installed application: one dedicated directory per user (the install prefix), laid out the
# way the app looks for its parts at run time and the way the updater replaces it whole:
#   corvane, corvane-headless, corvane-agent        the executables, side by side
#   resources/agent-runtime/index.js                the agent runtime's script
#   share/applications/*.desktop, share/icons/...   the desktop entries and icons
#   .corvane-install                                the manifest naming the installed version
# Nothing outside the directory belongs to the installation; scripts/install registers the
# desktop entries and icons for the user.
# (A build directory configured before these rules still holds CMake's own default.)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local/opt/corvane" CACHE PATH "The application directory" FORCE)
endif()

# The programs of the application directory.
set(CORVANE_APP_PROGRAMS corvane corvane-headless corvane-agent)

# Installs the application directory as install component `component`: `programs` (the targets of
# CORVANE_APP_PROGRAMS or stand-ins with the same output names) and a manifest naming `version`.
# The manifest marks the directory as Corvane's own, which the updater requires before it replaces
# anything, and names the version a release archive carries.
function(corvane_install_app component version programs)
  set(extra)
  if(NOT component STREQUAL "app")
    set(extra EXCLUDE_FROM_ALL)
  endif()
  install(TARGETS ${programs} RUNTIME DESTINATION . COMPONENT ${component} ${extra})
  install(FILES ${CMAKE_SOURCE_DIR}/tools/corvane-agent/index.js DESTINATION resources/agent-runtime
          COMPONENT ${component} ${extra})
  install(FILES ${CMAKE_SOURCE_DIR}/config/corvane.desktop ${CMAKE_SOURCE_DIR}/config/corvane-send.desktop
          DESTINATION share/applications COMPONENT ${component} ${extra})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/config/icons/ DESTINATION share/icons COMPONENT ${component} ${extra})
  set(manifest ${CMAKE_BINARY_DIR}/generated/${component}/corvane-install)
  file(CONFIGURE OUTPUT ${manifest} CONTENT "{\"version\": \"${version}\"}\n")
  install(FILES ${manifest} DESTINATION . RENAME ${CORVANE_INSTALL_MANIFEST} COMPONENT ${component} ${extra})
endfunction()

corvane_install_app(app ${CORVANE_VERSION} "${CORVANE_APP_PROGRAMS}")
