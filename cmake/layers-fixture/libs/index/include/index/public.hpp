// A public header of a library that names one of the application by a path of its own.
#include "../../../../desktop/app/shell/include/shell.hpp"
