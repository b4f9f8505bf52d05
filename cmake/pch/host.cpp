// The host of a precompiled header (cmake/Pch.cmake): it compiles the header once for the targets
// that reuse it.
int main() { return 0; }
