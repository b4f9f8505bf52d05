// A file of a module's tests that no product target may compile (cmake/Layers.cmake).
