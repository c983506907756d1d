# Declarations of the core's threading policy (cpp/include/qtz/common/threads.hpp).
from libc.stdint cimport int64_t


cdef extern from "qtz/common/threads.hpp" namespace "qtz" nogil:
    # the most threads any kernel runs: the cores the process may use, at most OMP_NUM_THREADS
    int thread_cap()
    int thread_count(int64_t steps, int requested, int64_t weight)
