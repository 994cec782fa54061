// Start-up of a DOS .COM program built by g++ -m16. DOS loads the image at CS:0100
// with CS = DS = ES = SS and SP near the top of the 64 KiB segment.
    .code16
    .section .text.start, "ax", @progbits
    .globl _start
_start:
    cld
    // The compiled code addresses the stack through ESP; its upper half is undefined
    // at entry, and an offset past 64 KiB faults in real mode.
    movzwl  %sp, %esp
    // .bss is not part of the image: DOS leaves whatever was in memory there.
    movw    $__bss_start, %di
    movw    $__bss_end, %cx
    subw    %di, %cx
    xorb    %al, %al
    rep stosb
    calll   main
    pushl   %eax
    calll   dos_main_returned

    // No executable stack wanted: keeps the ELF linker quiet; the .COM has no such notion.
    .section .note.GNU-stack, "", @progbits
