# C++ declarations shared by both bindings of the core: the frozen PyZAV
# (pyzav.pxd, over frozen/ZavWrapper.h) and the layer's private _core
# (_libzav.pxd, over layer/). What each binding does with them, the lock,
# the poll and the error hand-over, is _calls.pxi.

from cpython.pythread cimport PyLockStatus, PyThread_type_lock
from libcpp cimport bool as cbool
from libcpp.string cimport string
from libcpp.vector cimport vector

cdef extern from "<ostream>" namespace "std":
    cdef cppclass ostream:
        pass

cdef extern from "<exception>" namespace "std":
    cdef cppclass exception_ptr "std::exception_ptr":
        pass

cdef extern from "engine/Output.h" namespace "zav":
    ctypedef enum SinkMode "zav::OutputSink::Mode":
        SINK_STDOUT "zav::OutputSink::STDOUT"
        SINK_DISCARD "zav::OutputSink::DISCARD"
        SINK_BUFFER "zav::OutputSink::BUFFER"
    cdef cppclass OutputSink:
        OutputSink()
        void setMode(SinkMode mode)
        ostream* stream()
        vector[string] takeLines() except +

cdef extern from "engine/Progress.h" namespace "zav":
    ctypedef cbool (*ProgressHook)(void* context, long long done, long long total) noexcept nogil

cdef extern from "pythread.h":
    PyLockStatus PyThread_acquire_lock_timed(PyThread_type_lock lock, long long microseconds,
                                             int intr_flag) nogil
