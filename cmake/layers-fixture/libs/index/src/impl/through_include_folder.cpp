// A file of a library whose include reaches the application only through the library's include folder.
#include "../../../desktop/app/shell/include/shell.hpp"
