# tevra_compile_material(<target> <symbol> <material.mat>)
# Compiles a Filament material with matc at build time (desktop OpenGL, the backend the renderer uses)
# and embeds the package into <target> under <symbol> (see EmbedFile.cmake).
include(EmbedFile)

find_program(TEVRA_MATC matc REQUIRED)

function(tevra_compile_material target symbol mat)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/materials/${symbol}.filamat)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/materials
    COMMAND ${TEVRA_MATC} --platform desktop --api opengl -o ${out} ${mat}
    DEPENDS ${mat} ${TEVRA_MATC}
    COMMENT "Compiling material ${symbol}"
    VERBATIM)
  add_custom_target(${target}_${symbol} DEPENDS ${out})
  add_dependencies(${target} ${target}_${symbol})
  tevra_embed_file(${target} ${symbol} ${out})
endfunction()
