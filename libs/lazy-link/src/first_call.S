// The first call of a function through its trampoline (trampolines.S), for every library: saves the
// argument registers, asks lazy_link_resolve (resolve.cpp) for the function's address, which it keeps
// in the function's slot, restores the registers and jumps to the function with the caller's
// arguments and return address untouched. x86-64 System V only.
        .section .note.GNU-stack,"",@progbits

// On entry: the function's index at (%rsp), the caller's return address above it, the library's
// description in %r11, the arguments in their registers (and %al the count of vector registers a
// variadic call uses).
        .text
        .p2align 4
        .globl lazy_link_first_call
        .hidden lazy_link_first_call
        .type lazy_link_first_call, @function
lazy_link_first_call:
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
        movq %r11, %rdi
        movq 8(%rbp), %rsi
        call lazy_link_resolve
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
        .size lazy_link_first_call, .-lazy_link_first_call
