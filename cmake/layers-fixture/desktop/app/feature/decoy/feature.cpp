// A file of a feature module that names a header of the composition by a path of its own.
#include "../../src/include/app.hpp"
