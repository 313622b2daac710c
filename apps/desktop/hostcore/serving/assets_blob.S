/* The packed interface, linked in as one read-only blob. */
  .section .rodata.quorel_assets,"a"
  .global quorel_assets_blob
  .global quorel_assets_blob_end
  .balign 16
quorel_assets_blob:
  .incbin QUOREL_ASSET_BLOB_PATH
quorel_assets_blob_end:
  .byte 0
  .section .note.GNU-stack,"",@progbits
