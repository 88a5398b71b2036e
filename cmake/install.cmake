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

install(TARGETS corvane corvane-headless corvane-agent RUNTIME DESTINATION . COMPONENT app)
install(FILES ${CMAKE_SOURCE_DIR}/tools/corvane-agent/index.js DESTINATION resources/agent-runtime COMPONENT app)
install(FILES ${CMAKE_SOURCE_DIR}/config/corvane.desktop ${CMAKE_SOURCE_DIR}/config/corvane-send.desktop
        DESTINATION share/applications COMPONENT app)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/config/icons/ DESTINATION share/icons COMPONENT app)

# The manifest marks the directory as Corvane's own, which the updater requires before it replaces
# anything, and names the version a release archive carries.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/corvane-install
     CONTENT "{\"version\": \"@CORVANE_VERSION@\"}\n" @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/corvane-install DESTINATION . RENAME .corvane-install COMPONENT app)
