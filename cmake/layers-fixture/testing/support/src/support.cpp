// A file of the tests' support that no product target may compile (cmake/Layers.cmake).
