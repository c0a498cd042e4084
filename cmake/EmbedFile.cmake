# tevra_embed_file(<target> <symbol> <file>)
# Links the bytes of <file> into <target> through an assembler `.incbin`, so a file of several MB costs
# no generated source text. C++ sees them as
#     extern "C" const unsigned char <symbol>[];      // first byte
#     extern "C" const unsigned char <symbol>_end[];  // one past the last byte
function(tevra_embed_file target symbol file)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/embed/${symbol}.S)
  file(CONFIGURE OUTPUT ${asm} CONTENT
"    .section .rodata.${symbol},\"a\",@progbits
    .balign 16
    .globl ${symbol}
    .type ${symbol}, @object
${symbol}:
    .incbin \"${file}\"
    .globl ${symbol}_end
    .type ${symbol}_end, @object
${symbol}_end:
    .byte 0
    .section .note.GNU-stack,\"\",@progbits
" @ONLY)
  # .incbin is invisible to the dependency scanner: rebuild when the embedded file changes.
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${file})
  target_sources(${target} PRIVATE ${asm})
endfunction()
