// PUTKEY.COM: puts the characters of its command tail into the BIOS keyboard buffer
// (INT 16h AH=05h), as if typed, for a program started after it to find.
// "PUTKEY x" queues "x". Exit status 1 when the buffer is full.
    .code16
    .section .text.start, "ax", @progbits
    .globl _start
_start:
    cld
    movw    $0x81, %si          // the command tail, after its length byte at 0x80
    movb    0x80, %cl
    xorb    %ch, %ch
    movb    $0, %bl             // exit status
    jcxz    done
skip:                           // the blank DOS keeps between name and tail
    cmpb    $' ', (%si)
    jne     next
    incw    %si
    loop    skip
    jmp     done
next:
    lodsb
    pushw   %cx
    movb    %al, %cl
    xorb    %ch, %ch            // no scan code: the program reads the character
    movb    $0x05, %ah
    int     $0x16
    popw    %cx
    orb     %al, %bl            // AL = 1: buffer full
    loop    next
done:
    movb    %bl, %al
    movb    $0x4C, %ah
    int     $0x21

    // No executable stack wanted: keeps the ELF linker quiet; the .COM has no such notion.
    .section .note.GNU-stack, "", @progbits
