// A file of a library that reaches the application through a header of its own (cmake/Layers.cmake).
#include "index.hpp"
