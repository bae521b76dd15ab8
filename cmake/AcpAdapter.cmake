# The ACP adapter (@agentclientprotocol/claude-agent-acp) that agent connections launch with the
# provisioned Node runtime. It is installed with `npm ci` from the pinned lock file in
# resources/acp-adapter into the build tree's resource folder:
#   <build>/resources/acp-adapter/node_modules/...
#   <build>/resources/bin/claude-agent-acp   (link to the package's entry script)
# Install scripts never run (--ignore-scripts), and optional dependencies are left out: the
# native agent binary they would bring is provisioned and verified by Corvane itself.
# Reinstalled only when the lock file changes (the stamp depends on it).

set(CORVANE_ACP_ADAPTER_SRC ${CMAKE_SOURCE_DIR}/resources/acp-adapter)
set(CORVANE_ACP_ADAPTER_DIR ${CMAKE_BINARY_DIR}/resources/acp-adapter)
set(CORVANE_ACP_ADAPTER_BIN ${CMAKE_BINARY_DIR}/resources/bin/claude-agent-acp)
set(_acp_stamp ${CORVANE_ACP_ADAPTER_DIR}/node_modules/.corvane-lock.stamp)

find_program(CORVANE_NPM npm)
option(CORVANE_WITH_ACP_ADAPTER "Install the ACP adapter package with npm at build time" ON)

if(CORVANE_WITH_ACP_ADAPTER AND CORVANE_NPM)
  add_custom_command(
    OUTPUT ${_acp_stamp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CORVANE_ACP_ADAPTER_DIR} ${CMAKE_BINARY_DIR}/resources/bin
    COMMAND ${CMAKE_COMMAND} -E copy ${CORVANE_ACP_ADAPTER_SRC}/package.json
            ${CORVANE_ACP_ADAPTER_SRC}/package-lock.json ${CORVANE_ACP_ADAPTER_SRC}/.npmrc
            ${CORVANE_ACP_ADAPTER_DIR}/
    COMMAND ${CORVANE_NPM} ci --ignore-scripts --omit=optional --no-audit --no-fund
            --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E create_symlink
            ../acp-adapter/node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js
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
