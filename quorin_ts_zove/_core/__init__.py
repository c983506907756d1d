"""Declarations of the C++ core (.pxd) and the private kernel wrappers that several
subpackages share."""
