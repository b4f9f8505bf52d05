// A file of a library that includes its own public header, found through its include folder.
#include "index/public.hpp"
