# Makes the MCP bundle (a zip: manifest.json, and server/ with tablora-mcp and its
# transports beside it, stripped) and the MCP registry's server.json naming it with its
# SHA-256. Run by the build:
#   cmake -DBIN=DIR -DVERSION=V -DMANIFEST_TOOL=PATH -DSTRIP=PATH -DURL_BASE=URL -DTEMPLATE=server.json.in -P bundle.cmake
set(name tablora-${VERSION}-linux-x64.mcpb)
set(stage ${BIN}/bundle)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/server)
set(files manifest.json)
foreach(file IN ITEMS tablora-mcp libtablora-transport.so libtablora-transport-plain.so)
  execute_process(COMMAND ${STRIP} --strip-unneeded -o ${stage}/server/${file} ${BIN}/${file} COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND files server/${file})
endforeach()
execute_process(COMMAND ${MANIFEST_TOOL} ${VERSION} OUTPUT_FILE ${stage}/manifest.json COMMAND_ERROR_IS_FATAL ANY)
# The same bytes from the same inputs: a fixed time for every entry; files only, as the
# bundle tool itself packs them (its unpacking takes no folder entries).
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${BIN}/${name} --format=zip "--mtime=2026-01-01 00:00:00 UTC" ${files}
                WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
file(SHA256 ${BIN}/${name} SHA256)
set(URL ${URL_BASE}/${name})
configure_file(${TEMPLATE} ${BIN}/server.json @ONLY)
