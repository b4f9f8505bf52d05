#include "app_lib.hpp"

int main(int argc, char** argv) { return tavrin_app_lib::main_entry(argc, argv); }
