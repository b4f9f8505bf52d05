// A header of the composition that no feature module's file may include (cmake/Layers.cmake).
