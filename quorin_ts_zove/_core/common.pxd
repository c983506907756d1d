cdef extern from "qtz/common/version.hpp" namespace "qtz" nogil:
    int core_version()
