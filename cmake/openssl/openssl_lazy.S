// Trampolines through which the shipped executable calls OpenSSL, loaded from Debian's shared libraries
// the first time a function of it is called (most `tavrin invoke` processes never speak TLS or hash, and
// loading libcrypto costs each process about a millisecond). Each function of functions.inc is a jump
// through a slot of its own; the slot first holds a stub that saves the argument registers, asks
// tavrin_openssl_resolve (openssl_lazy.cpp) for the function's address, which it keeps in the slot,
// and jumps there with the caller's arguments and return address untouched. x86-64 System V only.
        .section .note.GNU-stack,"",@progbits

        .section .data.rel.tavrin_openssl_slots,"aw",@progbits
        .p2align 3
        .globl tavrin_openssl_slots
        .hidden tavrin_openssl_slots
tavrin_openssl_slots:

        .section .data.rel.ro.tavrin_openssl_names,"aw",@progbits
        .p2align 3
        .globl tavrin_openssl_names
        .hidden tavrin_openssl_names
tavrin_openssl_names:

// One function: its entry, its stub, its slot and its name. \@ counts the macro's uses from 0: the index.
        .macro TAVRIN_OPENSSL_FUNCTION name
        .text
        .globl \name
        .hidden \name
        .type \name, @function
        .p2align 4
\name:
        jmp *tavrin_openssl_slots+8*\@(%rip)
.Lstub_\@:
        pushq $\@
        jmp tavrin_openssl_first_call
        .size \name, .-\name

        .section .data.rel.tavrin_openssl_slots,"aw",@progbits
        .quad .Lstub_\@

        .section .rodata.str1.1,"aMS",@progbits,1
.Lname_\@:
        .asciz "\name"

        .section .data.rel.ro.tavrin_openssl_names,"aw",@progbits
        .quad .Lname_\@
        .endm

#include "functions.inc"

        .section .data.rel.ro.tavrin_openssl_names,"aw",@progbits
        .quad 0

// On entry: the function's index at (%rsp), the caller's return address above it, the arguments in
// their registers (and %al the count of vector registers a variadic call uses).
        .text
        .p2align 4
        .type tavrin_openssl_first_call, @function
tavrin_openssl_first_call:
        // Unwind information for debuggers: the frame above holds the index, then the return address.
        .cfi_startproc
        .cfi_def_cfa_offset 16
        pushq %rbp
        .cfi_def_cfa_offset 24
        .cfi_offset %rbp, -24
        movq %rsp, %rbp
        .cfi_def_cfa_register %rbp
        pushq %rax
        pushq %rdi
        pushq %rsi
        pushq %rdx
        pushq %rcx
        pushq %r8
        pushq %r9
        subq $136, %rsp
        andq $-16, %rsp
        movdqu %xmm0, -192(%rbp)
        movdqu %xmm1, -176(%rbp)
        movdqu %xmm2, -160(%rbp)
        movdqu %xmm3, -144(%rbp)
        movdqu %xmm4, -128(%rbp)
        movdqu %xmm5, -112(%rbp)
        movdqu %xmm6, -96(%rbp)
        movdqu %xmm7, -80(%rbp)
        movq 8(%rbp), %rdi
        call tavrin_openssl_resolve
        movq %rax, %r11
        movdqu -192(%rbp), %xmm0
        movdqu -176(%rbp), %xmm1
        movdqu -160(%rbp), %xmm2
        movdqu -144(%rbp), %xmm3
        movdqu -128(%rbp), %xmm4
        movdqu -112(%rbp), %xmm5
        movdqu -96(%rbp), %xmm6
        movdqu -80(%rbp), %xmm7
        movq -56(%rbp), %r9
        movq -48(%rbp), %r8
        movq -40(%rbp), %rcx
        movq -32(%rbp), %rdx
        movq -24(%rbp), %rsi
        movq -16(%rbp), %rdi
        movq -8(%rbp), %rax
        movq %rbp, %rsp
        popq %rbp
        .cfi_def_cfa %rsp, 16
        leaq 8(%rsp), %rsp
        .cfi_def_cfa_offset 8
        jmp *%r11
        .cfi_endproc
        .size tavrin_openssl_first_call, .-tavrin_openssl_first_call
