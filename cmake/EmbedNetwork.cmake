# quorvex_embed_network(TARGET FILE): links the network FILE (.nnue, or .nnue.xz unpacked at build
# time into the build tree) into the executable TARGET as its embedded default network, with the
# assembler's .incbin. A program without one finds no image and plays classically for the
# default name.
function(quorvex_embed_network target network)
  get_filename_component(network "${network}" ABSOLUTE)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/embedded_network_${target}")
  file(MAKE_DIRECTORY "${dir}")
  if(network MATCHES "\\.xz$")
    find_program(QUORVEX_XZ xz REQUIRED)
    set(unpacked "${dir}/default.nnue")
    add_custom_command(OUTPUT "${unpacked}"
                       COMMAND ${CMAKE_COMMAND} -DIN=${network} -DOUT=${unpacked}
                               -P ${PROJECT_SOURCE_DIR}/cmake/unpack_network.cmake
                       DEPENDS "${network}" ${PROJECT_SOURCE_DIR}/cmake/unpack_network.cmake
                       COMMENT "Unpacking the default network ${network}")
    set(QUORVEX_EMBEDDED_FILE "${unpacked}")
  else()
    set(QUORVEX_EMBEDDED_FILE "${network}")
  endif()
  configure_file("${PROJECT_SOURCE_DIR}/cmake/embedded_network.S.in" "${dir}/embedded_network.S" @ONLY)
  set_source_files_properties("${dir}/embedded_network.S" PROPERTIES OBJECT_DEPENDS "${QUORVEX_EMBEDDED_FILE}")
  target_sources(${target} PRIVATE "${dir}/embedded_network.S")
endfunction()
