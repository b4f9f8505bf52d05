// A header of the application that no file under libs/ may include (cmake/Layers.cmake).
