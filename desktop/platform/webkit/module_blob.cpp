// The window module's bytes and the window's icon, built into the executable (read by
// window_gtk.cpp). The build names the two files in LUMORA_WINDOW_MODULE and LUMORA_ICON_SVG and
// compiles this file without ccache, which cannot see a change of an .incbin'd file.
#ifndef LUMORA_WINDOW_MODULE
#error "LUMORA_WINDOW_MODULE must name the built window module"
#endif
#ifndef LUMORA_ICON_SVG
#error "LUMORA_ICON_SVG must name the application icon"
#endif

asm(".section .rodata\n"
    ".balign 64\n"
    ".globl lumora_window_module_start\n"
    ".type lumora_window_module_start, @object\n"
    "lumora_window_module_start:\n"
    ".incbin \"" LUMORA_WINDOW_MODULE
    "\"\n"
    ".globl lumora_window_module_end\n"
    ".type lumora_window_module_end, @object\n"
    "lumora_window_module_end:\n"
    ".byte 0\n"
    ".globl lumora_icon_svg_start\n"
    ".type lumora_icon_svg_start, @object\n"
    "lumora_icon_svg_start:\n"
    ".incbin \"" LUMORA_ICON_SVG
    "\"\n"
    ".globl lumora_icon_svg_end\n"
    ".type lumora_icon_svg_end, @object\n"
    "lumora_icon_svg_end:\n"
    ".byte 0\n"
    ".previous\n");
