# How a binding runs the core without the interpreter lock; included by both
# pyzav.pyx (the frozen PyZAV) and _core.pyx (the layer's Chain), each of
# which holds one _CoreCalls per object. Declarations: _common.pxd.
#
# A method converts and checks its arguments and allocates its outputs with
# the interpreter lock held, then runs the core with it released. The
# object's own lock makes calls on one object from several threads run one
# after another. While the core runs it calls poll_core about every 50 ms,
# which takes the interpreter lock again to look for Ctrl-C, hand the core's
# buffered lines to `log` and report to `progress`. Any exception there stops
# the core; the call raises that exception once the core has put the
# previous fit back.
#
# The error a core operation throws (the core throws only std::exception and
# its kin) is handed back as an exception_ptr and raised once the lock is
# held again, through rethrow_core_error and Cython's translation of C++
# errors. Raising it needs the lock, and taking the lock inside a C++ handler
# could end the thread there, in a handler that cannot let the thread's
# unwinding through (an abort). Anything else, such as the unwinding of a
# thread that the interpreter ends, passes through.

from cpython.exc cimport PyErr_CheckSignals
from cpython.pythread cimport (NOWAIT_LOCK, PY_LOCK_ACQUIRED, PyLockStatus, PyThread_acquire_lock,
                               PyThread_allocate_lock, PyThread_free_lock,
                               PyThread_get_thread_ident, PyThread_release_lock,
                               PyThread_type_lock)
from cpython.time cimport monotonic
from libcpp cimport bool as cbool
from libcpp.string cimport string
from libcpp.vector cimport vector

from ._common cimport (SINK_BUFFER, SINK_DISCARD, OutputSink, PyThread_acquire_lock_timed,
                       exception_ptr)

import atexit


cdef extern from *:
    """
    #include <atomic>
    #include <exception>
    #include <unistd.h>
    #if PY_VERSION_HEX >= 0x030D0000
    #define zav_is_finalizing() Py_IsFinalizing()
    #else
    #define zav_is_finalizing() _Py_IsFinalizing()
    #endif
    static std::atomic<int> zav_exiting{0};
    // Set once, when the interpreter starts to shut down; read without the
    // interpreter lock.
    static void zav_mark_exiting(void) { zav_exiting.store(1); }
    static int zav_interpreter_exiting(void) { return zav_exiting.load() || zav_is_finalizing(); }

    // Runs a core operation without the interpreter lock and hands back the
    // standard error it throws.
    template <typename F>
    static std::exception_ptr zav_capture(F&& call) {
      try {
        call();
      } catch (const std::exception&) {
        return std::current_exception();
      }
      return std::exception_ptr();
    }
    static void zav_rethrow(const std::exception_ptr& error) {
      if (error) std::rethrow_exception(error);
    }
    """
    void zav_mark_exiting()
    int zav_interpreter_exiting() nogil
    int pause() nogil
    void zav_rethrow(const exception_ptr& error) except +

# Seconds between two reports to `progress` while a call runs.
cdef double PROGRESS_INTERVAL = 0.1
# Microseconds a call waiting for its object sleeps between looks for Ctrl-C.
cdef long long LOCK_WAIT = 50000


def _interpreter_exits():
    zav_mark_exiting()


atexit.register(_interpreter_exits)


cdef cbool poll_core(void* context, long long done, long long total) noexcept nogil:
    # The core's progress hook; `context` is the _CoreCalls whose call is running.
    while zav_interpreter_exiting():
        # Only a daemon thread still runs a call now. Taking the interpreter
        # lock would end the thread inside the core, or touch an interpreter
        # already gone: the thread waits for the process to end instead.
        pause()
    with gil:
        return (<_CoreCalls>context).poll(done, total)


@cython.final
cdef class _CoreCalls:
    # The state of one object's calls into the core: where the core's lines
    # go, the lock held by the thread running a call, and what stopped it.
    cdef OutputSink sink  # where the core's lines go
    cdef PyThread_type_lock lock  # held by the thread running a call on the object
    cdef long owner  # that thread's ident, 0 between calls
    cdef double progress_due  # monotonic time of the next report to `progress`
    cdef object log
    cdef object progress
    cdef object stop_error  # the exception that stopped the running call
    cdef str reentered  # the message of a call made from the object's own callable

    def __cinit__(self, quiet, log, progress, str reentered):
        if log is not None and not callable(log):
            raise TypeError(f"log must be callable or None, got {type(log).__name__}")
        if progress is not None and not callable(progress):
            raise TypeError(f"progress must be callable or None, got {type(progress).__name__}")
        if quiet and log is not None:
            raise ValueError("quiet=True discards the lines that log would receive; pass one of them")
        self.lock = PyThread_allocate_lock()
        if self.lock == NULL:
            raise MemoryError()
        self.log = log
        self.progress = progress
        self.reentered = reentered
        if quiet:
            self.sink.setMode(SINK_DISCARD)
        elif log is not None:
            self.sink.setMode(SINK_BUFFER)

    def __dealloc__(self):
        if self.lock != NULL:
            PyThread_free_lock(self.lock)

    cdef deliver_lines(self):
        # Hands the core's buffered lines to `log`, in order.
        cdef vector[string] lines
        if self.log is None:
            return
        lines = self.sink.takeLines()
        for line in lines:
            self.log(line.decode("utf-8", "replace"))

    cdef cbool poll(self, long long done, long long total) noexcept:
        # With the interpreter lock, on the thread of the running call; True stops it.
        cdef double now
        try:
            PyErr_CheckSignals()
            self.deliver_lines()
            if self.progress is not None:
                now = monotonic()
                if done == total or now >= self.progress_due:
                    self.progress_due = now + PROGRESS_INTERVAL
                    self.progress(done, total)
        except BaseException as error:
            self.stop_error = error
            return True
        return False

    cdef int enter(self) except -1:
        # Takes the object's lock; a wait for another thread's call runs with
        # the interpreter lock released and looks for Ctrl-C meanwhile.
        cdef long me = PyThread_get_thread_ident()
        cdef PyLockStatus status
        if self.owner == me:
            raise RuntimeError(self.reentered)
        if not PyThread_acquire_lock(self.lock, NOWAIT_LOCK):
            while True:
                with nogil:
                    status = PyThread_acquire_lock_timed(self.lock, LOCK_WAIT, 1)
                if status == PY_LOCK_ACQUIRED:
                    break
                PyErr_CheckSignals()
        self.owner = me
        self.stop_error = None
        self.progress_due = monotonic() + PROGRESS_INTERVAL
        return 0

    cdef int leave(self) except -1:
        # Hands over the call's last lines and releases the object. Raises the
        # exception that stopped the call, if one did, in place of the core's
        # Stopped (the core's error was not raised then, so nothing else is).
        stopped, self.stop_error = self.stop_error, None
        try:
            self.deliver_lines()
        finally:
            self.owner = 0
            PyThread_release_lock(self.lock)
        if stopped is not None:
            raise stopped
        return 0

    cdef int finish(self, exception_ptr error) except -1:
        # Raises the error the core handed back, unless a stop made the core
        # throw it: leave raises the stop's cause. Returns 1 when the core
        # ran to its end.
        try:
            zav_rethrow(error)
        except BaseException:
            if self.stop_error is None:
                raise
            return 0
        return 1
