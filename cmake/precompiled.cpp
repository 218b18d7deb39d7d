// The target that compiles a set of precompiled headers (cmake/QuendelTarget.cmake) needs a
// source of its own; the headers are all it is for.
