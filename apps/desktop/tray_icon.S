/* The tray icon, a PNG, linked into the executable. */
  .section .rodata.quorel_tray_icon,"a"
  .global quorel_tray_icon_png
  .global quorel_tray_icon_png_end
quorel_tray_icon_png:
  .incbin QUOREL_TRAY_ICON_PATH
quorel_tray_icon_png_end:
  .byte 0
  .section .note.GNU-stack,"",@progbits
