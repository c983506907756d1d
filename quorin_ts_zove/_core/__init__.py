"""Declarations of the C++ core, one .pxd per C++ header and named after it, and the private
kernel wrappers that several subpackages share."""
