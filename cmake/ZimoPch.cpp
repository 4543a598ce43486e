// The translation unit that builds the shared precompiled header of the
// Windows libraries (cmake/ZimoCommon.cmake); it has no code of its own.
