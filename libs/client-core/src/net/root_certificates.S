/* The well-known root certificate authorities trusted for "wss", fixed at build time from the
   Debian CA bundle (not read from the system store at run time). */
    .section .rodata
    .balign 16
    .global tevra_root_certificates_begin
    .global tevra_root_certificates_end
tevra_root_certificates_begin:
    .incbin "/etc/ssl/certs/ca-certificates.crt"
tevra_root_certificates_end:
    .byte 0
    .section .note.GNU-stack,"",@progbits
