# The ACP adapter (@agentclientprotocol/claude-agent-acp) that agent connections launch with the
# provisioned Node runtime, and the resource folder it is found in.
#
# The build tree is laid out as an installed program: the files of resources/ that the program
# reads sit beside the executable (sidecar-manifest.json, config/), which makes the executable's
# folder its resource folder, and the adapter is installed there:
#   <build>/acp-adapter/node_modules/...          `npm ci` from the pinned lock file
#   <build>/bin/claude-agent-acp                  link to the adapter's package folder
#                                                 (dist/index.js inside, its dependencies beside)
# Install scripts never run (--ignore-scripts), and optional dependencies are left out: the
# native agent binary they would bring is provisioned and verified by Corvane itself (the lock
# file pins the adapter's SDK to the version the manifest provisions).
# Reinstalled only when the lock file changes (the stamp depends on it).

set(CORVANE_ACP_ADAPTER_SRC ${CMAKE_SOURCE_DIR}/resources/acp-adapter)
set(CORVANE_ACP_ADAPTER_DIR ${CMAKE_BINARY_DIR}/acp-adapter)
set(CORVANE_ACP_ADAPTER_BIN ${CMAKE_BINARY_DIR}/bin/claude-agent-acp)
set(_acp_stamp ${CORVANE_ACP_ADAPTER_DIR}/node_modules/.corvane-lock.stamp)

# The resource files beside the executable; copied again when they change.
configure_file(${CMAKE_SOURCE_DIR}/resources/sidecar-manifest.json ${CMAKE_BINARY_DIR}/sidecar-manifest.json
               COPYONLY)
file(GLOB _resource_config CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/config/*)
foreach(_file ${_resource_config})
  get_filename_component(_name ${_file} NAME)
  configure_file(${_file} ${CMAKE_BINARY_DIR}/config/${_name} COPYONLY)
endforeach()
# The built-in bundle (skills, plugins, MCP server templates) keeps its folder layout.
file(GLOB_RECURSE _resource_builtin CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/resources/builtin
     ${CMAKE_SOURCE_DIR}/resources/builtin/*)
foreach(_file ${_resource_builtin})
  configure_file(${CMAKE_SOURCE_DIR}/resources/builtin/${_file} ${CMAKE_BINARY_DIR}/builtin/${_file} COPYONLY)
endforeach()

find_program(CORVANE_NPM npm)
option(CORVANE_WITH_ACP_ADAPTER "Install the ACP adapter package with npm at build time" ON)

if(CORVANE_WITH_ACP_ADAPTER AND CORVANE_NPM)
  add_custom_command(
    OUTPUT ${_acp_stamp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CORVANE_ACP_ADAPTER_DIR} ${CMAKE_BINARY_DIR}/bin
    COMMAND ${CMAKE_COMMAND} -E copy ${CORVANE_ACP_ADAPTER_SRC}/package.json
            ${CORVANE_ACP_ADAPTER_SRC}/package-lock.json ${CORVANE_ACP_ADAPTER_SRC}/.npmrc
            ${CORVANE_ACP_ADAPTER_DIR}/
    COMMAND ${CORVANE_NPM} ci --ignore-scripts --omit=optional --no-audit --no-fund
            --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E rm -f ${CORVANE_ACP_ADAPTER_BIN}
    COMMAND ${CMAKE_COMMAND} -E create_symlink
            ../acp-adapter/node_modules/@agentclientprotocol/claude-agent-acp
            ${CORVANE_ACP_ADAPTER_BIN}
    COMMAND ${CMAKE_COMMAND} -E touch ${_acp_stamp}
    WORKING_DIRECTORY ${CORVANE_ACP_ADAPTER_DIR}
    DEPENDS ${CORVANE_ACP_ADAPTER_SRC}/package.json ${CORVANE_ACP_ADAPTER_SRC}/package-lock.json
            ${CORVANE_ACP_ADAPTER_SRC}/.npmrc
    COMMENT "Installing the ACP adapter from its lock file"
    VERBATIM)
  add_custom_target(corvane_acp_adapter ALL DEPENDS ${_acp_stamp})
elseif(CORVANE_WITH_ACP_ADAPTER)
  message(WARNING "npm not found: the ACP adapter is not installed into the build tree")
endif()
