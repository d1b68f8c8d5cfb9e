# distutils: language = c++
# cython: language_level=3
#
# PyZAV: the Python face of the Gibbs-sampled multivariate normal model.
#
# Arrays are taken as typed memory views of the caller's buffers (float64 and
# int32, writable). The core reads every input as one C-ordered block of the
# documented shape, so shapes are checked here against num_vars and strided
# views are copied to C order before their address is handed over. Outputs are
# NumPy arrays filled with -9999.0 and written in place by the core.
#
# Threads: a method converts and checks its arguments and allocates its
# outputs with the interpreter lock held, then runs the core with it released.
# A lock of the object's own makes calls on one object from several threads run
# one after another. While the core runs it calls _poll about every 50 ms,
# which takes the interpreter lock again to look for Ctrl-C, hand the core's
# buffered lines to `log` and report to `progress`. Any exception there stops
# the core; the call raises that exception once the core has put the previous
# fit back.

cimport cython
cimport numpy as cnp
from cpython.exc cimport PyErr_CheckSignals
from cpython.pythread cimport (NOWAIT_LOCK, PY_LOCK_ACQUIRED, PyLockStatus, PyThread_acquire_lock,
                               PyThread_allocate_lock, PyThread_free_lock,
                               PyThread_get_thread_ident, PyThread_release_lock,
                               PyThread_type_lock)
from cpython.time cimport monotonic
from libc.stdint cimport uint32_t
from libcpp cimport bool as cbool
from libcpp.string cimport string
from libcpp.vector cimport vector

cnp.import_array()

import atexit
import operator
import sys
import time
import numpy as np


cdef extern from *:
    """
    #include <atomic>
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
    """
    void zav_mark_exiting()
    int zav_interpreter_exiting() nogil
    int pause() nogil

# The core's operations, run without the interpreter lock. The error an
# operation throws (the core throws only std::exception and its kin) is handed
# back and raised once the lock is held again, through zav_rethrow and
# Cython's translation of C++ errors. Raising it needs the lock, and taking the
# lock inside a C++ handler could end the thread there, in a handler that
# cannot let the thread's unwinding through (an abort). Anything else, such as
# the unwinding of a thread that the interpreter ends, passes through.
cdef extern from *:
    """
    #include <exception>
    #include "ZavWrapper.h"
    #define ZAV_CAPTURE(call)                     \
      try {                                       \
        call;                                     \
      } catch (const std::exception&) {           \
        return std::current_exception();          \
      }                                           \
      return std::exception_ptr();
    static std::exception_ptr zav_sampleParamsAndForecast(
        zav::ZavWrapper& w, double* obs, int* cm, int nobs, double* predictors, int* pcm,
        double* left, double* right, double* mu, double* cov, double* forecasts) {
      ZAV_CAPTURE(w.sampleParamsAndForecast(obs, cm, nobs, predictors, pcm, left, right, mu, cov,
                                            forecasts))
    }
    static std::exception_ptr zav_sampleParams(zav::ZavWrapper& w, double* obs, int* cm, int nobs,
                                               double* left, double* right, double* mu, double* cov) {
      ZAV_CAPTURE(w.sampleParams(obs, cm, nobs, left, right, mu, cov))
    }
    static std::exception_ptr zav_forecast(zav::ZavWrapper& w, double* predictors, int* pcm,
                                           double* left, double* right, double* forecasts) {
      ZAV_CAPTURE(w.forecast(predictors, pcm, left, right, forecasts))
    }
    static std::exception_ptr zav_genClimatology(zav::ZavWrapper& w, double* climatologies) {
      ZAV_CAPTURE(w.genClimatology(climatologies))
    }
    static std::exception_ptr zav_calcDensities(zav::ZavWrapper& w, double* obs, int* flags, int nobs,
                                                double* left, double* right, int pos, double* logd) {
      ZAV_CAPTURE(w.calcDensitiesOnePredictand(obs, flags, nobs, left, right, pos, logd))
    }
    static void zav_rethrow(const std::exception_ptr& error) {
      if (error) std::rethrow_exception(error);
    }
    """
    cdef cppclass exception_ptr "std::exception_ptr":
        pass
    exception_ptr zav_sampleParamsAndForecast(
        ZavWrapper& w, double* obs, int* cm, int nobs, double* predictors, int* pcm, double* left,
        double* right, double* mu, double* cov, double* forecasts) nogil
    exception_ptr zav_sampleParams(ZavWrapper& w, double* obs, int* cm, int nobs, double* left,
                                   double* right, double* mu, double* cov) nogil
    exception_ptr zav_forecast(ZavWrapper& w, double* predictors, int* pcm, double* left,
                               double* right, double* forecasts) nogil
    exception_ptr zav_genClimatology(ZavWrapper& w, double* climatologies) nogil
    exception_ptr zav_calcDensities(ZavWrapper& w, double* obs, int* flags, int nobs, double* left,
                                    double* right, int pos, double* logd) nogil
    void zav_rethrow(const exception_ptr& error) except +

cdef extern from "pythread.h":
    PyLockStatus PyThread_acquire_lock_timed(PyThread_type_lock lock, long long microseconds,
                                             int intr_flag) nogil

# Seconds between two reports to `progress` while a call runs.
cdef double PROGRESS_INTERVAL = 0.1
# Microseconds a call waiting for its object sleeps between looks for Ctrl-C.
cdef long long LOCK_WAIT = 50000


ctypedef fused element:
    double
    int


cdef inline _check_shape(str name, tuple expected, tuple given):
    if given != expected:
        raise ValueError(f"{name} must have shape {expected}, got {given}")


# The core reads each input from its first element as one C-ordered block of
# naturally aligned elements; a view that is not one is handed over as a copy.
cdef element[:] _vector(str name, element[:] v, Py_ssize_t n):
    _check_shape(name, (n,), (v.shape[0],))
    if v.is_c_contig() and (<size_t>&v[0]) % sizeof(element) == 0:
        return v
    return v.copy()


cdef element[:, :] _table(str name, element[:, :] v, tuple shape):
    _check_shape(name, shape, (v.shape[0], v.shape[1]))
    if v.is_c_contig() and (<size_t>&v[0, 0]) % sizeof(element) == 0:
        return v
    return v.copy()


# Taking a first element turns an empty extent into IndexError.
cdef inline int _first_of_vector(element[:] v) except -1:
    cdef element* first = &v[0]
    return 0


cdef inline int _first_of_table(element[:, :] v) except -1:
    cdef element* first = &v[0, 0]
    return 0


cdef _unwritten(shape):
    # Every element the core does not write keeps this mark.
    return np.ones(shape, order="C") * -9999.0


cdef object _order_seed(object value):
    # An int in the range of the generator's 32-bit seed; bool is refused as a
    # likely slip of another option.
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise ValueError(f"order_seed must be an int in 0 .. 2**32 - 1 or None, got {value!r}")
    seed = operator.index(value)
    if not 0 <= seed <= 0xFFFFFFFF:
        raise OverflowError(f"order_seed must be in 0 .. 2**32 - 1, got {seed}")
    return seed


def _interpreter_exits():
    zav_mark_exiting()


atexit.register(_interpreter_exits)


cdef cbool _poll(void* context, long long done, long long total) noexcept nogil:
    # The core's progress hook; `context` is the PyZAV whose call is running.
    while zav_interpreter_exiting():
        # Only a daemon thread still runs a call now. Taking the interpreter
        # lock would end the thread inside the core, or touch an interpreter
        # already gone: the thread waits for the process to end instead.
        pause()
    with gil:
        return (<PyZAV>context)._poll(done, total)


cdef class PyZAV:
    cdef ZavWrapper zav_wrapper
    cdef int chain_length
    cdef int burn_in
    cdef int num_vars
    cdef int has_sampled
    # The options, and the state of a call running with the interpreter lock released.
    cdef OutputSink sink  # where the core's lines go
    cdef PyThread_type_lock lock  # held by the thread running a call on this object
    cdef long owner  # that thread's ident, 0 between calls
    cdef double progress_due  # monotonic time of the next report to `progress`
    cdef object log
    cdef object progress
    cdef object stop_error  # the exception that stopped the running call

    def __cinit__(self, int num_vars, int burn_in, int chain_length, int random_seed, *,
                  quiet=False, log=None, order_seed=None, progress=None):
        if log is not None and not callable(log):
            raise TypeError(f"log must be callable or None, got {type(log).__name__}")
        if progress is not None and not callable(progress):
            raise TypeError(f"progress must be callable or None, got {type(progress).__name__}")
        if quiet and log is not None:
            raise ValueError("quiet=True discards the lines that log would receive; pass one of them")
        seed = None if order_seed is None else _order_seed(order_seed)
        self.lock = PyThread_allocate_lock()
        if self.lock == NULL:
            raise MemoryError()
        self.log = log
        self.progress = progress
        if quiet:
            self.sink.setMode(SINK_DISCARD)
        elif log is not None:
            self.sink.setMode(SINK_BUFFER)
        try:
            self.zav_wrapper = ZavWrapper(num_vars, burn_in, chain_length, random_seed,
                                          self.sink.stream())
        finally:
            self._deliver_lines()
        self.zav_wrapper.setProgressHook(_poll, <void*>self)
        if seed is not None:
            self.zav_wrapper.setOrderSeed(<uint32_t>seed)
        self.num_vars = num_vars
        self.chain_length = chain_length
        self.burn_in = burn_in
        self.has_sampled = 0

    def __dealloc__(self):
        if self.lock != NULL:
            PyThread_free_lock(self.lock)

    def __str__(self):
        return "Hey"

    cdef _require_sampled(self, str what):
        # A script that reaches this without catching it ends with status 1.
        if self.has_sampled == 0:
            print(f"Attempted to {what} when sampling has not occurred. Exiting.")
            sys.exit(1)

    cdef Py_ssize_t _num_forecast_samples(self):
        return <Py_ssize_t>self.chain_length - 2 * <Py_ssize_t>self.burn_in

    cdef _deliver_lines(self):
        # Hands the core's buffered lines to `log`, in order.
        cdef vector[string] lines
        if self.log is None:
            return
        lines = self.sink.takeLines()
        for line in lines:
            self.log(line.decode("utf-8", "replace"))

    cdef cbool _poll(self, long long done, long long total) noexcept:
        # With the interpreter lock, on the thread of the running call; True stops it.
        cdef double now
        try:
            PyErr_CheckSignals()
            self._deliver_lines()
            if self.progress is not None:
                now = monotonic()
                if done == total or now >= self.progress_due:
                    self.progress_due = now + PROGRESS_INTERVAL
                    self.progress(done, total)
        except BaseException as error:
            self.stop_error = error
            return True
        return False

    cdef int _enter(self) except -1:
        # Takes the object's lock; a wait for another thread's call runs with
        # the interpreter lock released and looks for Ctrl-C meanwhile.
        cdef long me = PyThread_get_thread_ident()
        cdef PyLockStatus status
        if self.owner == me:
            raise RuntimeError("a PyZAV method was called from a log or progress callable "
                               "of the same object")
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

    cdef int _leave(self) except -1:
        # Hands over the call's last lines and releases the object. Raises the
        # exception that stopped the call, if one did, in place of the core's
        # Stopped (the core's error was not raised then, so nothing else is).
        stopped, self.stop_error = self.stop_error, None
        try:
            self._deliver_lines()
        finally:
            self.owner = 0
            PyThread_release_lock(self.lock)
        if stopped is not None:
            raise stopped
        return 0

    cdef int _finish(self, exception_ptr error) except -1:
        # Raises the error the core handed back, unless a stop made the core
        # throw it: _leave raises the stop's cause. Returns 1 when the core
        # ran to its end.
        try:
            zav_rethrow(error)
        except BaseException:
            if self.stop_error is None:
                raise
            return 0
        return 1

    cdef tuple _parameter_outputs(self):
        # mu and the packed covariance of every kept sample, unwritten.
        cdef int n = self.num_vars
        cdef Py_ssize_t kept = <Py_ssize_t>self.chain_length - self.burn_in
        return _unwritten((kept, n)), _unwritten((kept, n + (<Py_ssize_t>n * (n - 1)) // 2))

    cdef _forecast_output(self):
        return _unwritten((self._num_forecast_samples(), self.num_vars))

    # Each core-calling method takes its arrays' first elements (inputs in call
    # order, then outputs) before it checks any shape: an empty extent raises
    # IndexError first. Once the shapes hold, inputs are C-ordered views.

    def sample_and_forecast(self, double[:, :] obs, int[:, :] cm, double[:] predictors,
                            int[:] pcm, double[:] leftCensorThresholds,
                            double[:] rightCensorThresholds):
        cdef int n = self.num_vars
        cdef Py_ssize_t nobs = obs.shape[1]
        cdef double[:, :] muv, covv, forecastsv
        cdef exception_ptr error
        self._enter()
        try:
            mu, cov = self._parameter_outputs()
            muv, covv = mu, cov
            forecasts = forecastsv = self._forecast_output()

            _first_of_table(obs)
            _first_of_table(cm)
            _first_of_vector(predictors)
            _first_of_vector(pcm)
            _first_of_vector(leftCensorThresholds)
            _first_of_vector(rightCensorThresholds)
            _first_of_table(muv)
            _first_of_table(covv)
            _first_of_table(forecastsv)

            obs = _table("obs", obs, (n, nobs))
            cm = _table("cm", cm, (n, nobs))
            predictors = _vector("predictors", predictors, n)
            pcm = _vector("pcm", pcm, n)
            leftCensorThresholds = _vector("leftCensorThresholds", leftCensorThresholds, n)
            rightCensorThresholds = _vector("rightCensorThresholds", rightCensorThresholds, n)

            with nogil:
                error = zav_sampleParamsAndForecast(
                    self.zav_wrapper, &obs[0, 0], &cm[0, 0], <int>nobs, &predictors[0], &pcm[0],
                    &leftCensorThresholds[0], &rightCensorThresholds[0], &muv[0, 0], &covv[0, 0],
                    &forecastsv[0, 0])
            if self._finish(error):
                self.has_sampled = 1
        finally:
            self._leave()
        return mu, covv, forecasts

    def sample(self, double[:, :] obs, int[:, :] cm, double[:] leftCensorThresholds,
               double[:] rightCensorThresholds):
        cdef int n = self.num_vars
        cdef Py_ssize_t nobs = obs.shape[1]
        cdef double[:, :] muv, covv
        cdef exception_ptr error
        self._enter()
        try:
            mu, cov = self._parameter_outputs()
            muv, covv = mu, cov

            _first_of_table(obs)
            _first_of_table(cm)
            _first_of_vector(leftCensorThresholds)
            _first_of_vector(rightCensorThresholds)
            _first_of_table(muv)
            _first_of_table(covv)

            obs = _table("obs", obs, (n, nobs))
            cm = _table("cm", cm, (n, nobs))
            leftCensorThresholds = _vector("leftCensorThresholds", leftCensorThresholds, n)
            rightCensorThresholds = _vector("rightCensorThresholds", rightCensorThresholds, n)

            with nogil:
                error = zav_sampleParams(self.zav_wrapper, &obs[0, 0], &cm[0, 0], <int>nobs,
                                         &leftCensorThresholds[0], &rightCensorThresholds[0],
                                         &muv[0, 0], &covv[0, 0])
            if self._finish(error):
                self.has_sampled = 1
        finally:
            self._leave()
        return mu, covv

    def forecast(self, double[:] predictors, int[:] pcm, double[:] leftCensorThresholds,
                 double[:] rightCensorThresholds):
        cdef int n = self.num_vars
        cdef double[:, :] forecastsv
        cdef exception_ptr error
        self._enter()
        try:
            self._require_sampled("generate forecasts")
            forecasts = forecastsv = self._forecast_output()

            _first_of_vector(predictors)
            _first_of_vector(pcm)
            _first_of_vector(leftCensorThresholds)
            _first_of_vector(rightCensorThresholds)
            _first_of_table(forecastsv)

            predictors = _vector("predictors", predictors, n)
            pcm = _vector("pcm", pcm, n)
            leftCensorThresholds = _vector("leftCensorThresholds", leftCensorThresholds, n)
            rightCensorThresholds = _vector("rightCensorThresholds", rightCensorThresholds, n)

            with nogil:
                error = zav_forecast(self.zav_wrapper, &predictors[0], &pcm[0],
                                     &leftCensorThresholds[0], &rightCensorThresholds[0],
                                     &forecastsv[0, 0])
            self._finish(error)
        finally:
            self._leave()
        return forecasts

    @cython.always_allow_keywords(True)
    def gen_climatology(self):
        cdef double[:, :] climatologiesv
        cdef exception_ptr error
        self._enter()
        try:
            self._require_sampled("generate climatology")
            climatologies = climatologiesv = self._forecast_output()
            _first_of_table(climatologiesv)
            with nogil:
                error = zav_genClimatology(self.zav_wrapper, &climatologiesv[0, 0])
            self._finish(error)
        finally:
            self._leave()
        return climatologies

    def calc_densities(self, double[:, :] obs, int[:] flags, double[:] leftCensorThresholds,
                       double[:] rightCensorThresholds, int position):
        cdef int n = self.num_vars
        cdef Py_ssize_t nobs = obs.shape[1]
        cdef double[:] log_densitiesv
        cdef exception_ptr error
        self._enter()
        try:
            self._require_sampled("calculate densities")
            log_densities = log_densitiesv = _unwritten(nobs)

            _first_of_table(obs)
            _first_of_vector(flags)
            _first_of_vector(leftCensorThresholds)
            _first_of_vector(rightCensorThresholds)
            _first_of_vector(log_densitiesv)

            obs = _table("obs", obs, (n, nobs))
            flags = _vector("flags", flags, n)
            leftCensorThresholds = _vector("leftCensorThresholds", leftCensorThresholds, n)
            rightCensorThresholds = _vector("rightCensorThresholds", rightCensorThresholds, n)
            if position < 0 or position >= n:
                raise IndexError(f"position {position} is out of range for {n} variables")

            with nogil:
                error = zav_calcDensities(self.zav_wrapper, &obs[0, 0], &flags[0], <int>nobs,
                                          &leftCensorThresholds[0], &rightCensorThresholds[0],
                                          position, &log_densitiesv[0])
            self._finish(error)
        finally:
            self._leave()
        return log_densities
