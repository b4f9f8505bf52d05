// A file of a library that names a header of the application in angle brackets.
#include <../../../desktop/app/shell/include/shell.hpp>
